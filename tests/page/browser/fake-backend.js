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
    // holdState: never answered; gateState: answered when the test calls __kestrovaReleaseState.
    State: () => (options.holdState ? new Promise(() => {})
      : options.gateState ? new Promise((resolve) => { window.__kestrovaReleaseState = () => resolve(state()); })
      : state()),
    VersionInfo: () => ({ display: "Kestrova 0.1.0 (тест)", version: "0.1.0" }),
    Login(kind, login, password) {
      if (db.account) return fail("Сначала выйдите из текущего аккаунта");
      const found = accounts.find((a) => a.kind === kind && (a.login === login || (a.phone && digits(login) === a.phone)));
      if (!found || found.password !== password) return fail("Неверный логин или пароль", "invalid_credentials");
      db.account = found.account;
      persist();
      setTimeout(() => emit("state", state()), 0);
      return ok(options.signInNotice ? { ...state(), signInNotice: options.signInNotice } : state());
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
  // Image studies from options.images: { [study key]: { items, preview, previewError, prepareError,
  // saveError, deleteError } }. The lease and the copies live in window.__kestrovaFakeImage, where a
  // test reads the pictures that SaveImageEdit received.
  const images = options.images || {};
  const image = { lease: null, dirty: false, editorOpen: false, saved: {}, studies: images };
  const hex = () => Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, "0")).join("");
  const leased = (token) => (image.lease && token && token === image.lease.token && db.account ? images[image.lease.key] : null);
  Object.assign(handlers, {
    PrepareStudyImage(key) {
      const entry = images[key];
      if (!entry) return fail("Изображение недоступно этому аккаунту");
      if (entry.prepareError) return fail(entry.prepareError);
      if (!db.account) return fail("Войдите в кабинет");
      const grant = () => {
        const token = hex();
        image.lease = { token, key };
        image.dirty = false;
        entry.items = entry.items || [];
        return ok({ token, url: "/local-image/" + token + "/original", items: entry.items.slice() });
      };
      // A test that sets image.hold answers the call itself with image.release().
      if (image.hold) return new Promise((resolve) => { image.release = () => resolve(grant()); });
      return grant();
    },
    CloseStudyImage(token) {
      if (image.lease && image.lease.token === token) { image.lease = null; image.dirty = false; }
      return ok();
    },
    SetImageEditorOpen(open) { image.editorOpen = Boolean(open); return ok(); },
    SetImageEditorDirty(token, dirty) {
      if (image.lease && token && token === image.lease.token) image.dirty = Boolean(dirty);
      return ok();
    },
    ListImageEdits(key) { return images[key] ? ok((images[key].items || []).slice()) : fail("Изображение недоступно этому аккаунту"); },
    StudyImagePreview(key) {
      const entry = images[key];
      if (!entry) return fail("Изображение недоступно этому аккаунту");
      return entry.previewError ? fail(entry.previewError) : ok(entry.preview);
    },
    SaveImageEdit(token, title, data) {
      const entry = leased(token);
      if (!entry) return fail("Сеанс просмотра завершён");
      const name = String(title).trim();
      if (!name || name.length > 120) return fail("Введите название от 1 до 120 символов");
      if (!String(data).startsWith("data:image/png;base64,")) return fail("Некорректная PNG-копия или превышен размер 48 МБ");
      if (entry.saveError) return fail(entry.saveError);
      const id = hex();
      const record = { id, name, created: new Date().toISOString(), filename: name + "_" + id + ".png" };
      entry.items = [...(entry.items || []), record];
      image.saved[id] = data;
      return ok(record);
    },
    DeleteImageEdit(token, id, confirmed) {
      if (confirmed !== true || !/^[0-9a-f]{32}$/.test(String(id))) return fail("Подтвердите удаление сохранённой копии. Оригинал удалять нельзя");
      const entry = leased(token);
      if (!entry) return fail("Сеанс просмотра завершён");
      if (entry.deleteError) return fail(entry.deleteError);
      entry.items = (entry.items || []).filter((c) => c.id !== id);
      return ok(entry.items.slice());
    },
  });
  window.__kestrovaFakeImage = image;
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
