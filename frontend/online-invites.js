// The drop-down beside "Открыть онлайн": the online viewer versions to open the file with, the
// invitations into the viewing open right now (to watch or to help) and a guest link valid for a
// day. The backend asks the service for the link and checks it; this menu copies it.
import { html } from "./format.js";
import { createPopupMenu } from "./popup-menu.js";

export const GUEST_COPIED_TEXT = "Гостевая ссылка скопирована. Срок действия — 24 часа.";
export const INVITE_COPIED_TEXT = "Ссылка скопирована. Она действует, пока открыт текущий сеанс.";
export const COPY_FAILED_TEXT = "Не удалось скопировать ссылку";
export const VERSIONS_FAILED_TEXT = "Не удалось получить версии";
const NO_SAVING_VERSION = "3.8.3.R";
const NO_SAVING_HINT = "Эта версия не поддерживает сохранение изменений";

const accountKey = (s) => (s && s.account ? `${s.account.kind}-${s.account.id}` : "");

// The versions part of the menu from the /online-viewers answer; the preferred one is marked,
// else the first.
export function versionItems(answer, preferred) {
  const list = (answer && Array.isArray(answer.items) ? answer.items : Array.isArray(answer) ? answer : [])
    .map((v) => (v && v.package ? v.package : v))
    .filter((v) => v && typeof v.id === "string" && v.id && typeof v.version === "string");
  const marked = list.some((v) => v.id === preferred) ? preferred : list[0]?.id;
  return list.map((v) => ({
    id: v.id,
    label: "Romexis " + v.version + (v.id === marked ? " · по умолчанию" : ""),
    hint: v.version === NO_SAVING_VERSION ? NO_SAVING_HINT : "",
  }));
}

export function createOnlineInvitesMenu(ops) {
  const { invoke } = ops;
  const requestId = ops.requestId;
  const copy = ops.copy || ((text) => navigator.clipboard.writeText(text));
  const onInfo = ops.onInfo || ((message) => ops.toast(message, false, "Приглашение"));
  const onError = ops.onError || ((err) => ops.failure(err));
  const owner = typeof ops.owner === "function" ? ops.owner : () => accountKey(ops.state());
  const preferred = ops.preferred || (() => "");
  const openVersion = ops.openVersion || (async () => {});
  const versions = ops.versions || (() => (ops.remote ? ops.remote("/online-viewers") : invoke("Request", "GET", "/online-viewers", {})));
  const beforeShow = ops.beforeShow || (() => {});

  let file = 0;
  let running = false;
  const popup = createPopupMenu({
    className: "file-menu online-invites-menu",
    label: "Пригласить в онлайн-просмотр",
    tabRefocus: false,
    onClose: () => { file = 0; },
  });
  const menu = popup.element;
  const { close, place, enabled } = popup;

  function actionsMarkup(shareable) {
    const off = shareable ? "" : " disabled";
    return `<div class="online-invite-versions" role="none"></div>`
      + `<button type="button" class="menu-item" role="menuitem" data-invite="watch"${off}>Пригласить наблюдать</button>`
      + `<button type="button" class="menu-item" role="menuitem" data-invite="help"${off}>Пригласить помочь</button>`
      + `<button type="button" class="menu-item" role="menuitem" data-invite="guest">Гостевая ссылка · 24 часа</button>`;
  }

  function fillVersions(markup) {
    const host = menu.querySelector(".online-invite-versions");
    if (!host) return;
    const focused = menu.contains(document.activeElement) ? document.activeElement : null;
    host.innerHTML = String(markup);
    place();
    if (!focused || !focused.isConnected) enabled()[0]?.focus();
  }

  async function show(fileId, button) {
    if (!button || button.disabled || running) return;
    if (popup.isOpen() && file === fileId) { close(true); return; }
    close(false);
    beforeShow();
    const mine = popup.open(button);
    const who = owner();
    file = fileId;
    popup.reveal(actionsMarkup(button.dataset.onlineShare === "true"));
    let answer;
    try {
      answer = await versions();
    } catch {
      if (mine === popup.round() && owner() === who) {
        fillVersions(html`<button type="button" class="menu-item" role="menuitem" disabled>${VERSIONS_FAILED_TEXT}</button><div class="menu-divider" role="separator"></div>`);
      }
      return;
    }
    if (mine !== popup.round() || owner() !== who) return;
    const list = versionItems(answer, preferred());
    if (!list.length) return;
    fillVersions(html`${list.map((v) => html`<button type="button" class="menu-item" role="menuitem" data-invite-version="${v.id}"${v.hint ? html` data-tooltip="${v.hint}"` : ""}>${v.label}${v.hint ? html`<small class="menu-hint">${v.hint}</small>` : ""}</button>`)}<div class="menu-divider" role="separator"></div>`);
  }

  async function share(fileId, kind) {
    running = true;
    const mine = popup.round();
    const who = owner();
    const same = () => mine === popup.round() && owner() === who;
    try {
      const data = kind === "guest"
        ? await invoke("CreateGuestLink", fileId, requestId())
        : await invoke("CreateOnlineInvite", fileId, kind);
      if (!same()) return;
      try {
        await copy(String(data && data.url));
      } catch {
        onError(new Error(COPY_FAILED_TEXT));
        return;
      }
      onInfo(kind === "guest" ? GUEST_COPIED_TEXT : INVITE_COPIED_TEXT);
    } catch (err) {
      if (same()) onError(err);
    } finally {
      running = false;
    }
  }

  menu.addEventListener("click", (ev) => {
    const item = ev.target.closest(".menu-item");
    if (!item || item.disabled || !popup.isOpen()) return;
    ev.stopPropagation();
    const fileId = file;
    if (item.dataset.inviteVersion) {
      const id = item.dataset.inviteVersion;
      close(false);
      Promise.resolve().then(() => openVersion(fileId, id)).catch(onError);
    } else if (item.dataset.invite) {
      close(false);
      share(fileId, item.dataset.invite);
    }
  });

  window.addEventListener("resize", () => close(false));

  // The invitations follow the online opening's mark on the open menu's button.
  function sync() {
    const anchor = popup.anchor();
    if (!anchor) return;
    if (!anchor.isConnected || anchor.disabled) { close(false); return; }
    const shareable = anchor.dataset.onlineShare === "true";
    for (const item of menu.querySelectorAll("[data-invite='watch'], [data-invite='help']")) item.disabled = !shareable;
  }

  function click(el) {
    if (!el.dataset.onlineInvites) return false;
    show(Number(el.dataset.onlineInvites), el).catch(onError);
    return true;
  }

  return { show, close, sync, click, busy: () => running, isOpen: popup.isOpen, element: menu };
}
