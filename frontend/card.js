// The patient card: one service record read fresh from the service, or one saved patient built from
// the local library. File rows are updated in place on every state push, so focus and menus survive.
import { html, raw, idPath, positiveId } from "./format.js";
import {
  filePhase, withLocalFiles, localRecord, fileTitle, sortFiles, availability, isImage, isPdf, isDocument,
  accountKey, percentOf,
} from "./file-state.js";
import { savedPatients } from "./local-library.js";
import { createFileMenu } from "./file-menu.js";
import { createPatientPreview } from "./patient-preview.js";

const NO_SPACE = "Недостаточно места";
const ICONS = { ct: "ri-body-scan-line", image: "ri-image-line", document: "ri-file-text-line", other: "ri-file-line" };

const kindOf = (file) => (file.ct ? "ct" : isImage(file) ? "image" : isDocument(file) ? "document" : "other");
const time = (v) => { const t = Date.parse(v || ""); return Number.isFinite(t) ? t : 0; };

// The record as the service gave it, for DownloadCT: the page's own marks left out.
function serviceRecord(card) {
  const { remoteFiles, preview, localGroup, imported, ...rest } = card;
  const files = (remoteFiles || card.files || []).filter((f) => !f.localKey)
    .map(({ serverDeleted, localKey, ...f }) => f);
  return { ...rest, files };
}

function factTime(record) {
  if (record.time) return String(record.time);
  const m = /(\d{1,2}):(\d{2})/.exec(String(record.date || ""));
  return m ? `${m[1].padStart(2, "0")}:${m[2]}` : "";
}

export function serviceAmount(service, doctor, amounts) {
  const bonus = doctor ? Number(service.bonus) : NaN;
  const hasBonus = doctor && service.bonus !== undefined && service.bonus !== null && service.bonus !== "" && Number.isFinite(bonus);
  if (Number(service.price) === 0 && service.price !== undefined && service.price !== null && service.price !== "" && !(hasBonus && bonus < 0)) {
    return { text: "Бесплатно", cls: "is-free" };
  }
  if (!hasBonus || bonus === 0) return { text: "", cls: "" };
  const status = String(service.bonusStatus ?? "").trim();
  if (bonus < 0) return { text: "Бонус: " + amounts(bonus), cls: "is-debit" };
  return { text: "Бонус: " + amounts(bonus) + (status ? " · " + status : ""), cls: status === "Выплачено" ? "is-paid" : "" };
}

export function createPatientCard(ops) {
  const { shell, state, invoke, remote, toast, failure, modal, closeModal, onlineGuard, navigate, main, dates, sizes, amounts } = ops;
  const preparing = shell.checkingFiles;
  const st = () => state() || {};
  const studies = () => st().studies || [];
  const jobs = () => st().jobs || [];
  const viewers = () => (st().viewers || []).map((v) => v.package || {}).filter((p) => p.id);
  const online = () => st().network === "online";
  const card = { signature: "", navigating: false };

  const fileMenu = createFileMenu({
    context: menuContext,
    act: menuAction,
    onError: failure,
    beforeShow: async () => { await ops.viewerControl.refresh(); },
  });

  // The card's image preview is active only while this identity is the one on screen.
  const identity = () => `${shell.ownerGeneration}:${shell.requestSerial}`;
  const preview = createPatientPreview({
    invoke,
    download: (fileId) => downloadFile(fileId, "", false, true),
    isActive: (id) => id === identity() && shell.page === "detail" && Boolean(st().account),
    onError: failure,
  });

  const record = () => shell.record;
  const fileById = (id) => ((record() && record().files) || []).find((f) => String(f.id) === String(id)) || null;
  const phaseOf = (file) => filePhase(file, { jobs: jobs(), studies: studies(), preparing });

  function preferredViewer() {
    const installed = viewers();
    const chosen = (st().settings || {}).defaultViewer;
    if (chosen && installed.some((p) => p.id === chosen)) return chosen;
    return installed.length === 1 ? installed[0].id : "";
  }
  const installed = (id) => viewers().some((p) => p.id === id);
  const viewerRunning = (study) => Boolean(study && ops.viewerControl.isOpen(study.key));

  // ---- opening ----

  async function openRecord(id, from = shell.page === "directions" ? "directions" : "records") {
    if (!onlineGuard()) return;
    const recordId = positiveId(id);
    if (!recordId) return;
    const position = ops.records.capture(recordId) || null;
    ops.records.suspend();
    fileMenu.close(false);
    shell.page = "record-loading";
    const serial = ++shell.requestSerial;
    const generation = shell.ownerGeneration;
    ops.transition("Открываем карточку…");
    try {
      const reply = await remote(idPath("/records/", recordId));
      if (!ops.isActive(serial, generation)) return;
      shell.record = withLocalFiles(reply || {}, studies(), st().account);
      shell.recordReturn = { page: from, position };
      shell.page = "detail";
      renderDetail();
    } catch (err) {
      if (!ops.isActive(serial, generation)) return;
      failure(err);
      navigate(from, true, true, position);
    } finally {
      if (ops.isActive(serial, generation)) ops.transitionDone();
    }
  }

  function groupFor(key) {
    return savedPatients(studies()).find((g) => g.studies.some((s) => s.key === key)) || null;
  }

  function openLocal(key) {
    const group = groupFor(key);
    if (!group) return;
    fileMenu.close(false);
    ops.records.suspend();
    ++shell.requestSerial;
    shell.record = localRecord(group);
    shell.recordReturn = { page: "local", position: null };
    shell.page = "detail";
    renderDetail();
  }

  // The card of a queue entry: the service's card when online, else the saved one, else the job's record.
  async function openFromJob(jobId) {
    if (card.navigating || ops.modalKind() !== "queue") return;
    const job = jobs().find((j) => j.id === jobId);
    if (!job || job.kind === "viewer" || !(Number(job.record && job.record.id) > 0)) return;
    card.navigating = true;
    const owner = accountKey(st().account);
    try {
      closeModal();
      if (owner !== accountKey(st().account) || (ops.modalKind() && ops.modalKind() !== "queue")) return;
      const copy = studies().find((s) => !s.imported && s.record && s.record.id === job.record.id && !s.missing);
      markNav(!online() && copy ? "local" : "records");
      if (online()) await openRecord(job.record.id, "records");
      else if (copy) openLocal(copy.key);
      else {
        ++shell.requestSerial;
        shell.record = withLocalFiles({ ...job.record, files: job.record.files || [] }, studies(), st().account);
        shell.recordReturn = { page: "records", position: null };
        shell.page = "detail";
        renderDetail();
      }
    } finally {
      card.navigating = false;
    }
  }

  function markNav(page) {
    for (const b of document.querySelectorAll(".cabinet-nav [data-page]")) {
      if (b.dataset.page === page) b.setAttribute("aria-current", "page");
      else b.removeAttribute("aria-current");
    }
  }

  function back() {
    const ret = shell.recordReturn || { page: "records" };
    fileMenu.close(false);
    if (record() && record().localGroup) return navigate("local");
    return navigate(ret.page || "records", true, true, ret.position || null);
  }

  // ---- rendering ----

  // An imported record keeps the birth date as YYYY-MM-DD; it is shown in the Russian form.
  function birthText(birth) {
    return /^\d{4}-\d{2}-\d{2}$/.test(String(birth)) ? dates(birth) : birth;
  }

  function fact(label, value, section) {
    const editable = record().imported && ops.importedEditor;
    return html`<div class="card-fact"><dt>${label}</dt><dd>${value === "" || value === null || value === undefined ? "—" : value}</dd>${editable ? html`<button type="button" class="link-button" data-edit-section="${section}" aria-label="${"Изменить " + label.replace(":", "").toLowerCase()}">Изменить</button>` : ""}</div>`;
  }

  // A CT open in Romexis says so and stays enabled: its button brings the viewer forward.
  function buttonsMarkup(file, phase, running) {
    const disabled = phase.busy || phase.unavailable;
    const primary = running
      ? html`<button type="button" class="ks-button card-primary is-open" data-local-file="${file.id}"><i class="ri-computer-line" aria-hidden="true"></i> КТ открыто</button>`
      : phase.action === "resume"
      ? html`<button type="button" class="ks-button card-primary" data-job="${phase.job.id}" data-job-action="resume">${phase.label}</button>`
      : html`<button type="button" class="ks-button card-primary" data-local-file="${file.id}"${raw(disabled ? " disabled" : "")}>${phase.label}</button>`;
    return String(html`${primary}<button type="button" class="icon-button card-menu-toggle" data-file-menu="${file.id}" aria-haspopup="menu" aria-expanded="false" aria-label="${"Действия: " + fileTitle(file)}"><i class="ri-more-2-fill" aria-hidden="true"></i></button>`);
  }

  // The online viewer's controls of a file; the online modules enable and mark them.
  function onlineControls(file) {
    return html`<span class="card-online"><button type="button" class="ks-button online-button" data-online="${file.id}">Открыть онлайн</button>
        <button type="button" class="icon-button online-toggle" data-online-saves="${file.id}" aria-haspopup="menu" aria-expanded="false" aria-label="Сохранённые варианты онлайн-КТ" data-tooltip="Сохранённые варианты онлайн-КТ"><i class="ri-history-line" aria-hidden="true"></i></button>
        <button type="button" class="icon-button online-toggle" data-online-invites="${file.id}" aria-haspopup="menu" aria-expanded="false" aria-label="Пригласить в онлайн-просмотр" data-tooltip="Пригласить в онлайн-просмотр" disabled><i class="ri-arrow-down-s-line" aria-hidden="true"></i></button></span>`;
  }

  // The online saves' line: saved viewings of the online viewer, not copies of an image.
  function onlineSaveStatus(file) {
    return html`<span class="online-save-status" data-online-save-status="${file.id}" data-tooltip="Сохранённые варианты онлайн-КТ: откройте их кнопкой со стрелкой по кругу"></span>`;
  }

  function fileRow(file) {
    const kind = kindOf(file);
    const size = sizes(file.size) + (file.ct ? " · Planmeca Romexis Viewer" : "");
    return html`<li class="card-file" data-file-row="${file.id}" data-kind="${kind}">
      <span class="card-file-fill" aria-hidden="true"></span>
      <span class="card-file-icon"><i class="${ICONS[kind]}" aria-hidden="true"></i></span>
      <div class="card-file-text">
        <div class="card-file-title"><span class="card-file-name">${fileTitle(file)}</span><span class="card-file-chip"></span></div>
        <div class="card-file-size">${size}</div>
        <div class="card-file-progress" role="progressbar" aria-valuemin="0" aria-valuemax="100" hidden></div>
      </div>
      <div class="card-file-actions">
        <div class="card-file-controls">
          ${file.online ? onlineControls(file) : ""}
          <span class="card-file-buttons"></span>
        </div>
        <div class="card-file-notes">
          ${isImage(file) ? html`<button type="button" class="link-button card-edits" data-image-edits="${file.id}" data-tooltip="Копии изображения с разметкой" hidden><i class="ri-image-edit-line" aria-hidden="true"></i>Есть сохранённые</button>` : ""}
          ${file.online ? onlineSaveStatus(file) : ""}
          <span class="card-file-availability"></span>
        </div>
      </div>
    </li>`;
  }

  function servicesMarkup(r) {
    const doctor = (st().account || {}).kind === "doctor";
    const list = (r.services || []).filter((s) => s && typeof s === "object");
    if (!list.length) return "";
    return html`<ul class="card-services">${list.map((s) => {
      const a = serviceAmount(s, doctor, amounts);
      return html`<li class="card-service"><span class="card-service-tag">PRICE</span><span class="card-service-name">${s.name ?? s.price_name ?? ""}</span><span class="${"card-service-amount " + a.cls}">${a.text}</span></li>`;
    })}</ul>`;
  }

  function signatureOf(r) {
    return JSON.stringify(r);
  }

  function renderDetail() {
    const r = record();
    if (!r) return;
    card.signature = signatureOf(r);
    const saved = Boolean(r.localGroup);
    const backLabel = saved ? "К загруженным КТ" : shell.recordReturn && shell.recordReturn.page === "directions" ? "К направлениям" : "К списку пациентов";
    const when = [dates(r.date), factTime(r)].filter((x) => x && x !== "—").join(" ");
    const files = sortFiles(r.files || []);
    main.innerHTML = String(html`<section class="patient-card" data-card-record="${r.id}">
      <div class="card-summary">
        ${saved ? html`<span class="card-label">${r.imported ? "Импортированный пациент" : "Сохранённая карточка · доступна без интернета"}</span>`
    : html`<button type="button" class="ks-button ks-button-light" data-card-action="copy-link"><i class="ri-link" aria-hidden="true"></i><span>Скопировать ссылку</span></button>`}
        <dl class="card-facts">
          ${fact("Дата:", when, "date")}
          ${fact("Пациент:", r.name ? html`<strong>${r.name}</strong>${r.birth ? html` <span class="badge card-birth">${birthText(r.birth)}</span>` : ""}` : "", "patient")}
          ${r.duplicate ? "" : fact("Телефон:", r.phone, "phone")}
          ${fact("Врач:", r.doctor, "doctor")}
          ${fact("РДЦ:", r.center, "center")}
        </dl>
      </div>
      <div class="card-image">
        <div class="card-preview" data-card-preview></div>
        <button type="button" class="ks-button ks-button-light" data-action="back"><i class="ri-arrow-left-line" aria-hidden="true"></i><span>${backLabel}</span></button>
      </div>
      <div class="card-note"><strong>Комментарий:</strong> <span class="card-note-text"></span>${r.imported && ops.importedEditor ? html` <button type="button" class="link-button" data-edit-section="note" aria-label="Изменить комментарий">Изменить</button>` : ""}</div>
      ${files.length ? html`<ul class="card-files">${files.map(fileRow)}</ul>` : html`<p class="card-empty">Файлы пока не загружены</p>`}
      ${servicesMarkup(r)}
    </section>`);
    // The note is the service's free text: set as text, never parsed as markup.
    main.querySelector(".card-note-text").textContent = r.note ? String(r.note) : "Комментарий по записи отсутствует";
    updateStates();
  }

  function updateStates() {
    const r = record();
    if (!r || shell.page !== "detail") return;
    for (const row of main.querySelectorAll("[data-file-row]")) {
      const file = fileById(row.dataset.fileRow);
      if (!file) continue;
      const phase = phaseOf(file);
      const changed = row.dataset.state !== phase.key;
      row.dataset.phase = phase.phase;
      row.dataset.state = phase.key;
      const chip = row.querySelector(".card-file-chip");
      chip.textContent = phase.chip;
      chip.hidden = !phase.chip;
      if (phase.text) chip.dataset.tooltip = phase.text; else delete chip.dataset.tooltip;
      row.querySelector(".card-file-availability").textContent = availability(file, phase, dates);
      const buttons = row.querySelector(".card-file-buttons");
      const running = file.ct && viewerRunning(phase.study);
      const markup = buttonsMarkup(file, phase, running);
      if (buttons.dataset.markup !== markup) { buttons.innerHTML = markup; buttons.dataset.markup = markup; }
      if (changed && row.dataset.rendered) ops.pulse(row.querySelector(".card-file-icon"));
      row.dataset.rendered = "1";
      const fill = row.querySelector(".card-file-fill");
      if (!phase.busy) fill.style.transition = "none";
      fill.style.width = (phase.busy ? phase.percent : 0) + "%";
      if (!phase.busy) { void fill.offsetWidth; fill.style.transition = ""; }
      const bar = row.querySelector(".card-file-progress");
      bar.hidden = !phase.busy;
      bar.setAttribute("aria-valuenow", String(phase.percent));
      bar.setAttribute("aria-label", (phase.phase === "extracting" ? "Распаковка: " : "Скачивание: ") + fileTitle(file));
      if (isImage(file) && phase.present) imageEdits(row, file, phase.study);
      if (isImage(file)) preview.thumbnail({ id: identity(), host: row.querySelector(".card-file-icon"), study: phase.present ? phase.study : null });
    }
    if ((r.files || []).some((f) => f && f.online)) ops.onlineRefresh();
    syncPreview(r);
  }

  function syncPreview(r) {
    const host = main.querySelector("[data-card-preview]");
    if (!host) return;
    const id = identity();
    const images = (r.files || []).filter(isImage);
    const file = r.preview || sortFiles(images)[0] || null;
    preview.sync({ id, host, file, phase: file ? phaseOf(file) : null, online: online() });
    preview.downloadImages({ id, files: images, phaseFor: phaseOf, online: online() });
  }

  // The list of copies the image editor saved or left: its count is the row's badge.
  function imageCopies(key, list) {
    card.edits = card.edits || new Map();
    card.edits.set(key, Array.isArray(list) ? list.length : 0);
    updateStates();
  }

  function imageEdits(row, file, study) {
    if (!ops.offers("ListImageEdits") || ops.imageEditor?.countFor) return;
    card.edits = card.edits || new Map();
    const show = (n) => { const b = row.querySelector(".card-edits"); if (b) b.hidden = !(n > 0); };
    if (card.edits.has(study.key)) { show(card.edits.get(study.key)); return; }
    card.edits.set(study.key, 0);
    const generation = shell.ownerGeneration;
    invoke("ListImageEdits", study.key).then((list) => {
      if (generation !== shell.ownerGeneration) return;
      const n = Array.isArray(list) ? list.length : Number(list && list.count) || 0;
      card.edits.set(study.key, n);
      updateStates();
    }).catch(() => {});
  }

  // Every state: a changed card re-renders, otherwise only its file rows change.
  function render() {
    if (shell.page !== "detail" || !record()) return;
    const r = record();
    let next = r;
    if (r.localGroup) {
      const key = (r.files || []).map((f) => f.localKey).find((k) => k && groupFor(k));
      const group = key ? groupFor(key) : null;
      if (!group) { navigate("local"); return; }
      next = localRecord(group);
    } else if (r.remoteFiles) {
      next = withLocalFiles({ ...r, files: r.remoteFiles }, studies(), st().account);
    }
    if (signatureOf(next) !== card.signature) {
      shell.record = next;
      renderDetail();
    } else updateStates();
  }

  // ---- files ----

  async function localFile(fileId, version = "", openAfter = false) {
    const file = fileById(fileId);
    if (!file) return;
    const phase = phaseOf(file);
    if (phase.busy || phase.unavailable) return;
    const study = phase.present ? phase.study : null;
    if (file.ct && study && !version && ops.viewerControl?.focus) {
      const shown = record();
      if (await ops.viewerControl.focus(study.key)) return;
      if (record() !== shown) return;
    }
    const chosen = version || preferredViewer();
    if (file.ct && (!chosen || !installed(chosen))) {
      const toggle = main.querySelector(`[data-file-menu="${CSS.escape(String(file.id))}"]`);
      if (toggle) fileMenu.show(file.id, toggle);
      return;
    }
    if (study) return openStudy(file, study, chosen);
    if (file.localKey || file.serverDeleted) return;
    if (!onlineGuard()) return;
    return downloadFile(file.id, chosen, openAfter || isImage(file));
  }

  function openingBusy() {
    return Boolean(ops.localOpening.busy()) || Boolean(ops.imageEditor.busy());
  }

  async function openStudy(file, study, version) {
    if (openingBusy()) return;
    if (isImage(file) && ops.imageEditor?.open) return ops.imageEditor.open(study);
    if (isPdf(file) && ops.documentViewer?.open) return ops.documentViewer.open(study, file);
    if (ops.localOpening?.open) return ops.localOpening.open(study, version);
    return undefined;
  }

  async function downloadFile(fileId, version = "", openAfter = false, background = false) {
    if (preparing.has(fileId)) return;
    const file = fileById(fileId);
    const shown = record();
    if (!file || !shown) return;
    const generation = shell.ownerGeneration;
    preparing.add(fileId);
    updateStates();
    try {
      const at = Date.now();
      const before = phaseOf(file).study;
      await invoke("DownloadCT", fileId, serviceRecord(shown), version || "");
      if (generation !== shell.ownerGeneration) return;
      if (openAfter) {
        shell.pendingOpen = shell.pendingOpen.filter((p) => p.fileId !== fileId);
        shell.pendingOpen.push({ fileId, recordId: file.recordId, version, at, key: before && !before.missing ? before.key : "", ct: Boolean(file.ct) });
        finishPendingOpens();
      }
      if (!background) {
        closeModal();
        if (shell.page !== "detail") toast(file.ct ? "Загрузка добавлена в очередь." : "Скачивание файла начато.");
      }
    } catch (err) {
      if (generation !== shell.ownerGeneration) return;
      const message = (err && err.message) || "";
      if (message.includes(NO_SPACE) && !background && !(st().settings || {}).explicitDataDir) {
        offerDesktop(message, fileId, version, openAfter);
      } else if (background) throw err;
      else failure(err);
    } finally {
      if (generation === shell.ownerGeneration) {
        preparing.delete(fileId);
        updateStates();
      }
    }
  }

  async function offerDesktop(message, fileId, version, openAfter) {
    let folder;
    try { folder = await invoke("DesktopFallback"); } catch (err) { failure({ message }); return; }
    card.retry = { fileId, version, openAfter, folder: String(folder || "") };
    modal(NO_SPACE, html`<p class="dialog-text">${message}</p>
      <p class="dialog-text">Можно сохранять новые файлы на рабочем столе:</p>
      <p class="dialog-text card-desktop-folder">${card.retry.folder}</p>
      <div class="dialog-actions"><button type="button" class="ks-button ks-button-light" data-action="close-modal">Отмена</button>
      <button type="button" class="ks-button" data-card-desktop="1">Выбрать рабочий стол</button></div>`, "space");
  }

  async function chooseDesktop() {
    const retry = card.retry;
    if (!retry) return;
    card.retry = null;
    try {
      const next = await invoke("SaveSettings", { ...(st().settings || {}), dataDir: retry.folder, explicitDataDir: true });
      if (next) ops.applyState(next);
      closeModal();
      await downloadFile(retry.fileId, retry.version, retry.openAfter);
    } catch (err) {
      failure(err);
    }
  }

  // Opens the first pending file whose copy has arrived; one per call.
  function finishPendingOpens() {
    if (openingBusy() || !shell.pendingOpen.length) return;
    const list = studies();
    for (const entry of shell.pendingOpen) {
      const study = list
        .filter((s) => !s.imported && !s.missing && s.fileId === entry.fileId && (!entry.recordId || (s.record && s.record.id === entry.recordId)))
        .find((s) => (entry.key && s.key === entry.key) || time(s.downloadedAt) >= entry.at - 1000);
      if (!study) continue;
      if (entry.ct && !installed(entry.version)) continue;
      shell.pendingOpen = shell.pendingOpen.filter((p) => p !== entry);
      const file = fileById(entry.fileId) || { id: entry.fileId, ct: !study.attachment, type: String(study.attachment || "").split(".").pop() };
      Promise.resolve(openStudy(file, study, entry.version)).catch(failure);
      return;
    }
  }

  function dropPending(jobId) {
    const job = jobs().find((j) => j.id === jobId);
    if (job) shell.pendingOpen = shell.pendingOpen.filter((p) => p.fileId !== job.fileId);
  }

  async function saveDocument(file) {
    const phase = phaseOf(file);
    if (phase.busy) return;
    const generation = shell.ownerGeneration;
    preparing.add(file.id);
    updateStates();
    try {
      const result = await invoke("SaveStudyDocument", phase.present ? phase.study.key : "", file.id, file.recordId || record().id);
      if (generation === shell.ownerGeneration && result && result.saved === true) toast("Документ сохранён");
    } catch (err) {
      if (generation === shell.ownerGeneration) failure(err);
    } finally {
      if (generation === shell.ownerGeneration) { preparing.delete(file.id); updateStates(); }
    }
  }

  async function copyLink() {
    const r = record();
    if (!r || !onlineGuard()) return;
    const reply = (await remote("/actions", "POST", {
      action: "copy_register_link", requestId: ops.requestId(), ids: { ID_register: r.id }, data: {},
    })) || {};
    const link = reply.url || reply.link || reply.copy_text;
    if (link) {
      await navigator.clipboard.writeText(String(link));
      toast("Ссылка скопирована");
    } else toast(reply.push || "Готово");
  }

  // ---- the file menu ----

  function menuContext(fileId) {
    const file = fileById(fileId);
    if (!file) return null;
    const phase = phaseOf(file);
    return {
      kind: kindOf(file) === "document" ? "document" : kindOf(file),
      hasStudy: Boolean(phase.study),
      saved: phase.present,
      running: file.ct && viewerRunning(phase.study),
      versions: viewers(),
      preferred: preferredViewer(),
      deleted: Boolean(file.serverDeleted),
      fetchable: online() && !file.serverDeleted && !file.localKey,
    };
  }

  async function menuAction(fileId, action, version) {
    const file = fileById(fileId);
    if (!file) return;
    const phase = phaseOf(file);
    const study = phase.study;
    const key = study ? study.key : "";
    switch (action) {
      case "save-document": return saveDocument(file);
      case "open-with":
        if (!key) return;
        return invoke(isDocument(file) ? "OpenStudyDocumentWith" : "OpenStudyImageWith", key);
      case "external": return study ? ops.localOpening.open(study, "") : undefined;
      case "folder": return key ? invoke("OpenStudyFolder", key) : undefined;
      case "close": return study ? ops.viewerControl.close(study.key) : undefined;
      case "force-close": return study ? ops.viewerControl.forceClose(study.key) : undefined;
      case "manage": return ops.viewerDialogs.showVersions();
      case "delete": return study ? ops.studyDeletion.open(study) : undefined;
      case "download": return localFile(fileId, preferredViewer(), true);
      case "version": return localFile(fileId, version, true);
      default: return undefined;
    }
  }

  function openPreview(key) {
    const study = studies().find((s) => s.key === key);
    if (!study || study.missing || openingBusy()) return;
    ops.imageEditor.open(study);
  }

  // ---- clicks ----

  function click(el) {
    if (el.dataset.localKey && el.closest(".saved-patients")) { openLocal(el.dataset.localKey); return true; }
    if (el.dataset.localPatient) { openLocal(el.dataset.localPatient); return true; }
    if (el.dataset.recordId && el.closest("#main") && shell.page !== "detail") { openRecord(el.dataset.recordId).catch(failure); return true; }
    if (el.dataset.queueRecord) { openFromJob(el.dataset.queueRecord).catch(failure); return true; }
    if (el.dataset.cardDesktop) { chooseDesktop(); return true; }
    if (shell.page !== "detail" || !main.contains(el)) return false;
    if (el.dataset.localFile) { localFile(Number(el.dataset.localFile)).catch(failure); return true; }
    if (el.dataset.fileMenu) { fileMenu.show(Number(el.dataset.fileMenu), el); return true; }
    if (el.dataset.cardAction === "copy-link") { copyLink().catch(failure); return true; }
    if (el.dataset.editSection) { ops.importedEditor.show(el.dataset.editSection); return true; }
    if (el.dataset.previewOpen !== undefined) { openPreview(el.dataset.previewOpen); return true; }
    if (el.dataset.imageEdits) {
      const file = fileById(el.dataset.imageEdits);
      const phase = file ? phaseOf(file) : null;
      if (phase && phase.present && !openingBusy()) ops.imageEditor.showGallery(phase.study);
      return true;
    }
    return false;
  }

  return {
    render, back, click, openRecord, openLocal, openFromJob, localFile, downloadFile, finishPendingOpens, dropPending,
    closeFileMenu: (focus = false) => fileMenu.close(focus),
    clearPending: () => { shell.pendingOpen = []; card.retry = null; card.edits = null; },
    resetPreview: () => preview.reset(),
    imageCopies,
    updateStates,
  };
}
