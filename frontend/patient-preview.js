// The image parts of an open patient card: the large preview of the record's first image, the
// small thumbnail in every image row, and the background download of the record's images while
// the card is shown and the service is reachable. Pictures are fitted PNGs from the backend; each
// is asked for and decoded once per card and shared by the preview and the row.

const FIRST_IMAGE = "Первое изображение записи";
const CANNOT_SHOW = "Не удалось показать изображение. Его можно открыть из списка файлов.";
const DOWNLOAD_FAILED = "Не удалось загрузить изображение";
const OPENING = "Открываем изображение…";

export const fileKey = (file) => `${file.recordId ?? ""}:${file.id}`;

// The stamp of a present local copy; a new download of the same file gives a new one.
export const pictureStamp = (study) => (study && !study.missing ? `${study.key}:${study.downloadedAt ?? ""}` : "");

// What an empty preview says: the first condition that applies.
export function emptyMessage({ file, phase, online, error }) {
  if (!file) return "У записи нет изображения";
  if (error) return error;
  if (phase && phase.phase === "error") return (phase.job && phase.job.error) || phase.text || "";
  if (phase && phase.phase === "paused") return "Загрузка приостановлена — продолжите её в строке файла";
  if (file.serverDeleted) return "Изображение недоступно";
  if (phase && (phase.unavailable || (phase.study && phase.study.missing))) return "Файл недоступен — проверьте диск";
  if (!online) return "Для загрузки изображения нужно подключение к сети";
  return "Загрузите изображение кнопкой в строке файла";
}

// The files to download now. A file that is busy, has a job or a present copy is marked as handled;
// one that cannot be fetched now (offline, unavailable, deleted on the service) is left for later.
export function planDownloads(attempted, files, phaseFor, online) {
  const start = [];
  for (const file of files || []) {
    const key = fileKey(file);
    if (attempted.has(key)) continue;
    const phase = phaseFor(file) || {};
    if (phase.busy || phase.job || phase.present) { attempted.add(key); continue; }
    if (!online || phase.unavailable || file.serverDeleted) continue;
    attempted.add(key);
    start.push(file);
  }
  return start;
}

export function createPatientPreview({ invoke, download, isActive, onError = () => {}, win = globalThis } = {}) {
  const pictures = { id: null, map: new Map() };
  const attempted = { id: null, set: new Set() };
  let current = null;

  // The decoded picture of a stamp, shared for the current card; failures stay cached.
  function decoded(id, stamp, key) {
    if (pictures.id !== id) { pictures.id = id; pictures.map = new Map(); }
    if (!pictures.map.has(stamp)) {
      const pending = Promise.resolve(invoke("StudyImagePreview", key)).then(async (url) => {
        const img = new win.Image();
        img.src = String(url || "");
        await img.decode();
        return img;
      });
      pending.catch(() => {});
      pictures.map.set(stamp, pending);
    }
    return pictures.map.get(stamp);
  }

  function downloadImages({ id, files, phaseFor, online }) {
    if (attempted.id !== id) { attempted.id = id; attempted.set = new Set(); }
    const start = planDownloads(attempted.set, files, phaseFor, online);
    if (!start.length) return;
    // After the current state update has finished.
    win.setTimeout(() => {
      for (const file of start) {
        if (!isActive(id)) return;
        Promise.resolve().then(() => download(file.id)).catch((err) => failed(id, file, err));
      }
    }, 0);
  }

  function failed(id, file, err) {
    if (!isActive(id)) return;
    if (current && current.id === id && current.fileKey === fileKey(file)) {
      current.error = (err && err.message) || DOWNLOAD_FAILED;
      paint();
    } else onError(err);
  }

  function thumbnail({ id, host, study }) {
    if (!host) return;
    const stamp = pictureStamp(study);
    if (host.dataset.thumb === stamp) return;
    host.dataset.thumb = stamp;
    for (const old of host.querySelectorAll("img.card-file-thumb")) old.remove();
    const iconEl = host.querySelector("i");
    if (iconEl) iconEl.hidden = false;
    if (!stamp) return;
    decoded(id, stamp, study.key).then((img) => {
      if (!isActive(id) || !host.isConnected || host.dataset.thumb !== stamp) return;
      const copy = img.cloneNode();
      copy.className = "card-file-thumb";
      copy.alt = "";
      host.append(copy);
      if (iconEl) iconEl.hidden = true;
    }, () => {});
  }

  function sync({ id, host, file, phase, online }) {
    const key = file ? fileKey(file) : "";
    if (!current || current.id !== id || current.fileKey !== key) {
      current = { id, fileKey: key, stamp: "", picture: null, error: "", preparing: false };
    }
    Object.assign(current, { host, file, phase: phase || {}, online });
    const stamp = file && phase && phase.present ? pictureStamp(phase.study) : "";
    if (stamp && stamp !== current.stamp) {
      const mine = current;
      Object.assign(mine, { stamp, picture: null, error: "", preparing: true });
      decoded(id, stamp, phase.study.key).then((img) => {
        if (current !== mine || mine.stamp !== stamp) return;
        const copy = img.cloneNode();
        copy.alt = FIRST_IMAGE;
        mine.picture = copy;
      }, () => {
        if (current !== mine || mine.stamp !== stamp) return;
        mine.error = CANNOT_SHOW;
      }).finally(() => {
        if (current !== mine || mine.stamp !== stamp) return;
        mine.preparing = false;
        paint();
      });
    } else if (!stamp) {
      current.stamp = "";
      current.picture = null;
      current.preparing = false;
    }
    paint();
  }

  function paint() {
    const c = current;
    if (!c || !isActive(c.id) || !c.host || !c.host.isConnected) return;
    const { host, phase } = c;
    if (!host.querySelector(".preview-open")) {
      host.innerHTML = '<button type="button" class="preview-open" aria-label="Открыть изображение" hidden></button>' +
        '<p class="preview-message" role="status"></p>';
    }
    const button = host.querySelector(".preview-open");
    const message = host.querySelector(".preview-message");
    const state = c.picture ? "ready" : c.preparing || phase.busy ? "loading" : "empty";
    host.dataset.state = state;
    // A record without any image says so in one line instead of keeping a picture's room.
    host.classList.toggle("has-no-image", state === "empty" && !c.file);
    button.hidden = state !== "ready";
    button.disabled = Boolean(phase.busy || phase.unavailable);
    if (state === "ready") {
      button.dataset.previewOpen = phase.study ? phase.study.key : "";
      if (button.firstChild !== c.picture) button.replaceChildren(c.picture);
    } else {
      delete button.dataset.previewOpen;
      button.replaceChildren();
    }
    message.hidden = state === "ready";
    message.textContent = state === "loading" ? (phase.busy ? phase.text || OPENING : OPENING)
      : state === "empty" ? emptyMessage({ file: c.file, phase, online: c.online, error: c.error }) : "";
  }

  function reset() {
    pictures.id = null;
    pictures.map = new Map();
    attempted.id = null;
    attempted.set = new Set();
    current = null;
  }

  return { sync, thumbnail, downloadImages, reset };
}
