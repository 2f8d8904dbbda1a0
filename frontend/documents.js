// The document viewer: a local PDF of a record drawn page by page on a canvas inside the main
// window. The document is never handed to a general PDF viewer: no scripts, forms, embedded
// files, links or text layer. The bytes come through a one-time lease of the backend and are
// read by byte ranges as pages need them.
import { html } from "./format.js";

const PDF_NAME = /^[^\\/:\x00-\x1f]+\.pdf$/i;
const DOCUMENT_TYPE = /^(pdf|docx?)$/i;
const MAX_CANVAS_PIXELS = 16000000;
const ZOOMS = [["fit", "По ширине"], ["0.75", "75%"], ["1", "100%"], ["1.25", "125%"], ["1.5", "150%"], ["2", "200%"]];
const RESIZE_DELAY = 120;

const OPENING = "Открываем PDF…";
const RENDERING = "Открываем страницу…";
const PASSWORD = "PDF защищён паролем. Встроенный просмотр такого документа пока недоступен.";
const BROKEN = "Не удалось открыть PDF. Документ может быть повреждён.";
const UNAVAILABLE = "Документ недоступен. Проверьте диск";
const RENDER_FAILED = "Не удалось отобразить страницу PDF. Документ может быть повреждён.";
const NO_PAGES = "В документе нет страниц.";
const FULLSCREEN_FAILED = "Не удалось развернуть документ. Попробуйте ещё раз.";

export const isPDFStudy = (study) => Boolean(study) && typeof study.attachment === "string" && PDF_NAME.test(study.attachment);
export const isDocumentType = (type) => typeof type === "string" && DOCUMENT_TYPE.test(type);

// The scale of a page: fitted to the stage, or the chosen zoom.
export function pageScale(zoom, stageWidth, baseWidth) {
  if (zoom === "fit") return Math.max(0.1, (stageWidth - 32) / baseWidth);
  return Number(zoom);
}

// The canvas resolution factor, so that no page canvas exceeds 16 million pixels.
export function canvasFactor(devicePixelRatio, width, height) {
  const ratio = devicePixelRatio || 1;
  return Math.min(ratio, 2, Math.sqrt(MAX_CANVAS_PIXELS / (width * height)));
}

// What the status line says for a failed opening.
// PDF.js's own errors speak English and may name the leased address: the file gone after the
// lease (its address answers 404) is said in the program's words.
const PDFJS_RESPONSE_ERRORS = ["ResponseException", "MissingPDFException", "UnexpectedResponseException"];

export function openFailureText(err) {
  if (err && err.name === "PasswordException") return PASSWORD;
  if (err && PDFJS_RESPONSE_ERRORS.includes(err.name)) return UNAVAILABLE;
  if (err && err.message && err.name !== "InvalidPDFException") return err.message;
  return BROKEN;
}

let pdfjsModule = null;
async function loadPdfjs() {
  if (!pdfjsModule) {
    pdfjsModule = import("./vendor/pdfjs/pdf.min.mjs").then((m) => {
      m.GlobalWorkerOptions.workerSrc = new URL("./vendor/pdfjs/pdf.worker.min.mjs", import.meta.url).href;
      return m;
    });
    pdfjsModule.catch(() => { pdfjsModule = null; });
  }
  return pdfjsModule;
}

function dialogMarkup() {
  return html`
    <div class="dialog-head pdf-head">
      <h2>Документы · PDF</h2>
      <div class="pdf-head-actions">
        <button type="button" class="icon-button" data-pdf="fullscreen" aria-label="Развернуть на весь экран" title="Развернуть на весь экран"><i class="ri-fullscreen-line" aria-hidden="true"></i></button>
        <button type="button" class="icon-button" data-pdf="close" aria-label="Закрыть документ" title="Закрыть документ"><i class="ri-close-line" aria-hidden="true"></i></button>
      </div>
    </div>
    <div class="dialog-body pdf-body">
      <div class="pdf-stage" data-pdf="stage"></div>
      <p class="pdf-status" data-pdf="status" role="status"></p>
    </div>
    <div class="pdf-toolbar">
      <button type="button" class="ks-button" data-pdf="prev" aria-label="Предыдущая страница"><i class="ri-arrow-left-s-line" aria-hidden="true"></i></button>
      <span class="pdf-counter" data-pdf="counter">— / —</span>
      <button type="button" class="ks-button" data-pdf="next" aria-label="Следующая страница"><i class="ri-arrow-right-s-line" aria-hidden="true"></i></button>
      <select class="ks-input pdf-zoom" data-pdf="zoom" aria-label="Масштаб">
        ${ZOOMS.map(([value, label]) => html`<option value="${value}">${label}</option>`)}
      </select>
      <span class="pdf-toolbar-spacer"></span>
      <button type="button" class="ks-button" data-pdf="close">Закрыть</button>
    </div>`;
}

export function createDocumentViewer({ invoke, win = globalThis, loadLibrary = loadPdfjs } = {}) {
  const doc = win.document;
  const dialog = doc.getElementById("pdf-dialog");
  if (!dialog) return { open() {}, close() {} };
  if (!dialog.querySelector("[data-pdf=stage]")) dialog.innerHTML = String(dialogMarkup());
  const part = (name) => dialog.querySelector(`[data-pdf=${name}]`);
  const stage = part("stage");
  const status = part("status");
  const counter = part("counter");
  const prev = part("prev");
  const next = part("next");
  const zoomChoice = part("zoom");
  const fullButton = part("fullscreen");
  const runtime = () => win.runtime || win;

  const st = {
    generation: 0,
    renderGeneration: 0,
    loadingTask: null,
    pdf: null,
    renderTask: null,
    lease: null,
    page: 1,
    zoom: "fit",
    busy: false,
    focusBefore: null,
    stageWidth: 0,
    resizeTimer: null,
    windowFullscreenByUs: false,
  };

  const isOpen = () => Boolean(dialog.open);

  function showStatus(text) {
    status.textContent = text || "";
    status.hidden = !text;
  }

  function refreshControls() {
    const pages = st.pdf ? st.pdf.numPages : 0;
    counter.textContent = pages > 0 ? `${st.page} / ${pages}` : "— / —";
    prev.disabled = st.busy || !st.pdf || st.page <= 1;
    next.disabled = st.busy || !st.pdf || st.page >= pages;
    zoomChoice.disabled = st.busy || !st.pdf;
  }

  function fullscreenLabel(on) {
    const label = on ? "Вернуть обычный размер" : "Развернуть на весь экран";
    fullButton.setAttribute("aria-label", label);
    fullButton.title = label;
    fullButton.innerHTML = `<i class="${on ? "ri-fullscreen-exit-line" : "ri-fullscreen-line"}" aria-hidden="true"></i>`;
  }

  async function enterFullscreen() {
    dialog.classList.add("pdf-fullscreen");
    fullscreenLabel(true);
    try {
      const rt = runtime();
      const already = typeof rt.WindowIsFullscreen === "function" ? await rt.WindowIsFullscreen() : false;
      if (!already && typeof rt.WindowFullscreen === "function") {
        await rt.WindowFullscreen();
        st.windowFullscreenByUs = true;
      }
    } catch {
      showStatus(FULLSCREEN_FAILED);
    }
  }

  function leaveFullscreen() {
    const was = dialog.classList.contains("pdf-fullscreen");
    dialog.classList.remove("pdf-fullscreen");
    fullscreenLabel(false);
    if (st.windowFullscreenByUs) {
      st.windowFullscreenByUs = false;
      const rt = runtime();
      if (typeof rt.WindowUnfullscreen === "function") {
        try {
          Promise.resolve(rt.WindowUnfullscreen()).catch(() => {});
        } catch { /* the window stays as it is */ }
      }
    }
    return was;
  }

  function cleanUp() {
    st.generation += 1;
    st.renderGeneration += 1;
    leaveFullscreen();
    if (st.resizeTimer) win.clearTimeout(st.resizeTimer);
    st.resizeTimer = null;
    if (st.renderTask) {
      try { st.renderTask.cancel(); } catch { /* already finished */ }
    }
    st.renderTask = null;
    if (st.loadingTask) {
      try { Promise.resolve(st.loadingTask.destroy()).catch(() => {}); } catch { /* ignored */ }
    }
    st.loadingTask = null;
    st.pdf = null;
    stage.replaceChildren();
    st.busy = false;
    refreshControls();
    if (st.lease) {
      const token = st.lease.token;
      st.lease = null;
      Promise.resolve().then(() => invoke("CloseStudyPDF", token)).catch(() => {});
    }
  }

  async function render() {
    if (!st.pdf || !isOpen()) return;
    const mine = ++st.renderGeneration;
    if (st.renderTask) {
      try { st.renderTask.cancel(); } catch { /* already finished */ }
    }
    st.renderTask = null;
    st.busy = true;
    refreshControls();
    showStatus(RENDERING);
    try {
      const page = await st.pdf.getPage(st.page);
      if (mine !== st.renderGeneration) return;
      const base = page.getViewport({ scale: 1 });
      st.stageWidth = stage.clientWidth;
      const scale = pageScale(st.zoom, st.stageWidth, base.width);
      const viewport = page.getViewport({ scale });
      const factor = canvasFactor(win.devicePixelRatio, viewport.width, viewport.height);
      const canvas = doc.createElement("canvas");
      canvas.width = Math.max(1, Math.floor(viewport.width * factor));
      canvas.height = Math.max(1, Math.floor(viewport.height * factor));
      canvas.style.width = `${viewport.width}px`;
      canvas.style.height = `${viewport.height}px`;
      canvas.setAttribute("aria-label", `Документ, страница ${st.page}`);
      canvas.setAttribute("role", "img");
      const task = page.render({
        canvasContext: canvas.getContext("2d"),
        viewport,
        transform: factor === 1 ? undefined : [factor, 0, 0, factor, 0, 0],
      });
      st.renderTask = task;
      await task.promise;
      if (mine !== st.renderGeneration) return;
      stage.replaceChildren(canvas);
      stage.scrollTop = 0;
      showStatus("");
    } catch (err) {
      if (mine !== st.renderGeneration) return;
      if (!(err && err.name === "RenderingCancelledException")) showStatus(RENDER_FAILED);
    } finally {
      if (mine === st.renderGeneration) {
        st.renderTask = null;
        st.busy = false;
        refreshControls();
      }
    }
  }

  async function open(study) {
    if (isOpen()) return;
    cleanUp();
    const mine = st.generation;
    st.focusBefore = doc.activeElement;
    st.page = 1;
    st.zoom = "fit";
    zoomChoice.value = "fit";
    showStatus(OPENING);
    refreshControls();
    if (typeof dialog.showModal === "function") dialog.showModal();
    else dialog.setAttribute("open", "");
    try {
      const lease = await invoke("PrepareStudyPDF", study.key);
      if (mine !== st.generation) {
        if (lease && lease.token) invoke("CloseStudyPDF", lease.token).catch(() => {});
        return;
      }
      st.lease = lease;
      const pdfjs = await loadLibrary();
      if (mine !== st.generation) return;
      const vendor = (name) => new URL(`./vendor/pdfjs/${name}/`, import.meta.url).href;
      const task = pdfjs.getDocument({
        url: lease.url,
        cMapUrl: vendor("cmaps"),
        cMapPacked: true,
        standardFontDataUrl: vendor("standard_fonts"),
        wasmUrl: vendor("wasm"),
        iccUrl: vendor("iccs"),
        disableFontFace: true,
        isEvalSupported: false,
        enableXfa: false,
        disableAutoFetch: true,
        disableStream: true,
      });
      st.loadingTask = task;
      const pdf = await task.promise;
      if (mine !== st.generation) return;
      st.pdf = pdf;
      refreshControls();
      // A document without pages has nothing to draw: asking for page 1 would only fail.
      if (pdf.numPages < 1) {
        showStatus(NO_PAGES);
        return;
      }
      await render();
    } catch (err) {
      if (mine !== st.generation) return;
      showStatus(openFailureText(err));
      refreshControls();
    }
  }

  function close() {
    const wasOpen = isOpen();
    cleanUp();
    if (wasOpen) {
      if (typeof dialog.close === "function") dialog.close();
      else dialog.removeAttribute("open");
    }
    showStatus("");
    const back = st.focusBefore;
    st.focusBefore = null;
    if (wasOpen && back && typeof back.focus === "function") back.focus();
  }

  dialog.addEventListener("click", (event) => {
    const el = event.target.closest("[data-pdf]");
    if (!el) return;
    switch (el.dataset.pdf) {
      case "close": close(); break;
      case "fullscreen":
        if (dialog.classList.contains("pdf-fullscreen")) leaveFullscreen();
        else enterFullscreen();
        break;
      case "prev":
        if (!prev.disabled) { st.page -= 1; render(); }
        break;
      case "next":
        if (!next.disabled) { st.page += 1; render(); }
        break;
      default: break;
    }
  });
  zoomChoice.addEventListener("change", () => {
    st.zoom = zoomChoice.value;
    render();
  });
  // Escape leaves full screen first and closes the viewer on the next press.
  dialog.addEventListener("cancel", (event) => {
    event.preventDefault();
    if (!leaveFullscreen()) close();
  });
  dialog.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    event.preventDefault();
    event.stopPropagation();
    if (!leaveFullscreen()) close();
  });
  if (typeof win.ResizeObserver === "function") {
    new win.ResizeObserver(() => {
      const width = stage.clientWidth;
      if (!st.pdf || st.zoom !== "fit" || Math.abs(width - st.stageWidth) < 1) return;
      if (st.resizeTimer) win.clearTimeout(st.resizeTimer);
      st.resizeTimer = win.setTimeout(() => {
        st.resizeTimer = null;
        render();
      }, RESIZE_DELAY);
    }).observe(stage);
  }
  refreshControls();
  fullscreenLabel(false);

  return { open, close };
}
