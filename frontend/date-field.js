// Date and time fields in the Russian form whatever the system's language: the engine's own date
// and time inputs draw the system's form (02/02/1980, 12-hour time) and ignore the page's
// language. A text field shows ДД.ММ.ГГГГ and is read back as YYYY-MM-DD.
import { html } from "./format.js";

export const DATE_PLACEHOLDER = "ДД.ММ.ГГГГ";
export const TIME_PLACEHOLDER = "ЧЧ:ММ";
export const DATE_INVALID = "Введите дату в виде ДД.ММ.ГГГГ";
export const TIME_INVALID = "Введите время в виде ЧЧ:ММ";

const pad = (n, width = 2) => String(n).padStart(width, "0");

// YYYY-MM-DD as ДД.ММ.ГГГГ; any other text is shown as it is.
export function russianDate(iso) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(iso ?? "").trim());
  return m ? `${m[3]}.${m[2]}.${m[1]}` : String(iso ?? "");
}

// ДД.ММ.ГГГГ (or an already ISO text) as YYYY-MM-DD; "" for a blank field, null for anything
// that is not a day of the calendar from 0001-01-01 to 9999-12-31.
export function isoDate(text) {
  const t = String(text ?? "").trim();
  if (!t) return "";
  const m = /^(\d{1,2})\.(\d{1,2})\.(\d{4})$/.exec(t) || (/^(\d{4})-(\d{2})-(\d{2})$/.exec(t) && [t, t.slice(8), t.slice(5, 7), t.slice(0, 4)]);
  if (!m) return null;
  const [day, month, year] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (year < 1 || month < 1 || month > 12 || day < 1) return null;
  const last = new Date(Date.UTC(2000, month, 0)).getUTCDate(); // a leap year for 29 February
  const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
  if (day > (month === 2 && !leap ? 28 : last)) return null;
  return `${pad(year, 4)}-${pad(month)}-${pad(day)}`;
}

// HH:MM (hours 0-23); "" for a blank field, null otherwise.
export function isoTime(text) {
  const t = String(text ?? "").trim();
  if (!t) return "";
  const m = /^(\d{1,2}):(\d{2})$/.exec(t);
  if (!m || Number(m[1]) > 23 || Number(m[2]) > 59) return null;
  return `${pad(m[1])}:${m[2]}`;
}

// The typed digits with the dots put in as the user goes: 02021980 → 02.02.1980.
export function typedDate(text) {
  const t = String(text ?? "");
  const dots = [...t].flatMap((c, i) => (c === "." ? [i] : []));
  // Dots the user placed elsewhere (2.1.1980) are left as typed.
  if (/[^\d.]/.test(t) || !dots.every((i) => i === 2 || i === 5)) return t;
  const d = t.replace(/\./g, "").slice(0, 8);
  if (d.length <= 2) return d;
  if (d.length <= 4) return `${d.slice(0, 2)}.${d.slice(2)}`;
  return `${d.slice(0, 2)}.${d.slice(2, 4)}.${d.slice(4)}`;
}

const attrs = (o) => Object.entries(o)
  .filter(([, v]) => v !== undefined && v !== false && v !== null)
  .map(([k, v], i) => html`${i ? " " : ""}${k}${v === true ? "" : html`="${v}"`}`);

// A date field (value YYYY-MM-DD or text) or a time field; `extra` adds attributes.
export function dateInput(value, extra = {}) {
  return html`<input class="ks-input" ${attrs({ type: "text", inputmode: "numeric", "data-date-field": "date", placeholder: DATE_PLACEHOLDER, maxlength: 10, autocomplete: "off", value: russianDate(value), ...extra })}>`;
}

export function timeInput(value, extra = {}) {
  return html`<input class="ks-input" ${attrs({ type: "text", inputmode: "numeric", "data-date-field": "time", placeholder: TIME_PLACEHOLDER, maxlength: 5, autocomplete: "off", value: String(value ?? ""), ...extra })}>`;
}

// The field's value as YYYY-MM-DD (or HH:MM); null when what it holds is not one.
export function readField(el) {
  return el && el.dataset && el.dataset.dateField === "time" ? isoTime(el.value) : isoDate(el && el.value);
}

// Keeps the fields under `root` in their form: dots put in while typing, and the field marked
// invalid (its own message) while it holds no real date or time.
export function bindDateFields(root) {
  const check = (el) => {
    const time = el.dataset.dateField === "time";
    el.setCustomValidity(readField(el) === null ? (time ? TIME_INVALID : DATE_INVALID) : "");
  };
  root.addEventListener("input", (ev) => {
    const el = ev.target;
    if (!el || !el.dataset || !el.dataset.dateField) return;
    if (el.dataset.dateField === "date" && ev.inputType !== "deleteContentBackward") {
      const next = typedDate(el.value);
      if (next !== el.value) el.value = next;
    }
    check(el);
  });
  for (const el of root.querySelectorAll("[data-date-field]")) check(el);
}
