// The page shell: state rendering, navigation, the general modal, notifications, the settings and
// the wiring of every feature module. The page keeps no authoritative data: it re-renders from the
// last state map and asks the service only through the bound Request.
import * as bridge from "./bridge.js";
import {
  html, raw, requestId, formatSize, formatDate, formatAmount, positiveId, idPath, queryPath,
} from "./format.js";
import { createMotion, openDialog, closeDialog, pulse } from "./motion.js";
import { initTooltips } from "./tooltips.js";
import { initHeaderFit } from "./header-fit.js";
import { initAmbientEffects } from "./ambient.js";
import { networkStatusText, networkClass, connectionPage, guardMessage, errorPage } from "./connection.js";
import { createLoginHistory } from "./login-history.js";
import { createSignIn, createSignOut } from "./login.js";
import { createSettings, applyTheme, applyTextSize } from "./settings.js";
import { factories } from "./features.js";
import { viewerBadges, updateViewerBadgeHost } from "./viewer-badges.js";

const $ = (id) => document.getElementById(id);
const FAILED = "Не удалось выполнить действие";
const NOT_STARTED = "Запустите Kestrova.exe для работы с личным кабинетом";
const ACCOUNT_PAGES = ["profile", "payments", "statistics", "lab"];
const REFRESH_PAGES = ["records", "directions", "local", "detail"];

// Page state. Module code reads it through the operations handed to it, never by import.
const shell = {
  state: null,
  page: "records",
  record: null,
  recordReturn: null,
  pendingOpen: [],
  modalKind: "",
  requestSerial: 0,
  ownerGeneration: 0,
  pendingNetworkPage: null,
  pendingNetworkBackdrop: true,
  pendingNetworkPosition: null,
  labFilters: {},
  localQuery: "",
  checkingFiles: new Set(),
  versionDisplay: "Тестовая версия",
  announcedErrors: new Set(),
};

// ---- calling the backend ----

async function invoke(name, ...args) {
  const result = await bridge.invoke(name, ...args);
  if (result && typeof result === "object" && !Array.isArray(result) && typeof result.ok === "boolean") {
    if (!result.ok) {
      const err = new Error(result.error || FAILED);
      err.hasText = Boolean(result.error);
      err.reason = result.reason || "";
      err.retryAfter = result.retryAfter || 0;
      throw err;
    }
    return result.data === undefined ? null : result.data;
  }
  return result;
}

function remote(path, method = "GET", body = {}) {
  return invoke("Request", method, path, body);
}

// ---- notifications ----

function toast(message, error = false, title = "Kestrova") {
  const item = document.createElement("div");
  item.className = "ks-toast" + (error ? " is-error" : "");
  item.setAttribute("role", error ? "alert" : "status");
  const head = document.createElement("strong");
  head.textContent = title;
  const text = document.createElement("div");
  text.className = "ks-toast-text";
  text.textContent = String(message ?? "");
  item.append(head, text);
  const area = $("toast-area");
  area.append(item);
  raiseToasts(area);
  setTimeout(() => { item.remove(); if (!area.childElementCount) hideToasts(area); }, 6000);
}

// Open dialogs sit in the top layer above the page; the toasts are shown as a popover last,
// so they are drawn above a dialog's backdrop (a mismatch reported while a form is open).
function raiseToasts(area) {
  if (typeof area.showPopover !== "function") return;
  hideToasts(area);
  try { area.showPopover(); } catch { /* not connected, or already shown */ }
}

function hideToasts(area) {
  try { if (area.matches(":popover-open")) area.hidePopover(); } catch { /* nothing shown */ }
}

function failure(err) {
  toast(err && err.message ? err.message : FAILED, true);
}

function clearToasts() {
  $("toast-area").replaceChildren();
  hideToasts($("toast-area"));
}

// ---- state helpers ----

const accountKey = (s) => (s && s.account ? `${s.account.kind}-${s.account.id}` : "");
const signedIn = () => Boolean(shell.state && shell.state.account);
const network = () => (shell.state && shell.state.network) || "checking";

function onlineGuard() {
  const message = guardMessage(network());
  if (!message) return true;
  toast(message, true);
  return false;
}

// Whether an asynchronous result started at (serial, generation) may still be painted.
function isActive(serial, generation = shell.ownerGeneration) {
  return signedIn() && serial === shell.requestSerial && generation === shell.ownerGeneration;
}

// ---- the general modal ----

const dialog = $("modal");

function modal(title, markup, kind = "") {
  accountMenu.close();
  $("modal-title").textContent = title;
  if (markup !== null) $("modal-body").innerHTML = String(markup);
  shell.modalKind = kind || "";
  dialog.dataset.kind = shell.modalKind;
  if (kind === "settings" && signedIn() && bridge.offers("CheckAppUpdate")) {
    $("modal-body").insertAdjacentHTML("beforeend", String(html`<p class="settings-update"><button type="button" class="link-button" data-action="check-app-update">Проверить обновление программы</button></p>`));
  }
  openDialog(dialog);
}

function modalBusy() {
  return signOut.busy() || Boolean(accountMenu.busy()) || Boolean(studyDeletion.busy()) ||
    Boolean(onlineSaves.busy()) || Boolean(studyImport.busy()) || Boolean(importedEditor.busy()) ||
    Boolean(viewerDialogs.busy());
}

function closeModal() {
  if (modalBusy()) return;
  if (shell.modalKind === "bonus-form") accountMenu.dropBonusRun();
  closeDialog(dialog);
}

dialog.addEventListener("cancel", (ev) => {
  ev.preventDefault();
  closeModal();
});
dialog.addEventListener("close", () => {
  if (dialog.open) return; // opened again before this close event came round
  shell.modalKind = "";
  dialog.dataset.kind = "";
  if (shell.page === "local" && signedIn()) records.renderLocal();
});

// ---- feature modules ----

const motion = createMotion({
  main: $("main"),
  tools: [$("records-tools"), $("local-tools")],
  pager: $("records-pagination"),
  workspace: $("cabinet"),
  logo: "assets/logo.svg",
  backdropAllowed: () => !document.body.classList.contains("auth-visible") && $("login-overlay").hidden,
});

const common = {
  state: () => shell.state,
  shell,
  modalKind: () => shell.modalKind,
  modal,
  closeModal,
  invoke,
  remote,
  toast,
  failure,
  html,
  raw,
  sizes: formatSize,
  dates: formatDate,
  amounts: formatAmount,
  requestId,
  positiveId,
  idPath,
  queryPath,
  offers: (name) => bridge.offers(name),
  on: (event, fn) => bridge.on(event, fn),
  onlineGuard,
  isActive,
  navigate: (...args) => navigate(...args),
  applyState: (next) => applyState(next),
  refreshState: () => refreshState(),
  pulse,
  main: $("main"),
};

// Every feature is in the page: an unknown name is a fault to see at start, not a feature that
// silently does nothing.
function make(name, extra = {}) {
  const factory = factories[name];
  if (typeof factory !== "function") throw new Error("no feature module " + name);
  return factory({ ...common, ...extra });
}

// The records view stand-in keeps a clean mount point until the list arrives.
function mountPoint(name) {
  return html`<section class="page-mount" data-mount="${name}"></section>`;
}

let records, accountMenu, card, studyDeletion, viewerDialogs, downloadQueue, localOpening, viewerControl,
  documentViewer, imageEditor, appUpdate, viewerReminder, studyImport, disc, importedEditor, appExit,
  onlineOpening, onlineSaves, onlineInvites, loginHistory, signIn, signOut, settings;

function createModules() {
  studyDeletion = make("createStudyDeletion");
  viewerDialogs = make("createViewerDialogs");
  downloadQueue = make("createDownloadQueue");
  viewerControl = make("createViewerControl", { change: () => { card.render(); refreshViewerBadges(); } });
  localOpening = make("createLocalOpening", { control: viewerControl, idle: () => afterIdle() });
  documentViewer = make("createDocumentViewer");
  imageEditor = make("createImageEditor", { idle: () => card.finishPendingOpens(), saved: (key, list) => card.imageCopies(key, list) });
  appUpdate = make("createAppUpdate", { version: () => shell.versionDisplay.replace(/^Kestrova\s*/, "") });
  viewerReminder = make("createViewerReminder", {
    ready: appUpdate,
    show: (options) => viewerDialogs.showInstalled(options),
  });
  studyImport = make("createStudyImport", { completion: async () => { await refreshState(); navigate("local"); } });
  disc = make("createDisc", {
    manage: () => viewerDialogs.showVersions(),
    onCard: async (key) => {
      await refreshState();
      card.openLocal(key);
    },
    onError: failure,
  });
  importedEditor = make("createImportedRecordEditor", { record: () => shell.record, onSaved: () => refreshState() });
  records = make("createRecordsView", {
    tools: $("records-tools"),
    pager: $("records-pagination"),
    account: () => shell.state && shell.state.account,
    online: () => network() === "online",
    studies: () => (shell.state && shell.state.studies) || [],
    viewerBadges: (record) => viewerBadgeHost(record),
    transition: (label) => motion.begin(label, true), transitionDone: () => motion.finish(),
  });
  accountMenu = make("createAccountMenu");
  card = make("createPatientCard", {
    documentViewer, imageEditor, viewerControl, localOpening, records, studyDeletion, viewerDialogs, importedEditor,
    transition: (label) => motion.begin(label, true), transitionDone: () => motion.finish(),
    onlineRefresh: () => { onlineOpening.render(); onlineSaves.refreshBadges().catch(() => {}); },
  });
  appExit = make("createAppExit");
  onlineOpening = make("createOnlineOpening", {
    startGuard: onlineGuard,
    onChange: () => { refreshViewerBadges(); onlineInvites.sync(); },
  });
  onlineSaves = make("createOnlineSavesMenu", {
    owner: () => accountKey(shell.state),
    open: (fileId, saveId) => onlineOpening.open(fileId, saveId),
    onInfo: (message) => toast(message, false, "Онлайн-просмотр"),
    beforeShow: () => onlineInvites.close(),
  });
  onlineInvites = make("createOnlineInvitesMenu", {
    owner: () => accountKey(shell.state),
    copy: (text) => navigator.clipboard.writeText(text),
    onInfo: (message) => toast(message, false, "Приглашение"),
    preferred: preferredViewer,
    openVersion: (fileId, viewerId) => onlineOpening.open(fileId, "", viewerId),
    beforeShow: () => onlineSaves.close(),
  });
  loginHistory = createLoginHistory({
    field: $("login"),
    kindField: $("account-kind"),
    container: $("login-field"),
    popup: $("login-history"),
    onSelect: () => signIn.selectLogin(),
    onError: (message) => toast(message, true),
    isShown: () => document.body.classList.contains("auth-visible") && $("login-overlay").hidden,
  });
  signIn = createSignIn({
    getState: () => shell.state,
    invoke,
    applyState: (next) => applyState(next),
    toast,
    clearToasts,
    history: () => loginHistory,
    settingsButton: $("auth-settings"),
  });
  signOut = createSignOut({ invoke, modal, closeModal, modalKind: () => shell.modalKind, isSignedIn: signedIn, onError: failure });
  settings = createSettings({
    getState: () => shell.state,
    invoke,
    modal,
    closeModal,
    modalKind: () => shell.modalKind,
    toast,
    failure,
    applyState: (next) => applyState(next),
    versionText: () => shell.versionDisplay,
  });
}

// The default Romexis version, else the only installed one.
function preferredViewer() {
  const s = shell.state || {};
  if (s.settings && s.settings.defaultViewer) return s.settings.defaultViewer;
  const viewers = s.viewers || [];
  return viewers.length === 1 && viewers[0] && viewers[0].package ? viewers[0].package.id : "";
}

// The viewing marks of one record row, in a host that is patched when the viewers change.
function recordViewerBadges(recordId, files) {
  const s = shell.state || {};
  const id = Number(recordId);
  const studies = (s.studies || []).filter((st) => id > 0 && st && st.record && Number(st.record.id) === id && !st.imported);
  const online = { open: s.onlineWindowOpen, file: s.onlineWindowFile, record: s.onlineWindowRecord };
  return viewerBadges([{ id, files }], studies, online, viewerControl.status() || null);
}

function viewerBadgeHost(record) {
  const files = (record.files || []).filter((f) => f && f.ct).map((f) => ({ id: f.id, ct: true }));
  const marks = String(recordViewerBadges(record.id, files));
  return html`<span class="record-viewer-host" data-viewer-record="${record.id}" data-viewer-files="${files.map((f) => f.id).join(",")}" data-viewer-markup="${marks}">${raw(marks)}</span>`;
}

function refreshViewerBadges() {
  for (const host of document.querySelectorAll("[data-viewer-record]")) {
    const files = String(host.dataset.viewerFiles || "").split(",").filter(Boolean).map((id) => ({ id: Number(id), ct: true }));
    updateViewerBadgeHost(host, recordViewerBadges(host.dataset.viewerRecord, files));
  }
}

function afterIdle() {
  if (shell.page === "local" && !shell.modalKind && !motion.loading()) records.renderLocal();
  card.render();
  card.finishPendingOpens();
}

// ---- state rendering ----

function showTools(page) {
  $("records-tools").hidden = !(page === "records" || page === "directions");
  $("local-tools").hidden = page !== "local";
}

function markNav(page) {
  for (const button of document.querySelectorAll(".cabinet-nav [data-page]")) {
    const current = button.dataset.page === page || (page === "directions" && button.dataset.page === "records");
    if (current) button.setAttribute("aria-current", "page");
    else button.removeAttribute("aria-current");
  }
}

function announceJobErrors(jobs) {
  for (const job of jobs || []) {
    if (!job || job.status !== "error" || !job.error) continue;
    const key = `${job.id}\n${job.error}`;
    if (shell.announcedErrors.has(key)) continue;
    shell.announcedErrors.add(key);
    toast(job.error, true, "Загрузка");
  }
}

function queueCount(s) {
  const shown = downloadQueue.count(s);
  if (typeof shown === "number") return shown;
  return (s.jobs || []).filter((j) => j.status !== "done" && j.status !== "cancelled").length;
}

function applyState(next) {
  if (!next || typeof next !== "object") return;
  const previous = shell.state;
  const ownerChanged = previous === null || accountKey(previous) !== accountKey(next);
  const networkChanged = previous === null || previous.network !== next.network;
  shell.state = next;
  if (next.settings) {
    applyTheme(next.settings.theme);
    applyTextSize(next.settings.fontSize);
  }
  appUpdate.takeState(next);
  onlineOpening.takeState(next);
  viewerControl.takeState(next);

  if (ownerChanged) {
    card.resetPreview();
    documentViewer.close();
    imageEditor.forceClose();
    imageEditor.forgetCounts();
    card.closeFileMenu();
    onlineSaves.close();
    onlineInvites.close();
    onlineOpening.closeMenus();
    studyImport.reset();
    importedEditor.reset();
    loginHistory.close();
    accountMenu.dropBonusRun();
    if (shell.modalKind === "bonus-form" && dialog.open) {
      $("modal-body").replaceChildren();
      closeDialog(dialog);
    }
  }

  const account = next.account;
  document.body.classList.toggle("auth-visible", !account);
  $("auth-screen").hidden = Boolean(account);
  $("cabinet").hidden = !account;
  accountMenu.update();

  if (ownerChanged) {
    shell.requestSerial++;
    shell.ownerGeneration++;
    shell.checkingFiles.clear();
    motion.cancel();
    $("main").replaceChildren();
    $("local-tools").hidden = true;
    records.reset(false);
    card.clearPending();
    shell.pendingOpen = [];
    shell.pendingNetworkPage = null;
    shell.record = null;
    shell.recordReturn = null;
    shell.localQuery = "";
    $("local-search").value = "";
    shell.labFilters = {};
    shell.page = "records";
    // The push of a sign-out may overtake its answer; the dialog it came from has done its work.
    if (shell.modalKind === "logout" && dialog.open) closeDialog(dialog);
    if (account) navigate("records", true, false);
    // The form was reset at start: the first state keeps what the user has typed since.
    else if (previous !== null) signIn.reset();
  } else if (account && shell.pendingNetworkPage && shell.page === shell.pendingNetworkPage && networkChanged) {
    navigate(shell.pendingNetworkPage, true, shell.pendingNetworkBackdrop, shell.pendingNetworkPosition);
  }

  if (networkChanged && !ownerChanged) records.backgroundCheck();
  disc.onState(next);

  if (!account) {
    viewerReminder.recheck();
    signIn.syncRemember();
    return;
  }

  const nameButton = $("account-name");
  if (!accountMenu.update) {
    nameButton.textContent = account.name || "";
  }
  nameButton.dataset.tooltip = account.name || "";
  const status = $("network-status");
  status.textContent = networkStatusText(next.network);
  status.className = "statusbar-item network-status " + networkClass(next.network);
  $("disk-status").textContent = "Свободно " + formatSize(next.freeBytes);
  const count = queueCount(next);
  const badge = $("queue-count");
  badge.textContent = String(count);
  badge.hidden = count === 0;

  records.refreshIndicators();
  localOpening.refresh();
  downloadQueue.refresh();
  viewerDialogs.refresh();
  if (shell.page === "local" && !shell.modalKind && !motion.loading()) records.renderLocal();
  if (shell.page === "detail") card.render();
  announceJobErrors(next.jobs);
  card.finishPendingOpens();
  viewerReminder.recheck();
}

async function refreshState() {
  applyState(await invoke("State"));
}

// ---- navigation ----

async function navigate(target, animate = true, dimBackdrop = true, listPosition = null) {
  accountMenu.close();
  card.closeFileMenu();
  onlineOpening.closeMenus();
  onlineSaves.close();
  onlineInvites.close();
  if (!signedIn()) return;
  const serial = ++shell.requestSerial;
  shell.pendingNetworkPage = null;
  shell.pendingNetworkBackdrop = dimBackdrop;
  shell.pendingNetworkPosition = listPosition;
  records.suspend();
  shell.page = target;
  if (animate) motion.begin("Загрузка…", dimBackdrop);
  markNav(target);
  showTools(target);
  const main = $("main");

  if (target === "local") {
    if (records.renderLocal) records.renderLocal();
    else main.innerHTML = String(mountPoint("local"));
    motion.finish();
    if (network() === "online" && bridge.offers("SyncLocalLibrary")) invoke("SyncLocalLibrary").catch(failure);
    return;
  }

  if (network() !== "online") {
    shell.pendingNetworkPage = target;
    main.innerHTML = String(connectionPage(network()));
    motion.finish();
    return;
  }

  try {
    if (target === "records" || target === "directions") {
      if (records.show) await records.show(target === "records" ? "all" : "direction", listPosition);
      else main.innerHTML = String(mountPoint(target));
    } else if (ACCOUNT_PAGES.includes(target)) {
      if (accountMenu.render) await accountMenu.render(target);
      else main.innerHTML = String(mountPoint(target));
    }
  } catch (err) {
    if (serial === shell.requestSerial) main.innerHTML = String(errorPage(err && err.message ? err.message : FAILED));
  }
  if (serial === shell.requestSerial && shell.page === target) motion.finish();
}

// ---- actions by click ----

const handlers = {
  home: () => { records.reset(true); return navigate("records"); },
  local: () => navigate("local"),
  back: () => card.back(),
  reload: () => navigate(shell.page),
  "close-modal": () => closeModal(),
  "choose-folder": () => settings.chooseFolder(),
  "save-settings": () => settings.save(),
  "check-app-update": () => { closeModal(); return appUpdate.check(); },
  logout: () => signOut.open(),
  relogin: () => signOut.now(),
  "confirm-logout": () => signOut.confirm(),
  "new-direction": () => modal("Добавить направление", html`<p class="dialog-text">В разработке, в скором времени будет доступно.</p>`, "notice"),
  "disc-import": () => { if (studyImport.busy()) return; closeModal(); return disc.show(); },
  "import-ct": () => studyImport.open(),
};

function handleClick(button) {
  const action = button.dataset.action;
  if (button.dataset.page) return navigate(button.dataset.page);
  if (button.dataset.themeChoice) return settings.chooseTheme(button.dataset.themeChoice);
  if (button.dataset.job && button.dataset.jobAction) {
    if (button.dataset.jobAction === "cancel") card.dropPending(button.dataset.job);
    return invoke("JobAction", button.dataset.job, button.dataset.jobAction);
  }
  if (button.id === "settings-button" || button.id === "auth-settings") return settings.open();
  if (button.id === "queue-button") return downloadQueue.show();
  if (button.id === "versions-button") return viewerDialogs.showVersions();
  if (button.id === "account-name") return accountMenu.toggle();
  if (action && handlers[action]) return handlers[action]();
  for (const module of [card, accountMenu, studyDeletion, viewerDialogs, onlineOpening, onlineSaves, onlineInvites,
    imageEditor, studyImport, importedEditor, disc, records]) {
    if (module.click && module.click(button)) return undefined;
  }
  return undefined;
}

document.addEventListener("click", (ev) => {
  const button = ev.target.closest("button");
  if (!button || button.disabled || button.type === "submit") return;
  try {
    const result = handleClick(button);
    if (result && typeof result.then === "function") result.catch(failure);
  } catch (err) {
    failure(err);
  }
});

// Escape on a card goes back to the list it came from, as its back button does. Looked at before
// any menu handles the key (capture), so the Escape that closes a menu or a dialog stays theirs.
function cardEscapeGoesBack(ev) {
  if (ev.key !== "Escape" || ev.defaultPrevented || ev.isComposing || ev.repeat) return false;
  if (!signedIn() || shell.page !== "detail" || $("cabinet").inert) return false;
  if (document.querySelector("dialog[open]")) return false;
  if ([...document.querySelectorAll("[role=menu], .login-history, .account-menu")].some((m) => !m.hidden && m.getClientRects().length > 0)) return false;
  const target = ev.target;
  if (target && target.closest && target.closest("input, textarea, select, [contenteditable=true]")) return false;
  return true;
}

window.addEventListener("keydown", (ev) => {
  if (!cardEscapeGoesBack(ev)) return;
  ev.preventDefault();
  Promise.resolve(card.back()).catch(failure);
}, true);

// ---- background refresh ----

function backgroundRefresh() {
  if (!signedIn() || document.visibilityState !== "visible") return;
  try {
    if (REFRESH_PAGES.includes(shell.page)) onlineOpening.refresh().catch(() => {});
    if (shell.page === "detail") onlineSaves.refreshBadges().catch(() => {});
  } catch { /* silent by design */ }
}

// ---- start ----

function startupError(message) {
  toast(message, true);
  const line = $("login-startup-error");
  line.textContent = message;
  line.hidden = false;
}

async function start() {
  initAmbientEffects($("ambient-effects"));
  initTooltips();
  initHeaderFit(document.querySelector(".cabinet-header"));
  createModules();
  signIn.reset();

  setTimeout(async () => {
    if (!bridge.offers("AppUpdateNotice")) return;
    try {
      const notice = await invoke("AppUpdateNotice");
      if (notice && notice.message) toast(notice.message, notice.success === false, "Обновление Kestrova");
    } catch { /* a missed notice is not worth an error */ }
  }, 2000);

  if (!bridge.available()) {
    startupError(NOT_STARTED);
    return;
  }

  // Subscribe first, so no push is lost while State is on its way; a state that arrives
  // meanwhile is applied right after the answer.
  let started = false;
  let early = null;
  bridge.on("state", (next) => {
    if (started) applyState(next);
    else early = next;
  });
  bridge.on("study-import-progress", (p) => studyImport.onProgress(p));
  bridge.on("disc-state", (p) => disc.sync(p));
  bridge.on("study-delete-progress", (p) => studyDeletion.onProgress(p));

  setInterval(backgroundRefresh, 2000);
  window.addEventListener("focus", backgroundRefresh);
  document.addEventListener("visibilitychange", backgroundRefresh);

  try {
    await bridge.ready();
    if (bridge.offers("VersionInfo")) {
      // A missing version is shown as an error but does not keep the state from loading.
      try {
        const info = (await invoke("VersionInfo")) || {};
        if (info.display) shell.versionDisplay = String(info.display);
        $("app-version").textContent = shell.versionDisplay;
        $("statusbar-version").textContent = info.version ? String(info.version) : "—";
      } catch (err) {
        startupError(err && err.message ? err.message : FAILED);
      }
    }
    applyState(await invoke("State"));
  } catch (err) {
    startupError(err && err.message ? err.message : FAILED);
  } finally {
    started = true;
    if (early) applyState(early);
    early = null;
  }
}

start();
