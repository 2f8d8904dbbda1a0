// The state of one file of a patient card: its local copy, its job and the phase the card shows.
// Pure functions of the state map's studies and jobs, so node tests import them too.
import { formatSize } from "./format.js";

const IMAGE_TYPES = new Set(["jpg", "jpeg", "png", "bmp", "tif", "tiff"]);
const DOCUMENT_TYPES = new Set(["pdf", "doc", "docx"]);
const LABELS = {
  queued: "В очереди", downloading: "Загрузка", extracting: "Распаковка", paused: "Приостановлено",
  done: "Готово", error: "Ошибка", cancelled: "Отменено",
};
const VIEWER_LABELS = { downloading: "Скачивание", extracting: "Установка" };

export function jobLabel(status, kind) {
  if (kind === "viewer" && VIEWER_LABELS[status]) return VIEWER_LABELS[status];
  return LABELS[status] || String(status ?? "");
}

const typeOf = (file) => String((file && file.type) || "").toLowerCase();
export const isImage = (file) => Boolean(file) && !file.ct && IMAGE_TYPES.has(typeOf(file));
export const isDocument = (file) => Boolean(file) && !file.ct && DOCUMENT_TYPES.has(typeOf(file));
export const isPdf = (file) => Boolean(file) && !file.ct && typeOf(file) === "pdf";

export function fileTitle(file) {
  let title;
  if (file.ct) title = "КТ снимок";
  else if (isImage(file)) title = "Изображение";
  else if (isDocument(file)) title = "Документы";
  else title = String(file.name ?? "");
  return file.serverDeleted ? title + " - Удалено на сервере" : title;
}

// CT first, then images, then the rest; stable otherwise.
export function sortFiles(files) {
  const rank = (f) => (f.ct ? 0 : isImage(f) ? 1 : 2);
  return files.map((f, i) => [f, i]).sort((a, b) => rank(a[0]) - rank(b[0]) || a[1] - b[1]).map(([f]) => f);
}

const time = (value) => {
  const t = Date.parse(value || "");
  return Number.isFinite(t) && !String(value).startsWith("0001-") ? t : 0;
};

export const accountKey = (account) => (account ? `${account.kind}-${account.id}` : "");

function extensionOf(name) {
  const text = String(name || "");
  const dot = text.lastIndexOf(".");
  return dot >= 0 ? text.slice(dot + 1).toLowerCase() : "";
}

// The file a local copy stands for.
export function localFileOf(study, record) {
  const known = ((record && record.files) || []).find((f) => f && f.id === study.fileId);
  const attachment = String(study.attachment || "");
  return {
    ...(known || { name: "Файл" }),
    id: study.fileId,
    recordId: study.record ? study.record.id : record && record.id,
    ct: !attachment,
    online: false,
    size: Number(study.bytes) || 0,
    type: attachment === "folder" ? "zip" : attachment ? extensionOf(attachment) : "",
    localKey: study.key,
    serverDeleted: study.imported ? false : Boolean(study.serverDeleted),
  };
}

// The service's record with the account's local copies that the service no longer lists.
export function withLocalFiles(record, studies, account) {
  const owner = accountKey(account);
  const files = ((record && record.files) || []).map((f) => ({ ...f, serverDeleted: false }));
  const ids = new Set(files.map((f) => f.id));
  const own = (studies || [])
    .filter((s) => s && !s.imported && s.owner === owner && s.record && s.record.id === record.id)
    .sort((a, b) => time(b.downloadedAt) - time(a.downloadedAt));
  for (const study of own) {
    if (ids.has(study.fileId)) continue;
    ids.add(study.fileId);
    files.push({ ...localFileOf(study, record), serverDeleted: true });
  }
  return { ...record, remoteFiles: (record && record.files) || [], files };
}

// The card of a saved patient: the group's newest record with one file per record and file id.
export function localRecord(group) {
  const studies = [...((group && group.studies) || [])].sort((a, b) => time(b.downloadedAt) - time(a.downloadedAt));
  const record = (studies[0] && studies[0].record) || (group && group.record) || {};
  const seen = new Set();
  const files = [];
  for (const study of studies) {
    const key = `${study.record ? study.record.id : ""}/${study.fileId}`;
    if (seen.has(key)) continue;
    seen.add(key);
    files.push(localFileOf(study, study.record || record));
  }
  const imported = Boolean(group && group.imported);
  const images = imported ? [] : (record.files || []).filter((f) => isImage(f) && !seen.has(`${record.id}/${f.id}`))
    .map((f) => ({ ...f, recordId: f.recordId || record.id }));
  const all = [...images, ...files];
  const preview = all.find((f) => isImage(f)) || null;
  return { ...record, files: all, preview, localGroup: group && group.key, imported };
}

export function studyForFile(file, studies) {
  const list = studies || [];
  if (file.localKey) return list.find((s) => s && s.key === file.localKey) || null;
  let best = null;
  for (const s of list) {
    if (!s || s.imported || s.fileId !== file.id || !s.record || s.record.id !== file.recordId) continue;
    if (!best || time(s.downloadedAt) > time(best.downloadedAt)) best = s;
  }
  return best;
}

// The newest job of the file that is still to finish, unless a present copy is newer than it.
export function jobForFile(file, jobs, study) {
  if (file.localKey) return null;
  let best = null;
  for (const job of jobs || []) {
    if (!job || job.kind === "viewer" || job.fileId !== file.id) continue;
    if (job.record && file.recordId && job.record.id !== file.recordId) continue;
    if (job.status === "done" || job.status === "cancelled") continue;
    if (!best || time(job.createdAt) >= time(best.createdAt)) best = job;
  }
  if (best && study && !study.missing && time(study.downloadedAt) > time(best.createdAt)) return null;
  return best;
}

export function percentOf(done, total) {
  const t = Number(total) || 0;
  if (t <= 0) return 0;
  return Math.min(100, Math.max(0, Math.floor(((Number(done) || 0) / t) * 100)));
}

function progressText(job, withPercent) {
  const text = "Скачано " + formatSize(job.done) + " из " + formatSize(job.total);
  return withPercent ? text + " · " + percentOf(job.done, job.total) + "%" : text;
}

function openLabel(file) {
  if (file.ct) return "Открыть КТ";
  if (isImage(file)) return "Открыть";
  if (isPdf(file)) return "Открыть документ";
  return "Открыть файл";
}

// What a file row shows: { phase, key, label, text, chip, busy, percent, study, job, unavailable, action }.
// `action` is "resume" for a paused or failed job, otherwise the local opening or download.
export function filePhase(file, { jobs = [], studies = [], preparing = new Set() } = {}) {
  const study = studyForFile(file, studies);
  const present = Boolean(study) && !study.missing;
  const job = jobForFile(file, jobs, study);
  const out = { study, job, present, percent: 0, busy: false, unavailable: false, action: "" };
  if (job) {
    out.percent = percentOf(job.done, job.total);
    switch (job.status) {
      case "queued":
        Object.assign(out, { phase: "queued", label: file.ct ? "В очереди" : "Скачивание…", text: file.ct ? jobLabel("queued") : "Начинаем скачивание файла…", busy: true });
        break;
      case "downloading":
        Object.assign(out, { phase: "downloading", label: "Скачивание…", text: progressText(job, true), busy: true });
        break;
      case "extracting":
        Object.assign(out, { phase: "extracting", label: file.ct ? "Распаковка файла" : "Подготовка файла", text: progressText(job, Number(job.total) > 0), busy: true });
        break;
      case "paused":
        Object.assign(out, { phase: "paused", label: "Продолжить", text: jobLabel("paused"), action: "resume" });
        break;
      case "error":
        Object.assign(out, { phase: "error", label: "Повторить", text: job.error || "Не удалось загрузить файл", action: "resume" });
        break;
      default:
        Object.assign(out, { phase: String(job.status ?? ""), label: "Подготовка…", text: "Подготовка…", busy: true });
    }
  } else if (preparing.has(file.id)) {
    Object.assign(out, { phase: "checking", label: "Проверка файла…", text: "Проверяем файл и свободное место", busy: true });
  } else if (study) {
    Object.assign(out, { phase: "ready", label: openLabel(file), text: study.missing ? "Файлы недоступны — проверьте диск" : "Сохранён на компьютере" });
  } else {
    Object.assign(out, { phase: "ready", label: isImage(file) ? "Открыть" : file.ct ? "Скачать КТ" : "Скачать файл", text: "" });
  }
  if (file.localKey && !present) out.unavailable = true;
  out.key = out.phase !== "ready" ? out.phase : !study ? "remote" : study.missing ? "missing" : "saved";
  if (out.key === "saved") out.chip = "";
  else if (out.phase === "downloading") out.chip = "Скачивание" + (Number(job.total) > 0 ? " · " + out.percent + "%" : "");
  else if (out.phase === "checking") out.chip = "Проверка файла";
  else out.chip = out.text;
  return out;
}

// The line under the primary button.
export function availability(file, phase, formatDate) {
  if (phase.phase !== "ready") return "";
  if (!phase.study) return "Ещё не скачан";
  if (phase.study.missing) return "Недоступен";
  if (isImage(file)) return "";
  const t = time(phase.study.downloadedAt);
  return t ? "Загружен - " + formatDate(phase.study.downloadedAt) : "Загружен";
}
