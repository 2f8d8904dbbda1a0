// The import dialog: up to 200 CT exports (ZIP archives or folders) are checked as soon as they
// are added and the compatible ones imported one after another. The backend's reply is the
// truth; progress events only animate the rows of the batch that is running.
import { html, requestId } from "./format.js";
import { syncMarkupRows } from "./keyed-rows.js";

const KIND = "study-import";
const LIMIT = 200;
const FINAL = new Set(["ready", "invalid", "done", "existing", "error"]);
const FAILED_STATUS = new Set(["invalid", "error"]);
const NO_RESULT = "Не получен результат. Повторите проверку.";

const LABELS = {
  pending: "Ожидает проверки", checking: "Проверка", ready: "Совместимо", invalid: "Не подходит",
  queued: "В очереди", active: "Обработка", done: "Готово", existing: "Уже в библиотеке", error: "Ошибка",
};

export const importPercent = (done, total) => {
  const d = Number(done), t = Number(total);
  if (!(t > 0) || !Number.isFinite(d)) return 0;
  return Math.max(0, Math.min(100, Math.floor((d / t) * 100)));
};

export const statusLabel = (status) => LABELS[status] || "";

// The text under a source's name.
export function importRowText(source, sizes) {
  if (source.error) return source.error;
  switch (source.status) {
    case "pending": return "Ожидает проверки совместимости";
    case "checking": return source.phase || "";
    case "ready": return "КТ подходит для импорта · " + sizes(source.bytes || 0);
    case "queued": return "Ожидает импорта";
    case "active":
      return source.total > 0
        ? `${source.phase} · ${importPercent(source.done, source.total)}% · ${sizes(source.done)} / ${sizes(source.total)}`
        : (source.phase || "") + "…";
    case "done": return "Добавлен: " + importedPatient(source);
    case "existing": return "Уже есть в библиотеке: " + importedPatient(source) + " · повторная копия не создана";
    default: return "";
  }
}

// The saved patient a source became or was found to be: the study's record, else the source.
function importedPatient(source) {
  const record = source.study && source.study.record;
  const name = (record && String(record.name || "").trim()) || source.name;
  const raw = String((record && record.birth) || "");
  const birth = /^\d{4}-\d{2}-\d{2}$/.test(raw) ? raw.split("-").reverse().join(".") : /^\d{2}\.\d{2}\.\d{4}$/.test(raw) ? raw : "";
  return birth ? `${name}, ${birth}` : name;
}

// The closing note's line for one source of a finished import: what became of it.
export function importOutcomeLine(source) {
  if (source.status === "done") return `${source.name}: добавлен — ${importedPatient(source)}`;
  if (source.status === "existing") return `${source.name}: уже есть в библиотеке — ${importedPatient(source)}`;
  return `${source.name}: ${source.error || "Не удалось импортировать"}`;
}

// New sources appended to `list`: a path already listed (ignoring case) is skipped and the list
// never holds more than 200; `dropped` tells that some did not fit.
export function addSources(list, chosen, makeId) {
  const seen = new Set(list.map((s) => String(s.path).toLowerCase()));
  const added = [];
  let dropped = false;
  for (const c of chosen || []) {
    if (!c || typeof c.path !== "string") continue;
    const key = c.path.toLowerCase();
    if (seen.has(key)) continue;
    if (list.length + added.length >= LIMIT) {
      dropped = true;
      break;
    }
    seen.add(key);
    added.push({ path: c.path, name: c.name, kind: c.kind, id: makeId(), status: "pending", phase: "", done: 0, total: 0,
      error: "", bytes: 0, study: null });
  }
  return { added, dropped };
}

// One progress event applied to the running batch; false when it does not belong to it.
export function applyProgress(run, p) {
  if (!run || !p || p.batch !== run.id) return false;
  const source = run.sources[p.index];
  if (!source || FINAL.has(source.status)) return false;
  if (p.result && typeof p.result === "object") {
    mergeResult(source, p.result);
  } else {
    source.status = p.status;
    source.phase = p.phase || "";
    source.done = Number(p.done) || 0;
    source.total = Number(p.total) || 0;
  }
  return true;
}

function mergeResult(source, r) {
  source.status = r.status;
  source.error = r.error || "";
  source.bytes = Number(r.bytes) || 0;
  source.study = r.study || null;
  source.phase = "";
}

// The reply of a batch: every result by index, then anything still unfinished fails with `text`.
export function applyReply(run, results, text) {
  for (const r of results || []) {
    const source = r && run.sources[r.index];
    if (source) mergeResult(source, r);
  }
  for (const s of run.sources) {
    if (FINAL.has(s.status)) continue;
    s.status = run.check ? "invalid" : "error";
    s.error = text;
  }
}

export function counts(list) {
  const c = { ready: 0, failed: 0, done: 0, existing: 0, final: 0 };
  for (const s of list) {
    if (s.status === "ready") c.ready++;
    if (FAILED_STATUS.has(s.status)) c.failed++;
    if (s.status === "done") c.done++;
    if (s.status === "existing") c.existing++;
    if (FINAL.has(s.status)) c.final++;
  }
  return c;
}

// The summary line: what runs, else the outcome so far.
export function importSummary({ list, phase, run, closing }) {
  if (phase === "choosing") return "Выберите источники в окне Windows…";
  if (run && run.check) return `Проверено ${counts(run.sources).final} из ${run.sources.length}`;
  if (run) {
    let text = `Обработано ${counts(run.sources).final} из ${run.sources.length}`;
    const active = list.findIndex((s) => s.status === "active");
    if (active >= 0) text += ` · Сейчас ${active + 1} из ${list.length}`;
    return text;
  }
  if (closing) return closing.summary;
  if (!list.length) return "Пока ничего не выбрано.\nИспользуйте Ctrl или Shift в окне выбора.";
  const c = counts(list);
  if (list.some((s) => s.status === "done" || s.status === "existing" || s.status === "error"))
    return `Готово: ${c.done} · Уже есть: ${c.existing} · Ошибок: ${c.failed}`;
  return `Совместимо: ${c.ready} · Не подходит: ${c.failed}`;
}

// The start button's text and the sources it acts on.
export function startAction(list, run) {
  if (run) return { label: run.check ? "Проверка совместимости…" : "Импорт выполняется…", check: run.check, sources: [] };
  const ready = list.filter((s) => s.status === "ready");
  if (ready.length) return { label: `Импортировать (${ready.length})`, check: false, sources: ready };
  const failed = list.filter((s) => FAILED_STATUS.has(s.status));
  if (failed.length) return { label: `Проверить снова (${failed.length})`, check: true, sources: failed };
  return { label: "Импортировать (0)", check: false, sources: [] };
}

export function createStudyImport({ modal, modalKind, invoke, sizes, completion }) {
  let list = [];
  let phase = "";  // "", "choosing"
  let run = null;  // { id, check, sources }
  let errorLine = "";
  let closing = null;  // { summary, lines }
  let generation = 0;
  let nextId = 0;
  const $ = (id) => document.getElementById(id);
  const busy = () => phase === "choosing" || run !== null;
  const shown = () => modalKind() === KIND;

  function rowMarkup(s) {
    const percent = s.status === "done" || s.status === "existing" ? 100 : importPercent(s.done, s.total);
    const moving = (s.status === "checking" || s.status === "active") && !(s.total > 0);
    const removable = !busy() && s.status !== "done" && s.status !== "existing";
    return html`<li class="study-import-row is-${s.status}" data-source-row="${s.id}">
      <i class="${s.kind === "zip" ? "ri-file-zip-line" : "ri-folder-line"}" aria-hidden="true"></i>
      <div class="study-import-main">
        <div class="study-import-head"><span class="study-import-name">${s.name}</span>
          <span class="study-import-status">${s.status === "existing" ? "⚠ " : ""}${statusLabel(s.status)}</span></div>
        <div class="study-import-text">${importRowText(s, sizes)}</div>
        <div class="progress study-import-bar"><div class="progress-bar${moving ? " progress-bar-striped progress-bar-animated" : ""}" style="width:${moving ? 100 : percent}%"></div></div>
      </div>
      <button type="button" class="btn-close" data-import-remove="${s.id}" aria-label="Убрать"${removable ? "" : " disabled"}></button>
    </li>`;
  }

  // The dialog's body is built once for each of its shapes (a list, the closing note, or neither);
  // within a shape it is updated in place and the list keeps its rows, so focus and the progress
  // bars' transitions survive the progress events.
  function render() {
    if (!shown()) return;
    const body = $("study-import-body");
    if (!body) return;
    const lock = busy();
    const action = startAction(list, run);
    const shape = list.length ? "list" : closing ? "closing" : "none";
    if (body.dataset.shape !== shape) {
      body.dataset.shape = shape;
      body.innerHTML = String(bodyMarkup(lock, action));
    } else {
      for (const b of body.querySelectorAll(".study-import-sources button, [data-import=clear], .dialog-actions [data-action=close-modal]")) b.disabled = lock;
      const startButton = body.querySelector("[data-import=start]");
      startButton.disabled = lock || !action.sources.length;
      startButton.textContent = action.label;
      const error = body.querySelector(".study-import-error");
      error.textContent = errorLine;
      error.hidden = !errorLine;
      if (shape === "list") {
        const rows = body.querySelector(".study-import-list");
        const kept = new Map([...rows.children].map((row) => [row.dataset.sourceRow, row]));
        syncMarkupRows(rows, kept, list.map((source) => ({ id: String(source.id), source })), ({ source }) => rowMarkup(source));
      } else if (shape === "closing") body.querySelector(".study-import-closing").textContent = closingText();
      body.querySelector(".study-import-summary").textContent = importSummary({ list, phase, run, closing });
    }
    const dialog = $("modal");
    if (dialog) dialog.classList.toggle("is-busy", lock);
    const active = list.find((s) => s.status === "checking" || s.status === "active");
    if (active) document.querySelector(`[data-source-row="${active.id}"]`)?.scrollIntoView({ block: "nearest" });
  }

  const closingText = () => ["Список очищен. Можно добавить следующие снимки.", ...(closing.lines.length ? ["", ...closing.lines] : [])].join("\n");

  function bodyMarkup(lock, action) {
    const rows = list.length
      ? html`<ul class="study-import-list">${list.map(rowMarkup)}</ul>`
      : closing
        ? html`<div class="study-import-closing">${closingText()}</div>`
        : "";
    return html`
      <div class="study-import-sources">
        <button type="button" class="ks-button" data-import="folder"${lock ? " disabled" : ""}>Добавить папки</button>
        <button type="button" class="ks-button" data-import="zip"${lock ? " disabled" : ""}>Добавить ZIP</button>
        <button type="button" class="ks-button" data-action="disc-import"${lock ? " disabled" : ""}>CD / DVD</button>
      </div>
      <p class="study-import-error dialog-error" role="alert"${errorLine ? "" : " hidden"}>${errorLine}</p>
      ${rows}
      <p class="study-import-summary" role="status">${importSummary({ list, phase, run, closing })}</p>
      <div class="dialog-actions">
        <button type="button" class="ks-button" data-import="clear"${lock ? " disabled" : ""}>Очистить список</button>
        <button type="button" class="ks-button" data-action="close-modal"${lock ? " disabled" : ""}>Закрыть</button>
        <button type="button" class="ks-button ks-button-primary" data-import="start"${lock || !action.sources.length ? " disabled" : ""}>${action.label}</button>
      </div>`;
  }

  function open() {
    modal("Импорт КТ", html`<p class="dialog-text study-import-intro">Один DCM на папку или ZIP. TXT, XML и другие файлы копируются вместе. ФИО: TXT → DCM → имя файла; дата рождения: TXT → DCM. Исходники не изменяются.</p>
      <div id="study-import-body" class="study-import"></div>`, KIND);
    render();
  }

  async function batch(sources, check) {
    const mine = generation;
    run = { id: requestId(), check, sources };
    for (const s of sources) {
      s.status = check ? "pending" : "queued";
      s.error = "";
      s.phase = "";
      s.done = 0;
      s.total = 0;
    }
    errorLine = "";
    closing = null;
    render();
    let failure = null;
    let results = [];
    try {
      results = await invoke(check ? "CheckImportCTBatch" : "ImportCTBatch", run.id, sources.map((s) => s.path));
    } catch (err) {
      failure = err;
    }
    if (mine !== generation) return;
    const finished = run;
    if (failure) {
      errorLine = (failure && failure.message) || (check ? "Не удалось завершить проверку" : "Операция прервана");
      applyReply(finished, [], (failure && failure.message) || "Операция прервана");
    } else {
      applyReply(finished, results, NO_RESULT);
    }
    run = null;
    if (!check) {
      if (!failure && completion) await completion();
      if (mine !== generation) return;
      const c = counts(finished.sources);
      const lines = finished.sources.map(importOutcomeLine);
      closing = {
        summary: `Импорт завершён · Добавлено: ${c.done} · Уже есть: ${c.existing} · Ошибок: ${c.failed}`,
        lines: errorLine ? [errorLine, ...lines] : lines,
      };
      list = [];
      errorLine = "";
      if (!shown()) open();
    }
    render();
  }

  async function add(kind) {
    if (busy()) return;
    const mine = generation;
    phase = "choosing";
    errorLine = "";
    render();
    let chosen = [];
    try {
      chosen = (await invoke("SelectImportCT", kind)) || [];
    } catch (err) {
      if (mine !== generation) return;
      phase = "";
      errorLine = (err && err.message) || "Не удалось выбрать источники";
      render();
      return;
    }
    if (mine !== generation) return;
    phase = "";
    const { added, dropped } = addSources(list, chosen, () => "s" + ++nextId);
    if (dropped) errorLine = "В одной очереди может быть не более 200 снимков.";
    list = list.concat(added);
    if (added.length) closing = null;
    render();
    if (added.length) await batch(added, true);
  }

  function start() {
    if (busy()) return;
    const action = startAction(list, null);
    if (action.sources.length) return batch(action.sources, action.check);
    return undefined;
  }

  function remove(id) {
    if (busy()) return;
    list = list.filter((s) => s.id !== id || s.status === "done" || s.status === "existing");
    render();
  }

  function clear() {
    if (busy()) return;
    list = [];
    closing = null;
    errorLine = "";
    render();
  }

  function onProgress(p) {
    if (run && applyProgress(run, p)) render();
  }

  function reset() {
    generation++;
    list = [];
    phase = "";
    run = null;
    errorLine = "";
    closing = null;
    if (shown()) {
      const dialog = $("modal");
      if (dialog) dialog.classList.remove("is-busy");
      dialog?.close();
    }
  }

  function click(el) {
    if (el.dataset.import === "folder" || el.dataset.import === "zip") {
      add(el.dataset.import);
      return true;
    }
    if (el.dataset.import === "start") {
      start();
      return true;
    }
    if (el.dataset.import === "clear") {
      clear();
      return true;
    }
    if (el.dataset.importRemove) {
      remove(el.dataset.importRemove);
      return true;
    }
    return false;
  }

  return { open, show: open, add, start, remove, clear, progress: onProgress, onProgress, reset, busy, click };
}
