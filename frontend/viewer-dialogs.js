// The "Версии Romexis" dialog: every installed, downloading, removed or offered Romexis version in
// one list, with install, reinstall, default, removal and the version's download controls. Rows are
// keyed by package id and patched in place, so progress bars and focus survive every state push.
import { html, formatSize } from "./format.js";
import { syncRows } from "./keyed-rows.js";
import { menuPosition } from "./popup-menu.js";

export const LOADING_MS = 3000;
const FAILED = "Не удалось выполнить действие.";
const NEED_NETWORK = "Для загрузки версии требуется связь с сервером.";
const REMOVAL_RUNNING = ["checking", "deleting", "verifying"];

const finishedJob = (job) => job.status === "done" || job.status === "cancelled";
const text = (v) => (typeof v === "string" ? v : "");

// The catalogue's items when the reply is usable, else null.
export function validCatalogue(reply) {
  if (!reply || typeof reply !== "object" || !Array.isArray(reply.items)) return null;
  for (const item of reply.items) {
    if (!item || typeof item !== "object") return null;
    if (typeof item.id !== "string" || item.id === "") return null;
    if (typeof item.version !== "string" || item.version.trim() === "") return null;
  }
  return reply.items;
}

// The error shown instead of asking the service, or "" when the catalogue may be loaded.
export function catalogueGuard(state) {
  const network = state && state.network;
  if (!state || !state.account || network === "auth_required") return "Войдите заново для проверки каталога.";
  if (network === "service_unavailable") return "Сервис временно недоступен. Установленные версии доступны.";
  if (network !== "online") return "Нет сети. Установленные версии доступны без интернета.";
  return "";
}

// One row per package id: installed versions, unfinished viewer jobs, the removal shown and the
// catalogue (whose package wins), by version descending in numeric order, then by id.
// `removedHere` holds the ids removed from this dialog, whose finished removal stays visible.
export function joinVersions(state, catalogue, removedHere = new Set()) {
  const s = state || {};
  const rows = new Map();
  const row = (pkg) => {
    const id = text(pkg && pkg.id);
    if (!id) return null;
    if (!rows.has(id)) rows.set(id, { id, pkg: pkg || {}, installed: null, job: null, removal: null, listed: false });
    return rows.get(id);
  };
  for (const v of s.viewers || []) {
    const r = row(v && v.package);
    if (r) r.installed = v;
  }
  for (const job of s.jobs || []) {
    if (!job || job.kind !== "viewer" || finishedJob(job)) continue;
    const r = row(job.package);
    if (r && !r.job) r.job = job;
  }
  const removal = s.viewerRemoval;
  if (removal && removal.package && removal.package.id) {
    const id = removal.package.id;
    const unfinishedJob = rows.has(id) && rows.get(id).job;
    const shown = removal.status !== "done" || (removedHere.has(id) && !(rows.has(id) && rows.get(id).installed));
    if (!unfinishedJob && shown) row(removal.package).removal = removal;
  }
  for (const item of catalogue || []) {
    const r = row(item);
    if (!r) continue;
    r.pkg = item;
    r.listed = true;
  }
  return [...rows.values()].sort((a, b) => {
    const byVersion = text(b.pkg.version).localeCompare(text(a.pkg.version), undefined, { numeric: true });
    if (byVersion !== 0) return byVersion;
    return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
  });
}

function percentOf(done, total, cap) {
  const d = Number(done) || 0;
  const t = Number(total) || 0;
  let p = t > 0 ? Math.floor((d / t) * 100) : 0;
  p = Math.max(0, Math.min(100, p));
  return cap ? Math.min(99, p) : p;
}

// The row's status text and progress ({ percent, indeterminate } or null).
export function versionStatus(r, catalogueOk) {
  if (r.removal) {
    const st = r.removal.status;
    const pct = percentOf(r.removal.done, r.removal.total, st !== "done");
    const texts = {
      checking: "Подготовка удаления…",
      deleting: "Удаление · " + pct + "%",
      verifying: "Проверка удаления…",
      done: "Удалена · проверено",
      error: "Удаление не завершено",
    };
    const progress = REMOVAL_RUNNING.includes(st)
      ? { percent: pct, indeterminate: st !== "deleting" }
      : null;
    return { text: texts[st] || "Подготовка удаления…", progress, error: text(r.removal.error) };
  }
  if (r.job) {
    const st = r.job.status;
    const pct = percentOf(r.job.done, r.job.total, false);
    const texts = {
      queued: "В очереди",
      downloading: "Скачивание · " + pct + "%",
      extracting: "Установка · " + pct + "%",
      paused: "Приостановлено",
      error: "Ошибка установки",
    };
    const progress = st === "downloading" || st === "extracting" ? { percent: pct, indeterminate: false } : null;
    return { text: texts[st] || "Подготовка", progress, error: text(r.job.error) };
  }
  if (r.installed) return { text: "Установлена", progress: null, error: "" };
  if (catalogueOk && r.listed) return { text: "Доступна", progress: null, error: "" };
  return { text: "Не проверена", progress: null, error: "" };
}

// The items of a row's menu: { action, label, enabled }.
export function menuItems(r, ctx) {
  const locked = ctx.pending || ctx.removalRunning;
  const items = [];
  const job = r.job;
  items.push({
    action: r.installed ? "reinstall" : "install",
    label: r.installed ? "Переустановить" : "Установить",
    enabled: !locked && ctx.online && ctx.catalogueOk && r.listed && !job,
  });
  if (r.installed) {
    items.push({ action: "default", label: "Сделать по умолчанию", enabled: !locked && !ctx.isDefault && !job });
    const failed = r.removal && r.removal.status === "error";
    items.push({ action: "delete", label: failed ? "Повторить удаление" : "Удалить", enabled: !locked && !job });
  }
  if (job) {
    if (job.status === "paused" || job.status === "error") {
      items.push({ action: "resume", label: "Продолжить", enabled: !locked && ctx.online });
    } else {
      items.push({ action: "pause", label: "Приостановить", enabled: !locked });
    }
    items.push({ action: "cancel", label: "Отменить загрузку", enabled: !locked });
  }
  return items;
}

// The footer's text.
export function footerText({ loading, catalogueError, rows, installed, downloads }) {
  if (loading) return "Установлено на компьютере: " + installed;
  if (catalogueError) return "Установлено: " + installed + " · Каталог не проверен";
  let out = "Версий: " + rows + " · Установлено: " + installed;
  if (downloads > 0) out += " · Загрузки Romexis: " + downloads;
  return out;
}

// The installed set, to tell when it changed.
export function viewerInstallationKey(state) {
  return ((state && state.viewers) || []).map((v) => text(v && v.package && v.package.id)).sort().join(",");
}

function ownerKey(state) {
  const a = state && state.account;
  return a ? a.kind + "-" + a.id : "";
}

export function createViewerDialogs(ops) {
  const getState = ops.getState || ops.state;
  const getModalKind = ops.getModalKind || ops.modalKind;
  const bytes = ops.bytes || ops.sizes || formatSize;
  const { modal, invoke } = ops;
  const closeModal = ops.closeModal || (() => document.getElementById("modal")?.close());
  const loadingMs = ops.loadingMs ?? LOADING_MS;

  let owner = ownerKey(getState());
  let loadSerial = 0;
  let loading = false;
  let catalogue = null;
  let catalogueError = "";
  let pending = false;
  let pendingDelete = false;
  let message = "";
  let missingNotice = false;
  let noticeKey = "";
  let reminderHidden = false;
  let openedOnce = false;
  let confirmAsk = null; // { action, id, owner }
  let menuFor = "";
  const removedHere = new Set();
  const rows = new Map();

  const dialog = () => document.getElementById("modal");
  const body = () => document.getElementById("modal-body");
  const shown = () => {
    const d = dialog();
    return Boolean(d && d.open && d.dataset.closing !== "1" && getModalKind() === "versions");
  };
  const state = () => getState() || {};
  const online = () => state().network === "online";
  const removalRunning = () => {
    const r = state().viewerRemoval;
    return Boolean(r && REMOVAL_RUNNING.includes(r.status));
  };

  function resetAll() {
    loadSerial++;
    loading = false;
    catalogue = null;
    catalogueError = "";
    pending = false;
    pendingDelete = false;
    message = "";
    missingNotice = false;
    confirmAsk = null;
    removedHere.clear();
    closeMenu();
    closeConfirm();
  }

  // Closing the dialog drops every pending result, confirmation and menu.
  function watchClose() {
    const d = dialog();
    if (!d || d.dataset.viewerWatch === "1") return;
    d.dataset.viewerWatch = "1";
    d.addEventListener("close", () => {
      if (getModalKind() === "versions" || !openedOnce) return;
      forget();
    });
  }

  function forget() {
    loadSerial++;
    loading = false;
    confirmAsk = null;
    missingNotice = false;
    message = "";
    removedHere.clear();
    rows.clear();
    openedOnce = false;
    closeMenu();
    closeConfirm();
  }

  // ---- the catalogue ----

  async function load() {
    const serial = ++loadSerial;
    const started = Date.now();
    const loadOwner = owner;
    loading = true;
    catalogue = null;
    catalogueError = "";
    render();
    let items = null;
    let error = catalogueGuard(state());
    if (!error) {
      try {
        items = validCatalogue(await invoke("Request", "GET", "/viewers", {}));
        if (!items) error = "Не удалось проверить каталог: некорректный ответ сервера.";
      } catch (err) {
        error = err && err.message && err.hasText !== false ? err.message : "Не удалось загрузить каталог.";
      }
    }
    const wait = loadingMs - (Date.now() - started);
    if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
    if (serial !== loadSerial || !shown() || owner !== loadOwner || ownerKey(state()) !== loadOwner) return;
    loading = false;
    catalogue = error ? null : items;
    catalogueError = error;
    render();
  }

  // ---- drawing ----

  function skeleton() {
    rows.clear();
    body().innerHTML = `<p class="viewer-intro">Все версии в одном списке. Установка и смена версии не изменяют сохранённые КТ.</p>
      <div class="viewer-setup" hidden>
        <p class="viewer-setup-title">Не установлена ни одна доступная версия Romexis</p>
        <p class="viewer-setup-text">Для открытия КТ на компьютере необходимо установить версию из списка. Это можно сделать позже.</p>
        <div class="viewer-setup-actions">
          <label class="viewer-setup-hide"><input type="checkbox" data-viewer-reminder="1"> Больше не напоминать</label>
          <button type="button" class="ks-button ks-button-light" data-viewer-later="1">Позже</button>
        </div>
      </div>
      <p class="viewer-message" role="alert" hidden></p>
      <div class="viewer-loading" role="status" hidden>
        <span class="spinner-border spinner-border-sm" aria-hidden="true"></span>
        <div><strong>Проверяем версии Romexis</strong><p>Загружаем каталог сервера и сверяем установленные версии…</p></div>
      </div>
      <p class="viewer-catalogue-error" hidden><span class="viewer-catalogue-text"></span> <button type="button" class="link-button" data-viewer-retry="1">Повторить</button></p>
      <div class="viewer-list" role="list" aria-label="Версии Romexis"></div>
      <p class="viewer-empty" hidden></p>
      <p class="viewer-footer"></p>`;
    body().querySelector("[data-viewer-reminder]").addEventListener("change", (ev) => hideReminder(ev.target));
  }

  function newRow(r) {
    const el = document.createElement("div");
    el.className = "viewer-row";
    el.setAttribute("role", "listitem");
    el.dataset.viewerRow = r.id;
    el.innerHTML = String(html`<div class="viewer-head">
        <span class="viewer-name"></span><span class="viewer-marks"></span>
        <span class="viewer-status"></span>
        <button type="button" class="ks-button ks-button-light viewer-actions" data-viewer-menu="${r.id}" aria-haspopup="menu" aria-expanded="false">Действия</button>
      </div>
      <div class="viewer-progress" role="progressbar" aria-valuemin="0" aria-valuemax="100" hidden><span class="viewer-bar"></span></div>
      <p class="viewer-error" hidden></p>`);
    return el;
  }

  function fill(el, r, catalogueOk, defaultId) {
    const version = text(r.pkg.version);
    const name = el.querySelector(".viewer-name");
    name.textContent = "Romexis " + version;
    name.dataset.tooltip = r.installed
      ? "Romexis " + version
      : "Загрузка " + bytes(Number(r.pkg.bytes) || 0) + ", после распаковки " + bytes(Number(r.pkg.expanded) || 0);
    const marks = [];
    if (r.installed && r.id === defaultId) marks.push(`<span class="viewer-mark is-default">По умолчанию</span>`);
    if (r.installed && catalogueOk && !r.listed) {
      marks.push(`<span class="viewer-mark is-outdated" data-tooltip="Версия отсутствует на сервере. Установленная копия сохранена и доступна для открытия КТ.">Устарела</span>`);
    }
    const marksEl = el.querySelector(".viewer-marks");
    const markup = marks.join("");
    if (marksEl.dataset.markup !== markup) {
      marksEl.innerHTML = markup;
      marksEl.dataset.markup = markup;
    }
    const st = versionStatus(r, catalogueOk);
    el.querySelector(".viewer-status").textContent = st.text;
    const progress = el.querySelector(".viewer-progress");
    progress.hidden = !st.progress;
    if (st.progress) {
      progress.classList.toggle("is-indeterminate", st.progress.indeterminate);
      el.querySelector(".viewer-bar").style.width = (st.progress.indeterminate ? 100 : st.progress.percent) + "%";
      progress.setAttribute("aria-valuenow", String(st.progress.percent));
      progress.setAttribute("aria-label", "Romexis " + version + ": " + st.text);
    }
    const error = el.querySelector(".viewer-error");
    error.hidden = !st.error;
    error.textContent = st.error;
    const actions = el.querySelector(".viewer-actions");
    actions.disabled = false;
    actions.setAttribute("aria-label", "Действия: Romexis " + version);
  }

  function render() {
    if (!shown()) return;
    if (!body().querySelector(".viewer-list")) skeleton();
    const s = state();
    const catalogueOk = Boolean(catalogue);
    const list = joinVersions(s, catalogue, removedHere);
    const installedCount = (s.viewers || []).length;
    const downloads = (s.jobs || []).filter((j) => j && j.kind === "viewer" && !finishedJob(j)).length;
    const defaultId = (s.settings && s.settings.defaultViewer) || "";

    const setup = body().querySelector(".viewer-setup");
    const notice = installedCount === 0 || (missingNotice && viewerInstallationKey(s) === noticeKey);
    setup.hidden = !notice;
    const box = setup.querySelector("[data-viewer-reminder]");
    box.checked = Boolean(s.settings && s.settings.hideViewerReminder) || reminderHidden;

    const msg = body().querySelector(".viewer-message");
    msg.hidden = !message;
    msg.textContent = message;
    body().querySelector(".viewer-loading").hidden = !loading;
    const catErr = body().querySelector(".viewer-catalogue-error");
    catErr.hidden = loading || !catalogueError;
    catErr.querySelector(".viewer-catalogue-text").textContent = catalogueError;

    const listEl = body().querySelector(".viewer-list");
    listEl.hidden = loading;
    syncRows(listEl, rows, list, newRow, (el, r) => fill(el, r, catalogueOk, defaultId));
    const empty = body().querySelector(".viewer-empty");
    empty.hidden = loading || list.length > 0;
    empty.textContent = catalogueError ? "Установленных версий нет." : "Доступных версий пока нет.";
    body().querySelector(".viewer-footer").textContent =
      footerText({ loading, catalogueError, rows: list.length, installed: installedCount, downloads });
    if (menuFor) {
      if (!rows.has(menuFor)) closeMenu();
      else drawMenu();
    }
  }

  // ---- the actions menu ----

  function menuEl() {
    let m = document.getElementById("viewer-menu");
    if (!m) {
      m = document.createElement("div");
      m.id = "viewer-menu";
      m.className = "viewer-menu";
      m.setAttribute("role", "menu");
      // In the top layer, above the dialog and placed against the window: inside the dialog a
      // fixed box is placed against the dialog while it fades in (it has a transform then),
      // which drew the menu over its own button.
      if (typeof m.showPopover === "function") m.popover = "manual";
      m.hidden = true;
      m.addEventListener("keydown", menuKeys);
    }
    const host = dialog();
    if (host && m.parentElement !== host) host.appendChild(m);
    return m;
  }

  function currentRow(id) {
    return joinVersions(state(), catalogue, removedHere).find((r) => r.id === id) || null;
  }

  function drawMenu() {
    const r = currentRow(menuFor);
    if (!r) return closeMenu();
    const m = menuEl();
    const items = menuItems(r, {
      online: online(),
      catalogueOk: Boolean(catalogue),
      pending,
      removalRunning: removalRunning(),
      isDefault: ((state().settings || {}).defaultViewer || "") === r.id,
    });
    const markup = items.map((it) =>
      String(html`<button type="button" role="menuitem" class="viewer-menu-item" data-viewer-action="${it.action}" data-viewer-id="${r.id}"${it.enabled ? "" : " disabled"}>${it.label}</button>`)).join("");
    if (m.dataset.markup !== markup) {
      const focusedAction = m.contains(document.activeElement) ? document.activeElement.dataset.viewerAction : "";
      m.innerHTML = markup;
      m.dataset.markup = markup;
      if (focusedAction) {
        const again = m.querySelector(`[data-viewer-action="${focusedAction}"]:not([disabled])`);
        (again || m.querySelector("button:not([disabled])") || rows.get(menuFor)?.querySelector(".viewer-actions"))?.focus();
      }
    }
    place();
  }

  function place() {
    const m = document.getElementById("viewer-menu");
    const button = rows.get(menuFor)?.querySelector(".viewer-actions");
    if (!m || m.hidden || !button) return;
    if (m.popover && !m.matches(":popover-open")) { try { m.showPopover(); } catch { /* not connected */ } }
    const b = button.getBoundingClientRect();
    const p = menuPosition(b, m.offsetWidth, m.offsetHeight, window.innerWidth, window.innerHeight);
    m.style.position = "fixed";
    m.style.margin = "0";
    m.style.inset = "auto";
    m.style.top = Math.round(p.top) + "px";
    m.style.left = Math.round(p.left) + "px";
  }

  function openMenu(id) {
    if (menuFor === id) return closeMenu(true);
    closeMenu();
    menuFor = id;
    const m = menuEl();
    m.hidden = false;
    drawMenu();
    rows.get(id)?.querySelector(".viewer-actions")?.setAttribute("aria-expanded", "true");
    m.querySelector("button:not([disabled])")?.focus();
    window.addEventListener("resize", place);
    body()?.addEventListener("scroll", place, true);
  }

  function closeMenu(returnFocus = false) {
    const m = document.getElementById("viewer-menu");
    const button = rows.get(menuFor)?.querySelector(".viewer-actions");
    button?.setAttribute("aria-expanded", "false");
    if (m) {
      try { if (m.popover && m.matches(":popover-open")) m.hidePopover(); } catch { /* already hidden */ }
      m.hidden = true;
      m.innerHTML = "";
      m.dataset.markup = "";
    }
    if (returnFocus) button?.focus();
    menuFor = "";
    window.removeEventListener("resize", place);
    body()?.removeEventListener("scroll", place, true);
  }

  function menuKeys(ev) {
    const items = [...ev.currentTarget.querySelectorAll("button:not([disabled])")];
    const at = items.indexOf(document.activeElement);
    let next = -1;
    if (ev.key === "ArrowDown") next = at < 0 ? 0 : (at + 1) % items.length;
    else if (ev.key === "ArrowUp") next = at <= 0 ? items.length - 1 : at - 1;
    else if (ev.key === "Home") next = 0;
    else if (ev.key === "End") next = items.length - 1;
    else if (ev.key === "Escape" || ev.key === "Tab") {
      if (ev.key === "Escape") { ev.preventDefault(); ev.stopPropagation(); }
      closeMenu(ev.key === "Escape");
      return;
    } else return;
    ev.preventDefault();
    items[next]?.focus();
  }

  // ---- confirmation ----

  function confirmEl() {
    let d = document.getElementById("viewer-confirm");
    if (!d) {
      d = document.createElement("dialog");
      d.id = "viewer-confirm";
      d.className = "ks-dialog viewer-confirm";
      d.innerHTML = `<div class="dialog-head"><h2 class="viewer-confirm-title"></h2></div>
        <div class="dialog-body"><p class="dialog-text viewer-confirm-text"></p>
        <div class="dialog-actions"><button type="button" class="ks-button ks-button-light" data-viewer-confirm="no">Отмена</button>
        <button type="button" class="ks-button viewer-confirm-yes" data-viewer-confirm="yes"></button></div></div>`;
      d.addEventListener("close", () => { confirmAsk = null; });
      document.body.appendChild(d);
    }
    return d;
  }

  function ask(action, id) {
    confirmAsk = { action, id, owner };
    const d = confirmEl();
    const remove = action === "delete";
    d.querySelector(".viewer-confirm-title").textContent = remove ? "Удалить версию?" : "Переустановить версию?";
    d.querySelector(".viewer-confirm-text").textContent = remove
      ? "Удалятся только файлы этой версии. КТ и изображения сохранятся. Для локального просмотра нужна хотя бы одна версия Romexis."
      : "Пакет будет скачан и установлен заново. КТ, изображения и основная версия сохранятся.";
    d.querySelector(".viewer-confirm-yes").textContent = remove ? "Удалить" : "Переустановить";
    if (!d.open) d.showModal();
    d.querySelector('[data-viewer-confirm="no"]').focus();
  }

  function closeConfirm() {
    const d = document.getElementById("viewer-confirm");
    if (d && d.open) d.close();
  }

  function answer(yes) {
    const asked = confirmAsk;
    closeConfirm();
    confirmAsk = null;
    // A confirmation given under another owner is ignored.
    if (!yes || !asked || asked.owner !== owner || ownerKey(state()) !== owner) return;
    return run(asked.action, asked.id);
  }

  // ---- the calls ----

  async function run(action, id) {
    if (pending || removalRunning()) return;
    const r = currentRow(id);
    if (!r) return;
    if ((action === "install" || action === "reinstall" || action === "resume") && !online()) {
      message = NEED_NETWORK;
      render();
      return;
    }
    const callOwner = owner;
    pending = true;
    message = "";
    if (action === "delete") {
      pendingDelete = true;
      removedHere.add(id);
    }
    closeMenu();
    render();
    try {
      if (action === "default") {
        await invoke("SaveSettings", { ...(state().settings || {}), defaultViewer: id });
      } else if (action === "delete") {
        await invoke("DeleteViewer", id, true);
      } else if (action === "install") {
        await invoke("InstallViewer", id);
      } else if (action === "reinstall") {
        await invoke("ReinstallViewer", id, true);
      } else if (action === "pause" || action === "resume" || action === "cancel") {
        if (!r.job) return;
        await invoke("JobAction", r.job.id, action);
      }
    } catch (err) {
      if (callOwner === owner) message = err && err.message && err.hasText !== false ? err.message : FAILED;
    } finally {
      pending = false;
      pendingDelete = false;
      render();
    }
  }

  function act(action, id) {
    if (!action || !id) return;
    if (action === "delete" || action === "reinstall") {
      if (pending || removalRunning()) return;
      closeMenu();
      ask(action, id);
      return;
    }
    return run(action, id);
  }

  async function hideReminder(box) {
    const hidden = Boolean(box.checked);
    reminderHidden = hidden;
    try {
      await invoke("SetViewerReminderHidden", hidden);
    } catch {
      reminderHidden = !hidden;
      box.checked = !hidden;
      message = "Не удалось сохранить настройку напоминания.";
      render();
    }
  }

  // ---- operations for the shell ----

  function showInstalled(options = {}) {
    watchClose();
    const missing = Boolean(options && options.missing);
    modal("Версии Romexis", "", "versions");
    openedOnce = true;
    rows.clear();
    message = "";
    missingNotice = missing;
    noticeKey = viewerInstallationKey(state());
    reminderHidden = false;
    removedHere.clear();
    render();
    return load();
  }

  function update(ownerChanged) {
    const now = ownerKey(getState());
    const changed = Boolean(ownerChanged) || now !== owner;
    owner = now;
    if (changed) {
      const wasShown = shown();
      resetAll();
      if (wasShown) {
        rows.clear();
        if (body()) body().innerHTML = "";
        load();
        return;
      }
    }
    if (!shown() && menuFor) closeMenu();
    render();
  }

  function click(button) {
    if (!button || !button.dataset) return false;
    const d = button.dataset;
    if (d.viewerMenu) { openMenu(d.viewerMenu); return true; }
    if (d.viewerAction) { act(d.viewerAction, d.viewerId); return true; }
    if (d.viewerConfirm) { answer(d.viewerConfirm === "yes"); return true; }
    if (d.viewerRetry) { if (shown()) load(); return true; }
    if (d.viewerLater) { closeModal(); return true; }
    return false;
  }

  // A removal is pending here or running: the modal stays open.
  function deletionBusy() {
    return pendingDelete || removalRunning();
  }

  document.addEventListener("click", (ev) => {
    if (!menuFor) return;
    const m = document.getElementById("viewer-menu");
    if (m && m.contains(ev.target)) return;
    if (ev.target.closest && ev.target.closest("[data-viewer-menu]")) return;
    closeMenu();
  }, true);

  return {
    showInstalled,
    showVersions: () => showInstalled(),
    act,
    update,
    refresh: () => update(false),
    deletionBusy,
    busy: () => shown() && deletionBusy(),
    click,
  };
}
