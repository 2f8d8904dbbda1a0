// The dialog that removes local copies from this computer: one copy from the card's file menu, or
// every copy of a saved patient. The backend proves and deletes; the dialog asks, shows progress
// and stays open with the error when a deletion fails, so that confirming again finishes the rest.
import { html } from "./format.js";
import { savedPatients } from "./local-library.js";

const KIND = "study-delete";
const FAILED = "Не удалось удалить файлы. Повторите попытку.";

const ownerOf = (state) => {
  const a = state && state.account;
  return a && a.kind && a.id !== undefined && a.id !== null ? `${a.kind}-${a.id}` : "";
};

// The first study of the state, in state order, whose key was given.
export function deletionSubject(studies, keys) {
  const wanted = new Set(keys);
  return (studies || []).find((s) => s && wanted.has(s.key)) || null;
}

// The dialog's description for the subject and the number of keys.
export function deletionDescription(subject, count) {
  if (count > 1) {
    return "Все локальные файлы этого пациента (" + count + ") будут удалены с компьютера, включая изменения КТ и сохранённые изображения. Серверные файлы останутся без изменений. Общие копии станут недоступны и врачу, и клинике на этом ПК.";
  }
  // An imported or disc-copied CT exists only on this computer: nothing is kept anywhere else.
  if (subject && subject.imported) {
    return "КТ и его локальные изменения будут удалены с компьютера. Это импортированный КТ: серверной копии у него нет, вернуть его можно только повторным импортом.";
  }
  if (subject && subject.attachment) {
    return "Файл и его сохранённые копии с разметкой будут удалены с компьютера. Серверные файлы не изменятся. Общая локальная копия станет недоступна связанным врачу и клинике на этом ПК.";
  }
  return "КТ и его локальные изменения" + " будут удалены с компьютера. " +
    (subject && subject.shared ? "Это общая копия: она станет недоступна и врачу, и клинике на этом компьютере. " : "") +
    "Серверная копия и остальные файлы сохранятся.";
}

// Integer percent of done / total; 0 when nothing is counted.
export function deletionPercent(done, total) {
  const d = Number(done);
  const t = Number(total);
  if (!(t > 0) || !Number.isFinite(d)) return 0;
  return Math.max(0, Math.min(100, Math.floor((d / t) * 100)));
}

// What the toast says once the deletion is done.
export function deletionDone(count) {
  return count > 1 ? "Локальные файлы пациента удалены с компьютера (" + count + ")" : "Локальная копия удалена с компьютера";
}

export function createStudyDeletion({ state, modalKind, modal, closeModal, invoke, toast = () => {} }) {
  let selection = null; // { keys, owner }
  let running = false;
  const $ = (id) => document.getElementById(id);
  const current = () => (typeof state === "function" ? state() : state) || {};

  function setProgress(percent) {
    const bar = $("study-delete-bar");
    const track = $("study-delete-track");
    const label = $("study-delete-label");
    if (bar) bar.style.width = percent + "%";
    if (track) track.setAttribute("aria-valuenow", String(percent));
    if (label) label.textContent = "Удаление файлов · " + percent + "%";
  }

  function setStatus(text, error = false) {
    const line = $("study-delete-status");
    if (!line) return;
    line.textContent = text;
    line.classList.toggle("dialog-error", error);
    line.setAttribute("role", error ? "alert" : "status");
  }

  function setBusy(on) {
    const dialog = $("modal");
    if (dialog) {
      dialog.classList.toggle("is-busy", on);
      for (const b of dialog.querySelectorAll("button")) b.disabled = on;
    }
    const button = $("study-delete-confirm");
    if (!button) return;
    if (on) {
      button.innerHTML = String(html`<span class="spinner-border spinner-border-sm" aria-hidden="true"></span> <span>Удаляем…</span>`);
    } else {
      button.textContent = "Удалить";
    }
  }

  function show(keys) {
    if (running) return;
    const list = (Array.isArray(keys) ? keys : [keys]).filter((k) => typeof k === "string" && k);
    const s = current();
    const subject = deletionSubject(s.studies, list);
    if (!subject) return;
    selection = { keys: list, owner: ownerOf(s) };
    const name = (subject.record && subject.record.name) || "";
    modal("Удалить локальную копию?", html`<p class="dialog-text study-delete-name">${name}</p>
      <p class="dialog-text study-delete-text">${deletionDescription(subject, list.length)}</p>
      <p id="study-delete-status" class="study-delete-status" role="status"></p>
      <div id="study-delete-meter" class="study-delete-meter">
        <span id="study-delete-label" class="study-delete-label">Удаление файлов</span>
        <div id="study-delete-track" class="progress" role="progressbar" aria-labelledby="study-delete-label" aria-valuemin="0" aria-valuemax="100" aria-valuenow="0">
          <div id="study-delete-bar" class="progress-bar"></div>
        </div>
      </div>
      <div class="dialog-actions">
        <button type="button" class="ks-button" data-action="close-modal" id="study-delete-cancel">Отмена</button>
        <button type="button" class="ks-button ks-button-danger" data-action="confirm-study-delete" id="study-delete-confirm">Удалить</button>
      </div>`, KIND);
    const bar = $("study-delete-bar");
    if (bar) bar.style.width = "0%";
    $("study-delete-cancel")?.focus();
  }

  async function confirm() {
    if (running || !selection || modalKind() !== KIND || ownerOf(current()) !== selection.owner) return;
    const chosen = selection;
    running = true;
    // The meter keeps its room from the start but shows only once something is being deleted.
    $("study-delete-meter")?.classList.add("is-started");
    setBusy(true);
    setStatus("Удаление и проверка файлов…");
    let failure = null;
    let removed = 0;
    for (const key of chosen.keys) {
      const present = (current().studies || []).some((s) => s && s.key === key);
      if (!present) continue;
      try {
        await invoke("DeleteStudy", key, true);
        removed += 1;
      } catch (err) {
        failure = err && err.message && err.hasText !== false ? err.message : FAILED;
        break;
      }
    }
    running = false;
    setBusy(false);
    if (failure !== null) {
      setStatus(failure, true);
      return;
    }
    if (selection === chosen) selection = null;
    if (modalKind() === KIND) closeModal();
    if (removed > 0) toast(deletionDone(removed));
  }

  function progress(event) {
    if (!running || !selection || !event || !selection.keys.includes(event.key)) return;
    setProgress(deletionPercent(event.done, event.total));
  }

  function click(el) {
    if (el.dataset.action === "confirm-study-delete") {
      confirm();
      return true;
    }
    if (el.dataset.localDelete) {
      const group = savedPatients(current().studies).find((g) => g.key === el.dataset.localDelete);
      if (group) show(group.studies.map((s) => s.key));
      return true;
    }
    return false;
  }

  return {
    show,
    open: (study) => show(study && typeof study === "object" ? study.key : study),
    confirm,
    progress,
    onProgress: progress,
    busy: () => running,
    click,
  };
}
