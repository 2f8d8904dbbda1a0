// The only module that knows how the page reaches the backend object App. Three carriers:
//  - the native web-view: a script-message handler named "kestrova"; the host answers by calling
//    window.__kestrovaBridge.reply({id, result}) (or reply({id, error}) with the error's text when
//    the call could not be made) and pushes events with .event(name, payload), the state map with .state(map);
//  - the loopback page server of the browser tests: the page is opened with ?token=..., calls are
//    POST /bridge/call, events arrive as server-sent events from GET /bridge/events;
//  - a scripted fake (window.__kestrovaFakeBridge, or createFakeCarrier) for tests.
// Everything above this module sees only invoke(name, ...args), on(event, fn), offers(name).

// Every operation App binds; a carrier that publishes its own list (fake, or a host that sets
// window.__kestrovaMethods) narrows it.
export const KNOWN_METHODS = Object.freeze([
  "State", "VersionInfo", "Login", "Logout", "Request", "SaveSettings", "SetFontSize", "SetRemember",
  "ChooseDataDir", "DesktopFallback", "PendingAppExit", "RespondAppExit",
  "DownloadCT", "InstallViewer", "JobAction", "ClearDownloadHistory", "SyncLocalLibrary", "DeleteStudy",
  "OpenStudyFolder", "OpenStudyImage",
  "OpenStudy", "CancelLocalOpen", "LocalViewerStatus", "FocusLocalCT", "CloseLocalCT", "ForceCloseRomexis",
  "CheckViewerSetup", "SetViewerReminderHidden", "ReinstallViewer", "DeleteViewer",
  "DiscStatus", "ScanDisc", "CopyDisc", "CancelDisc", "OpenDisc", "SelectImportCT", "CheckImportCTBatch",
  "ImportCTBatch", "UpdateImportedRecord",
  "PrepareStudyPDF", "CloseStudyPDF", "SaveStudyDocument", "OpenStudyFile", "OpenStudyDocumentWith",
  "OpenStudyImageWith", "PrepareStudyImage", "CloseStudyImage", "StudyImagePreview", "ListImageEdits",
  "SaveImageEdit", "DeleteImageEdit", "SetImageEditorOpen", "SetImageEditorDirty",
  "StartOnline", "StartOnlineSaved", "StartOnlineVersion", "FocusOnline", "OnlineStatus", "OnlineSaves",
  "DeleteOnlineSave", "CreateGuestLink", "CreateOnlineInvite", "CheckOnlineConnection", "CancelOnlineCheck",
  "CheckAppUpdate", "StartAppUpdate", "AppUpdateNotice",
]);

export const EVENT_NAMES = Object.freeze([
  "state", "app-exit-request", "image-exit-request", "disc-state", "study-import-progress",
  "study-delete-progress", "online-check-progress",
]);

const CALL_FAILED = "Не удалось выполнить действие";

// The native host's state pushes, each one call with one JSON text (which the engine reads as
// JSON rather than as a program). {serial, map} is the whole map; {serial, base, map, lists}
// says what changed since push `base`: the map with its lists null, and each list as runs
// [from, count] of that push's list and the entries that are new. Listeners get whole maps
// either way. A change that does not follow the last push taken (one was missed) is dropped and
// the host is asked, once, for the whole map.
function takeState(give, askWhole) {
  let last = null; // { serial, lists: own copies of the last map's lists }
  let asked = false;
  const rebuilt = (before, ops) => {
    if (!Array.isArray(before) || !Array.isArray(ops)) return null;
    const out = [];
    for (const op of ops) {
      if (!Array.isArray(op)) { out.push(op); continue; }
      const [from, count] = op;
      if (!(from >= 0 && count >= 0 && from + count <= before.length)) return null;
      for (let i = from; i < from + count; i++) out.push(before[i]);
    }
    return out;
  };
  const lost = () => {
    if (asked) return;
    asked = true;
    try { askWhole(); } catch (err) { console.error(err); }
  };
  return (push) => {
    if (!push || typeof push !== "object" || !push.map || typeof push.map !== "object") return;
    const map = push.map;
    if (push.base !== undefined) {
      if (!last || last.serial !== push.base || !push.lists || typeof push.lists !== "object") return lost();
      for (const [key, ops] of Object.entries(push.lists)) {
        const list = rebuilt(last.lists[key], ops);
        if (!list) return lost();
        map[key] = list;
      }
    } else {
      asked = false;
    }
    const lists = {};
    for (const [key, value] of Object.entries(map)) if (Array.isArray(value)) lists[key] = value.slice();
    last = { serial: push.serial, lists };
    give(map);
  };
}

function nativeCarrier(win, post) {
  const pending = new Map();
  let nextId = 1;
  let deliver = () => {};
  const receiver = win.__kestrovaBridge || {};
  // A call the host could not make at all (unknown name, bad arguments) answers with an error text.
  receiver.reply = ({ id, result, error } = {}) => {
    const waiter = pending.get(id);
    if (!waiter) return;
    pending.delete(id);
    if (typeof error === "string" && error) waiter.reject(new Error(error));
    else waiter.resolve(result === undefined ? null : result);
  };
  receiver.event = (name, payload) => deliver(String(name), payload === undefined ? null : payload);
  receiver.state = takeState((map) => receiver.event("state", map), () => post("kestrovaStateLost", ""));
  win.__kestrovaBridge = receiver;
  return {
    kind: "native",
    methods: Array.isArray(win.__kestrovaMethods) ? win.__kestrovaMethods : null,
    ready: () => Promise.resolve(),
    listen(fn) { deliver = fn; },
    subscribe() {},
    call(name, args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        try {
          post("kestrova", JSON.stringify({ id, name, args }));
        } catch (err) {
          pending.delete(id);
          reject(err instanceof Error ? err : new Error(CALL_FAILED));
        }
      });
    },
  };
}

function serverCarrier(win, token) {
  let nextId = 1;
  let deliver = () => {};
  const listened = new Set();
  const source = new win.EventSource("/bridge/events?" + new URLSearchParams({ token }).toString());
  // Calls wait for the event stream to be open, so no push made after a call is missed; a stream
  // that fails to open does not block the page for more than a moment.
  const opened = new Promise((resolve) => {
    source.addEventListener("open", () => resolve(), { once: true });
    source.addEventListener("error", () => resolve(), { once: true });
    win.setTimeout(resolve, 3000);
  });
  // Replies and events travel on two connections. The server numbers its events and each reply
  // says how many came before it, so a reply is handed over only after those events, as over
  // the window's one channel.
  let seen = 0;
  let waiting = [];
  const release = (all) => {
    const due = waiting.filter((w) => all || w.upTo <= seen);
    waiting = waiting.filter((w) => !due.includes(w));
    for (const w of due) w.resolve();
  };
  const heard = (ev) => {
    const n = Number(ev && ev.lastEventId);
    if (Number.isFinite(n) && n > seen) { seen = n; release(false); }
  };
  const afterEvents = (upTo) => {
    if (!(Number(upTo) > seen)) return Promise.resolve();
    return new Promise((resolve) => {
      waiting.push({ upTo: Number(upTo), resolve });
      win.setTimeout(() => release(true), 3000);
    });
  };
  source.addEventListener("error", () => release(true));
  const listen = (name) => {
    if (listened.has(name)) return;
    listened.add(name);
    source.addEventListener(name, (ev) => {
      let payload = null;
      let parsed = true;
      if (ev.data) {
        try { payload = JSON.parse(ev.data); } catch { parsed = false; }
      }
      if (parsed) deliver(name, payload);
      heard(ev);
    });
  };
  for (const name of [...EVENT_NAMES, "bridge-stream"]) listen(name);
  return {
    kind: "server",
    methods: null,
    ready: () => opened,
    listen(fn) { deliver = fn; },
    subscribe: listen,
    async call(name, args) {
      const id = nextId++;
      let response;
      try {
        response = await win.fetch("/bridge/call", {
          method: "POST",
          headers: { "Content-Type": "application/json", "X-Kestrova-Token": token },
          body: JSON.stringify({ id, name, args }),
        });
      } catch {
        throw new Error("Нет связи с программой");
      }
      let body = null;
      try { body = await response.json(); } catch { body = null; }
      if (body && typeof body === "object") await afterEvents(body.events);
      if (!response.ok || !body || typeof body !== "object") {
        throw new Error((body && typeof body.error === "string" && body.error) || CALL_FAILED);
      }
      if (typeof body.error === "string" && body.error) throw new Error(body.error);
      return body.result === undefined ? null : body.result;
    },
  };
}

// A fake carrier object as a test scripts it. `fake` has call(name, args) (a value or a promise),
// optionally methods (the offered names) and listen(emit), through which it pushes events.
function fakeCarrier(fake) {
  let deliver = () => {};
  if (typeof fake.listen === "function") fake.listen((name, payload) => deliver(name, payload));
  return {
    kind: "fake",
    methods: Array.isArray(fake.methods) ? fake.methods : null,
    ready: () => Promise.resolve(),
    listen(fn) { deliver = fn; },
    subscribe() {},
    call: async (name, args) => {
      const result = await fake.call(name, args);
      return result === undefined ? null : result;
    },
  };
}

// A fake backend from a table of handlers: createFakeCarrier({ State: () => map, Login: (...) => reply }).
// emit(name, payload) pushes an event; calls records every call as [name, args].
export function createFakeCarrier(handlers) {
  let emit = () => {};
  const calls = [];
  return {
    calls,
    methods: Object.keys(handlers),
    listen(fn) { emit = fn; },
    emit: (name, payload) => emit(name, payload),
    call(name, args) {
      calls.push([name, args]);
      const handler = handlers[name];
      if (!handler) throw new Error(CALL_FAILED);
      return handler(...args);
    },
  };
}

function pickCarrier(win) {
  if (win.__kestrovaFakeBridge) return fakeCarrier(win.__kestrovaFakeBridge);
  // The window host's one carrier function: __kestrovaPost(channel, text).
  if (typeof win.__kestrovaPost === "function") return nativeCarrier(win, win.__kestrovaPost);
  const token = win.location && new URLSearchParams(win.location.search).get("token");
  if (token && typeof win.EventSource === "function" && typeof win.fetch === "function") {
    return serverCarrier(win, token);
  }
  return null;
}

// A bridge over one window (or a given carrier). Events that arrive before anyone listens are
// dropped; the shell subscribes before it asks for the state.
export function createBridge({ win = globalThis, carrier } = {}) {
  const link = carrier ? fakeCarrier(carrier) : pickCarrier(win);
  const listeners = new Map();
  if (link) {
    link.listen((name, payload) => {
      for (const fn of [...(listeners.get(name) || [])]) {
        try { fn(payload); } catch (err) { console.error(err); }
      }
    });
  }
  return {
    available: () => link !== null,
    kind: () => (link ? link.kind : "none"),
    offers: (name) => link !== null && (link.methods ? link.methods.includes(name) : KNOWN_METHODS.includes(name)),
    ready: () => (link ? link.ready() : Promise.resolve()),
    invoke(name, ...args) {
      if (!link) return Promise.reject(new Error("Запустите Kestrova.exe для работы с личным кабинетом"));
      return link.call(String(name), args);
    },
    on(event, fn) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(fn);
      if (link) link.subscribe(event);
      return () => listeners.get(event).delete(fn);
    },
  };
}

let shared = null;
function bridge() {
  if (!shared) shared = createBridge();
  return shared;
}

export const available = () => bridge().available();
export const offers = (name) => bridge().offers(name);
export const ready = () => bridge().ready();
export const invoke = (name, ...args) => bridge().invoke(name, ...args);
export const on = (event, fn) => bridge().on(event, fn);
