// The image editor: a full-window workspace for viewing a study's picture, adjusting how it is
// shown and drawing marks on it, kept as a separate PNG copy at the original's full resolution.
// The original is never changed. A small gallery lists the original and its saved copies. The
// pictures come through the backend's image lease; every asynchronous answer is checked against
// the opening serial it was started for, so a close or a new opening always wins.
import { html } from "./format.js";
import { openDialog, closeDialog } from "./motion.js";
import {
  imageShapes, shapeById, shapeAt, placeShape, clampShapeCentre, scaleFromCorner, rotateShape, shapeCorners, toPicture,
} from "./image-shapes.js";

export const MARK_COLOURS = Object.freeze([
  ["#00e5ff", "Бирюзовый"], ["#00ff88", "Зелёный"], ["#b6ff00", "Лаймовый"], ["#ffcc00", "Жёлтый"],
  ["#ff941f", "Оранжевый"], ["#ff4d5e", "Красный"], ["#ff70b8", "Розовый"], ["#ff3df2", "Пурпурный"],
  ["#b78aff", "Сиреневый"], ["#738bff", "Синий"], ["#36a9ff", "Голубой"], ["#ffffff", "Белый"],
  ["#cbd5e1", "Светло-серый"], ["#64748b", "Серый"], ["#111827", "Тёмный"],
]);
export const LINE_WIDTHS = Object.freeze([1, 2, 3, 5, 8, 12]);
export const MAX_SCALE = 8;
const ZOOM_STEP = 1.1;
const NUDGE = 20;
const HANDLE_RADIUS = 12;
const ROTATE_OFFSET = 28;

const T = {
  opening: "Открываем снимок…",
  original: "Оригинальное",
  originalStatus: "Оригинал · изменения сохраняются отдельной копией",
  copyStatus: "Сохранённая копия · оригинал не изменён",
  unreadable: "Не удалось прочитать изображение. Проверьте файл или откройте через Windows.",
  openFailed: "Не удалось открыть изображение",
  unsavedTitle: "Есть несохранённые изменения",
  unsavedText: "Оригинал не изменён. Вернитесь к снимку, чтобы сохранить отдельную копию, или отмените изменения.",
  saveTitle: "Сохранить отдельную копию",
  saveNote: "PNG, исходное разрешение. Оригинал останется без изменений.",
  saving: "Сохраняем отдельную копию…",
  saved: "Копия сохранена · ",
  saveFailed: "Не удалось сохранить. Разметка остаётся на экране — повторите попытку.",
  deleteTitle: "Удалить сохранённую копию?",
  deleteText: "Будет удалена только эта копия с компьютера. Оригинал и другие снимки сохранятся.",
  deleteDirty: " Несохранённые изменения этой копии также будут отменены.",
  deleting: "Удаляем сохранённую копию…",
  deleted: "Сохранённая копия удалена. Оригинал сохранён.",
  reset: "Несохранённые изменения отменены",
  removed: "Фигура убрана",
  selected: " · углы — размер · верхняя точка — поворот · Delete — удалить",
  galleryTitle: "Сохранённые изображения",
  loading: "Загрузка…",
  unchanged: "Без изменений",
  widthNote: "Значение задаёт толщину линии в пикселях исходного изображения, не измеряет размер на снимке.",
};

// ---- the view: pure geometry ----

// The fitting scale: the picture inside the stage, never enlarged.
export function fitScale(stageW, stageH, picW, picH) {
  return Math.min(1, Math.max(1, stageW) / picW, Math.max(1, stageH) / picH);
}

// Along one axis a picture larger than the stage moves only so far that no gap shows; a smaller
// one is centred.
function clampAxis(offset, size, stage) {
  if (size > stage) return Math.min(0, Math.max(stage - size, offset));
  return (stage - size) / 2;
}

// The view with its scale kept between the fit scale and 800 % and its offset clamped.
export function clampView(view, stage, pic) {
  const fit = fitScale(stage.w, stage.h, pic.w, pic.h);
  const scale = Math.min(MAX_SCALE, Math.max(fit, view.scale));
  return {
    scale,
    ox: clampAxis(view.ox, pic.w * scale, stage.w),
    oy: clampAxis(view.oy, pic.h * scale, stage.h),
    fit: scale <= fit + 1e-9,
  };
}

export function fittedView(stage, pic) {
  return clampView({ scale: fitScale(stage.w, stage.h, pic.w, pic.h), ox: 0, oy: 0 }, stage, pic);
}

// A zoom to `scale` that keeps the picture point under the stage point (px, py) in place.
export function zoomView(view, scale, px, py, stage, pic) {
  const x = (px - view.ox) / view.scale, y = (py - view.oy) / view.scale;
  const next = clampView({ scale, ox: 0, oy: 0 }, stage, pic);
  return clampView({ scale: next.scale, ox: px - x * next.scale, oy: py - y * next.scale }, stage, pic);
}

// The wheel's zoom factor for a delta, clamped to ±100.
export function wheelFactor(delta) {
  return Math.exp(-0.00125 * Math.max(-100, Math.min(100, Number(delta) || 0)));
}

// After the stage changed size: fitted again in fit mode, else the same picture point stays centred.
export function resizedView(view, oldStage, stage, pic) {
  if (view.fit) return fittedView(stage, pic);
  const cx = (oldStage.w / 2 - view.ox) / view.scale, cy = (oldStage.h / 2 - view.oy) / view.scale;
  return clampView({ scale: view.scale, ox: stage.w / 2 - cx * view.scale, oy: stage.h / 2 - cy * view.scale }, stage, pic);
}

// Unsaved changes: a stroke in progress, any mark, or adjustments away from neutral.
export function isDirty(s) {
  return Boolean(s.stroke) || s.marks.length > 0 || s.brightness !== 100 || s.contrast !== 100 || Boolean(s.inverted);
}

// Undo and redo of the marks list: each step keeps a copy of the list before the change.
export function createHistory() {
  const h = { undo: [], redo: [] };
  const copy = (marks) => marks.map((m) => ({ ...m, points: m.points ? m.points.map((p) => [...p]) : undefined }));
  return {
    record(marks) { h.undo.push(copy(marks)); h.redo = []; },
    undo(marks) { if (!h.undo.length) return null; h.redo.push(copy(marks)); return h.undo.pop(); },
    redo(marks) { if (!h.redo.length) return null; h.undo.push(copy(marks)); return h.redo.pop(); },
    clear() { h.undo = []; h.redo = []; },
    clearRedo() { h.redo = []; },
    canUndo: () => h.undo.length > 0,
    canRedo: () => h.redo.length > 0,
    copy,
  };
}

// The proposed name of a copy: the date and time in the Russian short date and medium time form.
export function defaultCopyName(date = new Date()) {
  return date.toLocaleString("ru-RU", { dateStyle: "short", timeStyle: "medium" });
}

export const canvasFilter = (s) => `brightness(${s.brightness}%) contrast(${s.contrast}%) invert(${s.inverted ? 1 : 0})`;

// ---- drawing (the screen and the saved copy alike, in picture pixels) ----

const paths = new Map();
function pathOf(d) {
  if (!paths.has(d)) paths.set(d, new Path2D(d));
  return paths.get(d);
}

function drawMark(ctx, m) {
  ctx.strokeStyle = m.colour;
  ctx.fillStyle = m.colour;
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  if (m.kind === "stroke") {
    const pts = m.points;
    if (pts.length === 1) {
      ctx.beginPath();
      ctx.arc(pts[0][0], pts[0][1], m.width / 2, 0, Math.PI * 2);
      ctx.fill();
      return;
    }
    ctx.lineWidth = m.width;
    ctx.beginPath();
    ctx.moveTo(pts[0][0], pts[0][1]);
    for (let i = 1; i < pts.length; i++) ctx.lineTo(pts[i][0], pts[i][1]);
    ctx.stroke();
    return;
  }
  const lib = shapeById(m.shape);
  if (!lib) return;
  const sx = m.w / lib.width, sy = m.h / lib.height;
  ctx.save();
  ctx.translate(m.x, m.y);
  ctx.rotate(m.angle || 0);
  ctx.scale(sx, sy);
  ctx.translate(-lib.width / 2, -lib.height / 2);
  ctx.lineWidth = m.width / sx;
  ctx.stroke(pathOf(lib.outline));
  if (lib.detail) {
    ctx.lineWidth = (m.width / sx) * 0.72;
    ctx.stroke(pathOf(lib.detail));
  }
  ctx.restore();
}

export function drawScene(ctx, s) {
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = "high";
  ctx.filter = canvasFilter(s);
  ctx.drawImage(s.picture, 0, 0, s.picW, s.picH);
  ctx.filter = "none";
  ctx.save();
  ctx.beginPath();
  ctx.rect(0, 0, s.picW, s.picH);
  ctx.clip();
  for (const m of s.marks) drawMark(ctx, m);
  if (s.stroke) drawMark(ctx, s.stroke);
  ctx.restore();
}

// ---- markup ----

const icon = (name) => html`<i class="${name}" aria-hidden="true"></i>`;
// `pressed` and `expanded` give the button its aria state; left out when the button has none.
const toolButton = (ie, label, name, { pressed, expanded } = {}) =>
  html`<button type="button" class="ie-tool" data-ie="${ie}" aria-label="${label}"${pressed === undefined ? "" : html` aria-pressed="${String(pressed)}"`}${expanded === undefined ? "" : html` aria-expanded="${String(expanded)}"`}>${icon(name)}</button>`;

function shapePreview(lib) {
  const pad = 4;
  const detail = lib.detail
    ? html`<path d="${lib.detail}" fill="none" stroke="currentColor" stroke-width="${Math.max(lib.width, lib.height) / 40}" stroke-linecap="round"/>`
    : "";
  const outline = html`<path d="${lib.outline}" fill="none" stroke="currentColor" stroke-width="${Math.max(lib.width, lib.height) / 28}" stroke-linejoin="round" stroke-linecap="round"/>`;
  return html`<svg viewBox="${-pad} ${-pad} ${lib.width + 2 * pad} ${lib.height + 2 * pad}" aria-hidden="true" class="ie-shape-preview">${outline}${detail}</svg>`;
}

function shapePickerMarkup() {
  const groups = [];
  for (const lib of imageShapes) {
    let g = groups.find((x) => x.name === lib.group);
    if (!g) groups.push((g = { name: lib.group, items: [] }));
    g.items.push(lib);
  }
  const shapeButton = (lib) =>
    html`<button type="button" class="ie-shape" data-ie-shape="${lib.id}" aria-label="${lib.name}">${shapePreview(lib)}<span>${lib.name}</span></button>`;
  const group = (g) => html`<div class="ie-shape-group"><h3>${g.name}</h3><div class="ie-shape-list">${g.items.map(shapeButton)}</div></div>`;
  return html`${groups.map(group)}<p class="ie-shape-note">Схемы для разметки, без масштаба в мм.</p><p class="ie-shape-note">Клик — выбор · Delete — убрать · Ctrl+D — копия.</p>`;
}

function workspaceMarkup() {
  return html`
  <div class="ie-top"><span class="ie-patient" data-ie="patient"></span></div>
  <div class="ie-stage" data-ie="stage"><canvas data-ie="canvas"></canvas>
    <div class="ie-overlay" data-ie="overlay" hidden>
      <span class="ie-handle" data-corner="0"></span><span class="ie-handle" data-corner="1"></span>
      <span class="ie-handle" data-corner="2"></span><span class="ie-handle" data-corner="3"></span>
      <span class="ie-handle ie-rotate" data-corner="rotate"></span>
    </div>
  </div>
  <div class="ie-zoom">
    ${toolButton("zoom-in", "Увеличить", "ri-zoom-in-line")}
    <span class="ie-zoom-value" data-ie="zoom-value">100%</span>
    <input type="range" class="ie-zoom-slider" data-ie="zoom-slider" min="100" max="800" value="100" aria-label="Масштаб" orient="vertical">
    ${toolButton("zoom-out", "Уменьшить", "ri-zoom-out-line")}
    ${toolButton("fit", "Вписать снимок", "ri-fullscreen-exit-line")}
    ${toolButton("one", "Масштаб 100%", "ri-aspect-ratio-line")}
  </div>
  <div class="ie-footer">
    <select id="image-variant" class="ie-variant" data-ie="variant" aria-label="Снимок"></select>
    <button type="button" class="ks-button ks-button-light ie-delete" data-ie="delete" hidden>Удалить</button>
    <button type="button" class="ks-button ie-save" data-ie="save" hidden>Сохранить копию</button>
    <span class="ie-tools">
      ${toolButton("pan", "Перемещение и выбор · пробел", "ri-drag-move-2-line", { pressed: true })}
      ${toolButton("pencil", "Карандаш", "ri-pencil-line", { pressed: false })}
      ${toolButton("shapes", "Фигуры", "ri-shapes-line", { expanded: false })}
      <button type="button" class="ie-tool ie-colour" data-ie="colour" aria-label="Цвет разметки" aria-expanded="false"><span class="ie-swatch" data-ie="swatch"></span></button>
      <select class="ie-width" data-ie="width" aria-label="Толщина линии" title="${T.widthNote}" aria-description="${T.widthNote}">
        ${LINE_WIDTHS.map((w) => html`<option value="${w}">${w} мм</option>`)}
      </select>
      ${toolButton("undo", "Отменить разметку · Ctrl+Z", "ri-arrow-go-back-line")}
      ${toolButton("redo", "Вернуть разметку · Ctrl+Y", "ri-arrow-go-forward-line")}
      <label class="ie-slider">${icon("ri-sun-line")}<input type="range" data-ie="brightness" min="30" max="200" value="100" aria-label="Яркость"></label>
      <label class="ie-slider">${icon("ri-contrast-2-line")}<input type="range" data-ie="contrast" min="30" max="250" value="100" aria-label="Контраст"></label>
      ${toolButton("invert", "Инверсия", "ri-contrast-drop-2-line", { pressed: false })}
      <button type="button" class="ks-button ks-button-light ie-reset" data-ie="reset" data-tooltip="Отменить все несохранённые изменения текущего снимка">Сбросить</button>
    </span>
    <button type="button" class="ks-button ks-button-light ie-close" data-ie="close">Закрыть</button>
  </div>
  <p class="ie-status" data-ie="status" role="status"></p>
  <div class="ie-loading" data-ie="loading" hidden><span data-ie="loading-text">${T.opening}</span></div>
  <div class="ie-popover ie-shapes-picker" data-ie="shape-picker" hidden>${shapePickerMarkup()}</div>
  <div class="ie-popover ie-colours" data-ie="colour-picker" hidden>${MARK_COLOURS.map(([c, n]) =>
    html`<button type="button" class="ie-colour-choice" data-ie-colour="${c}" aria-label="${n}" style="--ie-c:${c}"></button>`)}</div>`;
}

// ---- the editor ----

// The workspace, gallery and question dialogs, made once and kept in the page body.
function workspaceElements(doc) {
  const make = (id, cls, label) => {
    let el = doc.getElementById(id);
    if (!el) {
      el = doc.createElement("dialog");
      el.id = id;
      el.className = cls;
      el.setAttribute("aria-label", label);
      doc.body.append(el);
    }
    return el;
  };
  const workspace = make("image-editor", "image-editor", "Просмотр и разметка снимка");
  const gallery = make("image-gallery", "ks-dialog image-gallery", T.galleryTitle);
  const prompt = make("image-prompt", "ks-dialog image-prompt", "Вопрос");
  workspace.innerHTML = String(workspaceMarkup());
  const part = (name) => workspace.querySelector(`[data-ie="${name}"]`);
  return {
    workspace, gallery, prompt, part,
    stage: part("stage"), canvas: part("canvas"), overlay: part("overlay"), variant: part("variant"), statusLine: part("status"),
  };
}

function initialState() {
  return {
    token: "", prefix: "", study: null, copies: [], selected: "original",
    picture: null, picW: 0, picH: 0,
    serial: 0, load: 0, loading: false, saving: false, deleting: false, preparing: false,
    question: null, workspaceOpen: false, galleryOpen: false,
    marks: [], stroke: null, tool: "pan", selectedId: 0, drag: null, space: false,
    view: { scale: 1, ox: 0, oy: 0, fit: true }, stageSize: { w: 1, h: 1 },
    brightness: 100, contrast: 100, inverted: false,
    colour: MARK_COLOURS[0][0], width: 3, shapeCount: 0, nextShapeId: 1,
    restoreWindow: false, focusBefore: null, sentDirty: false, exitRunning: false, paintQueued: false,
  };
}

// Each part below takes the editor `ed` (its state, elements and collaborators, and the operations
// of the other parts, reached through `ed` when called) and answers the operations it adds.

// The workspace flag, the window calls, the status line and the controls' state.
function workspaceControls(ed) {
  const { invoke, runtime, part, stage, variant, statusLine, history, st, dirty, running, selectedShape, copyById } = ed;
  // Every SetImageEditorOpen goes through one chain, so the calls reach the backend in order.
  let flagChain = Promise.resolve();
  function setOpen(on) {
    const call = flagChain.then(() => invoke("SetImageEditorOpen", on));
    flagChain = call.catch(() => {});
    return call;
  }

  // The framework's window operations exist only in the desktop window, not in a plain browser.
  function windowCall(name) {
    const fn = runtime()[name];
    if (typeof fn !== "function") return Promise.resolve(undefined);
    try { return Promise.resolve(fn.call(runtime())).catch(() => undefined); } catch { return Promise.resolve(undefined); }
  }

  function setStatus(text) { statusLine.textContent = text || ""; statusLine.hidden = !text; }
  function setLoading(text) {
    const box = part("loading");
    box.hidden = !text;
    if (text) part("loading-text").textContent = text;
  }

  // The backend hears of unsaved changes (or a save running) only when the value changes.
  function reportDirty() {
    const value = dirty() || st.saving;
    if (!st.token || value === st.sentDirty) return;
    st.sentDirty = value;
    invoke("SetImageEditorDirty", st.token, value).catch(() => {});
  }

  function refresh() {
    const shape = selectedShape();
    part("save").hidden = !dirty();
    part("save").disabled = running() || !st.picture;
    part("delete").hidden = st.selected === "original" || !copyById(st.selected);
    part("delete").disabled = running();
    part("undo").disabled = !history.canUndo() || running();
    part("redo").disabled = !history.canRedo() || running();
    part("pan").setAttribute("aria-pressed", String(st.tool === "pan"));
    part("pencil").setAttribute("aria-pressed", String(st.tool === "pencil"));
    part("invert").setAttribute("aria-pressed", String(st.inverted));
    part("brightness").value = String(st.brightness);
    part("contrast").value = String(st.contrast);
    const colour = shape ? shape.colour : st.colour;
    part("swatch").style.background = colour;
    part("width").value = String(shape ? shape.width : st.width);
    variant.disabled = running();
    const fitted = st.picture ? fitScale(st.stageSize.w, st.stageSize.h, st.picW, st.picH) : 1;
    part("zoom-value").textContent = Math.round(st.view.scale * 100) + "%";
    const slider = part("zoom-slider");
    slider.min = String(Math.round(fitted * 100));
    slider.value = String(Math.round(st.view.scale * 100));
    part("zoom-out").disabled = !st.picture || st.view.scale <= fitted + 1e-9;
    part("zoom-in").disabled = !st.picture || st.view.scale >= MAX_SCALE - 1e-9;
    stage.dataset.cursor = st.drag && st.drag.type === "pan" ? "grabbing"
      : st.tool === "pencil" && !st.space ? "crosshair"
      : st.picture && (st.picW * st.view.scale > st.stageSize.w || st.picH * st.view.scale > st.stageSize.h) ? "grab" : "default";
    reportDirty();
  }

  function rebuildVariants() {
    const options = [["original", T.original], ...st.copies.map((c) => [c.id, c.name])];
    variant.innerHTML = String(html`${options.map(([id, name]) => html`<option value="${id}">${name}</option>`)}`);
    variant.value = st.selected;
  }
  return { setOpen, windowCall, setStatus, setLoading, refresh, rebuildVariants };
}

// The view: fitting, zooming, the picture's coordinates and the painting of the stage.
function editorView(ed) {
  const { win, stage, canvas, overlay, st, selectedShape } = ed;
  function measure() {
    const r = stage.getBoundingClientRect();
    return { w: Math.max(1, r.width), h: Math.max(1, r.height) };
  }
  const pic = () => ({ w: st.picW, h: st.picH });

  function fit() {
    st.stageSize = measure();
    if (st.picture) st.view = fittedView(st.stageSize, pic());
    schedulePaint();
  }

  function zoomTo(scale, px = st.stageSize.w / 2, py = st.stageSize.h / 2) {
    if (!st.picture) return;
    st.view = zoomView(st.view, scale, px, py, st.stageSize, pic());
    schedulePaint();
  }

  const toPic = (sx, sy) => [(sx - st.view.ox) / st.view.scale, (sy - st.view.oy) / st.view.scale];
  const toScreen = ([x, y]) => [x * st.view.scale + st.view.ox, y * st.view.scale + st.view.oy];
  const onPicture = ([x, y]) => x >= 0 && y >= 0 && x <= st.picW && y <= st.picH;
  const clampPic = ([x, y]) => [Math.min(Math.max(x, 0), st.picW), Math.min(Math.max(y, 0), st.picH)];

  function schedulePaint() {
    if (st.paintQueued) return;
    st.paintQueued = true;
    win.requestAnimationFrame(() => { st.paintQueued = false; paint(); });
  }

  function paint() {
    const ratio = win.devicePixelRatio || 1;
    const size = measure();
    if (size.w !== st.stageSize.w || size.h !== st.stageSize.h) {
      if (st.picture) st.view = resizedView(st.view, st.stageSize, size, pic());
      st.stageSize = size;
    }
    const w = Math.round(size.w * ratio), h = Math.round(size.h * ratio);
    if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
    canvas.style.width = size.w + "px";
    canvas.style.height = size.h + "px";
    const ctx = canvas.getContext("2d");
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, w, h);
    if (st.picture) {
      const { scale, ox, oy } = st.view;
      ctx.setTransform(ratio * scale, 0, 0, ratio * scale, ratio * ox, ratio * oy);
      drawScene(ctx, st);
    }
    paintHandles();
    ed.refresh();
  }

  function handlePoints(shape) {
    const corners = shapeCorners(shape).map(toScreen);
    const lib = { width: 1, height: 1 };
    const [tx, ty] = toScreen(toPicture(shape, lib, [0.5, 0]));
    const a = shape.angle || 0;
    return { corners, rotate: [tx + Math.sin(a) * ROTATE_OFFSET, ty - Math.cos(a) * ROTATE_OFFSET] };
  }

  function paintHandles() {
    const shape = selectedShape();
    overlay.hidden = !shape;
    if (!shape) return;
    const { corners, rotate } = handlePoints(shape);
    for (const el of overlay.querySelectorAll(".ie-handle")) {
      const [x, y] = el.dataset.corner === "rotate" ? rotate : corners[Number(el.dataset.corner)];
      el.style.transform = `translate(${x}px, ${y}px)`;
    }
  }
  return { pic, fit, zoomTo, toPic, onPicture, clampPic, schedulePaint, handlePoints };
}

// The marks list: every change recorded for undo, the selected shape and the stroke in progress.
function marks(ed) {
  const { part, history, st, selectedShape } = ed;
  function change(fn) {
    history.record(st.marks);
    fn();
    ed.schedulePaint();
  }

  function resetEdits() {
    st.marks = [];
    st.stroke = null;
    st.drag = null;
    st.selectedId = 0;
    history.clear();
    st.brightness = 100;
    st.contrast = 100;
    st.inverted = false;
  }

  function select(id) {
    st.selectedId = id;
    const shape = selectedShape();
    if (shape) ed.setStatus(shapeById(shape.shape).name + T.selected);
    ed.schedulePaint();
  }
  function deselect() {
    if (!st.selectedId) return;
    st.selectedId = 0;
    ed.schedulePaint();
  }

  function endStroke() {
    if (!st.stroke) return;
    const stroke = st.stroke;
    st.stroke = null;
    change(() => { st.marks = [...st.marks, stroke]; });
  }

  function closePickers() {
    part("shape-picker").hidden = true;
    part("colour-picker").hidden = true;
    part("shapes").setAttribute("aria-expanded", "false");
    part("colour").setAttribute("aria-expanded", "false");
  }
  return { change, resetEdits, select, deselect, endStroke, closePickers };
}

// Shapes from the library: adding, moving by keys, copying and removing the selected one.
function shapes(ed) {
  const { st, running, selectedShape } = ed;
  function addShape(id) {
    if (!st.picture || running()) return;
    ed.endStroke();
    const [cx, cy] = ed.toPic(st.stageSize.w / 2, st.stageSize.h / 2);
    const placed = placeShape(id, { picW: st.picW, picH: st.picH, scale: st.view.scale, centreX: cx, centreY: cy, count: st.shapeCount++ });
    const shape = { kind: "shape", id: st.nextShapeId++, shape: id, ...placed, colour: st.colour, width: st.width };
    ed.change(() => { st.marks = [...st.marks, shape]; });
    st.tool = "pan";
    ed.closePickers();
    ed.select(shape.id);
  }

  function updateShape(id, fields) {
    st.marks = st.marks.map((m) => (m.kind === "shape" && m.id === id ? { ...m, ...fields } : m));
  }

  function duplicateShape() {
    const shape = selectedShape();
    if (!shape) return;
    const moved = { ...shape, x: shape.x + NUDGE / st.view.scale, y: shape.y + NUDGE / st.view.scale };
    const corners = shapeCorners(moved);
    const maxX = Math.max(...corners.map((p) => p[0])), maxY = Math.max(...corners.map((p) => p[1]));
    if (maxX > st.picW) moved.x -= Math.min(maxX - st.picW, NUDGE / st.view.scale);
    if (maxY > st.picH) moved.y -= Math.min(maxY - st.picH, NUDGE / st.view.scale);
    const copy = { ...moved, id: st.nextShapeId++ };
    st.shapeCount++;
    ed.change(() => { st.marks = [...st.marks, copy]; });
    ed.select(copy.id);
  }

  function nudgeShape(dx, dy) {
    const shape = selectedShape();
    if (!shape) return;
    const moved = { ...shape, x: shape.x + dx / st.view.scale, y: shape.y + dy / st.view.scale };
    const [x, y] = ed.clampPic([moved.x, moved.y]);
    ed.change(() => updateShape(shape.id, { x, y }));
  }

  function removeShape() {
    const shape = selectedShape();
    if (!shape) return;
    ed.change(() => { st.marks = st.marks.filter((m) => m !== shape); });
    st.selectedId = 0;
    ed.setStatus(T.removed);
  }
  return { addShape, updateShape, duplicateShape, nudgeShape, removeShape };
}

// Undo and redo of the marks, and the reset of every unsaved change.
function undoAndRedo(ed) {
  const { history, st, running, selectedShape } = ed;
  function undo() {
    if (running()) return;
    ed.endStroke();
    const prev = history.undo(st.marks);
    if (prev) { st.marks = prev; if (!selectedShape()) st.selectedId = 0; ed.schedulePaint(); }
  }
  function redo() {
    if (running()) return;
    const next = history.redo(st.marks);
    if (next) { st.marks = next; if (!selectedShape()) st.selectedId = 0; ed.schedulePaint(); }
  }

  function resetAll() {
    ed.resetEdits();
    ed.fit();
    ed.setStatus(T.reset);
  }
  return { undo, redo, resetAll };
}

// The question dialog: one question at a time.
function questions(ed) {
  const { prompt, st } = ed;
  // Shows one question; resolves with the button index (0 declines), or with the field's text when
  // the question has a field and is accepted (null when declined).
  function ask({ title, text, name, field, buttons }) {
    if (st.question) return Promise.resolve(field ? null : 0);
    if (st.stroke) ed.endStroke();
    ed.deselect();
    ed.closePickers();
    return new Promise((resolve) => {
      prompt.innerHTML = String(html`<div class="dialog-head"><h2>${title}</h2></div><div class="dialog-body">
        ${name ? html`<p class="dialog-text ip-name"><strong>${name}</strong></p>` : ""}
        ${field ? html`<label class="ip-field"><span>${field.label}</span><input type="text" maxlength="${field.max}" required value="${field.value}"></label>` : ""}
        ${text ? html`<p class="dialog-text ip-text">${text}</p>` : ""}
        <div class="dialog-actions">${buttons.map((b, i) => html`<button type="button" class="ks-button${i === 0 ? " ks-button-light" : ""}" data-answer="${i}">${b}</button>`)}</div></div>`);
      const input = prompt.querySelector("input");
      const accept = prompt.querySelector('[data-answer="1"]');
      const sync = () => { if (input) accept.disabled = !input.value.trim(); };
      st.question = {
        answer(i) {
          if (i === 1 && input && !input.value.trim()) return;
          st.question = null;
          closeDialog(prompt);
          resolve(field ? (i === 1 ? input.value.trim() : null) : i);
          ed.refresh();
        },
      };
      if (input) {
        input.addEventListener("input", sync);
        input.addEventListener("keydown", (ev) => { if (ev.key === "Enter") { ev.preventDefault(); st.question?.answer(1); } });
      }
      sync();
      openDialog(prompt);
      if (input) { input.focus(); input.select(); } else prompt.querySelector('[data-answer="0"]').focus();
    });
  }
  prompt.addEventListener("click", (ev) => {
    const b = ev.target.closest("[data-answer]");
    if (b && !b.disabled) st.question?.answer(Number(b.dataset.answer));
  });
  prompt.addEventListener("cancel", (ev) => { ev.preventDefault(); st.question?.answer(0); });
  // The browser may close a dialog on Escape without a cancellable event; such a close counts as
  // the declining answer.
  prompt.addEventListener("close", () => { st.question?.answer(0); });

  const askUnsaved = async () => (await ask({ title: T.unsavedTitle, text: T.unsavedText, buttons: ["Вернуться", "Не сохранять"] })) === 1;
  return { ask, askUnsaved };
}

// Loading a picture: the newest load of the current opening wins; a failed one keeps the previous picture.
function pictureLoading(ed) {
  const { win, variant, st } = ed;
  async function loadPicture(id) {
    const serial = st.serial;
    const load = ++st.load;
    const previous = st.selected;
    st.loading = true;
    ed.setLoading(T.opening);
    ed.setStatus("");
    ed.refresh();
    const img = new win.Image();
    try {
      img.src = st.prefix + id;
      await img.decode();
    } catch {
      if (load !== st.load || serial !== st.serial) return;
      st.loading = false;
      ed.setLoading("");
      variant.value = previous;
      ed.setStatus(T.unreadable);
      ed.refresh();
      const err = new Error(T.openFailed);
      err.statusShown = true;
      throw err;
    }
    if (load !== st.load || serial !== st.serial) return;
    st.loading = false;
    ed.setLoading("");
    st.picture = img;
    st.picW = img.naturalWidth;
    st.picH = img.naturalHeight;
    st.selected = id;
    st.tool = "pan";
    ed.resetEdits();
    ed.rebuildVariants();
    ed.fit();
    ed.setStatus(id === "original" ? T.originalStatus : T.copyStatus);
    ed.refresh();
  }
  return { loadPicture };
}

// Opening the workspace on a study: the workspace flag, the lease, the window, then the picture.
function opening(ed) {
  const { doc, invoke, onSaved, onError, workspace, part, st, dirty, copyById } = ed;
  async function open(study, copyId) {
    if (!study || st.preparing || st.saving || st.deleting) return false;
    if (st.workspaceOpen && dirty() && !(await ed.askUnsaved())) return false;
    if (st.preparing || st.saving || st.deleting) return false;
    ed.shutdown();
    st.focusBefore = doc.activeElement;
    const serial = ++st.serial;
    st.preparing = true;
    st.study = study;
    part("patient").textContent = (study.record && study.record.name) || "";
    try {
      await ed.setOpen(true);
      if (serial !== st.serial) return false;
      st.workspaceOpen = true;
      ed.setLoading(T.opening);
      ed.setStatus("");
      ed.rebuildVariants();
      openDialog(workspace);
      ed.fit();
      const lease = await invoke("PrepareStudyImage", study.key);
      if (serial !== st.serial) {
        if (lease && lease.token) invoke("CloseStudyImage", lease.token).catch(onError);
        return false;
      }
      takeLease(lease);
      st.preparing = false;
      const maximised = await ed.windowCall("WindowIsMaximised");
      if (serial !== st.serial) return false;
      const was = maximised === undefined ? true : Boolean(maximised);
      st.restoreWindow = !was;
      if (!was) await ed.windowCall("WindowMaximise");
      if (serial !== st.serial) return false;
      const wanted = typeof copyId === "string" && copyById(copyId) ? copyId : "original";
      await ed.loadPicture(wanted);
      return true;
    } catch (err) {
      if (serial === st.serial) {
        if (!err || !err.statusShown) ed.setStatus(err && err.message ? err.message : T.openFailed);
        ed.setLoading("");
        onError(err);
      }
      return false;
    } finally {
      if (serial === st.serial) { st.preparing = false; st.loading = false; ed.refresh(); }
    }
  }

  function takeLease(lease) {
    st.token = String((lease && lease.token) || "");
    st.prefix = String((lease && lease.url) || "").replace(/original$/, "");
    st.copies = Array.isArray(lease && lease.items) ? lease.items : [];
    st.sentDirty = false;
    onSaved(st.study.key, st.copies);
  }
  return { open, takeLease };
}

// Closing: the lease released, the workspace flag off and the window restored.
function closing(ed) {
  const { win, invoke, onError, onIdle, workspace, gallery, prompt, st, dirty } = ed;
  // Drops everything of the current opening and releases its lease; answers whether anything was open.
  function shutdown() {
    const active = st.workspaceOpen || st.galleryOpen || st.preparing || Boolean(st.token);
    ++st.serial;
    ++st.load;
    st.workspaceOpen = false;
    st.galleryOpen = false;
    if (st.question) st.question.answer(0);
    closeDialog(prompt);
    if (workspace.open) closeDialog(workspace);
    if (gallery.open) closeDialog(gallery);
    st.picture = null;
    st.picW = 0;
    st.picH = 0;
    st.copies = [];
    st.selected = "original";
    st.study = null;
    ed.resetEdits();
    st.tool = "pan";
    st.space = false;
    st.preparing = false;
    st.loading = false;
    st.saving = false;
    st.deleting = false;
    ed.closePickers();
    ed.setStatus("");
    ed.setLoading("");
    if (st.token) {
      const token = st.token;
      st.token = "";
      invoke("CloseStudyImage", token).catch(onError);
    }
    st.sentDirty = false;
    return active;
  }

  async function close(force = false) {
    if (!force) {
      if (st.saving || st.deleting || st.question) return false;
      if (st.workspaceOpen && dirty() && !(await ed.askUnsaved())) return false;
    }
    if (!shutdown()) return true;
    ed.setOpen(false).catch(() => {});
    if (st.restoreWindow) {
      st.restoreWindow = false;
      ed.windowCall("WindowUnmaximise");
    }
    if (!force) {
      const back = st.focusBefore;
      st.focusBefore = null;
      if (back && back.isConnected && typeof back.focus === "function") back.focus();
      win.setTimeout(() => onIdle(), 0);
    }
    return true;
  }

  const busy = () => st.preparing || st.workspaceOpen || st.galleryOpen;
  return { shutdown, close, busy };
}

// Saving a copy: the picture with its adjustments and marks at full resolution, as a PNG.
function savingACopy(ed) {
  const { win, doc, invoke, onSaved, onError, st, dirty, running } = ed;
  const nextFrame = () => new Promise((resolve) => win.requestAnimationFrame(() => resolve()));

  function exportPNG() {
    const out = doc.createElement("canvas");
    out.width = st.picW;
    out.height = st.picH;
    drawScene(out.getContext("2d"), st);
    const url = out.toDataURL("image/png");
    out.width = 1;
    out.height = 1;
    return url;
  }

  async function saveCopy() {
    if (!dirty() || running() || st.question || !st.picture) return;
    const name = await ed.ask({
      title: T.saveTitle, text: T.saveNote, buttons: ["Отмена", "Сохранить"],
      field: { label: "Название", value: defaultCopyName(new Date()), max: 120 },
    });
    if (name === null || !st.picture || running()) return;
    const serial = st.serial;
    const key = st.study.key;
    st.saving = true;
    ed.setLoading(T.saving);
    ed.refresh();
    let copy;
    try {
      await nextFrame();
      if (serial !== st.serial) return;
      copy = await invoke("SaveImageEdit", st.token, name, exportPNG());
    } catch (err) {
      if (serial !== st.serial) return;
      st.saving = false;
      ed.setLoading("");
      ed.setStatus(T.saveFailed);
      ed.refresh();
      onError(err);
      return;
    }
    if (serial !== st.serial) return;
    st.saving = false;
    st.copies = [...st.copies, copy];
    onSaved(key, st.copies);
    try {
      await ed.loadPicture(copy.id);
    } catch (err) {
      onError(err);
    }
    if (serial !== st.serial) return;
    ed.rebuildVariants();
    ed.setStatus(T.saved + copy.name);
    ed.refresh();
  }
  return { saveCopy };
}

// Deleting a saved copy, from the workspace or the gallery; never the original.
function deletingACopy(ed) {
  const { invoke, onSaved, onError, st, dirty, running, copyById } = ed;
  async function deleteCopy(id) {
    const copy = copyById(id);
    if (!copy || running() || st.question) return;
    const shown = st.workspaceOpen && st.selected === id;
    const yes = await ed.ask({ title: T.deleteTitle, name: copy.name, text: T.deleteText + (shown && dirty() ? T.deleteDirty : ""), buttons: ["Отмена", "Удалить"] });
    if (yes !== 1 || running()) return;
    const serial = st.serial;
    const key = st.study.key;
    st.deleting = true;
    if (st.workspaceOpen) ed.setLoading(T.deleting);
    ed.setStatus(T.deleting);
    ed.galleryBusy(true);
    ed.galleryError("");
    ed.refresh();
    try {
      const list = await invoke("DeleteImageEdit", st.token, id, true);
      if (serial !== st.serial) return;
      st.copies = Array.isArray(list) ? list : [];
      onSaved(key, st.copies);
      st.deleting = false;
      ed.setLoading("");
      if (st.workspaceOpen && st.selected === id) {
        try { await ed.loadPicture("original"); } catch (err) { onError(err); }
        if (serial !== st.serial) return;
      }
      ed.rebuildVariants();
      ed.renderGallery();
      ed.setStatus(T.deleted);
    } catch (err) {
      if (serial !== st.serial) return;
      const message = err && err.message ? err.message : T.openFailed;
      ed.setStatus(message);
      ed.galleryError(message);
      onError(err);
    } finally {
      if (serial === st.serial) {
        st.deleting = false;
        if (!st.loading) ed.setLoading("");
        ed.galleryBusy(false);
        ed.refresh();
      }
    }
  }
  return { deleteCopy };
}

// The gallery of the original and its saved copies.
function galleryDialog(ed) {
  const { doc, invoke, onError, gallery, st } = ed;
  function galleryShell(body) {
    gallery.innerHTML = String(html`<div class="dialog-head"><h2>${T.galleryTitle}</h2>
      <button type="button" class="icon-button" data-ig="close" aria-label="Закрыть">${icon("ri-close-line")}</button></div>
      <div class="dialog-body"><p class="ig-error" data-ig="error" role="alert" hidden></p><div class="ig-list" data-ig="list">${body}</div></div>`);
  }
  const galleryError = (text) => {
    const line = gallery.querySelector('[data-ig="error"]');
    if (!line) return;
    line.textContent = text || "";
    line.hidden = !text;
  };
  const galleryBusy = (on) => { for (const b of gallery.querySelectorAll(".ig-list button")) b.disabled = on; };
  const createdText = (v) => { const d = new Date(v); return Number.isFinite(d.getTime()) ? d.toLocaleString("ru-RU") : String(v || ""); };

  function renderGallery() {
    if (!st.galleryOpen) return;
    const list = gallery.querySelector('[data-ig="list"]');
    if (!list) return;
    const item = (id, name, date, removable) => html`<div class="ig-item">
      <button type="button" class="ig-pick" data-ig-pick="${id}"><img loading="lazy" alt="" src="${st.prefix + id + "?thumb=1"}">
      <span class="ig-name">${name}</span><span class="ig-date">${date}</span></button>
      ${removable ? html`<button type="button" class="icon-button ig-delete" data-ig-delete="${id}" aria-label="${"Удалить копию: " + name}">${icon("ri-close-line")}</button>` : ""}</div>`;
    list.innerHTML = String(html`${item("original", T.original, T.unchanged, false)}${st.copies.map((c) => item(c.id, c.name, createdText(c.created), true))}`);
  }

  async function showGallery(study) {
    if (!study || st.preparing || st.workspaceOpen || st.galleryOpen) return;
    ed.shutdown();
    st.focusBefore = doc.activeElement;
    const serial = ++st.serial;
    st.galleryOpen = true;
    st.study = study;
    galleryShell(html`<p class="ig-loading">${T.loading}</p>`);
    openDialog(gallery);
    st.preparing = true;
    try {
      await ed.setOpen(true);
      if (serial !== st.serial) return;
      const lease = await invoke("PrepareStudyImage", study.key);
      if (serial !== st.serial) {
        if (lease && lease.token) invoke("CloseStudyImage", lease.token).catch(onError);
        return;
      }
      ed.takeLease(lease);
      renderGallery();
    } catch (err) {
      if (serial !== st.serial) return;
      const list = gallery.querySelector('[data-ig="list"]');
      if (list) list.innerHTML = String(html`<p class="ig-failure">${err && err.message ? err.message : T.openFailed}</p>`);
      onError(err);
    } finally {
      if (serial === st.serial) st.preparing = false;
    }
  }

  gallery.addEventListener("click", async (ev) => {
    const b = ev.target.closest("button");
    if (!b || b.disabled) return;
    if (b.dataset.ig === "close") { ed.close(false); return; }
    if (b.dataset.igDelete) { ed.deleteCopy(b.dataset.igDelete); return; }
    if (b.dataset.igPick && !st.deleting) {
      const study = st.study;
      const id = b.dataset.igPick;
      if (await ed.close(false)) ed.open(study, id);
    }
  });
  gallery.addEventListener("cancel", (ev) => { ev.preventDefault(); if (!st.deleting) ed.close(false); });
  gallery.addEventListener("close", () => {
    if (!st.galleryOpen) return;
    gallery.showModal();
    if (!st.deleting) ed.close(false);
  });
  return { galleryError, galleryBusy, renderGallery, showGallery };
}

// The workspace's buttons, sliders and picture choice.
function bindControls(ed) {
  const { onError, workspace, part, variant, st, dirty, running, selectedShape } = ed;
  workspace.addEventListener("click", (ev) => {
    const b = ev.target.closest("button");
    if (!b || b.disabled) return;
    if (b.dataset.ieShape) { ed.addShape(b.dataset.ieShape); return; }
    if (b.dataset.ieColour) { setColour(b.dataset.ieColour); return; }
    switch (b.dataset.ie) {
      case "close": ed.close(false); break;
      case "save": ed.saveCopy(); break;
      case "delete": ed.deleteCopy(st.selected); break;
      case "pan": st.tool = "pan"; ed.refresh(); break;
      case "pencil": st.tool = "pencil"; ed.deselect(); ed.refresh(); break;
      case "shapes": togglePicker("shape-picker", "shapes"); break;
      case "colour": togglePicker("colour-picker", "colour"); break;
      case "undo": ed.undo(); break;
      case "redo": ed.redo(); break;
      case "invert": st.inverted = !st.inverted; ed.schedulePaint(); break;
      case "reset": ed.resetAll(); break;
      case "zoom-in": ed.zoomTo(st.view.scale * ZOOM_STEP); break;
      case "zoom-out": ed.zoomTo(st.view.scale / ZOOM_STEP); break;
      case "fit": ed.fit(); break;
      case "one": ed.zoomTo(1); break;
      default: break;
    }
  });

  function togglePicker(name, button) {
    const el = part(name);
    const show = el.hidden;
    ed.closePickers();
    el.hidden = !show;
    part(button).setAttribute("aria-expanded", String(show));
  }

  function setColour(colour) {
    ed.closePickers();
    const shape = selectedShape();
    if (shape) { if (shape.colour !== colour) ed.change(() => ed.updateShape(shape.id, { colour })); }
    else st.colour = colour;
    ed.schedulePaint();
  }

  part("width").addEventListener("change", () => {
    const width = Number(part("width").value);
    const shape = selectedShape();
    if (shape) { if (shape.width !== width) ed.change(() => ed.updateShape(shape.id, { width })); }
    else st.width = width;
    ed.schedulePaint();
  });
  part("brightness").addEventListener("input", () => { st.brightness = Number(part("brightness").value); ed.schedulePaint(); });
  part("contrast").addEventListener("input", () => { st.contrast = Number(part("contrast").value); ed.schedulePaint(); });
  part("zoom-slider").addEventListener("input", () => ed.zoomTo(Number(part("zoom-slider").value) / 100));

  variant.addEventListener("change", async () => {
    const wanted = variant.value;
    if (wanted === st.selected || running()) { variant.value = st.selected; return; }
    if (dirty() && !(await ed.askUnsaved())) { variant.value = st.selected; return; }
    ed.loadPicture(wanted).catch(onError);
  });

  // Focusing another control deselects the shape.
  workspace.addEventListener("focusin", (ev) => {
    const control = ev.target.closest("button, input, select");
    if (control && !control.closest(".ie-colours, [data-ie=colour], [data-ie=width]")) ed.deselect();
  });
}

// Pointer input on the stage: moving the view, drawing and dragging shapes.
function bindPointer(ed) {
  const { stage, history, st, running, selectedShape } = ed;
  const stagePoint = (ev) => { const r = stage.getBoundingClientRect(); return [ev.clientX - r.left, ev.clientY - r.top]; };
  const movable = () => st.picW * st.view.scale > st.stageSize.w || st.picH * st.view.scale > st.stageSize.h;

  function handleAt(sp) {
    const shape = selectedShape();
    if (!shape) return null;
    const { corners, rotate } = ed.handlePoints(shape);
    const all = [...corners.map((p, i) => [i, p]), ["rotate", rotate]];
    let best = null;
    for (const [id, [x, y]] of all) {
      const d = Math.hypot(x - sp[0], y - sp[1]);
      if (d <= HANDLE_RADIUS && (!best || d < best.d)) best = { id, d };
    }
    return best ? best.id : null;
  }

  stage.addEventListener("pointerdown", (ev) => {
    if (!st.picture || running() || st.question) return;
    const sp = stagePoint(ev);
    const pp = ed.toPic(...sp);
    ed.closePickers();
    const panDrag = () => {
      if (ed.onPicture(pp) && movable()) st.drag = { type: "pan", start: sp, view: { ...st.view } };
    };
    if (ev.button === 1 || (ev.button === 0 && st.space)) {
      ev.preventDefault();
      panDrag();
    } else if (ev.button === 0 && st.tool === "pencil") {
      if (!ed.onPicture(pp)) return;
      st.stroke = { kind: "stroke", colour: st.colour, width: st.width, points: [pp] };
      st.drag = { type: "stroke" };
      history.clearRedo();
    } else if (ev.button === 0) {
      const handle = handleAt(sp);
      const shape = selectedShape();
      if (handle !== null && shape) {
        st.drag = handle === "rotate"
          ? { type: "rotate", id: shape.id, from: pp, start: { ...shape }, before: history.copy(st.marks) }
          : { type: "corner", corner: handle, id: shape.id, start: { ...shape }, before: history.copy(st.marks) };
      } else {
        const hit = shapeAt(st.marks, pp[0], pp[1], st.view.scale);
        if (hit) {
          ed.select(hit.id);
          st.drag = { type: "move", id: hit.id, from: pp, start: { ...hit }, before: history.copy(st.marks) };
        } else {
          ed.deselect();
          panDrag();
        }
      }
    } else return;
    if (st.drag) stage.setPointerCapture(ev.pointerId);
    ed.schedulePaint();
  });

  stage.addEventListener("pointermove", (ev) => {
    const drag = st.drag;
    if (!drag) return;
    const sp = stagePoint(ev);
    if (drag.type === "pan") {
      st.view = clampView({ ...drag.view, ox: drag.view.ox + sp[0] - drag.start[0], oy: drag.view.oy + sp[1] - drag.start[1] }, st.stageSize, ed.pic());
    } else if (drag.type === "stroke" && st.stroke) {
      const events = typeof ev.getCoalescedEvents === "function" ? ev.getCoalescedEvents() : [];
      for (const e of events.length ? events : [ev]) st.stroke.points.push(ed.clampPic(ed.toPic(...stagePoint(e))));
    } else {
      const pp = ed.toPic(...sp);
      if (drag.type === "move") {
        const [x, y] = ed.clampPic([drag.start.x + pp[0] - drag.from[0], drag.start.y + pp[1] - drag.from[1]]);
        ed.updateShape(drag.id, { x, y });
      } else if (drag.type === "rotate") {
        ed.updateShape(drag.id, { angle: rotateShape([drag.start.x, drag.start.y], drag.start.angle, drag.from, pp, ev.shiftKey) });
      } else if (drag.type === "corner") {
        const next = scaleFromCorner(drag.start, drag.corner, pp[0], pp[1], st.view.scale);
        ed.updateShape(drag.id, { w: next.w, h: next.h, x: next.x, y: next.y });
      }
    }
    ed.schedulePaint();
  });

  function endDrag() {
    const drag = st.drag;
    if (!drag) return;
    st.drag = null;
    if (drag.type === "stroke") ed.endStroke();
    else if (drag.before && JSON.stringify(drag.before) !== JSON.stringify(st.marks)) {
      const after = st.marks;
      st.marks = drag.before;
      ed.change(() => { st.marks = after; });
    }
    ed.schedulePaint();
  }
  stage.addEventListener("pointerup", endDrag);
  stage.addEventListener("pointercancel", endDrag);
  stage.addEventListener("lostpointercapture", endDrag);

  stage.addEventListener("wheel", (ev) => {
    if (!st.picture || st.question) return;
    ev.preventDefault();
    const [x, y] = stagePoint(ev);
    ed.zoomTo(st.view.scale * wheelFactor(ev.deltaY), x, y);
  }, { passive: false });

  stage.addEventListener("dblclick", () => {
    if (st.tool === "pan" && !selectedShape()) ed.fit();
  });
}

// Keyboard input, Escape, and the window losing the focus or changing size.
function bindKeyboard(ed) {
  const { win, doc, workspace, part, st, selectedShape } = ed;
  const typing = (el) => el && (el.tagName === "INPUT" && !["range", "checkbox", "button"].includes(el.type) || el.tagName === "TEXTAREA" || el.isContentEditable);

  doc.addEventListener("keydown", (ev) => {
    if (!st.workspaceOpen || st.question || st.loading || st.saving || typing(ev.target)) return;
    const ctrl = ev.ctrlKey || ev.metaKey;
    const shape = selectedShape();
    if (ev.code === "Space" && !ctrl) {
      ev.preventDefault();
      if (!st.space) { st.space = true; ed.endStroke(); ed.refresh(); }
      return;
    }
    if (ctrl && ev.code === "KeyZ") { ev.preventDefault(); if (ev.shiftKey) ed.redo(); else ed.undo(); return; }
    if (ctrl && ev.code === "KeyY") { ev.preventDefault(); ed.redo(); return; }
    if (ctrl && ev.code === "KeyS") { ev.preventDefault(); ed.saveCopy(); return; }
    if (ctrl && ev.code === "KeyD") { ev.preventDefault(); if (shape) ed.duplicateShape(); return; }
    if (ctrl) return;
    if (ev.key === "+" || ev.key === "=" || ev.code === "NumpadAdd") { ev.preventDefault(); ed.zoomTo(st.view.scale * ZOOM_STEP); return; }
    if (ev.key === "-" || ev.code === "NumpadSubtract") { ev.preventDefault(); ed.zoomTo(st.view.scale / ZOOM_STEP); return; }
    if (!shape || ev.target.tagName === "SELECT") return;
    if (ev.key === "Delete" || ev.key === "Backspace") { ev.preventDefault(); ed.removeShape(); return; }
    const step = ev.shiftKey ? 10 : 1;
    const moves = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] };
    if (moves[ev.key]) { ev.preventDefault(); ed.nudgeShape(...moves[ev.key]); }
  });
  doc.addEventListener("keyup", (ev) => {
    if (ev.code === "Space" && st.space) { st.space = false; ed.refresh(); }
  });
  workspace.addEventListener("cancel", (ev) => {
    ev.preventDefault();
    escape();
  });
  // A close the browser made on its own (Escape without a cancellable event) keeps the workspace.
  workspace.addEventListener("close", () => {
    if (!st.workspaceOpen) return;
    workspace.showModal();
    escape();
  });
  function escape() {
    if (st.question) return;
    if (!part("colour-picker").hidden) { ed.closePickers(); return; }
    if (!part("shape-picker").hidden) { ed.closePickers(); return; }
    if (selectedShape()) { ed.deselect(); return; }
    ed.close(false);
  }
  win.addEventListener("blur", () => {
    st.space = false;
    if (st.drag && st.drag.type === "stroke") st.drag = null;
    ed.endStroke();
    ed.deselect();
    ed.closePickers();
    if (st.workspaceOpen) ed.refresh();
  });
  win.addEventListener("resize", () => { if (st.workspaceOpen) ed.schedulePaint(); });
}

export function createImageEditor(ops = {}) {
  const win = ops.win || globalThis;
  const st = initialState();
  const ed = {
    win,
    doc: win.document,
    invoke: ops.invoke,
    onSaved: ops.onSaved || ops.saved || (() => {}),
    onError: ops.onError || ops.failure || (() => {}),
    onIdle: ops.onIdle || ops.idle || (() => {}),
    runtime: () => win.runtime || win,
    ...workspaceElements(win.document),
    history: createHistory(),
    st,
    dirty: () => isDirty(st),
    running: () => st.loading || st.saving || st.deleting || st.preparing,
    selectedShape: () => st.marks.find((m) => m.kind === "shape" && m.id === st.selectedId) || null,
    copyById: (id) => st.copies.find((c) => c.id === id) || null,
  };
  for (const section of [workspaceControls, editorView, marks, shapes, undoAndRedo, questions, pictureLoading, opening, closing, savingACopy, deletingACopy, galleryDialog]) {
    Object.assign(ed, section(ed));
  }
  bindControls(ed);
  bindPointer(ed);
  bindKeyboard(ed);

  // The backend refused to close the window while the editor is open: close it as the user would.
  ops.on("image-exit-request", () => {
    if (st.exitRunning) return;
    st.exitRunning = true;
    ed.close(false).finally(() => { st.exitRunning = false; });
  });

  return {
    open: ed.open,
    close: ed.close,
    showGallery: ed.showGallery,
    busy: ed.busy,
    forceClose: () => ed.close(true),
    forgetCounts: () => {},
  };
}
