// The "Открыть онлайн" buttons of the patient card and the whole online launch: the connection
// check first, then the backend's launch, and the hand-over of focus to the online window once
// the buttons show their final state. The backend's state and replies decide; this module only
// remembers what it last heard.
import { createOnlineCheck } from "./online-check.js";

export const ONLINE_OPEN_TEXT = "Окно онлайн-просмотра уже открыто. Закройте его, чтобы открыть КТ онлайн снова.";

const CONTENT = {
  checking: { icon: "ri-loader-4-line connection-spin", text: "Проверяем…" },
  starting: { icon: "ri-loader-4-line connection-spin", text: "Открываем…" },
  open: { icon: "ri-lock-line", text: "Просмотр открыт" },
  ready: { icon: "ri-external-link-line", text: "Открыть онлайн" },
};

// The page's phase for the online buttons.
export function onlinePhase(s) {
  if (s.pending) return s.checking ? "checking" : "starting";
  return s.windowOpen ? "open" : "ready";
}

// What one button of `file` shows and whether it is disabled or only marked unavailable.
export function onlineButtonView(s, file) {
  const unavailable = s.pending || (s.windowOpen ? file !== s.windowFile : s.network !== "online");
  return { phase: onlinePhase(s), disabled: s.pending, unavailable };
}

const accountKey = (state) => {
  const a = state && state.account;
  return a && a.kind && a.id !== undefined && a.id !== null ? `${a.kind}-${a.id}` : "";
};

export function createOnlineOpening(ops) {
  const { invoke, requestId } = ops;
  const canStart = ops.startGuard || ops.onlineGuard || (() => true);
  const onInfo = ops.onInfo || ((message) => ops.toast(message, false, "Онлайн-просмотр"));
  const onError = ops.onError || ((err) => ops.failure(err));
  const onChange = ops.onChange || (() => {});
  const check = ops.check || createOnlineCheck({ invoke, requestID: requestId, on: ops.on });
  const root = () => ops.main || (typeof document !== "undefined" ? document : null);
  const s = {
    owner: "", generation: 0, serial: 0, network: "checking",
    windowOpen: false, windowFile: 0, windowRecord: 0, pending: false, checking: false,
  };
  let painted = false;

  function paint(button, phase, animate) {
    const c = CONTENT[phase];
    const icon = document.createElement("i");
    icon.className = c.icon + (animate ? " online-icon-change" : "");
    icon.setAttribute("aria-hidden", "true");
    const text = document.createElement("span");
    text.textContent = c.text;
    button.replaceChildren(icon, " ", text);
    button.dataset.phase = phase;
  }

  function render(force = false) {
    const host = root();
    if (host && host.querySelectorAll) {
      for (const b of host.querySelectorAll(".online-button[data-online]")) {
        const v = onlineButtonView(s, Number(b.dataset.online));
        b.disabled = v.disabled;
        if (v.unavailable) b.setAttribute("aria-disabled", "true");
        else b.removeAttribute("aria-disabled");
        if (force || b.dataset.phase !== v.phase) paint(b, v.phase, painted && b.dataset.phase !== undefined);
      }
      for (const t of host.querySelectorAll("[data-online-saves]")) {
        t.disabled = s.pending || s.windowOpen || s.network !== "online";
      }
      const shareable = /^(doctor|clinic)-/.test(s.owner) && s.windowOpen;
      for (const t of host.querySelectorAll("[data-online-invites]")) {
        t.disabled = s.pending || s.network !== "online";
        t.dataset.onlineShare = String(shareable && Number(t.dataset.onlineInvites) === s.windowFile);
      }
      painted = true;
    }
    onChange();
  }

  function takeStatus(data) {
    if (!data || typeof data !== "object") return;
    if (typeof data.open === "boolean") s.windowOpen = data.open;
    s.windowFile = typeof data.fileId === "number" ? data.fileId : 0;
    s.windowRecord = typeof data.recordId === "number" ? data.recordId : 0;
  }

  function takeState(state) {
    const owner = accountKey(state);
    if (owner !== s.owner) {
      check.cancel();
      s.owner = owner;
      s.generation += 1;
      s.pending = false;
      s.checking = false;
      s.windowOpen = false;
      s.windowFile = 0;
      s.windowRecord = 0;
    }
    s.serial += 1;
    if (state && typeof state.network === "string") s.network = state.network;
    if (state && typeof state.onlineWindowOpen === "boolean") s.windowOpen = state.onlineWindowOpen;
    if (state && typeof state.onlineWindowFile === "number") s.windowFile = state.onlineWindowFile;
    s.windowRecord = state && typeof state.onlineWindowRecord === "number" ? state.onlineWindowRecord : 0;
    render();
  }

  async function refresh() {
    if (!s.owner || s.pending) return;
    const serial = s.serial;
    const generation = s.generation;
    let data;
    try {
      data = await invoke("OnlineStatus");
    } catch {
      return;  // the last known state stays
    }
    if (serial !== s.serial || generation !== s.generation || s.pending) return;
    takeStatus(data);
    render();
  }

  async function open(fileId, saveId = "", viewerId = "") {
    if (!s.owner || s.pending) return;
    const generation = s.generation;
    const same = () => generation === s.generation;
    s.pending = true;
    s.serial += 1;
    render();
    let focus = false;
    try {
      takeStatus(await invoke("OnlineStatus"));
      if (!same()) return;
      if (s.windowOpen) {
        if (s.windowFile === fileId && !saveId && !viewerId) focus = true;
        else onInfo(ONLINE_OPEN_TEXT);
        return;
      }
      if (!canStart()) return;
      s.checking = true;
      render();
      const allowed = await check.confirm();
      if (!same() || !allowed || !canStart()) return;
      s.checking = false;
      render(true);
      const id = requestId();
      const data = saveId
        ? await invoke("StartOnlineSaved", fileId, id, String(saveId))
        : viewerId
        ? await invoke("StartOnlineVersion", fileId, id, String(viewerId))
        : await invoke("StartOnline", fileId, id);
      if (!same()) return;
      takeStatus(data);
      focus = s.windowOpen;
    } catch (err) {
      if (!same()) return;
      if (err && err.reason === "online_window_open") {
        s.windowOpen = true;
        onInfo((err && err.message) || ONLINE_OPEN_TEXT);
      } else {
        onError(err);
      }
    } finally {
      if (same()) {
        s.pending = false;
        s.checking = false;
        render();
        // Only now: the buttons of the main window are final before the foreground moves.
        if (focus) {
          try {
            await invoke("FocusOnline");
          } catch (err) {
            onError(err);
          }
        }
      }
    }
  }

  function click(el) {
    if (!el || !el.classList || !el.classList.contains("online-button") || !el.dataset.online) return false;
    open(Number(el.dataset.online)).catch(onError);
    return true;
  }

  return {
    takeState,
    sync: takeState,
    render,
    refresh,
    open,
    click,
    closeMenus() {},
    busy: () => s.pending,
    status: () => ({ open: s.windowOpen, fileId: s.windowFile, recordId: s.windowRecord }),
  };
}
