// The menu of further actions of a card's file row. One menu for the whole page, anchored to the
// row's toggle; items follow the file's kind and state (see fileMenuItems).
import { html } from "./format.js";
import { createPopupMenu, menuPosition } from "./popup-menu.js";

// As menuPosition, but the right edge stays inside the window first: a menu wider than the
// window goes past its left edge.
const fileMenuPosition = (r, w, h, vw, vh) => ({ ...menuPosition(r, w, h, vw, vh), left: Math.min(vw - 8 - w, Math.max(8, r.right - w)) });

// ctx: { kind: "document"|"image"|"other"|"ct", saved, hasStudy, running, versions: [{id, version}],
// preferred, deleted, fetchable }. Returns [{action, label, disabled, version}] and "divider".
export function fileMenuItems(ctx) {
  const items = [];
  const item = (action, label, disabled, version = "") => items.push({ action, label, disabled: Boolean(disabled), version });
  if (ctx.kind === "document") {
    item("save-document", "Скачать и сохранить…", !ctx.saved && !ctx.fetchable);
    item("open-with", "Открыть с помощью…", !ctx.saved);
  } else if (ctx.kind === "image") {
    item("external", "Открыть стандартной программой", !ctx.saved);
    item("open-with", "Открыть с помощью…", !ctx.saved);
  } else if (ctx.kind === "other") {
    item("folder", "Открыть папку", !ctx.saved);
  } else if (ctx.running) {
    item("close", "Закрыть", false);
    item("force-close", "Завершить процесс принудительно", false);
  } else {
    const versions = ctx.versions || [];
    item("download", ctx.deleted ? "Открыть КТ" : "Скачать и открыть",
      (ctx.saved && !ctx.deleted) || versions.length === 0 || (!ctx.saved && !ctx.fetchable));
    for (const v of versions) {
      item("version", "Romexis " + v.version + (v.id === ctx.preferred ? " · по умолчанию" : ""), !ctx.saved && !ctx.fetchable, v.id);
    }
    items.push("divider");
    item("manage", "Управление версиями Romexis", false);
  }
  items.push("divider");
  item("delete", "Удалить с компьютера", !ctx.hasStudy || ctx.running);
  return items;
}

export function createFileMenu({ context, act, onError = () => {}, beforeShow = async () => {} }) {
  let shown = 0; // the file whose menu is open
  const popup = createPopupMenu({ className: "file-menu", position: fileMenuPosition, homeEnd: true, onClose: () => { shown = 0; } });
  const menu = popup.element;
  const { close } = popup;

  async function show(fileId, toggle) {
    if (popup.isOpen() && shown === fileId && popup.anchor() === toggle) { close(true); return; }
    close(false);
    const mine = popup.next();
    try { await beforeShow(); } catch { /* a stale viewer status still gives a usable menu */ }
    if (mine !== popup.round() || !toggle.isConnected || toggle.disabled) return;
    const ctx = context(fileId);
    if (!ctx) return;
    popup.attach(toggle);
    shown = fileId;
    popup.reveal(String(html`${fileMenuItems(ctx).map((it) => (it === "divider"
      ? html`<div class="menu-divider" role="separator"></div>`
      : html`<button type="button" class="menu-item" role="menuitem" data-menu-action="${it.action}" data-menu-version="${it.version}"${it.disabled ? " disabled" : ""}>${it.label}</button>`))}`));
  }

  menu.addEventListener("click", (ev) => {
    const button = ev.target.closest(".menu-item");
    if (!button || button.disabled || !popup.isOpen()) return;
    ev.stopPropagation();
    const fileId = shown;
    close(true);
    Promise.resolve().then(() => act(fileId, button.dataset.menuAction, button.dataset.menuVersion || "")).catch(onError);
  });

  // The toggle disappearing or being disabled, the cabinet going inert or a dialog opening closes it.
  const watch = new MutationObserver(() => {
    const toggle = popup.anchor();
    if (!toggle) return;
    const cabinet = document.getElementById("cabinet");
    const dialogOpen = Boolean(document.querySelector("dialog[open]"));
    if (!toggle.isConnected || toggle.disabled || (cabinet && cabinet.inert) || dialogOpen) close(false);
  });
  watch.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["disabled", "inert", "open"] });

  return { show, close, isOpen: popup.isOpen, element: menu };
}
