// The download queue dialog: the signed-in account's CT and Romexis jobs with their 7-day history.
// Rows are kept by job id and updated in place, so focus, scroll and progress animations survive
// every state push.
import { jobLabel as defaultJobLabel } from "./file-state.js";
import { formatSize, html } from "./format.js";
import { syncRows } from "./keyed-rows.js";

export function visibleDownloadJob(job) {
  return Boolean(job) && (job.kind === "ct" || job.kind === "viewer") && job.status !== "cancelled";
}

const ZERO = "0001-";

function queueDate(job) {
  const value = job.status === "done" && job.completedAt && !String(job.completedAt).startsWith(ZERO) ? job.completedAt : job.createdAt;
  const date = new Date(String(value || ""));
  if (Number.isNaN(date.getTime()) || date.getFullYear() <= 1970) return "—";
  const two = (n) => String(n).padStart(2, "0");
  return date.toLocaleDateString("ru-RU") + " " + two(date.getHours()) + ":" + two(date.getMinutes());
}

// Numbers of one row: { done, total, percent, size }.
export function queueNumbers(job, bytes = formatSize) {
  const pkg = job.package || {};
  const done = Math.max(0, Number(job.done) || 0);
  const total = Math.max(0, Number(job.total) || Number(pkg.bytes) || 0);
  let percent = 0;
  if (job.status === "done") percent = 100;
  else if (total > 0) percent = Math.min(100, Math.max(0, Math.round((done / total) * 100)));
  const size = job.status === "done"
    ? bytes(Number(pkg.bytes) || total || done)
    : bytes(done) + " / " + (total > 0 ? bytes(total) : "—");
  return { done, total, percent, size };
}

export function jobName(job) {
  if (job.kind === "viewer") return "Romexis " + String((job.package && job.package.version) || "");
  return String((job.record && job.record.name) || "") || "Пациент";
}

export function createDownloadQueue(ops) {
  const getState = ops.getState || ops.state;
  const getModalKind = ops.getModalKind || ops.modalKind;
  const bytes = ops.bytes || ops.sizes || formatSize;
  const label = ops.jobLabel || defaultJobLabel;
  const { modal, invoke } = ops;
  const rows = new Map();
  let clearing = false;

  const dialog = () => document.getElementById("modal");
  const body = () => document.getElementById("modal-body");
  const shown = () => {
    const d = dialog();
    return Boolean(d && d.open && d.dataset.closing !== "1" && getModalKind() === "queue");
  };

  function skeleton() {
    rows.clear();
    body().innerHTML = `<div class="queue-toolbar">
      <span class="queue-history" data-tooltip="Завершённые записи старше недели удаляются из истории автоматически. Файлы остаются на компьютере.">История за 7 дней</span>
      <button type="button" class="ks-button ks-button-light queue-clear" data-queue-clear="1" data-tooltip="Убрать завершённые КТ и Romexis только из списка загрузок. Файлы не удаляются.">Очистить</button>
    </div>
    <p class="queue-alert" role="alert" hidden></p>
    <div class="queue-list" role="list" aria-label="Очередь загрузок"></div>
    <p class="queue-empty" hidden>Очередь пуста</p>`;
    body().querySelector(".queue-clear").addEventListener("click", clear);
  }

  function newRow(job) {
    const row = document.createElement("div");
    row.className = "queue-row";
    row.setAttribute("role", "listitem");
    row.dataset.jobId = job.id;
    const name = jobName(job);
    const recordId = job.record && job.record.id;
    const nameMarkup = job.kind !== "viewer" && Number(recordId) > 0
      ? html`<button type="button" class="link-button queue-name" data-queue-record="${job.id}" aria-label="${"Открыть карточку: " + name}">${name}</button>`
      : html`<span class="queue-name">${name}</span>`;
    row.innerHTML = String(html`<div class="queue-head">${nameMarkup}<span class="queue-status"></span></div>
      <div class="queue-meta"><span class="queue-size"></span><span class="queue-date"></span><span class="queue-actions"></span></div>
      <div class="queue-progress" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-label="${"Загрузка: " + name}"><span class="queue-bar"></span></div>
      <p class="queue-error" hidden></p>`);
    return row;
  }

  function actionsMarkup(job, online) {
    if (job.status === "done") return "";
    const id = job.id;
    const first = job.status === "error" || job.status === "paused"
      ? html`<button type="button" class="icon-button" data-job="${id}" data-job-action="resume" aria-label="Продолжить загрузку"${online ? "" : " disabled"}><i class="ri-play-line" aria-hidden="true"></i></button>`
      : html`<button type="button" class="icon-button" data-job="${id}" data-job-action="pause" aria-label="Приостановить загрузку"><i class="ri-pause-line" aria-hidden="true"></i></button>`;
    return String(html`${first}<button type="button" class="icon-button" data-job="${id}" data-job-action="cancel" aria-label="Отменить загрузку"><i class="ri-close-line" aria-hidden="true"></i></button>`);
  }

  function fill(row, job, online) {
    const n = queueNumbers(job, bytes);
    const status = label(job.status, job.kind);
    row.querySelector(".queue-status").textContent = status;
    const size = row.querySelector(".queue-size");
    size.textContent = n.size;
    size.dataset.tooltip = (job.status === "extracting" ? "Распаковано: " : "Размер загрузки: ") + n.size;
    const date = row.querySelector(".queue-date");
    date.textContent = queueDate(job);
    date.dataset.tooltip = (job.status === "done" ? "Завершено: " : "Начало загрузки: ") + date.textContent;

    const progress = row.querySelector(".queue-progress");
    const bar = row.querySelector(".queue-bar");
    progress.hidden = job.status === "done";
    const busy = job.status === "downloading" || job.status === "extracting";
    progress.classList.toggle("is-indeterminate", busy && n.total === 0);
    // Downloaded and unpacked bytes are two phases: a new status jumps, never animates backwards.
    if (row.dataset.status !== job.status) {
      bar.style.transition = "none";
      bar.style.width = n.percent + "%";
      void bar.offsetWidth;
      bar.style.transition = "";
    } else bar.style.width = n.percent + "%";
    progress.setAttribute("aria-valuenow", String(n.percent));
    progress.setAttribute("aria-valuetext", status + " · " + n.size);

    const error = row.querySelector(".queue-error");
    error.hidden = !job.error;
    error.textContent = job.error || "";
    if (job.error) error.dataset.tooltip = job.error;

    const actions = row.querySelector(".queue-actions");
    const markup = actionsMarkup(job, online);
    if (actions.dataset.markup !== markup) {
      const focused = actions.contains(document.activeElement);
      actions.innerHTML = markup;
      actions.dataset.markup = markup;
      if (focused) {
        const next = [...actions.querySelectorAll("button")].find((b) => !b.disabled) || row.querySelector("button.queue-name");
        next?.focus();
      }
    }
    row.dataset.status = job.status;
  }

  function update() {
    if (!shown()) return;
    if (!body().querySelector(".queue-list")) skeleton();
    const s = getState() || {};
    const online = s.network === "online";
    const jobs = (s.jobs || []).filter(visibleDownloadJob).reverse();
    const list = body().querySelector(".queue-list");
    const scroll = body().scrollTop;
    syncRows(list, rows, jobs, newRow, (row, job) => fill(row, job, online));
    body().querySelector(".queue-empty").hidden = rows.size > 0;
    const button = body().querySelector(".queue-clear");
    button.disabled = clearing || !jobs.some((j) => j.status === "done");
    button.setAttribute("aria-busy", clearing ? "true" : "false");
    body().scrollTop = scroll;
  }

  async function clear() {
    if (clearing) return;
    clearing = true;
    const alert = body().querySelector(".queue-alert");
    alert.hidden = true;
    update();
    try {
      const result = await invoke("ClearDownloadHistory");
      if (result && result.ok === false) throw new Error(result.error || "");
    } catch (err) {
      if (shown() && body().contains(alert)) {
        alert.textContent = err && err.message && err.hasText !== false ? err.message : "Не удалось очистить историю";
        alert.hidden = false;
      }
    } finally {
      clearing = false;
      update();
    }
  }

  function show() {
    modal("Загрузки", "", "queue");
    update();
  }

  // The status bar counts the visible jobs that are still to finish.
  const count = (s) => ((s && s.jobs) || []).filter((j) => visibleDownloadJob(j) && j.status !== "done").length;

  return { show, update, refresh: update, count, clearing: () => clearing };
}
