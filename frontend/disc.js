// The disc dialog: scan a CD/DVD, pick a study, correct its patient name and birth date, copy it
// into the library or open it in Romexis straight from the disc. The backend runs one disc
// operation at a time and pushes its state (`disc-state`); this module follows that state and
// keeps only what the user typed and has not copied yet.
import { html, raw } from "./format.js";
import { openDialog, closeDialog } from "./motion.js";
import { accountKey } from "./file-state.js";
import { dateInput, isoDate, bindDateFields, DATE_INVALID } from "./date-field.js";

const RUNNING = ["scanning", "copying", "opening"];
const SCAN_PHASE = "Проверяем диск…";
const OPEN_PHASE = "Проверяем диск перед открытием";
const NAME_LIMIT = 300;

export const isRunning = (d) => Boolean(d) && RUNNING.includes(d.status);

// The percentage of a copy, or null when there is none to show.
export function copyPercent(d) {
  if (!d || d.status !== "copying" || d.step === "checking" || !(Number(d.total) > 0)) return null;
  return Math.min(100, Math.floor((Number(d.done) / Number(d.total)) * 100));
}

// The bar, its label and the byte line of a running or finished copy.
export function copyProgress(d, sizes) {
  const done = Number(d.done) || 0;
  const total = Number(d.total) || 0;
  const bytes = `${sizes(done)} / ${sizes(total)}`;
  const ratio = total > 0 ? Math.min(1, done / total) : 0;
  if (d.status === "done") {
    return { width: 100, striped: false, label: d.existing ? "Это КТ уже есть в библиотеке" : "Добавлено в библиотеку", bytes: "" };
  }
  if (d.step === "checking" || !d.step) {
    return { width: 100, striped: true, label: "Проверка КТ", bytes: total > 0 ? "Проверено: " + bytes : "Сравниваем файлы КТ с библиотекой" };
  }
  if (d.step === "finishing") return { width: ratio * 100, striped: false, label: "Добавляем в библиотеку", bytes };
  return { width: ratio * 100, striped: false, label: "Копирование · " + (copyPercent(d) ?? 0) + "%", bytes };
}

// The text of a study in the study list.
export function studyLabel(study, index, dates) {
  const date = study.date ? dates(study.date) : "Дата не указана";
  return `${index + 1}. ${study.name || "Не указано"} · ${date}${study.error ? " · Не поддерживается" : ""}`;
}

export function createDisc(ops) {
  const getState = ops.getState || ops.state;
  const { invoke, sizes, dates } = ops;
  const manage = ops.manage || ops.manageVersions || (() => {});
  const onCard = ops.onCard || (() => {});
  const onError = ops.onError || ((err) => ops.toast(err && err.message ? err.message : String(err), true));
  const dialog = document.getElementById("disc-dialog");

  let disc = null; // the last accepted DiscState
  let owner = "";
  let selected = "";
  let entries = new Map(); // study id -> { name, birth } typed and not copied
  let renderKey = "";
  let inFlight = false;
  let menuOpen = false;

  const running = () => isRunning(disc);
  const studies = () => (disc && Array.isArray(disc.studies) ? disc.studies : []);
  const selectedStudy = () => studies().find((s) => s.id === selected) || null;
  const viewers = () => ((getState() || {}).viewers || []).filter((v) => v && v.package && v.package.id);
  const defaultViewer = () => ((getState() || {}).settings || {}).defaultViewer || "";
  const ownerKey = () => accountKey((getState() || {}).account);

  // ---- state ----

  function forget() {
    disc = null;
    selected = "";
    entries = new Map();
    renderKey = "";
    menuOpen = false;
    hide();
  }

  // Keeps what the fields on screen hold, under the study they were drawn for.
  function saveEntries() {
    if (!dialog) return;
    const name = dialog.querySelector("#disc-name");
    const birth = dialog.querySelector("#disc-birth");
    if (!name || !birth || name.disabled || !name.dataset.study) return;
    entries.set(name.dataset.study, { name: name.value, birth: birth.value });
  }

  function sync(next) {
    const key = ownerKey();
    if (!key || (next && next.owner && next.owner !== key)) {
      owner = key;
      forget();
      updateButtons();
      return;
    }
    if (key !== owner) {
      owner = key;
      forget();
    }
    if (!next || typeof next !== "object") return;
    if (disc && typeof disc.revision === "number" && typeof next.revision === "number" && next.revision < disc.revision) return;
    saveEntries();
    disc = next;
    const list = studies();
    if (!list.some((s) => s.id === selected)) {
      selected = list.some((s) => s.id === next.selected) ? next.selected : (list[0] ? list[0].id : "");
    }
    updateButtons();
    if (dialog && dialog.open) render();
  }

  function onState(state) {
    if (!state) return;
    sync(state.disc || null);
    const opening = state.opening;
    if (opening && typeof opening.study === "string" && opening.study.startsWith("disc-")) hide();
  }

  // Shows a state made here at once (a scan or an opening just asked for).
  function local(patch) {
    sync({ ...(disc || {}), owner: ownerKey(), ...patch, revision: disc ? disc.revision : undefined });
  }

  // ---- the tool-bar buttons ----

  function updateButtons() {
    const on = running();
    const percent = copyPercent(disc);
    const phase = (disc && disc.phase) || "Проверка";
    for (const button of document.querySelectorAll('[data-action="disc-import"]')) {
      if (button.closest("#modal")) continue; // the import dialog's "CD / DVD" keeps its label
      button.classList.toggle("is-running", on);
      button.innerHTML = String(on
        ? html`<i class="ri-loader-4-line disc-spin" aria-hidden="true"></i><span class="disc-button-label">Дисковод</span><span class="disc-button-progress">${percent === null ? "…" : percent + "%"}</span>`
        : html`<i class="ri-disc-line" aria-hidden="true"></i><span class="disc-button-label">Дисковод</span>`);
      button.setAttribute("aria-label", on ? "Дисковод · " + phase + (percent === null ? "" : " " + percent + "%") : "Дисковод");
    }
  }

  // ---- the dialog ----

  function keyOf() {
    return JSON.stringify([disc && disc.id, disc && disc.status, disc && disc.error, studies(), selected,
      disc && disc.drives, disc && disc.drive, disc && disc.added, disc && disc.existing,
      viewers().map((v) => v.package.id), defaultViewer(), menuOpen]);
  }

  function driveList(d, locked) {
    const drives = Array.isArray(d.drives) ? d.drives : [];
    if (drives.length < 2) return "";
    return html`<label class="form-row disc-drives"><span>Дисковод</span><select id="disc-drive" class="ks-input"${raw(locked ? " disabled" : "")}>
      <option value="">Выберите дисковод</option>
      ${drives.map((root) => html`<option value="${root}"${raw(root === d.drive ? " selected" : "")}>${root}</option>`)}
    </select></label>`;
  }

  function studyList(locked) {
    const list = studies();
    if (list.length < 2) return "";
    return html`<label class="form-row disc-studies"><span>Исследование</span><select id="disc-study" class="ks-input"${raw(locked ? " disabled" : "")}>
      ${list.map((s, i) => html`<option value="${s.id}"${raw(s.id === selected ? " selected" : "")}>${studyLabel(s, i, dates)}</option>`)}
    </select></label>`;
  }

  function patientFields(study, locked) {
    const typed = entries.get(study.id);
    const name = typed ? typed.name : study.name || "";
    const birth = typed ? typed.birth : study.birth || "";
    const off = raw(locked ? " disabled" : "");
    return html`<div class="disc-patient">
      <label class="form-row" for="disc-name"><span>ФИО пациента</span><input id="disc-name" class="ks-input" type="text" data-study="${study.id}" maxlength="${NAME_LIMIT}" placeholder="Не указано" value="${name}" autocomplete="off"${off}></label>
      <label class="form-row" for="disc-birth"><span>Дата рождения</span>${dateInput(birth, { id: "disc-birth", disabled: locked })}</label>
      <p class="disc-birth-empty"${raw(birth ? " hidden" : "")}>Не указано</p>
      <dl class="disc-facts">
        <div><dt>Дата исследования</dt><dd>${study.date ? dates(study.date) : "Дата не указана"}</dd></div>
        <div><dt>Объём копирования</dt><dd>${sizes(study.bytes)}</dd></div>
      </dl>
      ${study.error ? html`<p class="disc-notice is-warning" role="alert">${study.error}</p>` : ""}
    </div>`;
  }

  function copyPanel(d) {
    const p = copyProgress(d, sizes);
    const cls = "progress-bar" + (p.striped ? " progress-bar-striped progress-bar-animated" : "");
    const canOpen = d.status === "done" && Boolean(d.added);
    return html`<div class="disc-copy">
      <p class="disc-copy-label">${p.label}</p>
      <div class="progress" role="progressbar" aria-label="${p.label}" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${Math.round(p.width)}"><div class="${cls}" style="${"width: " + p.width.toFixed(1) + "%"}"></div></div>
      <p class="disc-copy-bytes">${p.bytes}</p>
      <button type="button" class="ks-button" data-disc="card"${raw(canOpen ? "" : " disabled")}>Открыть карточку</button>
    </div>`;
  }

  function actions() {
    const installed = viewers();
    const def = defaultViewer();
    return html`<div class="disc-actions">
      <p class="disc-note">ФИО и дату рождения можно уточнить для новой карточки.</p>
      <p class="disc-note">Для сохранения изменений скопируйте КТ в библиотеку.</p>
      <div class="disc-buttons">
        <div class="disc-open">
          <button type="button" class="ks-button" data-disc="open">Открыть с диска</button><button type="button" class="ks-button disc-open-more" data-disc="menu" aria-haspopup="menu" aria-expanded="${menuOpen ? "true" : "false"}" aria-label="Версии для открытия"><i class="ri-arrow-down-s-line" aria-hidden="true"></i></button>
          <div class="disc-menu" role="menu"${raw(menuOpen ? "" : " hidden")}>
            ${installed.map((v) => html`<button type="button" role="menuitem" class="menu-item" data-disc="open-version" data-version="${v.package.id}">${"Romexis " + (v.package.version || "") + (v.package.id === def ? " · по умолчанию" : "")}</button>`)}
            <button type="button" role="menuitem" class="menu-item" data-disc="versions">Версии Romexis</button>
          </div>
        </div>
        <button type="button" class="ks-button ks-button-primary" data-disc="copy">Скопировать в библиотеку</button>
      </div>
    </div>`;
  }

  function body() {
    const d = disc || { status: "scanning", phase: SCAN_PHASE };
    const on = running();
    const locked = on || d.status === "done";
    const study = selectedStudy();
    const panel = d.status === "copying" || d.status === "done";
    return html`
      <div class="dialog-head"><h2 id="disc-title">CD / DVD</h2><button type="button" class="icon-button" data-disc="hide" aria-label="Скрыть"><i class="ri-close-line" aria-hidden="true"></i></button></div>
      <div class="dialog-body disc-body">
        ${driveList(d, on)}
        ${d.status === "scanning" ? html`<div class="disc-scan" role="status"><div class="progress"><div class="progress-bar progress-bar-striped progress-bar-animated" style="width: 100%"></div></div><p>${d.phase || SCAN_PHASE}</p></div>` : ""}
        ${d.status === "opening" ? html`<div class="disc-opening" role="status"><i class="ri-loader-4-line disc-spin" aria-hidden="true"></i><span>${d.phase || OPEN_PHASE}</span></div>` : ""}
        ${d.error ? html`<p class="${"disc-notice" + (d.status === "cancelled" ? "" : " is-warning")}" role="alert">${d.error}</p>` : ""}
        ${studyList(locked)}
        ${study ? patientFields(study, locked) : ""}
        ${panel ? copyPanel(d) : ""}
        ${study && !study.error && !panel ? actions() : ""}
      </div>
      <div class="dialog-buttons disc-footer">
        ${on ? html`<button type="button" class="ks-button" data-disc="cancel">${d.status === "copying" ? "Отменить копирование" : "Отменить проверку"}</button>`
    : html`<button type="button" class="ks-button" data-disc="rescan">Проверить снова</button>`}
      </div>`;
  }

  // Progress and phases change without a rebuild, so typing and focus are never disturbed.
  function patchProgress() {
    const d = disc || {};
    const panel = dialog.querySelector(".disc-copy");
    if (panel && (d.status === "copying" || d.status === "done")) {
      const p = copyProgress(d, sizes);
      panel.querySelector(".disc-copy-label").textContent = p.label;
      panel.querySelector(".disc-copy-bytes").textContent = p.bytes;
      const bar = panel.querySelector(".progress");
      bar.setAttribute("aria-label", p.label);
      bar.setAttribute("aria-valuenow", String(Math.round(p.width)));
      const fill = bar.querySelector(".progress-bar");
      fill.style.width = p.width.toFixed(1) + "%";
      fill.classList.toggle("progress-bar-striped", p.striped);
      fill.classList.toggle("progress-bar-animated", p.striped);
    }
    const phase = dialog.querySelector(".disc-scan p, .disc-opening span");
    if (phase) phase.textContent = d.phase || (d.status === "opening" ? OPEN_PHASE : SCAN_PHASE);
  }

  function render(force = false) {
    if (!dialog) return;
    const key = keyOf();
    if (!force && key === renderKey) {
      patchProgress();
      return;
    }
    saveEntries();
    renderKey = key;
    const focused = document.activeElement && dialog.contains(document.activeElement) ? document.activeElement.id : "";
    dialog.innerHTML = String(body());
    if (focused) dialog.querySelector("#" + focused)?.focus();
  }

  async function show() {
    if (!dialog || !ownerKey()) return;
    if (!disc) local({ status: "scanning", phase: SCAN_PHASE, studies: [], error: "", added: "" });
    render(true);
    openDialog(dialog);
    try {
      const status = await invoke("DiscStatus");
      sync(status);
    } catch (err) {
      local({ status: "error", error: (err && err.message) || String(err) });
      return;
    }
    if (!running() && !(disc && disc.status === "done")) await scan("");
  }

  function hide() {
    menuOpen = false;
    if (dialog && dialog.open) {
      saveEntries();
      closeDialog(dialog);
    }
  }

  async function scan(drive) {
    if (inFlight || running()) return;
    inFlight = true;
    local({ status: "scanning", phase: SCAN_PHASE, studies: [], error: "", added: "", existing: false, drive });
    try {
      sync(await invoke("ScanDisc", drive));
    } catch (err) {
      local({ status: "error", error: (err && err.message) || String(err) });
    } finally {
      inFlight = false;
    }
  }

  async function copy() {
    const study = selectedStudy();
    if (inFlight || running() || !study || study.error) return;
    saveEntries();
    const typed = entries.get(study.id);
    const name = typed ? typed.name : study.name || "";
    const field = dialog && dialog.querySelector("#disc-birth");
    const birth = typed ? isoDate(typed.birth) : study.birth || "";
    if (birth === null) {
      field?.setCustomValidity(DATE_INVALID);
      field?.reportValidity();
      return;
    }
    inFlight = true;
    try {
      const next = await invoke("CopyDisc", study.id, name, birth);
      entries.delete(study.id);
      sync(next);
    } catch (err) {
      onError(err);
    } finally {
      inFlight = false;
    }
  }

  async function open(version) {
    const study = selectedStudy();
    menuOpen = false;
    if (inFlight || running() || !study || study.error) return;
    const id = version || defaultViewer();
    if (!id || !viewers().some((v) => v.package.id === id)) {
      hide();
      manage();
      return;
    }
    saveEntries();
    inFlight = true;
    local({ status: "opening", phase: OPEN_PHASE, error: "" });
    try {
      await invoke("OpenDisc", study.id, id);
    } catch (err) {
      onError(err);
    } finally {
      inFlight = false;
      try { sync(await invoke("DiscStatus")); } catch { /* the next push brings it */ }
    }
  }

  async function cancel(button) {
    button.disabled = true;
    try { await invoke("CancelDisc"); } catch (err) { onError(err); }
  }

  function act(button) {
    switch (button.dataset.disc) {
      case "hide": hide(); return;
      case "rescan": scan((disc && disc.drive) || ""); return;
      case "cancel": cancel(button); return;
      case "copy": copy(); return;
      case "open": open(""); return;
      case "open-version": open(button.dataset.version || ""); return;
      case "menu": menuOpen = !menuOpen; render(true); return;
      case "versions": hide(); manage(); return;
      case "card": {
        if (!disc || disc.status !== "done" || !disc.added) return;
        const key = disc.added;
        hide();
        return onCard(key);
      }
      default:
    }
  }

  if (dialog) {
    dialog.classList.add("disc-dialog");
    dialog.setAttribute("aria-labelledby", "disc-title");
    dialog.addEventListener("cancel", (ev) => { ev.preventDefault(); hide(); });
    dialog.addEventListener("click", (ev) => {
      const button = ev.target.closest("button[data-disc]");
      if (menuOpen && !ev.target.closest(".disc-open")) { menuOpen = false; render(true); }
      if (!button || button.disabled) return;
      ev.stopPropagation();
      Promise.resolve(act(button)).catch(onError);
    });
    dialog.addEventListener("change", (ev) => {
      if (ev.target.id === "disc-drive" && ev.target.value) scan(ev.target.value);
      else if (ev.target.id === "disc-study") {
        saveEntries();
        selected = ev.target.value;
        render(true);
      }
    });
    bindDateFields(dialog);
    dialog.addEventListener("input", (ev) => {
      if (ev.target.id !== "disc-name" && ev.target.id !== "disc-birth") return;
      saveEntries();
      const empty = dialog.querySelector(".disc-birth-empty");
      if (empty && ev.target.id === "disc-birth") empty.hidden = Boolean(ev.target.value);
    });
  }

  updateButtons();
  return { show, sync, hide, onState };
}
