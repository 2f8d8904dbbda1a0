// The editor of an imported card's patient data, kept only in the local library. One section of
// the card at a time in the shell's modal; a save that comes back after the card or the account
// changed is dropped.
import { html } from "./format.js";
import { accountKey } from "./file-state.js";
import { dateInput, timeInput, readField, bindDateFields } from "./date-field.js";

const HINT = "Изменения сохраняются только на этом компьютере. Исходные файлы снимка не изменяются.";
const FAILED = "Не удалось сохранить изменения";
const RELOAD_FAILED = "Изменения сохранены, но не удалось обновить карточку. Откройте её заново.";

// Each section: its title and fields (record field, label, input type, limit, required).
export const SECTIONS = Object.freeze({
  patient: { title: "Изменить сведения о пациенте", fields: [
    { key: "name", label: "ФИО пациента", type: "text", max: 300, required: true },
    { key: "birth", label: "Дата рождения", type: "date" },
  ] },
  phone: { title: "Изменить телефон", fields: [{ key: "phone", label: "Телефон", type: "tel", max: 64 }] },
  date: { title: "Изменить дату исследования", fields: [
    { key: "date", label: "Дата исследования", type: "date" },
    { key: "time", label: "Время исследования", type: "time" },
  ] },
  doctor: { title: "Изменить врача", fields: [{ key: "doctor", label: "Врач", type: "text", max: 300 }] },
  center: { title: "Изменить РДЦ", fields: [{ key: "center", label: "РДЦ", type: "text", max: 300 }] },
  note: { title: "Изменить комментарий", fields: [{ key: "note", label: "Комментарий", type: "textarea", max: 10000 }] },
});

// The card's study keys when every one is an imported study of the signed-in account.
export function editableKeys(record, state) {
  const s = state || {};
  const owner = accountKey(s.account);
  if (!record || !record.imported || !record.localGroup || !owner) return null;
  const keys = [...new Set((record.files || []).map((f) => f && f.localKey).filter(Boolean))];
  if (!keys.length) return null;
  const studies = s.studies || [];
  const own = (key) => studies.some((st) => st && st.key === key && st.imported && st.owner === owner);
  return keys.every(own) ? keys : null;
}

function fieldMarkup(field, value, index) {
  const id = "imported-field-" + field.key;
  const common = { id, name: field.key };
  const attrs = (extra) => Object.entries({ ...common, ...extra })
    .filter(([, v]) => v !== undefined && v !== false)
    .map(([k, v], i) => html`${i ? " " : ""}${k}${v === true ? "" : html`="${v}"`}`);
  let input;
  if (field.type === "textarea") {
    input = html`<textarea class="ks-input" ${attrs({ rows: 7, maxlength: field.max })}>${value}</textarea>`;
  } else if (field.type === "date") {
    input = dateInput(value, common);
  } else if (field.type === "time") {
    input = timeInput(value, common);
  } else {
    input = html`<input class="ks-input" ${attrs({ type: field.type, value, required: Boolean(field.required), maxlength: field.max, autocomplete: "off" })}>`;
  }
  return html`<label class="form-row" for="${id}" data-field-index="${index}"><span>${field.label}</span>${input}</label>`;
}

export function createImportedRecordEditor(ops) {
  const getState = ops.getState || ops.state;
  const record = ops.record || (() => null);
  const onSaved = ops.onSaved || ops.saved || (() => {});
  const { modal, closeModal, invoke } = ops;
  let saving = false;
  let generation = 0;

  const owner = () => accountKey((getState() || {}).account);

  function show(section) {
    const spec = SECTIONS[section];
    if (saving || !spec) return false;
    const r = record();
    const keys = editableKeys(r, getState());
    if (!keys) return false;
    const mine = ++generation;
    const startOwner = owner();
    modal(spec.title, html`<form class="imported-record-form" data-imported-section="${section}">
      <p class="dialog-text">${HINT}</p>
      ${spec.fields.map((f, i) => fieldMarkup(f, r[f.key] ?? "", i))}
      <p class="dialog-error form-error" role="alert" hidden></p>
      <div class="dialog-actions">
        <button type="button" class="ks-button" data-action="close-modal">Отмена</button>
        <button type="submit" class="ks-button ks-button-primary">Сохранить</button>
      </div>
    </form>`, "imported-record");
    const form = document.querySelector("#modal-body .imported-record-form");
    if (!form) return false;
    bindDateFields(form);
    form.querySelector("input, textarea")?.focus();
    form.addEventListener("submit", (ev) => {
      ev.preventDefault();
      submit(form, spec, keys, mine, startOwner);
    });
    return true;
  }

  function lock(form, on, label) {
    for (const el of form.querySelectorAll("input, textarea, button")) el.disabled = on;
    const close = document.getElementById("modal-close");
    if (close) close.disabled = on;
    const button = form.querySelector('button[type="submit"]');
    if (button) button.textContent = label;
  }

  function current(form, mine, startOwner) {
    return mine === generation && owner() === startOwner && form.isConnected;
  }

  async function submit(form, spec, keys, mine, startOwner) {
    if (saving || !current(form, mine, startOwner)) return;
    if (!form.reportValidity()) return;
    const patch = {};
    for (const f of spec.fields) {
      const el = form.elements[f.key];
      patch[f.key] = f.type === "date" || f.type === "time" ? readField(el) ?? "" : String(el.value);
    }
    const error = form.querySelector(".form-error");
    error.hidden = true;
    saving = true;
    lock(form, true, "Сохранение…");
    try {
      await invoke("UpdateImportedRecord", startOwner, keys, patch);
    } catch (err) {
      if (mine !== generation) return;
      saving = false;
      lock(form, false, "Сохранить");
      // A refusal without a text of its own gets the editor's, not the shell's generic one.
      error.textContent = err && err.message && err.hasText !== false ? err.message : FAILED;
      error.hidden = false;
      return;
    }
    if (mine !== generation) return; // reset meanwhile; a later save owns the flag
    saving = false;
    if (!current(form, mine, startOwner)) return;
    try {
      await onSaved();
    } catch {
      if (!current(form, mine, startOwner)) return;
      lock(form, false, "Сохранить");
      error.textContent = RELOAD_FAILED;
      error.hidden = false;
      return;
    }
    if (!current(form, mine, startOwner)) return;
    lock(form, false, "Сохранить");
    closeModal();
  }

  function reset() {
    generation++;
    saving = false;
    const close = document.getElementById("modal-close");
    if (close) close.disabled = false;
  }

  return { show, reset, busy: () => saving };
}
