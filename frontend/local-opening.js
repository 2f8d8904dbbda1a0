// The blocking progress dialog while a CT opens in Romexis or an attachment is handed to its
// Windows program. It follows the state's `opening` (or the page's own record while its call is
// pending); while it is shown nothing else on the page can start work.
import { html } from "./format.js";
import { openDialog, closeDialog } from "./motion.js";

const IMAGE_NAME = /\.(jpe?g|png|bmp|tiff?)$/i;
// eslint-disable-next-line no-control-regex
const NOT_BARE = /[\\/:\u0000-\u001f\u007f]/;

// An attachment that the page's image editor opens: a bare file name with an image extension.
export function isImageStudy(study) {
  const name = study && typeof study.attachment === "string" ? study.attachment : "";
  return name !== "" && !NOT_BARE.test(name) && IMAGE_NAME.test(name);
}

const PHASES = {
  checking: { text: "Проверяем файлы и версию Viewer", step: 1 },
  confirming: { text: "Подтвердите переключение в окне приложения", step: 2 },
  closing: { text: "Закрываем предыдущее окно Romexis", step: 2 },
  starting: { text: "Запускаем Romexis", step: 2 },
  waiting: { text: "Ожидаем готовность окна Romexis", step: 3 },
  handoff: { text: "Открываем файл в приложении Windows", step: 2 },
};
const STEPS = ["Проверка", "Запуск", "Окно Viewer"];

// The text and the step (1 to 3) of a phase; an unknown phase reads as checking.
export function openingPhase(phase) {
  return PHASES[phase] || PHASES.checking;
}

// Events that could start other work while the dialog blocks the page.
const BLOCKED = ["click", "submit", "change", "input"];
const ALLOWED_DIALOGS = ["local-opening", "app-exit-dialog", "viewer-control-dialog"];

export function createLocalOpening(ops) {
  const getState = ops.getState || ops.state;
  const invoke = ops.invoke;
  const onIdle = ops.onIdle || ops.idle || (() => {});
  const control = () => ops.onControl || ops.control || {};
  const dialog = document.getElementById("local-opening");
  const main = document.getElementById("main");
  const modal = document.getElementById("modal");

  let local = null; // { study, viewer, phase } while a call started here is pending
  let hidden = false;
  let blocking = false;
  let returnFocus = null;

  const st = () => getState() || {};
  const current = () => st().opening || local;
  const busy = () => Boolean(local) || Boolean(st().opening);

  if (dialog) {
    dialog.classList.add("local-opening");
    dialog.setAttribute("aria-labelledby", "local-opening-title");
    dialog.addEventListener("cancel", (ev) => ev.preventDefault()); // Escape never closes it; «Скрыть» does
    dialog.addEventListener("click", (ev) => {
      const button = ev.target.closest("button[data-opening]");
      if (!button || button.disabled) return;
      ev.stopPropagation();
      if (button.dataset.opening === "hide") hide();
      else if (button.dataset.opening === "force") forceClose();
    });
  }

  function swallow(ev) {
    if (!blocking) return;
    const target = ev.target instanceof Element ? ev.target : null;
    if (target && ALLOWED_DIALOGS.some((id) => target.closest("#" + id))) return;
    ev.stopPropagation();
    ev.preventDefault();
  }
  for (const name of BLOCKED) document.addEventListener(name, swallow, true);

  function block(on) {
    if (blocking === on) return;
    blocking = on;
    document.body.classList.toggle("local-opening-active", on);
    for (const el of [main, modal]) {
      if (!el) continue;
      el.inert = on;
      if (on) el.setAttribute("aria-busy", "true");
      else el.removeAttribute("aria-busy");
    }
  }

  function patientOf(opening) {
    const study = (st().studies || []).find((s) => s.key === opening.study);
    if (study && study.record && study.record.name) return study.record.name;
    return opening.patient || "";
  }

  function viewerLine(opening) {
    if (!opening.viewer || opening.phase === "handoff") return "";
    const study = (st().studies || []).find((s) => s.key === opening.study);
    if (study && study.attachment) return "";
    const installed = (st().viewers || []).find((v) => v && v.package && v.package.id === opening.viewer);
    return installed ? "Planmeca Romexis Viewer · " + (installed.package.version || "") : "";
  }

  function markup(opening) {
    const info = openingPhase(opening.phase);
    const running = st().running;
    const forcible = opening.phase === "waiting" && running && running.study === opening.study;
    const line = viewerLine(opening);
    const patient = patientOf(opening);
    return html`
      <div class="local-opening-head"><h2 id="local-opening-title">Открываем исследование</h2></div>
      <div class="local-opening-body">
        ${patient ? html`<p class="local-opening-patient">${patient}</p>` : ""}
        ${line ? html`<p class="local-opening-viewer">${line}</p>` : ""}
        <p class="local-opening-phase" role="status">${info.text}</p>
        <div class="progress local-opening-progress" role="progressbar" aria-label="${info.text}"><div class="progress-bar progress-bar-striped progress-bar-animated" style="width: 100%"></div></div>
        <ol class="local-opening-steps">${STEPS.map((name, i) => {
    const n = i + 1;
    const cls = n < info.step ? "is-done" : n === info.step ? "is-current" : "";
    return html`<li class="${cls}"${n === info.step ? html` aria-current="step"` : ""}>${name}</li>`;
  })}</ol>
        <p class="local-opening-note">Можно скрыть это окно. Запуск продолжится.</p>
      </div>
      <div class="local-opening-actions">
        ${forcible ? html`<button type="button" class="ks-button ks-button-danger" data-opening="force">Завершить принудительно</button>` : ""}
        <button type="button" class="ks-button" data-opening="hide">Скрыть</button>
      </div>`;
  }

  function sync() {
    if (!dialog) return;
    const opening = busy() ? current() : null;
    if (!opening) {
      hidden = false;
      block(false);
      if (dialog.open) {
        const back = returnFocus;
        returnFocus = null;
        closeDialog(dialog, () => { if (back && back.isConnected && typeof back.focus === "function") back.focus(); });
      }
      dialog.dataset.markup = "";
      return;
    }
    if (hidden) { block(false); return; }
    const text = String(markup(opening));
    if (dialog.dataset.markup !== text) {
      const focused = document.activeElement && dialog.contains(document.activeElement) ? document.activeElement.dataset.opening : "";
      dialog.innerHTML = text;
      dialog.dataset.markup = text;
      const again = focused && dialog.querySelector(`[data-opening="${focused}"]`);
      if (again) again.focus();
    }
    if (!dialog.open) {
      if (!returnFocus) returnFocus = document.activeElement;
      openDialog(dialog);
      dialog.querySelector("[data-opening='hide']")?.focus();
    }
    block(true);
  }

  function hide() {
    hidden = true;
    block(false);
    const back = returnFocus;
    returnFocus = null;
    closeDialog(dialog, () => { if (back && back.isConnected && typeof back.focus === "function") back.focus(); });
  }

  function forceClose() {
    const opening = current();
    const action = control().action;
    if (opening && typeof action === "function") Promise.resolve(action(opening.study, true)).catch(() => {});
  }

  async function open(study, version = "") {
    if (busy() || !study || !study.key) return;
    const attachment = Boolean(study.attachment);
    local = { study: study.key, viewer: attachment ? "" : String(version || ""), phase: attachment ? "handoff" : "checking" };
    hidden = false;
    sync();
    try {
      if (isImageStudy(study)) await invoke("OpenStudyImage", study.key);
      else if (attachment) await invoke("OpenStudyFile", study.key);
      else await invoke("OpenStudy", study.key, String(version || ""));
    } finally {
      local = null;
      sync();
      onIdle();
    }
  }

  return { open, sync, busy, refresh: sync };
}
