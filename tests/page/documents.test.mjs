import { test } from "node:test";
import assert from "node:assert/strict";
import { isPDFStudy, isDocumentType, canvasFactor, pageScale, openFailureText, createDocumentViewer } from "../../frontend/documents.js";

test("a PDF study is a bare file name ending in .pdf", () => {
  for (const name of ["a.pdf", "Отчёт.PDF", "x y.Pdf"]) assert.equal(isPDFStudy({ attachment: name }), true, name);
  for (const name of ["", "folder", "a/b.pdf", "a\\b.pdf", "c:x.pdf", "a.pdf.png", "a\u0001.pdf"]) {
    assert.equal(isPDFStudy({ attachment: name }), false, name);
  }
  assert.equal(isPDFStudy(null), false);
  assert.equal(isPDFStudy({ attachment: 5 }), false);
});

test("document types are pdf, doc and docx in any case", () => {
  for (const t of ["pdf", "DOC", "Docx"]) assert.equal(isDocumentType(t), true, t);
  for (const t of ["png", "pdfx", "", null]) assert.equal(isDocumentType(t), false, String(t));
});

test("page scale and canvas factor", () => {
  assert.equal(pageScale("fit", 632, 600), 1);
  assert.equal(pageScale("fit", 20, 600), 0.1);
  assert.equal(pageScale("1.5", 632, 600), 1.5);
  // A4 at 200 % on pixel ratio 2 is 2380 x 3368 device pixels: within the limit, unreduced.
  assert.equal(canvasFactor(2, 595 * 2, 842 * 2), 2);
  // A large page at 200 % is drawn at a reduced factor, within 16 million pixels.
  const w = 1000 * 2, h = 1500 * 2;
  const f = canvasFactor(2, w, h);
  assert.ok(f < 2);
  assert.ok(Math.floor(w * f) * Math.floor(h * f) <= 16000000);
  assert.equal(canvasFactor(undefined, 100, 100), 1);
  assert.equal(canvasFactor(3, 100, 100), 2);
});

test("failure texts", () => {
  assert.equal(openFailureText({ name: "PasswordException", message: "x" }), "PDF защищён паролем. Встроенный просмотр такого документа пока недоступен.");
  assert.equal(openFailureText({ name: "InvalidPDFException", message: "Invalid PDF structure." }), "Не удалось открыть PDF. Документ может быть повреждён.");
  assert.equal(openFailureText(new Error("Файл не является PDF-документом")), "Файл не является PDF-документом");
  assert.equal(openFailureText(undefined), "Не удалось открыть PDF. Документ может быть повреждён.");
  // The leased address answering 404 once the file is gone: never PDF.js's English with the address.
  for (const name of ["ResponseException", "MissingPDFException", "UnexpectedResponseException"]) {
    assert.equal(openFailureText({ name, message: "Unexpected server response (404) while retrieving PDF \"http://x/local-pdf/t\"." }),
      "Документ недоступен. Проверьте диск", name);
  }
});

// A dialog and its parts, as much of the DOM as the viewer touches.
function fakeWindow() {
  const element = () => {
    const el = {
      textContent: "", hidden: false, disabled: false, value: "", title: "", innerHTML: "", attrs: {}, clientWidth: 800,
      listeners: {}, classes: new Set(), children: [],
      setAttribute(k, v) { el.attrs[k] = v; }, removeAttribute(k) { delete el.attrs[k]; },
      addEventListener(type, fn) { el.listeners[type] = fn; },
      replaceChildren(...c) { el.children = c; },
      focus() { el.focused = true; },
      classList: { add: (c) => el.classes.add(c), remove: (c) => el.classes.delete(c), contains: (c) => el.classes.has(c) },
    };
    return el;
  };
  const parts = {};
  const dialog = element();
  dialog.open = false;
  dialog.showModal = () => { dialog.open = true; };
  dialog.close = () => { dialog.open = false; };
  dialog.querySelector = (sel) => {
    const name = /data-pdf=(\w+)/.exec(sel)[1];
    if (!dialog.innerHTML) return null;
    return (parts[name] ||= element());
  };
  const before = element();
  const document = { getElementById: (id) => (id === "pdf-dialog" ? dialog : null), activeElement: before, createElement: element };
  return { win: { document, setTimeout, clearTimeout }, dialog, parts, before };
}

test("a lease that arrives after the viewer closed is released at once", async () => {
  const { win, dialog, before } = fakeWindow();
  const calls = [];
  let answer;
  const invoke = (name, ...args) => {
    calls.push([name, ...args]);
    if (name === "PrepareStudyPDF") return new Promise((resolve) => { answer = resolve; });
    return Promise.resolve();
  };
  const viewer = createDocumentViewer({ invoke, win, loadLibrary: () => assert.fail("no library after close") });
  viewer.open({ key: "k1" });
  assert.equal(dialog.open, true);
  viewer.open({ key: "k2" });  // already open: nothing
  assert.deepEqual(calls, [["PrepareStudyPDF", "k1"]]);
  viewer.close();
  assert.equal(dialog.open, false);
  assert.equal(before.focused, true);
  answer({ token: "t1", url: "/local-pdf/t1" });
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(calls, [["PrepareStudyPDF", "k1"], ["CloseStudyPDF", "t1"]]);
});

test("a refused lease is shown in the status line and the controls stay disabled", async () => {
  const { win, parts } = fakeWindow();
  const invoke = (name) => (name === "PrepareStudyPDF" ? Promise.reject(new Error("Файл не является PDF-документом")) : Promise.resolve());
  const viewer = createDocumentViewer({ invoke, win });
  await viewer.open({ key: "k1" });
  assert.equal(parts.status.textContent, "Файл не является PDF-документом");
  assert.equal(parts.counter.textContent, "— / —");
  assert.equal(parts.next.disabled, true);
  assert.equal(parts.zoom.disabled, true);
});

test("pages, counter and the lease's release on close", async () => {
  const { win, parts, dialog } = fakeWindow();
  const calls = [];
  const invoke = (name, ...args) => {
    calls.push([name, ...args]);
    return Promise.resolve(name === "PrepareStudyPDF" ? { token: "t", url: "/local-pdf/t" } : undefined);
  };
  const page = {
    getViewport: ({ scale }) => ({ width: 600 * scale, height: 800 * scale }),
    render: () => ({ promise: Promise.resolve(), cancel() {} }),
  };
  const pdf = { numPages: 3, getPage: async () => page };
  let options;
  const loadLibrary = async () => ({ getDocument: (o) => { options = o; return { promise: Promise.resolve(pdf), destroy() {} }; } });
  win.document.createElement = () => ({ style: {}, setAttribute() {}, getContext: () => ({}) });
  const viewer = createDocumentViewer({ invoke, win, loadLibrary });
  await viewer.open({ key: "k1" });
  assert.equal(options.url, "/local-pdf/t");
  assert.equal(options.disableStream, true);
  assert.equal(options.disableAutoFetch, true);
  assert.equal(options.isEvalSupported, false);
  assert.equal(options.disableFontFace, true);
  assert.equal(options.enableXfa, false);
  assert.equal(parts.counter.textContent, "1 / 3");
  assert.equal(parts.prev.disabled, true);
  const press = async (name) => {
    dialog.listeners.click({ target: { closest: () => ({ dataset: { pdf: name } }) } });
    await new Promise((r) => setTimeout(r, 0));
  };
  await press("next");
  await press("next");
  assert.equal(parts.counter.textContent, "3 / 3");
  assert.equal(parts.next.disabled, true);
  assert.equal(parts.prev.disabled, false);
  viewer.close();
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(calls.at(-1), ["CloseStudyPDF", "t"]);
});
