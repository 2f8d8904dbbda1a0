// The saves of the online viewer kept on this computer for one file of the patient card: a menu
// under the file's toggle lists them (newest first, as the backend orders them), restores one
// through the online opening and deletes one after a confirmation. The status line of each online
// file says whether it has saves. The backend's replies decide; nothing is kept here for long.
import { escapeHtml } from "./format.js";

export const NO_SAVES_TEXT = "Сохранений на этом компьютере пока нет";
export const HAS_SAVES_TEXT = "Есть сохранения";
export const DELETE_FAILED_TEXT = "Не удалось удалить сохранение. Повторите попытку.";
const KIND = "online-save-delete";
const BADGE_INTERVAL = 5000;

const accountKey = (s) => (s && s.account ? `${s.account.kind}-${s.account.id}` : "");

// Where a menu of size (w, h) goes for a toggle at `r` in a window of (vw, vh): right edges
// aligned, 8 px inside the window, 6 px below the toggle when it fits, else above it.
export function menuPosition(r, w, h, vw, vh) {
  const left = Math.max(8, Math.min(vw - 8 - w, r.right - w));
  const below = r.bottom + 6 + h <= vh - 8;
  const top = below ? r.bottom + 6 : Math.max(8, r.top - 6 - h);
  return { left, top };
}

// The menu's markup for the list `saves` (the OnlineSaves reply).
export function savesMenuMarkup(saves, esc = escapeHtml) {
  if (!saves.length) return `<button type="button" class="menu-item" role="menuitem" disabled>${esc(NO_SAVES_TEXT)}</button>`;
  return saves.map((s) => {
    const id = esc(s.id);
    const label = esc(s.label);
    return `<div class="online-save-row" role="none">`
      + `<button type="button" class="menu-item online-save-restore" role="menuitem" data-save-restore="${id}">${label}</button>`
      + `<button type="button" class="menu-item online-save-delete" role="menuitem" data-save-delete="${id}" aria-label="${esc("Удалить " + s.label)}" data-tooltip="Удалить"><i class="ri-delete-bin-line" aria-hidden="true"></i></button>`
      + `</div>`;
  }).join("");
}

export function createOnlineSavesMenu(ops) {
  const { invoke, modal, closeModal } = ops;
  const esc = ops.esc || ops.escape || escapeHtml;
  const onError = ops.onError || ((err) => ops.failure?.(err));
  const owner = typeof ops.owner === "function" ? ops.owner : () => accountKey(ops.state?.());
  const modalKind = ops.getModalKind || ops.modalKind || (() => "");
  const open = ops.open || (async () => {});
  const beforeShow = ops.beforeShow || (() => {});

  const menu = document.createElement("div");
  menu.className = "file-menu online-saves-menu";
  menu.setAttribute("role", "menu");
  menu.setAttribute("aria-label", "Сохранённые варианты онлайн-КТ");
  menu.hidden = true;
  document.body.append(menu);

  let anchor = null;
  let file = 0;
  let serial = 0;
  let items = [];
  let selection = null; // { file, saveId, owner, anchor }
  let deleting = false;
  let badgeSerial = 0;
  const badges = new WeakMap(); // status line -> { at, running, id }

  const enabled = () => [...menu.querySelectorAll(".menu-item:not([disabled])")];

  function place() {
    if (!anchor) return;
    const p = menuPosition(anchor.getBoundingClientRect(), menu.offsetWidth, menu.offsetHeight, window.innerWidth, window.innerHeight);
    menu.style.left = p.left + "px";
    menu.style.top = p.top + "px";
  }

  function close(focus = false) {
    serial++;
    if (!anchor) return;
    const toggle = anchor;
    anchor = null;
    file = 0;
    items = [];
    menu.hidden = true;
    menu.replaceChildren();
    toggle.setAttribute("aria-expanded", "false");
    if (focus && toggle.isConnected) toggle.focus();
  }

  function showBadge(fileId, saves) {
    for (const line of document.querySelectorAll("[data-online-save-status]")) {
      if (Number(line.dataset.onlineSaveStatus) !== fileId) continue;
      badges.set(line, { at: Date.now(), running: false, id: ++badgeSerial });
      line.textContent = saves.length ? HAS_SAVES_TEXT : "";
    }
  }

  async function show(fileId, toggle) {
    if (!toggle || toggle.disabled) return;
    if (anchor === toggle) { close(true); return; }
    close(false);
    beforeShow();
    const mine = ++serial;
    const who = owner();
    anchor = toggle;
    file = fileId;
    toggle.setAttribute("aria-expanded", "true");
    let saves;
    try {
      saves = await invoke("OnlineSaves", fileId);
    } catch (err) {
      if (mine !== serial || owner() !== who) return;
      close(false);
      onError(err);
      return;
    }
    if (mine !== serial) return;
    if (owner() !== who || !toggle.isConnected || toggle.disabled) { close(false); return; }
    items = Array.isArray(saves) ? saves.filter((s) => s && typeof s.id === "string") : [];
    showBadge(fileId, items);
    menu.innerHTML = savesMenuMarkup(items, esc);
    menu.hidden = false;
    place();
    enabled()[0]?.focus();
  }

  async function refreshBadges() {
    const runs = [];
    for (const line of document.querySelectorAll("[data-online-save-status]")) {
      const last = badges.get(line);
      if (last && (last.running || Date.now() - last.at < BADGE_INTERVAL)) continue;
      const id = ++badgeSerial;
      const who = owner();
      badges.set(line, { at: Date.now(), running: true, id });
      const current = () => badges.get(line)?.id === id && line.isConnected && owner() === who;
      runs.push(invoke("OnlineSaves", Number(line.dataset.onlineSaveStatus)).then((saves) => {
        if (current()) line.textContent = Array.isArray(saves) && saves.length ? HAS_SAVES_TEXT : "";
      }, () => {
        if (current()) line.textContent = "";
      }).finally(() => {
        const s = badges.get(line);
        if (s && s.id === id) s.running = false;
      }));
    }
    await Promise.all(runs);
  }

  function askDelete(saveId) {
    const save = items.find((s) => s.id === saveId);
    if (!save || !anchor) return;
    selection = { file, saveId, owner: owner(), anchor };
    close(false);
    modal("Удалить сохранение?", `<p class="dialog-text online-save-name">${esc(save.label)}</p>
      <p class="dialog-text">Эта сохранённая версия будет удалена с компьютера. Исходный КТ и остальные сохранения останутся.</p>
      <p id="online-save-feedback" class="online-save-feedback" role="status"></p>
      <div class="dialog-actions">
        <button type="button" class="ks-button" data-action="close-modal" id="online-save-cancel">Отмена</button>
        <button type="button" class="ks-button ks-button-danger" data-action="confirm-online-save-delete" id="online-save-confirm">Удалить</button>
      </div>`, KIND);
    document.getElementById("online-save-cancel")?.focus();
  }

  function feedback(text, error = false) {
    const line = document.getElementById("online-save-feedback");
    if (!line) return;
    line.textContent = text;
    line.classList.toggle("dialog-error", error);
    line.setAttribute("role", error ? "alert" : "status");
  }

  function setBusy(on) {
    const dialog = document.getElementById("modal");
    if (!dialog) return;
    dialog.classList.toggle("is-busy", on);
    if (on) dialog.setAttribute("aria-busy", "true");
    else dialog.removeAttribute("aria-busy");
    for (const b of dialog.querySelectorAll("button")) b.disabled = on;
  }

  async function confirmDelete() {
    if (deleting || !selection || selection.owner !== owner() || modalKind() !== KIND) return;
    const chosen = selection;
    deleting = true;
    setBusy(true);
    feedback("Удаляем…");
    try {
      await invoke("DeleteOnlineSave", chosen.file, chosen.saveId, true);
    } catch (err) {
      deleting = false;
      setBusy(false);
      feedback(err && err.message && err.hasText !== false ? err.message : DELETE_FAILED_TEXT, true);
      return;
    }
    deleting = false;
    setBusy(false);
    if (selection === chosen) selection = null;
    if (modalKind() === KIND) closeModal();
    if (owner() === chosen.owner && chosen.anchor.isConnected) await show(chosen.file, chosen.anchor);
  }

  menu.addEventListener("click", (ev) => {
    const button = ev.target.closest(".menu-item");
    if (!button || button.disabled || !anchor) return;
    ev.stopPropagation();
    if (button.dataset.saveRestore) {
      const fileId = file;
      const saveId = button.dataset.saveRestore;
      close(false);
      Promise.resolve().then(() => open(fileId, saveId)).catch(onError);
    } else if (button.dataset.saveDelete) {
      askDelete(button.dataset.saveDelete);
    }
  });

  menu.addEventListener("keydown", (ev) => {
    const list = enabled();
    const at = list.indexOf(document.activeElement);
    const move = (i) => { ev.preventDefault(); list[(i + list.length) % list.length]?.focus(); };
    if (ev.key === "ArrowDown") move(at + 1);
    else if (ev.key === "ArrowUp") move(at < 0 ? list.length - 1 : at - 1);
    else if (ev.key === "Escape" || ev.key === "Tab") { ev.preventDefault(); close(true); }
  });

  document.addEventListener("pointerdown", (ev) => {
    if (!anchor || menu.contains(ev.target) || anchor.contains(ev.target)) return;
    close(false);
  }, true);
  document.addEventListener("scroll", (ev) => {
    if (!anchor || menu.contains(ev.target)) return;
    close(false);
  }, true);
  window.addEventListener("resize", () => { if (anchor && !menu.hidden) place(); });

  function click(el) {
    if (el.dataset.action === "confirm-online-save-delete") { confirmDelete().catch(onError); return true; }
    if (el.dataset.onlineSaves) { show(Number(el.dataset.onlineSaves), el).catch(onError); return true; }
    return false;
  }

  return { show, close, refreshBadges, confirmDelete, click, busy: () => deleting, isOpen: () => Boolean(anchor), element: menu };
}
