// The saved patients (studies of this computer grouped into patients) and the small indicators of a
// record's content and of its local copies. Pure functions of the state's studies: no DOM here, so
// node tests import them too. The studies are already limited to what the signed-in account may use.
import { html, kilobytes } from "./format.js";

const IMAGE_TYPES = new Set(["jpg", "jpeg", "png", "bmp", "tif", "tiff"]);
const IMAGE_SERVICE = "ортопантомограмма (оптг)";
export const LABELS = { ct: "КТ", image: "Ортопантомограмма (ОПТГ)", document: "Документы" };
const KINDS = ["ct", "image", "document"];

const collapse = (text) => String(text ?? "").trim().replace(/\s+/g, " ").toLowerCase();
const time = (s) => {
  const t = Date.parse(s && s.downloadedAt);
  return Number.isFinite(t) ? t : 0;
};

export function isImageFile(file) {
  return Boolean(file) && !file.ct && IMAGE_TYPES.has(String(file.type || "").toLowerCase());
}

function groupKey(study) {
  const record = study.record || {};
  if (study.imported) return `import\n${study.owner}\n${study.key}`;
  const name = collapse(record.name);
  if (record.birth) return `birth\n${name}\n${record.birth}`;
  return `name\n${name}\n${study.owner}\n${record.id || study.key}`;
}

// Groups of studies, newest download first inside and between groups.
export function savedPatients(studies) {
  const groups = new Map();
  for (const study of studies || []) {
    if (!study || typeof study !== "object") continue;
    const key = groupKey(study);
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(study);
  }
  const out = [];
  for (const list of groups.values()) {
    list.sort((a, b) => time(b) - time(a));
    const newest = list[0];
    out.push({
      key: newest.key,
      record: newest.record || {},
      date: newest.downloadedAt,
      imported: list.every((s) => s.imported),
      missing: list.every((s) => s.missing),
      studies: list,
    });
  }
  return out.sort((a, b) => time({ downloadedAt: b.date }) - time({ downloadedAt: a.date }));
}

// The record a saved patient shows: its newest study's record.
export function localRecord(group) {
  return (group && group.record) || {};
}

function studyKind(study) {
  if (!study.attachment) return "ct";
  if (isImageFile({ type: String(study.attachment).split(".").pop() })) return "image";
  return "document";
}

function recordKinds(record) {
  if (Array.isArray(record.contentTypes)) return { kinds: new Set(record.contentTypes.filter((k) => KINDS.includes(k))), known: true };
  const kinds = new Set();
  for (const file of record.files || []) {
    if (file.ct) kinds.add("ct");
    else if (!isImageFile(file)) kinds.add("document");
  }
  for (const service of record.services || []) {
    if (!service || typeof service !== "object") continue;
    const price = service.price_id ?? service.priceId;
    if (price !== undefined && price !== null) { if (Number(price) === 16) kinds.add("image"); }
    else if (collapse(service.name) === IMAGE_SERVICE) kinds.add("image");
  }
  return { kinds, known: false };
}

// Only the newest copy per record and file (or key) counts, and only when present.
function currentCopies(studies, recordId) {
  const newest = new Map();
  for (const study of studies || []) {
    if (!study || !study.record || study.record.id !== recordId) continue;
    const key = study.fileId ? `f${study.fileId}` : `k${study.key}`;
    const seen = newest.get(key);
    if (!seen || time(study) > time(seen)) newest.set(key, study);
  }
  return [...newest.values()].filter((s) => !s.missing);
}

function ruNumber(n, digits) {
  return n.toLocaleString("ru-RU", { maximumFractionDigits: digits });
}

export function indicatorSize(bytes) {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n <= 0) return "размер не определён";
  if (n >= 1073741824) return ruNumber(Math.round((n / 1073741824) * 10) / 10, 1) + " ГБ";
  if (n >= 1048576) return ruNumber(Math.round((n / 1048576) * 10) / 10, 1) + " МБ";
  return ruNumber(kilobytes(n), 0) + " КБ";
}

// The indicators of one record: [{kind, label, text, local, highlight}] in the order CT, image, documents.
export function recordIndicators(record, studies) {
  if (!record) return [];
  const { kinds, known } = recordKinds(record);
  const local = { ct: [], image: [], document: [] };
  for (const study of currentCopies(studies, record.id)) {
    const kind = studyKind(study);
    if (kind === "image" && known && !kinds.has("image")) continue;
    if (!known) kinds.add(kind);
    if (kinds.has(kind)) local[kind].push(study);
  }
  const out = [];
  for (const kind of KINDS) {
    if (!kinds.has(kind)) continue;
    const copies = local[kind];
    let text;
    if (copies.length) {
      const saved = kind === "ct" ? (copies.length === 1 ? "скачан на компьютер" : "скачаны на компьютер") : "сохранено на компьютере";
      const sizeMissing = copies.some((s) => !(Number(s.bytes) > 0));
      const size = sizeMissing ? "не определён" : indicatorSize(copies.reduce((sum, s) => sum + Number(s.bytes), 0));
      text = `${LABELS[kind]} · ${saved}\n${copies.length > 1 ? `Файлов: ${copies.length} · ` : ""}Размер: ${size}`;
    } else {
      text = LABELS[kind] + (kind === "image" ? " · услуга в записи" : " · файлы в записи");
    }
    out.push({ kind, label: LABELS[kind], text, local: copies.length > 0, highlight: kind === "ct" && copies.length > 0 });
  }
  return out;
}

const ICONS = { ct: "ri-body-scan-line", image: "ri-image-line", document: "ri-file-text-line" };

export function indicatorsMarkup(record, studies) {
  return html`<span class="record-indicators">${recordIndicators(record, studies).map((i) => html`<span class="${`record-indicator is-${i.kind}${i.local ? " is-local" : ""}${i.highlight ? " is-highlight" : ""}`}" data-tooltip="${i.text}" aria-label="${i.text}"><i class="${ICONS[i.kind]}" aria-hidden="true"></i></span>`)}</span>`;
}

// A record with its local copies' indicators (for cards and lists that need both).
export function withLocalFiles(record, studies) {
  return { ...record, indicators: recordIndicators(record, studies) };
}

export function duplicateBadge(record) {
  if (!record || record.duplicate !== true || record.direction === true) return "";
  return html`<span class="record-duplicate" data-tooltip="Запись отмечена дубликатом в личном кабинете">Дубликат</span>`;
}

function matches(group, query) {
  if (!query) return true;
  const r = group.record || {};
  return [r.name, r.birth, r.id].map((v) => String(v ?? "").toLowerCase()).join(" ").includes(query.toLowerCase());
}

// The saved patients the page shows for a search text, in the page's order.
export function shownSavedPatients(studies, query) {
  const q = String(query || "").trim();
  return savedPatients(studies).filter((g) => matches(g, q));
}

// One row of the saved patients page.
export function savedPatientRow(g, { dates = (d) => String(d ?? ""), badges = () => "" } = {}) {
  const r = g.record;
  const name = r.name || "";
  return html`<div class="patient-row saved-patient" role="listitem" data-key="${g.key}">
      <button type="button" class="patient-open" data-local-key="${g.key}" data-record="${r.id}">
        <span class="patient-date">${g.imported ? "import" : dates(r.date || g.date)}</span>
        <span class="patient-name">${name}</span>
        ${g.missing ? html`<span class="patient-missing">Файлы недоступны</span>` : ""}
        ${duplicateBadge(r)}${badges(r)}${indicatorsMarkup(r, g.studies)}
      </button>
      <button type="button" class="icon-button" data-local-delete="${g.key}" data-tooltip="Удалить все локальные файлы пациента" aria-label="${"Удалить локальные файлы: " + name}"><i class="ri-delete-bin-line" aria-hidden="true"></i></button>
    </div>`;
}

// The rows of the saved patients page.
export function savedPatientRows(studies, query, looks = {}) {
  const groups = shownSavedPatients(studies, query);
  if (!groups.length) {
    return String(query || "").trim()
      ? html`<p class="list-empty">Ничего не найдено. Измените запрос.</p>`
      : html`<div class="list-empty"><p>Здесь будут сохранённые пациенты.</p><p>Скачайте файлы из карточки или импортируйте КТ.</p></div>`;
  }
  return html`<div class="saved-patients" role="list">${groups.map((g) => savedPatientRow(g, looks))}</div>`;
}
