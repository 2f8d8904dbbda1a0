// The menu of further actions of a card's file row. One menu for the whole page, anchored to the
// row's toggle; items follow the file's kind and state (see fileMenuItems).
import { escapeHtml } from "./format.js";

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

export function createFileMenu({ context, act, escape = escapeHtml, onError = () => {}, beforeShow = async () => {} }) {
  const menu = document.createElement("div");
  menu.className = "file-menu";
  menu.setAttribute("role", "menu");
  menu.hidden = true;
  document.body.append(menu);
  let current = null; // { fileId, toggle }
  let serial = 0;

  const enabled = () => [...menu.querySelectorAll(".menu-item:not([disabled])")];

  function place(toggle) {
    const r = toggle.getBoundingClientRect();
    const w = menu.offsetWidth;
    const h = menu.offsetHeight;
    const left = Math.min(window.innerWidth - 8 - w, Math.max(8, r.right - w));
    const below = r.bottom + 6 + h <= window.innerHeight - 8;
    const top = below ? r.bottom + 6 : Math.max(8, r.top - 6 - h);
    menu.style.left = left + "px";
    menu.style.top = top + "px";
  }

  function close(focus = false) {
    serial++;
    if (!current) return;
    const toggle = current.toggle;
    current = null;
    menu.hidden = true;
    menu.replaceChildren();
    toggle.setAttribute("aria-expanded", "false");
    if (focus && toggle.isConnected) toggle.focus();
  }

  async function show(fileId, toggle) {
    if (current && current.fileId === fileId && current.toggle === toggle) { close(true); return; }
    close(false);
    const mine = ++serial;
    try { await beforeShow(); } catch { /* a stale viewer status still gives a usable menu */ }
    if (mine !== serial || !toggle.isConnected || toggle.disabled) return;
    const ctx = context(fileId);
    if (!ctx) return;
    menu.innerHTML = fileMenuItems(ctx).map((it) => (it === "divider"
      ? '<div class="menu-divider" role="separator"></div>'
      : `<button type="button" class="menu-item" role="menuitem" data-menu-action="${escape(it.action)}" data-menu-version="${escape(it.version)}"${it.disabled ? " disabled" : ""}>${escape(it.label)}</button>`)).join("");
    current = { fileId, toggle };
    toggle.setAttribute("aria-expanded", "true");
    menu.hidden = false;
    place(toggle);
    enabled()[0]?.focus();
  }

  menu.addEventListener("click", (ev) => {
    const button = ev.target.closest(".menu-item");
    if (!button || button.disabled || !current) return;
    ev.stopPropagation();
    const { fileId } = current;
    close(true);
    Promise.resolve().then(() => act(fileId, button.dataset.menuAction, button.dataset.menuVersion || "")).catch(onError);
  });

  menu.addEventListener("keydown", (ev) => {
    const items = enabled();
    const at = items.indexOf(document.activeElement);
    const move = (i) => { ev.preventDefault(); items[(i + items.length) % items.length]?.focus(); };
    if (ev.key === "ArrowDown") move(at + 1);
    else if (ev.key === "ArrowUp") move(at < 0 ? items.length - 1 : at - 1);
    else if (ev.key === "Home") move(0);
    else if (ev.key === "End") move(items.length - 1);
    else if (ev.key === "Escape" || ev.key === "Tab") { ev.preventDefault(); close(true); }
  });

  const outside = (ev) => {
    if (!current || menu.contains(ev.target) || current.toggle.contains(ev.target)) return;
    close(false);
  };
  document.addEventListener("pointerdown", outside, true);
  document.addEventListener("scroll", outside, true);

  // The toggle disappearing or being disabled, the cabinet going inert or a dialog opening closes it.
  const watch = new MutationObserver(() => {
    if (!current) return;
    const cabinet = document.getElementById("cabinet");
    const dialogOpen = Boolean(document.querySelector("dialog[open]"));
    if (!current.toggle.isConnected || current.toggle.disabled || (cabinet && cabinet.inert) || dialogOpen) close(false);
  });
  watch.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["disabled", "inert", "open"] });

  return { show, close, isOpen: () => Boolean(current), element: menu };
}
