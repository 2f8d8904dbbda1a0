// The program's update dialog: the silent check once per owner, the offer, the installation
// with its pushed progress, and the guard that keeps the page still while the build is replaced.
import { openDialog, closeDialog } from "./motion.js";

const ownerOf = (s) => (s && s.account ? `${s.account.kind}-${s.account.id}` : "");
const RUNNING = new Set(["downloading", "verifying", "restarting"]);
const CHECKED = new Set(["available", "current", "unavailable"]);
export const BAD_REPLY = "Не удалось проверить обновление: некорректный ответ сервера.";
export const CHECK_FAILED = "Не удалось проверить обновление.";
export const SIGN_IN_FIRST = "Сначала войдите в кабинет.";
const MIN_CHECKING_MS = 3000;

const PHASES = {
  checking: "Проверяем обновления…",
  available: "Доступна новая версия",
  current: "Установлена актуальная версия",
  unavailable: "Обновление ещё не опубликовано",
  verifying: "Проверяем файл обновления…",
  restarting: "Установка и перезапуск…",
  "check-error": "Не удалось проверить обновление",
  error: "Обновление не завершено",
};

// The whole part of done / total × 100, within 0 to 100.
export function updatePercent(u) {
  const done = Number(u && u.done);
  const total = Number(u && u.total);
  if (!Number.isFinite(done) || !Number.isFinite(total) || total <= 0) return 0;
  return Math.min(100, Math.max(0, Math.floor((done / total) * 100)));
}

export function phaseText(u) {
  const phase = (u && u.phase) || "";
  if (phase === "downloading") return `Скачивание · ${updatePercent(u)}%`;
  return PHASES[phase] || "Проверка обновления";
}

// The bar: shown while installing and after a failed installation, full once downloaded.
export function phaseBar(u) {
  const phase = (u && u.phase) || "";
  if (!["downloading", "verifying", "restarting", "error"].includes(phase)) return null;
  return phase === "verifying" || phase === "restarting" ? 100 : updatePercent(u);
}

// The sections of the release notes that have something to say.
export function noteSections(u) {
  const changes = u && Array.isArray(u.changes) ? u.changes : [];
  return changes
    .filter((c) => c && typeof c.version === "string" && Array.isArray(c.items))
    .map((c) => ({ version: c.version, items: c.items.filter((i) => typeof i === "string" && i !== "") }))
    .filter((c) => c.items.length > 0);
}

export function emptyNotesText(phase) {
  if (phase === "available") return "Незначительные изменения: исправлены ошибки и мелкие детали.";
  if (phase === "current") return "Новых изменений для вашей версии нет.";
  return "Список изменений появится после проверки.";
}

// What the dialog shows in a state: one message for it, and only the parts that belong to it
// (the notes and the restart note only with an offer, the recheck link only after a check
// that found nothing to install, "Обновить" only with an offer).
export function updateView(u, { offer = false, running = false } = {}) {
  const phase = (u && u.phase) || "";
  const offered = offer || ["available", "downloading", "verifying", "restarting", "error"].includes(phase);
  return {
    checking: phase === "checking",
    phase: phase === "checking" ? "" : phaseText(u),
    notes: phase !== "checking" && (offered || phase === "current"),
    restartNote: offered && phase !== "restarting",
    error: (u && u.error) || "",
    recheck: ["check-error", "unavailable", "current"].includes(phase) && !running,
    update: offered,
  };
}

// A check reply the dialog can use, or the error to show instead.
export function checkReplyError(reply) {
  if (!reply || typeof reply !== "object" || !CHECKED.has(reply.phase)) return BAD_REPLY;
  if (reply.phase === "available" && !(reply.package && reply.package.id && reply.package.version)) return BAD_REPLY;
  return "";
}

export function createAppUpdate(ops) {
  const invoke = ops.invoke;
  const html = ops.html;
  const available = () => Boolean(ops.offers("CheckAppUpdate") && ops.offers("StartAppUpdate"));
  const version = typeof ops.version === "function" ? ops.version : () => "";
  const settled = ops.settled || (() => {});
  const dialog = document.getElementById("app-update-dialog");

  let owner = null;
  let silentDoneFor = ""; // owner whose silent check has run
  let checkedFor = ""; // owner whose check has finished
  let view = null; // what the dialog shows: an AppUpdateState
  let offer = null; // the available state of the last check
  let pushed = null; // the appUpdate of the state map
  let serial = 0;
  let inFlight = Promise.resolve();
  let startPending = false;
  let startFailed = false;
  let checkingUntil = 0;
  let putOff = null; // the offer the user closed the dialog on

  const installing = () => startPending || RUNNING.has(pushed && pushed.phase) || RUNNING.has(view && view.phase);
  const otherDialogOpen = () => [...document.querySelectorAll("dialog[open]")].some((d) => d !== dialog);

  function render() {
    if (!dialog) return;
    const u = view || { phase: "" };
    const phase = u.phase || "";
    const latest = u.latestVersion || (u.package && u.package.version) || "";
    const sections = noteSections(u);
    const bar = phaseBar(u);
    const running = installing();
    const checking = phase === "checking";
    const canUpdate = Boolean(offer) && !running && !checking;
    const show = updateView(u, { offer: Boolean(offer), running });
    dialog.innerHTML = String(html`
      <form method="dialog" class="app-update" aria-labelledby="app-update-title">
        <div class="app-update-head">
          <h2 id="app-update-title">Обновление программы</h2>
          <button type="button" class="icon-button" data-update="later" aria-label="Закрыть" ${running ? "disabled" : ""}><i class="ri-close-line" aria-hidden="true"></i></button>
        </div>
        <dl class="app-update-versions">
          <div><dt>Текущая версия:</dt><dd>${version()}</dd></div>
          ${latest && !checking ? html`<div><dt>${offer ? "Новая версия:" : "Последняя версия:"}</dt><dd>${latest}</dd></div>` : ""}
        </dl>
        ${show.checking ? html`<div class="app-update-checking" role="status"><span class="app-update-spinner" aria-hidden="true"></span>
          <div><p><strong>Проверяем обновления Kestrova</strong></p><p>Запрашиваем актуальную версию на сервере…</p></div></div>` : ""}
        ${show.phase ? html`<p class="app-update-phase" role="status" data-phase="${phase}">${show.phase}</p>` : ""}
        ${bar === null ? "" : html`<div class="app-update-bar" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${bar}"><div style="width: ${bar}%"></div></div>`}
        ${show.error ? html`<p class="app-update-error" role="alert">${show.error}</p>` : ""}
        ${show.notes ? html`<section class="app-update-changes"><h3>Что изменилось</h3>
          ${sections.length
            ? sections.map((s) => html`<section class="app-update-notes"><h4>${s.version}</h4><ul>${s.items.map((i) => html`<li>${i}</li>`)}</ul></section>`)
            : html`<p class="app-update-empty">${emptyNotesText(phase)}</p>`}</section>` : ""}
        ${show.restartNote ? html`<p class="app-update-note">Программа перезапустится. Снимки, настройки и Romexis сохранятся.</p>` : ""}
        ${show.recheck ? html`<p class="app-update-recheck"><button type="button" class="link-button" data-update="recheck">Повторить проверку</button></p>` : ""}
        <div class="dialog-actions app-update-actions">
          <button type="button" class="ks-button" data-update="later" ${running ? "disabled" : ""}>Позже</button>
          ${show.update ? html`<button type="button" class="ks-button ks-button-primary" data-update="start" ${canUpdate ? "" : "disabled"}>${running ? "Обновление…" : startFailed ? "Повторить" : "Обновить"}</button>` : ""}
        </div>
      </form>`);
  }

  function open() {
    if (!dialog) return;
    render();
    openDialog(dialog);
  }

  // Closing the dialog ("Позже", ×, Escape) puts the offer off: it is not presented again by
  // itself until the owner changes; a check from the settings shows it again.
  function close() {
    if (!dialog || installing()) return;
    if (offer) putOff = offer;
    closeDialog(dialog, () => { settle(); presentLater(); });
  }

  function settle() {
    if (ready()) settled();
  }

  // An offer found while the dialog is closed waits until no other dialog is open.
  function presentLater() {
    if (!offer || offer === putOff || !dialog || dialog.open || otherDialogOpen() || installing()) return;
    check(true);
  }

  async function check(visible = true) {
    const n = ++serial;
    const forOwner = owner;
    const previous = inFlight;
    let release;
    inFlight = new Promise((r) => { release = r; });
    try { await previous; } catch { /* the earlier check's failure is its own */ }
    if (n !== serial || forOwner !== owner) { release(); return; }
    if (visible) {
      startFailed = false;
      view = { ...(view || {}), phase: "checking", error: "" };
      checkingUntil = Date.now() + MIN_CHECKING_MS;
      open();
    }
    let next;
    try {
      if (!forOwner) throw Object.assign(new Error(SIGN_IN_FIRST), { hasText: true });
      const reply = await invoke("CheckAppUpdate");
      const bad = checkReplyError(reply);
      if (bad) throw Object.assign(new Error(bad), { hasText: true });
      next = reply;
    } catch (err) {
      next = { phase: "check-error", error: (err && err.hasText && err.message) || CHECK_FAILED };
    }
    if (visible) {
      const wait = checkingUntil - Date.now();
      if (wait > 0) await new Promise((r) => setTimeout(r, wait));
    }
    release();
    if (n !== serial || forOwner !== owner) return;
    checkedFor = forOwner;
    // A silent check keeps an offer put off; the user's own check is a new decision.
    const keptOff = !visible && putOff && next.phase === "available" && putOff.package && next.package &&
      putOff.package.id === next.package.id;
    offer = next.phase === "available" ? next : null;
    putOff = keptOff ? offer : null;
    if (visible || (dialog && dialog.open)) {
      view = next;
      render();
    } else if (offer) {
      presentLater();
    }
    settle();
  }

  async function start() {
    if (!offer || installing()) return;
    startPending = true;
    startFailed = false;
    render();
    try {
      view = await invoke("StartAppUpdate");
    } catch (err) {
      startFailed = true;
      view = { ...offer, phase: "error", error: (err && err.message) || "Обновление не завершено" };
    } finally {
      startPending = false;
    }
    render();
  }

  function sync(s) {
    pushed = s && s.appUpdate ? s.appUpdate : null;
    const nextOwner = ownerOf(s);
    if (nextOwner !== owner) {
      owner = nextOwner;
      serial++;
      checkedFor = "";
      offer = null;
      putOff = null;
      startFailed = false;
      if (!installing()) {
        view = null;
        if (dialog && dialog.open) closeDialog(dialog);
      }
    }
    // Once started, the dialog shows what the backend pushes.
    if (pushed && (RUNNING.has(pushed.phase) || (pushed.phase === "error" && view && (RUNNING.has(view.phase) || view.phase === "error")))) {
      view = pushed;
      if (pushed.phase === "error") startFailed = true;
      if (dialog && dialog.open) render();
    }
    if (owner && silentDoneFor !== owner && s && s.network === "online" && available()) {
      silentDoneFor = owner;
      check(false);
    }
  }

  function ready() {
    // Without the update operations no check will ever come; nothing to wait for.
    if (!available()) return !installing() && !(dialog && dialog.open);
    const waiting = Boolean(offer) && offer !== putOff;
    return Boolean(owner) && checkedFor === owner && !waiting && !installing() && !(dialog && dialog.open);
  }

  if (dialog) {
    dialog.addEventListener("cancel", (ev) => { ev.preventDefault(); close(); });
    dialog.addEventListener("click", (ev) => {
      const action = ev.target.closest && ev.target.closest("[data-update]");
      if (!action) return;
      ev.preventDefault();
      if (action.dataset.update === "later") close();
      else if (action.dataset.update === "recheck") check(true);
      else if (action.dataset.update === "start") start();
    });
    // While the build is being replaced nothing outside the dialog reacts.
    for (const type of ["click", "submit", "change", "input"]) {
      document.addEventListener(type, (ev) => {
        if (installing() && dialog.open && !dialog.contains(ev.target)) {
          ev.preventDefault();
          ev.stopImmediatePropagation();
        }
      }, true);
    }
    document.addEventListener("ks-dialog-change", () => { if (!dialog.open) presentLater(); });
  }

  return { sync, takeState: sync, check: () => check(true), busy: installing, ready };
}
