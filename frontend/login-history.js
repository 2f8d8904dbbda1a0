// Remembered login names of this computer, per account kind. Only names: passwords and sign-in
// data never enter the browser storage.

export const HISTORY_KEY = "ks-login-history-v1";
export const HISTORY_LIMIT = 20;
const KINDS = ["doctor", "clinic"];
const MAX_NAME = 254;
const MAX_STORED = 65536;

// A stored or typed name as the history keeps it, or null when it is not acceptable.
export function cleanLoginName(value) {
  if (typeof value !== "string" || value.length > MAX_NAME) return null;
  if (/[\u0000-\u001f\u007f]/.test(value)) return null;
  const name = value.trim();
  return name === "" ? null : name;
}

// Phone numbers are written many ways; one made only of digits and phone punctuation is compared
// by its digits, anything else by its full text.
export function loginIdentity(name) {
  if (/^[0-9 +()\-]+$/.test(name) && /[0-9]/.test(name)) return "tel:" + name.replace(/[^0-9]/g, "");
  return "name:" + name;
}

function cleanList(list) {
  const out = [];
  const seen = new Set();
  if (!Array.isArray(list)) return out;
  for (const value of list) {
    const name = cleanLoginName(value);
    if (name === null) continue;
    const id = loginIdentity(name);
    if (seen.has(id)) continue;
    seen.add(id);
    out.push(name);
    if (out.length >= HISTORY_LIMIT) break;
  }
  return out;
}

export function emptyHistory() {
  return { doctor: [], clinic: [] };
}

export function parseHistory(text) {
  if (typeof text !== "string" || text.length > MAX_STORED) return emptyHistory();
  let data;
  try { data = JSON.parse(text); } catch { return emptyHistory(); }
  if (!data || typeof data !== "object" || Array.isArray(data)) return emptyHistory();
  return { doctor: cleanList(data.doctor), clinic: cleanList(data.clinic) };
}

export function serializeHistory(history) {
  return JSON.stringify({ doctor: history.doctor, clinic: history.clinic });
}

// The history with `login` put first in its kind's list; the form used last is the one kept.
export function withLogin(history, kind, login) {
  const name = cleanLoginName(login);
  if (!KINDS.includes(kind) || name === null) return history;
  const id = loginIdentity(name);
  const list = [name, ...history[kind].filter((n) => loginIdentity(n) !== id)].slice(0, HISTORY_LIMIT);
  return { ...history, [kind]: list };
}

export function withoutLogin(history, kind, login) {
  if (!KINDS.includes(kind)) return history;
  const id = loginIdentity(login);
  return { ...history, [kind]: history[kind].filter((n) => loginIdentity(n) !== id) };
}

// Storage over localStorage; a storage that cannot be read is an empty history, and one that
// cannot be written keeps the lists in memory.
export function createHistoryStore(storage) {
  let history;
  try { history = parseHistory(storage.getItem(HISTORY_KEY)); } catch { history = emptyHistory(); }
  const write = (next) => {
    try {
      storage.setItem(HISTORY_KEY, serializeHistory(next));
    } catch {
      return false;
    }
    history = next;
    return true;
  };
  return {
    list: (kind) => (KINDS.includes(kind) ? history[kind].slice() : []),
    remember: (kind, login) => write(withLogin(history, kind, login)),
    remove: (kind, login) => write(withoutLogin(history, kind, login)),
  };
}

function safeStorage() {
  try { return globalThis.localStorage; } catch { return { getItem: () => null, setItem: () => { throw new Error("no storage"); } }; }
}

const BELOW_MIN = 140;
const MIN_HEIGHT = 60;
const MAX_HEIGHT = 200;

// The popup of remembered names under the login field.
export function createLoginHistory({ field, kindField, container, popup, onSelect, onError, isShown, storage = safeStorage() }) {
  const store = createHistoryStore(storage);
  let open = false;

  const kind = () => kindField.value;
  const rows = () => [...popup.querySelectorAll(".login-history-name")];

  function place() {
    if (!open) return;
    const rect = field.getBoundingClientRect();
    const below = window.innerHeight - rect.bottom - 8;
    const above = rect.top - 8;
    const up = below < BELOW_MIN && above > below;
    const room = Math.max(MIN_HEIGHT, Math.min(MAX_HEIGHT, up ? above : below));
    popup.style.maxHeight = room + "px";
    popup.classList.toggle("login-history-up", up);
  }

  function close() {
    if (!open) return;
    open = false;
    popup.hidden = true;
    field.setAttribute("aria-expanded", "false");
  }

  function build() {
    popup.replaceChildren();
    for (const name of store.list(kind())) {
      const row = document.createElement("div");
      row.className = "login-history-row";
      row.setAttribute("role", "presentation");
      const pick = document.createElement("button");
      pick.type = "button";
      pick.className = "login-history-name";
      pick.setAttribute("role", "option");
      pick.tabIndex = -1;
      pick.textContent = name;
      pick.addEventListener("click", () => choose(name));
      const remove = document.createElement("button");
      remove.type = "button";
      remove.className = "login-history-remove";
      remove.tabIndex = -1;
      remove.setAttribute("aria-label", "Удалить логин " + name + " из списка");
      remove.dataset.tooltip = "Удалить из списка";
      remove.innerHTML = '<i class="ri-close-line" aria-hidden="true"></i>';
      remove.addEventListener("click", (ev) => { ev.stopPropagation(); removeName(name, row); });
      row.append(pick, remove);
      popup.append(row);
    }
    return popup.childElementCount;
  }

  function show() {
    if (field.disabled || !kind() || !isShown()) { close(); return false; }
    if (build() === 0) { close(); return false; }
    open = true;
    popup.hidden = false;
    field.setAttribute("aria-expanded", "true");
    place();
    return true;
  }

  function choose(name) {
    field.value = name;
    close();
    onSelect(name);
  }

  function removeName(name, row) {
    const index = [...popup.children].indexOf(row);
    store.remove(kind(), name);
    if (build() === 0) {
      close();
      field.focus();
      return;
    }
    const names = rows();
    names[Math.min(index, names.length - 1)].focus();
  }

  function move(step) {
    if (!open && !show()) return;
    const names = rows();
    const at = names.indexOf(document.activeElement);
    let next;
    if (at < 0) next = step > 0 ? 0 : names.length - 1;
    else next = (at + step + names.length) % names.length;
    names[next].focus();
  }

  field.setAttribute("role", "combobox");
  field.setAttribute("aria-controls", popup.id);
  field.setAttribute("aria-expanded", "false");
  popup.setAttribute("role", "listbox");
  popup.setAttribute("aria-label", "Сохранённые логины");
  popup.hidden = true;

  for (const type of ["focus", "click", "input"]) field.addEventListener(type, () => show());
  container.addEventListener("keydown", (ev) => {
    if (ev.isComposing || ev.keyCode === 229) return;
    if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
      ev.preventDefault();
      move(ev.key === "ArrowDown" ? 1 : -1);
    } else if (ev.key === "Escape" && open) {
      ev.preventDefault();
      ev.stopPropagation();
      close();
      field.focus();
    }
  });
  // Checked after the event: a rebuilt popup moves the focus from a row that was just removed.
  container.addEventListener("focusout", () => {
    setTimeout(() => { if (!container.contains(document.activeElement)) close(); }, 0);
  });
  document.addEventListener("pointerdown", (ev) => {
    if (open && !container.contains(ev.target)) close();
  }, true);
  window.addEventListener("resize", place);
  window.addEventListener("scroll", place, true);

  return {
    close,
    remember(kindValue, login) {
      if (!store.remember(kindValue, login)) onError("Не удалось сохранить список логинов на этом компьютере.");
    },
    names: (kindValue) => store.list(kindValue),
  };
}
