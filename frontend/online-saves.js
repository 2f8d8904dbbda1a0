// The saves of the online viewer kept on this computer for one file of the patient card: a menu
// under the file's toggle lists them (newest first, as the backend orders them), restores one
// through the online opening and deletes one after a confirmation. The status line of each online
// file says whether it has saves. The backend's replies decide; nothing is kept here for long.
import { html } from "./format.js";
import { createPopupMenu, menuPosition } from "./popup-menu.js";

export const NO_SAVES_TEXT = "Сохранений на этом компьютере пока нет";
export const HAS_SAVES_TEXT = "Есть сохранения";
export const DELETE_FAILED_TEXT = "Не удалось удалить сохранение. Повторите попытку.";
const KIND = "online-save-delete";
const BADGE_INTERVAL = 5000;

const accountKey = (s) => (s && s.account ? `${s.account.kind}-${s.account.id}` : "");

// The menu's markup for the list `saves` (the OnlineSaves reply).
export function savesMenuMarkup(saves) {
  if (!saves.length) return String(html`<button type="button" class="menu-item" role="menuitem" disabled>${NO_SAVES_TEXT}</button>`);
  return saves.map((s) => {
    const restore = html`<button type="button" class="menu-item online-save-restore" role="menuitem" data-save-restore="${s.id}">${s.label}</button>`;
    const remove = html`<button type="button" class="menu-item online-save-delete" role="menuitem" data-save-delete="${s.id}" aria-label="${"Удалить " + s.label}" data-tooltip="Удалить"><i class="ri-delete-bin-line" aria-hidden="true"></i></button>`;
    return String(html`<div class="online-save-row" role="none">${restore}${remove}</div>`);
  }).join("");
}

export function createOnlineSavesMenu(ops) {
  const { invoke, modal, closeModal } = ops;
  const onError = ops.onError || ((err) => ops.failure(err));
  const owner = typeof ops.owner === "function" ? ops.owner : () => accountKey(ops.state());
  const modalKind = ops.getModalKind || ops.modalKind || (() => "");
  const open = ops.open || (async () => {});
  const beforeShow = ops.beforeShow || (() => {});

  // The menu goes above its toggle when below it would cover the row's own button ("Открыть КТ"),
  // which sits beside the toggle or, in a narrow row, under it.
  function clearOfPrimary(toggle, p, r, w, h) {
    const primary = toggle && toggle.closest(".card-file")?.querySelector(".card-primary");
    if (!primary) return p;
    const b = primary.getBoundingClientRect();
    const covers = p.left < b.right && b.left < p.left + w && p.top < b.bottom && b.top < p.top + h;
    const above = r.top - 6 - h;
    return covers && above >= 8 ? { left: p.left, top: above } : p;
  }

  let file = 0;
  let items = [];
  const popup = createPopupMenu({
    className: "file-menu online-saves-menu",
    label: "Сохранённые варианты онлайн-КТ",
    position: (r, w, h, vw, vh) => clearOfPrimary(popup.anchor(), menuPosition(r, w, h, vw, vh), r, w, h),
    onClose: () => { file = 0; items = []; },
  });
  const menu = popup.element;
  const { close, place } = popup;
  let selection = null; // { file, saveId, owner, anchor }
  let deleting = false;
  let badgeSerial = 0;
  const badges = new WeakMap(); // status line -> { at, running, id }
  const onInfo = ops.onInfo || (() => {});
  let known = { owner: "", saves: new Map() }; // file id -> the save ids last seen, for this owner

  // A save made since the last look (the online window asked on closing and the user saved) is
  // confirmed once; the first look at a file only learns what is there.
  function noteSaves(fileId, saves, who) {
    if (known.owner !== who) known = { owner: who, saves: new Map() };
    const ids = (Array.isArray(saves) ? saves : []).filter((x) => x && typeof x.id === "string");
    const before = known.saves.get(fileId);
    known.saves.set(fileId, new Set(ids.map((x) => x.id)));
    if (!before) return;
    const added = ids.find((x) => !before.has(x.id));
    if (added) onInfo("Просмотр сохранён на этом компьютере: " + (added.label || "без названия") + ". Откройте его из списка сохранённых вариантов онлайн-КТ.");
  }

  function showBadge(fileId, saves) {
    noteSaves(fileId, saves, owner());
    for (const line of document.querySelectorAll("[data-online-save-status]")) {
      if (Number(line.dataset.onlineSaveStatus) !== fileId) continue;
      badges.set(line, { at: Date.now(), running: false, id: ++badgeSerial });
      line.textContent = saves.length ? HAS_SAVES_TEXT : "";
    }
  }

  async function show(fileId, toggle) {
    if (!toggle || toggle.disabled) return;
    if (popup.anchor() === toggle) { close(true); return; }
    close(false);
    beforeShow();
    const mine = popup.open(toggle);
    const who = owner();
    file = fileId;
    let saves;
    try {
      saves = await invoke("OnlineSaves", fileId);
    } catch (err) {
      if (mine !== popup.round() || owner() !== who) return;
      close(false);
      onError(err);
      return;
    }
    if (mine !== popup.round()) return;
    if (owner() !== who || !toggle.isConnected || toggle.disabled) { close(false); return; }
    items = Array.isArray(saves) ? saves.filter((s) => s && typeof s.id === "string") : [];
    showBadge(fileId, items);
    popup.reveal(savesMenuMarkup(items));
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
        if (!current()) return;
        noteSaves(Number(line.dataset.onlineSaveStatus), saves, who);
        line.textContent = Array.isArray(saves) && saves.length ? HAS_SAVES_TEXT : "";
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
    if (!save || !popup.isOpen()) return;
    selection = { file, saveId, owner: owner(), anchor: popup.anchor() };
    close(false);
    modal("Удалить сохранение?", html`<p class="dialog-text online-save-name">${save.label}</p>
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
    if (!button || button.disabled || !popup.isOpen()) return;
    ev.stopPropagation();
    if (button.dataset.saveRestore) {
      const fileId = file;
      const saveId = button.dataset.saveRestore;
      const save = items.find((x) => x.id === saveId);
      close(false);
      // A restored viewing is announced, so that it is not taken for a fresh one.
      onInfo("Открываем сохранённый вариант: " + ((save && save.label) || "без названия") + ".");
      Promise.resolve().then(() => open(fileId, saveId)).catch(onError);
    } else if (button.dataset.saveDelete) {
      askDelete(button.dataset.saveDelete);
    }
  });

  window.addEventListener("resize", () => { if (popup.isOpen() && !menu.hidden) place(); });

  function click(el) {
    if (el.dataset.action === "confirm-online-save-delete") { confirmDelete().catch(onError); return true; }
    if (el.dataset.onlineSaves) { show(Number(el.dataset.onlineSaves), el).catch(onError); return true; }
    return false;
  }

  return { show, close, refreshBadges, confirmDelete, click, busy: () => deleting, isOpen: popup.isOpen, element: menu };
}
