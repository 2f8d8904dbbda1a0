// The running local viewer as the page knows it: its status (kept from the state and polled),
// focus, the close request and the forced end with its confirmation. Every command carries the
// session string of the status it was meant for, so it never reaches a later viewer.
import { html } from "./format.js";
import { openDialog, closeDialog } from "./motion.js";

const POLL_MS = 2000;
const CLOSED = "Это КТ уже закрыто в Romexis.";
const CLOSE_SENT = "Запрос закрытия отправлен в Romexis. Если появится предложение сохранить изменения, ответьте в окне Romexis.";
const FORCED = "Процессы Romexis завершены. Несохранённые изменения не сохранены.";
const FAILED = "Не удалось выполнить действие";

const ownerOf = (s) => (s && s.account ? `${s.account.kind}-${s.account.id}` : "");

// A status from the backend, or null when it is not one.
export function viewerStatusOf(value) {
  if (!value || typeof value !== "object") return null;
  const { study, viewer, session } = value;
  if (typeof study !== "string" || !study || typeof session !== "string" || !session) return null;
  return { study, viewer: typeof viewer === "string" ? viewer : "", session };
}

const sameStatus = (a, b) => (a === null && b === null) ||
  (a !== null && b !== null && a.study === b.study && a.viewer === b.viewer && a.session === b.session);

function forceDialog() {
  let dialog = document.getElementById("viewer-control-dialog");
  if (dialog) return dialog;
  dialog = document.createElement("dialog");
  dialog.id = "viewer-control-dialog";
  dialog.className = "ks-dialog viewer-control";
  dialog.setAttribute("aria-labelledby", "viewer-control-title");
  dialog.innerHTML = String(html`
    <div class="viewer-control-head"><h2 id="viewer-control-title">Завершить Romexis принудительно?</h2></div>
    <div class="viewer-control-body">
      <p>Будут завершены все процессы Romexis из версий, установленных через Kestrova, и их дочерние процессы.</p>
      <p class="viewer-control-warning">Несохранённые изменения будут потеряны. По возможности сначала используйте «Закрыть» и сохраните работу в Romexis.</p>
      <p class="viewer-control-error" role="alert" hidden></p>
    </div>
    <div class="viewer-control-actions">
      <button type="button" class="ks-button" data-viewer-force="cancel">Отмена</button>
      <button type="button" class="ks-button ks-button-danger" data-viewer-force="confirm">Завершить</button>
    </div>`);
  document.body.append(dialog);
  return dialog;
}

export function createViewerControl(ops) {
  const getState = ops.getState || ops.state;
  const invoke = ops.invoke;
  const toast = ops.toast || (() => {});
  const onError = ops.onError || ((message) => toast(message, true, "Romexis"));
  const onInfo = ops.onInfo || ((message) => toast(message, false, "Romexis"));
  const onChange = ops.onChange || ops.change || (() => {});

  let owner = "";
  let status = null;
  let pending = null; // the one LocalViewerStatus call under way
  let lastCall = 0;
  let focusing = false;
  let forcing = null; // { key, session, owner } while the dialog is open
  const dialog = forceDialog();
  const errorLine = dialog.querySelector(".viewer-control-error");

  const st = () => getState() || {};
  const message = (err) => (err && err.message) || FAILED;

  function take(next) {
    const value = viewerStatusOf(next);
    if (sameStatus(value, status)) return;
    status = value;
    onChange(status);
  }

  function sync(state = st()) {
    const nextOwner = ownerOf(state);
    if (nextOwner !== owner) {
      owner = nextOwner;
      pending = null;
      lastCall = 0;
      closeForce();
      take(null);
    }
    if (state && Object.prototype.hasOwnProperty.call(state, "localViewer")) take(state.localViewer);
    poll();
  }

  // One call at a time; a caller that comes while one runs waits for the same answer.
  const offered = () => typeof ops.offers !== "function" || ops.offers("LocalViewerStatus");

  function refresh() {
    if (!ownerOf(st()) || !offered()) return Promise.resolve(status);
    if (pending) return pending;
    const asked = owner;
    lastCall = Date.now();
    const call = Promise.resolve()
      .then(() => invoke("LocalViewerStatus"))
      .then((value) => { if (asked === owner && ownerOf(st()) === asked) take(value); })
      .catch(() => {})
      .then(() => status);
    pending = call;
    call.finally(() => { if (pending === call) pending = null; });
    return call;
  }

  // The polling: at most one call every 2 s, none while the page is hidden.
  function poll() {
    if (!ownerOf(st()) || document.visibilityState !== "visible") return;
    if (Date.now() - lastCall < POLL_MS) return;
    refresh();
  }
  setInterval(poll, POLL_MS);
  window.addEventListener("focus", () => refresh());

  async function focus(key) {
    if (focusing) return true;
    focusing = true;
    try {
      const before = status;
      const now = await refresh();
      if (now && now.study === key) {
        try { await invoke("FocusLocalCT", key, now.session); } catch (err) { onError(message(err)); }
        return true;
      }
      if (before && before.study === key) { onInfo(CLOSED); return true; }
      return false;
    } finally {
      focusing = false;
    }
  }

  async function action(key, force = false) {
    const now = await refresh();
    if (!now || now.study !== key) { onInfo(CLOSED); return; }
    if (force) { openForce(key, now.session); return; }
    try {
      await invoke("CloseLocalCT", key, now.session);
      onInfo(CLOSE_SENT);
    } catch (err) {
      onError(message(err));
    }
  }

  function setButtons(disabled) {
    for (const b of dialog.querySelectorAll("button")) b.disabled = disabled;
  }

  function openForce(key, session) {
    forcing = { key, session, owner };
    errorLine.hidden = true;
    errorLine.textContent = "";
    setButtons(false);
    openDialog(dialog);
    dialog.querySelector("[data-viewer-force='cancel']").focus();
  }

  function closeForce() {
    forcing = null;
    if (dialog.open) closeDialog(dialog);
  }

  async function confirmForce() {
    const asked = forcing;
    if (!asked) return;
    if (asked.owner !== owner || asked.owner !== ownerOf(st())) { closeForce(); return; }
    setButtons(true);
    try {
      await invoke("ForceCloseRomexis", asked.key, asked.session, true);
      if (forcing === asked) closeForce();
      onInfo(FORCED);
    } catch (err) {
      if (forcing === asked) {
        errorLine.textContent = message(err);
        errorLine.hidden = false;
        setButtons(false);
      }
    } finally {
      refresh();
    }
  }

  dialog.addEventListener("click", (ev) => {
    const button = ev.target.closest("button[data-viewer-force]");
    if (!button || button.disabled) return;
    ev.stopPropagation();
    if (button.dataset.viewerForce === "confirm") confirmForce();
    else closeForce();
  });
  dialog.addEventListener("cancel", (ev) => {
    ev.preventDefault();
    if (!dialog.querySelector("[data-viewer-force='confirm']").disabled) closeForce();
  });

  const isOpen = (key) => Boolean(status && status.study === key);

  return {
    sync, refresh, focus, action, isOpen,
    status: () => (status ? { ...status } : null),
    // The shell's and the card's names for the same operations.
    takeState: sync,
    close: (key) => action(key, false),
    forceClose: (key) => action(key, true),
  };
}
