// A scripted backend for browser tests, injected before the page's scripts. It answers the bound
// operations the shell and the sign-in use, keeps its settings and account in sessionStorage so
// that a reload finds them (as the real backend would), and logs every call.
(function install(options) {
  options = options || {};
  const saved = (() => { try { return JSON.parse(sessionStorage.getItem("fake-backend") || "null"); } catch { return null; } })();
  const db = saved || {
    settings: Object.assign({ theme: "light", fontSize: 14, dataDir: "/data/Kestrova", remember: true, defaultViewer: "", explicitDataDir: false, hideViewerReminder: false }, options.settings || {}),
    account: options.account || null,
  };
  const accounts = options.accounts || [
    { kind: "doctor", login: "ivanov", password: "secret", account: { kind: "doctor", id: 7, name: "Иванов Иван Иванович", capabilities: [] } },
    { kind: "doctor", phone: "79001234567", password: "secret", account: { kind: "doctor", id: 8, name: "Петрова Анна", capabilities: [] } },
    { kind: "clinic", login: "clinic", password: "secret", account: { kind: "clinic", id: 3, name: "Клиника «Улыбка»", capabilities: [] } },
  ];
  let emit = () => {};
  const calls = [];
  const persist = () => sessionStorage.setItem("fake-backend", JSON.stringify(db));
  const state = () => ({
    settings: Object.assign({}, db.settings), account: db.account, studies: [], jobs: options.jobs || [], viewers: [],
    viewerRemoval: null, running: null, localViewer: null, opening: null, disc: { revision: 0 },
    network: options.network || "online", onlineWindowOpen: false, onlineWindowFile: 0, onlineWindowRecord: 0,
    appUpdate: {}, freeBytes: 53687091200, cloudPath: false,
  });
  const ok = (data) => (data === undefined ? { ok: true } : { ok: true, data });
  const fail = (error, reason) => ({ ok: false, error, reason });
  const digits = (s) => String(s).replace(/[^0-9]/g, "");
  const handlers = {
    State: () => (options.holdState ? new Promise(() => {}) : state()),
    VersionInfo: () => ({ display: "Kestrova 0.1.0 (тест)", version: "0.1.0" }),
    Login(kind, login, password) {
      if (db.account) return fail("Сначала выйдите из текущего аккаунта");
      const found = accounts.find((a) => a.kind === kind && (a.login === login || (a.phone && digits(login) === a.phone)));
      if (!found || found.password !== password) return fail("Неверный логин или пароль", "invalid_credentials");
      db.account = found.account;
      persist();
      setTimeout(() => emit("state", state()), 0);
      return ok(state());
    },
    Logout() {
      db.account = null;
      persist();
      setTimeout(() => emit("state", state()), 0);
      return ok();
    },
    SetRemember(on) { db.settings.remember = Boolean(on); persist(); return ok(); },
    SetFontSize(size) {
      if (!(size >= 12 && size <= 18)) return fail("Размер текста должен быть от 12 до 18 px");
      db.settings.fontSize = size; persist(); return ok();
    },
    SaveSettings(s) {
      if (!["light", "dark", "kestrova"].includes(s.theme)) return fail("Неизвестная тема");
      db.settings = Object.assign({}, db.settings, s, { hideViewerReminder: db.settings.hideViewerReminder });
      persist();
      return ok(state());
    },
    ChooseDataDir: () => ok("/data/Chosen"),
    Request: (method, path) => ok(String(path).startsWith("/records?") ? { items: [], page: 1, pages: 1, total: 0 } : []),
    SyncLocalLibrary: () => ok(),
  };
  window.__kestrovaFakeCalls = calls;
  window.__kestrovaFakeEmit = (name, payload) => emit(name, payload);
  window.__kestrovaFakeBridge = {
    methods: Object.keys(handlers),
    listen(fn) { emit = fn; },
    call(name, args) {
      calls.push([name, name === "Login" ? [args[0], args[1], "***"] : args]);
      const h = handlers[name];
      if (!h) return fail("Не удалось выполнить действие");
      return h(...args);
    },
  };
})
