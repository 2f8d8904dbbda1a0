// Formatting shared by every page module. Pure functions: no DOM, so node tests import them too.

const ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

// Escapes a value for markup; null and undefined become empty text.
export function escapeHtml(value) {
  if (value === null || value === undefined) return "";
  return String(value).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

// A piece of markup that `html` inserts unescaped (only for markup built by `html` itself).
class Markup {
  constructor(text) { this.text = text; }
  toString() { return this.text; }
}

export function raw(text) {
  return new Markup(String(text));
}

function piece(value) {
  if (value instanceof Markup) return value.text;
  if (Array.isArray(value)) return value.map(piece).join("");
  return escapeHtml(value);
}

// Template tag: every interpolated value is escaped unless it is itself `html` output or `raw`.
export function html(strings, ...values) {
  let out = strings[0];
  for (let i = 0; i < values.length; i++) out += piece(values[i]) + strings[i + 1];
  return new Markup(out);
}

// 32 lower-case hex digits: a random UUID without its dashes. Web-views without randomUUID
// still have getRandomValues, from which the same version-4 layout is made.
export function requestId(cryptoImpl = globalThis.crypto) {
  if (cryptoImpl && typeof cryptoImpl.randomUUID === "function") {
    return cryptoImpl.randomUUID().replace(/-/g, "").toLowerCase();
  }
  const bytes = new Uint8Array(16);
  cryptoImpl.getRandomValues(bytes);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

const GIB = 1073741824;
const MIB = 1048576;

export function formatSize(bytes) {
  const n = Number(bytes) || 0;
  if (n >= GIB) {
    return (n / GIB).toLocaleString("ru-RU", { minimumFractionDigits: 1, maximumFractionDigits: 1 }) + " ГиБ";
  }
  if (n >= MIB) return Math.round(n / MIB).toLocaleString("ru-RU") + " МБ";
  return kilobytes(n).toLocaleString("ru-RU") + " КБ";
}

// Whole КБ to the nearest, but never 0 for a file that has bytes: every size shown in КБ
// (file rows, queues, saved-copy indicators) goes through here.
export function kilobytes(bytes) {
  const n = Number(bytes) || 0;
  return n > 0 ? Math.max(1, Math.round(n / 1024)) : 0;
}

// Service dates come as "YYYY-MM-DD" or as date-times with a space or "T"; a bare day is read at
// noon local time so that no time-zone shift moves it to the previous day.
export function formatDate(value) {
  if (value === null || value === undefined || value === "") return "—";
  const text = String(value);
  const date = text.length === 10 ? new Date(text + "T12:00:00") : new Date(text.replace(" ", "T"));
  if (Number.isNaN(date.getTime())) return text;
  return date.toLocaleDateString("ru-RU");
}

export function formatAmount(value) {
  const n = Number(value);
  return (Number.isFinite(n) ? n : 0).toLocaleString("ru-RU") + " ₽";
}

// Ids that go into service paths: positive integers only, so no text of the service or the user
// can change the path.
export function positiveId(value) {
  const n = typeof value === "string" && /^[1-9][0-9]*$/.test(value) ? Number(value) : value;
  return Number.isSafeInteger(n) && n > 0 ? n : null;
}

// A service path with one checked id, e.g. idPath("/records/", 12) -> "/records/12".
export function idPath(prefix, id) {
  const n = positiveId(id);
  if (n === null) throw new Error("Некорректный идентификатор");
  return prefix + n;
}

// A path with a query; every value goes through URLSearchParams. Empty values are left out.
export function queryPath(path, params) {
  const query = new URLSearchParams();
  for (const [key, value] of Object.entries(params || {})) {
    if (value === undefined || value === null || value === "") continue;
    query.append(key, String(value));
  }
  const text = query.toString();
  return text ? `${path}?${text}` : path;
}
