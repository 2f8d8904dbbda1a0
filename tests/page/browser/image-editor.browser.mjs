// The image editor, its gallery and the card's image preview in Chromium over the scripted backend.
// The leased picture addresses are answered here in place of the backend's media handler.
import { test } from "node:test";
import assert from "node:assert/strict";
import zlib from "node:zlib";
import { useScriptedPage, openFakePage, signIn } from "./harness.mjs";
import { scriptedContext } from "./scripted-bridge.mjs";

const site = useScriptedPage();

const CRC = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (buf) => { let c = 0xffffffff; for (const b of buf) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8); return (c ^ 0xffffffff) >>> 0; };
function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, "latin1");
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}
// A grey RGB picture of w × h.
function png(w, h) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(w, 0); header.writeUInt32BE(h, 4);
  header[8] = 8; header[9] = 2;
  const rows = Buffer.alloc((w * 3 + 1) * h, 0x40);
  for (let y = 0; y < h; y++) rows[y * (w * 3 + 1)] = 0;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", header), chunk("IDAT", zlib.deflateSync(rows)), chunk("IEND", Buffer.alloc(0))]);
}
const PICTURE = png(400, 300);
const LARGE = png(2000, 1500);
const PREVIEW = "data:image/png;base64," + PICTURE.toString("base64");

const DOCTOR = { kind: "doctor", login: "ivanov", password: "secret", account: { kind: "doctor", id: 7, name: "Иванов Иван", capabilities: {} } };
const IMG = { id: 13, recordId: 5, ct: false, name: "Снимок", type: "png", size: 2048 };
const RECORD = { id: 5, name: "Петров Пётр", date: "2026-03-04", files: [IMG] };
const KEY = "doctor-7-13-aa";
const study = (over) => ({ key: KEY, owner: "doctor-7", fileId: 13, record: RECORD, bytes: 2048, downloadedAt: "2026-03-05T11:00:00Z", missing: false, attachment: "scan.png", ...over });
const COPY = { id: "c".repeat(32), name: "Первая разметка", created: "2026-03-06T10:00:00Z", filename: "Первая разметка_" + "c".repeat(32) + ".png" };

// Wraps the scripted bridge: Request answers from `table`, the state carries window.__extra and
// DownloadCT is recorded; window.runtime plays the framework's window operations.
function scripted(table) {
  window.__extra = { studies: [], jobs: [] };
  window.__window = { maximised: false, log: [] };
  window.runtime = {
    WindowIsMaximised: () => Promise.resolve(window.__window.maximised),
    WindowMaximise: () => { window.__window.log.push("maximise"); window.__window.maximised = true; },
    WindowUnmaximise: () => { window.__window.log.push("unmaximise"); window.__window.maximised = false; },
  };
  return ({ reply }) => ({
    Request: (method, path) => reply(table, path),
    DownloadCT: () => (window.__downloadError ? { ok: false, error: window.__downloadError } : { ok: true, data: "job-1" }),
  });
}

async function openCard({ record = RECORD, studies = [study()], images = { [KEY]: { items: [], preview: PREVIEW } }, network, local = false, downloadError = "", picture = PICTURE } = {}) {
  const opened = await openFakePage(scriptedContext(site, scripted, { "/records?": { items: [record], page: 1, pages: 1, total: 1 }, "/records/5": record }), site.server.url, { accounts: [DOCTOR], images, network });
  const { page } = opened;
  await page.route("**/local-image/**", async (route) => {
    const url = new URL(route.request().url());
    const [token, id] = url.pathname.split("/").slice(2);
    const lease = await page.evaluate(() => window.__kestrovaFakeImage.lease);
    if (!lease || lease.token !== token) return route.fulfill({ status: 404, body: "404 page not found" });
    if (id === "original" || url.searchParams.get("thumb") === "1") return route.fulfill({ status: 200, body: picture, headers: { "Content-Type": "image/png" } });
    const data = await page.evaluate((i) => window.__kestrovaFakeImage.saved[i] || "", id);
    if (!data) return route.fulfill({ status: 200, body: PICTURE, headers: { "Content-Type": "image/png" } });
    return route.fulfill({ status: 200, body: Buffer.from(data.split(",")[1], "base64"), headers: { "Content-Type": "image/png" } });
  });
  await signIn(page, DOCTOR.kind, DOCTOR.login, DOCTOR.password);
  await page.waitForSelector("#cabinet:not([hidden])");
  await page.evaluate(([s, e]) => { window.__downloadError = e; window.__push(s); }, [{ studies }, downloadError]);
  if (local) {
    await page.click(".cabinet-nav [data-page='local']");
    await page.click(".saved-patients .patient-open");
  } else await page.click(".records-list [data-record-id='5']");
  await page.waitForSelector(".patient-card");
  return opened;
}

const calls = (page, name) => page.evaluate((n) => window.__calls.filter(([c]) => c === n).map(([, a]) => a), name);
const status = (page) => page.textContent("#image-editor [data-ie=status]");
const answer = async (page, label) => {
  await page.waitForSelector("#image-prompt[open]");
  await page.click(`#image-prompt button:text-is("${label}")`);
  await page.waitForFunction(() => !document.getElementById("image-prompt").open);
};

async function openEditor(page) {
  await page.click("[data-file-row='13'] .card-primary");
  await page.waitForFunction(() => document.querySelector("#image-editor [data-ie=status]").textContent === "Оригинал · изменения сохраняются отдельной копией");
}

test("a large image opens fitted, takes a pencil stroke with undo and redo, and saves a full-size copy", async () => {
  const { page, errors } = await openCard({ picture: LARGE });
  // The preview and the row's thumbnail come from one backend picture.
  await page.waitForSelector(".card-preview[data-state='ready'] img[alt='Первое изображение записи']");
  await page.waitForSelector("[data-file-row='13'] img.card-file-thumb");
  assert.equal((await calls(page, "StudyImagePreview")).length, 1);

  await openEditor(page);
  assert.deepEqual(await calls(page, "SetImageEditorOpen"), [[true]]);
  assert.deepEqual(await calls(page, "PrepareStudyImage"), [[KEY]]);
  assert.equal(await page.textContent("#image-editor [data-ie=patient]"), "Петров Пётр");
  // 2000 × 1500 on a stage of 1280 × 704 is fitted to its height.
  assert.equal(await page.textContent("#image-editor [data-ie=zoom-value]"), "47%");
  assert.equal(await page.isDisabled("#image-editor [data-ie=zoom-out]"), true, "no zooming out below the fit");
  assert.equal(await page.isHidden("#image-editor [data-ie=save]"), true);
  assert.deepEqual(await page.evaluate(() => window.__window.log), ["maximise"]);

  const box = await page.locator("#image-editor [data-ie=stage]").boundingBox();
  const cx = box.x + box.width / 2, cy = box.y + box.height / 2;
  await page.click("#image-editor [data-ie=pencil]");
  await page.mouse.move(cx - 60, cy);
  await page.mouse.down();
  await page.mouse.move(cx + 60, cy, { steps: 6 });
  await page.mouse.up();
  await page.waitForSelector("#image-editor [data-ie=save]:not([hidden])");
  const token = await page.evaluate(() => window.__kestrovaFakeImage.lease.token);
  await page.waitForFunction(() => window.__kestrovaFakeImage.dirty === true);

  await page.keyboard.press("Control+KeyZ");
  await page.waitForSelector("#image-editor [data-ie=save]", { state: "hidden" });
  await page.waitForFunction(() => window.__kestrovaFakeImage.dirty === false);
  await page.click("#image-editor [data-ie=redo]");
  await page.waitForSelector("#image-editor [data-ie=save]:not([hidden])");
  await page.click("#image-editor [data-ie=invert]");

  await page.click("#image-editor [data-ie=save]");
  await page.waitForSelector("#image-prompt[open] input");
  assert.equal(await page.textContent("#image-prompt h2"), "Сохранить отдельную копию");
  assert.match(await page.inputValue("#image-prompt input"), /^\d\d\.\d\d\.\d{4}, \d\d:\d\d:\d\d$/);
  await page.fill("#image-prompt input", "   ");
  assert.equal(await page.isDisabled('#image-prompt button:text-is("Сохранить")'), true, "an empty name is not accepted");
  await page.fill("#image-prompt input", "  Разметка 1 ");
  await answer(page, "Сохранить");
  await page.waitForFunction(() => document.querySelector("#image-editor [data-ie=status]").textContent === "Копия сохранена · Разметка 1");

  const [[sentToken, name, data]] = await calls(page, "SaveImageEdit");
  assert.deepEqual([sentToken, name], [token, "Разметка 1"]);
  // The copy has the picture's own size and the stroke where it was drawn, over the middle row.
  const pixels = await page.evaluate(async (url) => {
    const img = new Image();
    img.src = url;
    await img.decode();
    const c = document.createElement("canvas");
    c.width = img.naturalWidth; c.height = img.naturalHeight;
    const ctx = c.getContext("2d");
    ctx.drawImage(img, 0, 0);
    return { w: c.width, h: c.height, mark: [...ctx.getImageData(1000, 750, 1, 1).data], away: [...ctx.getImageData(1000, 700, 1, 1).data] };
  }, data);
  assert.deepEqual([pixels.w, pixels.h], [2000, 1500]);
  assert.deepEqual(pixels.mark, [0, 229, 255, 255], "marks are drawn over the adjusted picture, never inverted");
  assert.deepEqual(pixels.away, [191, 191, 191, 255], "the inversion is baked in");

  // The new copy is shown without marks or adjustments, chosen in the picture choice, and counted on the card.
  assert.equal(await page.isHidden("#image-editor [data-ie=save]"), true);
  assert.equal(await page.getAttribute("#image-editor [data-ie=invert]", "aria-pressed"), "false");
  assert.deepEqual(await page.$$eval("#image-variant option", (o) => o.map((x) => x.textContent)), ["Оригинальное", "Разметка 1"]);
  assert.equal(await page.isVisible("#image-editor [data-ie=delete]"), true);
  await page.waitForSelector("[data-file-row='13'] .card-edits:not([hidden])", { state: "attached" });

  // Deleting the shown copy returns to the original.
  await page.click("#image-editor [data-ie=delete]");
  await page.waitForSelector("#image-prompt[open]");
  assert.equal(await page.textContent("#image-prompt .ip-name"), "Разметка 1");
  await answer(page, "Удалить");
  await page.waitForFunction(() => document.querySelector("#image-editor [data-ie=status]").textContent === "Сохранённая копия удалена. Оригинал сохранён.");
  const savedId = await page.evaluate(() => Object.keys(window.__kestrovaFakeImage.saved)[0]);
  assert.deepEqual(await calls(page, "DeleteImageEdit"), [[token, savedId, true]]);
  assert.deepEqual(await page.$$eval("#image-variant option", (o) => o.map((x) => x.textContent)), ["Оригинальное"]);
  assert.equal(await page.isHidden("#image-editor [data-ie=delete]"), true);

  await page.click("#image-editor [data-ie=close]");
  await page.waitForFunction(() => !document.getElementById("image-editor").open);
  assert.deepEqual(await calls(page, "CloseStudyImage"), [[token]]);
  assert.deepEqual(await calls(page, "SetImageEditorOpen"), [[true], [false]]);
  assert.deepEqual(await page.evaluate(() => window.__window.log), ["maximise", "unmaximise"]);
  assert.deepEqual(errors, []);
  await page.close();
});

test("unsaved adjustments ask before closing, also on the backend's exit request", async () => {
  const { page, errors } = await openCard();
  await page.evaluate(() => { window.__window.maximised = true; });
  await openEditor(page);
  assert.equal(await page.textContent("#image-editor [data-ie=zoom-value]"), "100%", "a small picture is never enlarged");
  assert.equal(await page.isDisabled("#image-editor [data-ie=zoom-out]"), true);
  await page.evaluate(() => {
    const s = document.querySelector("#image-editor [data-ie=brightness]");
    s.value = "150";
    s.dispatchEvent(new Event("input"));
  });
  await page.waitForSelector("#image-editor [data-ie=save]:not([hidden])");
  await page.waitForFunction(() => window.__kestrovaFakeImage.dirty === true);

  // A refused save keeps the changes on screen.
  await page.evaluate((k) => { window.__kestrovaFakeImage.studies[k].saveError = "Размер копии должен совпадать с оригиналом"; }, KEY);
  await page.keyboard.press("Control+KeyS");
  await answer(page, "Сохранить");
  await page.waitForFunction(() => document.querySelector("#image-editor [data-ie=status]").textContent === "Не удалось сохранить. Разметка остаётся на экране — повторите попытку.");
  assert.equal(await page.textContent(".ks-toast.is-error .ks-toast-text"), "Размер копии должен совпадать с оригиналом");
  assert.equal(await page.isVisible("#image-editor [data-ie=save]"), true);
  assert.equal(await page.inputValue("#image-editor [data-ie=brightness]"), "150");

  await page.evaluate(() => window.__kestrovaFakeEmit("image-exit-request", null));
  await page.waitForSelector("#image-prompt[open]");
  assert.equal(await page.textContent("#image-prompt h2"), "Есть несохранённые изменения");
  await answer(page, "Вернуться");
  assert.equal(await page.evaluate(() => document.getElementById("image-editor").open), true);
  assert.deepEqual(await calls(page, "CloseStudyImage"), []);

  await page.click("#image-editor [data-ie=close]");
  await answer(page, "Не сохранять");
  await page.waitForFunction(() => !document.getElementById("image-editor").open);
  assert.equal((await calls(page, "CloseStudyImage")).length, 1);
  assert.deepEqual(await page.evaluate(() => window.__window.log), [], "a window that was maximised stays so");
  assert.deepEqual(errors, []);
  await page.close();
});

test("a shape from the library is selected, removed with Delete, brought back by undo and deselected by Escape", async () => {
  const { page, errors } = await openCard();
  await openEditor(page);
  await page.click("#image-editor [data-ie=shapes]");
  await page.waitForSelector("#image-editor [data-ie=shape-picker]:not([hidden])");
  assert.deepEqual(await page.$$eval("#image-editor .ie-shape-group h3", (e) => e.map((x) => x.textContent)), ["Имплантация", "Ортопедия", "Разметка"]);
  await page.click('#image-editor [data-ie-shape="implant"]');
  await page.waitForFunction(() => document.querySelector("#image-editor [data-ie=status]").textContent === "Имплант · углы — размер · верхняя точка — поворот · Delete — удалить");
  assert.equal(await page.isHidden("#image-editor [data-ie=shape-picker]"), true);
  await page.waitForSelector("#image-editor [data-ie=overlay]:not([hidden])");
  assert.equal(await page.getAttribute("#image-editor [data-ie=pan]", "aria-pressed"), "true");

  await page.keyboard.press("Delete");
  await page.waitForFunction(() => document.querySelector("#image-editor [data-ie=status]").textContent === "Фигура убрана");
  await page.waitForSelector("#image-editor [data-ie=save]", { state: "hidden" });
  await page.keyboard.press("Control+KeyZ");
  await page.waitForSelector("#image-editor [data-ie=save]:not([hidden])");
  // The restored shape is picked again by a click on it, then Escape deselects before it closes anything.
  const box = await page.locator("#image-editor [data-ie=stage]").boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await page.waitForSelector("#image-editor [data-ie=overlay]:not([hidden])");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#image-editor [data-ie=overlay]", { state: "hidden" });
  assert.equal(await page.evaluate(() => document.getElementById("image-editor").open), true);
  await page.keyboard.press("Escape");
  await page.waitForSelector("#image-prompt[open]");
  assert.equal(await page.textContent("#image-prompt h2"), "Есть несохранённые изменения");
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => !document.getElementById("image-prompt").open);
  assert.equal(await page.evaluate(() => document.getElementById("image-editor").open), true, "Escape answers like Вернуться");
  assert.deepEqual(errors, []);
  await page.close();
});

test("the zoom buttons, a shape's colour, Ctrl+D, the arrows and the picture choice act on the workspace", async () => {
  const { page, errors } = await openCard({ picture: LARGE, images: { [KEY]: { items: [COPY], preview: PREVIEW } } });
  await openEditor(page);
  const zoom = () => page.textContent("#image-editor [data-ie=zoom-value]");
  const fitted = await zoom();
  assert.notEqual(fitted, "100%", "the large picture opens fitted below 100 %");
  await page.click("#image-editor [data-ie=zoom-in]");
  await page.waitForFunction((f) => document.querySelector("#image-editor [data-ie=zoom-value]").textContent !== f, fitted);
  await page.click("#image-editor [data-ie=one]");
  await page.waitForFunction(() => document.querySelector("#image-editor [data-ie=zoom-value]").textContent === "100%");
  await page.click("#image-editor [data-ie=fit]");
  await page.waitForFunction((f) => document.querySelector("#image-editor [data-ie=zoom-value]").textContent === f, fitted);

  // A colour chosen with a shape selected is the shape's; the pen keeps its own.
  await page.click("#image-editor [data-ie=shapes]");
  await page.click('#image-editor [data-ie-shape="implant"]');
  await page.waitForSelector("#image-editor [data-ie=overlay]:not([hidden])");
  const swatch = () => page.$eval("#image-editor [data-ie=swatch]", (e) => e.style.background);
  await page.click("#image-editor [data-ie=colour]");
  await page.click('#image-editor [data-ie-colour="#ff4d5e"]');
  await page.waitForFunction(() => document.querySelector("#image-editor [data-ie=swatch]").style.background === "rgb(255, 77, 94)");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#image-editor [data-ie=overlay]", { state: "hidden" });
  assert.equal(await swatch(), "rgb(0, 229, 255)");
  const box = await page.locator("#image-editor [data-ie=stage]").boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await page.waitForSelector("#image-editor [data-ie=overlay]:not([hidden])");
  assert.equal(await swatch(), "rgb(255, 77, 94)");

  // Ctrl+D selects a copy 20 screen pixels right and down; Shift+ArrowLeft moves it back by 10.
  const handle = () => page.$eval('#image-editor [data-corner="0"]', (e) => e.style.transform.match(/-?[\d.]+/g).map(Number));
  const [x0, y0] = await handle();
  await page.keyboard.press("Control+KeyD");
  await page.waitForFunction((x) => Number(document.querySelector('#image-editor [data-corner="0"]').style.transform.match(/-?[\d.]+/)[0]) > x + 1, x0);
  const [x1, y1] = await handle();
  assert.ok(Math.abs(x1 - x0 - 20) < 1 && Math.abs(y1 - y0 - 20) < 1, `moved by ${x1 - x0}, ${y1 - y0}`);
  await page.keyboard.press("Shift+ArrowLeft");
  await page.waitForFunction((x) => Number(document.querySelector('#image-editor [data-corner="0"]').style.transform.match(/-?[\d.]+/)[0]) < x - 1, x1);
  assert.ok(Math.abs((await handle())[0] - x1 + 10) < 1);

  // Switching to the copy with marks on screen asks first; Вернуться keeps the original.
  await page.selectOption("#image-variant", COPY.id);
  await page.waitForSelector("#image-prompt[open]");
  assert.equal(await page.textContent("#image-prompt h2"), "Есть несохранённые изменения");
  await answer(page, "Вернуться");
  assert.equal(await page.inputValue("#image-variant"), "original");
  await page.selectOption("#image-variant", COPY.id);
  await answer(page, "Не сохранять");
  await page.waitForFunction(() => document.querySelector("#image-editor [data-ie=status]").textContent === "Сохранённая копия · оригинал не изменён");
  assert.equal(await page.isVisible("#image-editor [data-ie=delete]"), true);
  await page.waitForSelector("#image-editor [data-ie=save]", { state: "hidden" });
  assert.deepEqual(errors, []);
  await page.close();
});

test("the gallery lists the original and its copies, deletes a copy and opens a picture", async () => {
  const { page, errors } = await openCard({ images: { [KEY]: { items: [COPY], preview: PREVIEW } } });
  await page.waitForSelector("[data-file-row='13'] .card-edits:not([hidden])");
  await page.click("[data-file-row='13'] .card-edits");
  await page.waitForSelector("#image-gallery[open] .ig-pick");
  assert.deepEqual(await page.$$eval("#image-gallery .ig-name", (e) => e.map((x) => x.textContent)), ["Оригинальное", "Первая разметка"]);
  const token = await page.evaluate(() => window.__kestrovaFakeImage.lease.token);
  assert.deepEqual(await page.$$eval("#image-gallery .ig-pick img", (e) => e.map((x) => x.getAttribute("src"))),
    [`/local-image/${token}/original?thumb=1`, `/local-image/${token}/${COPY.id}?thumb=1`]);

  await page.click(`#image-gallery [aria-label="Удалить копию: Первая разметка"]`);
  await page.waitForSelector("#image-prompt[open]");
  assert.equal(await page.textContent("#image-prompt .ip-text"), "Будет удалена только эта копия с компьютера. Оригинал и другие снимки сохранятся.");
  await answer(page, "Удалить");
  await page.waitForFunction(() => document.querySelectorAll("#image-gallery .ig-pick").length === 1);
  assert.deepEqual(await calls(page, "DeleteImageEdit"), [[token, COPY.id, true]]);
  await page.waitForSelector("[data-file-row='13'] .card-edits", { state: "hidden" });

  await page.click("#image-gallery [data-ig-pick='original']");
  await page.waitForFunction(() => document.querySelector("#image-editor [data-ie=status]")?.textContent === "Оригинал · изменения сохраняются отдельной копией");
  await page.waitForFunction(() => !document.getElementById("image-gallery").open);
  assert.deepEqual(await calls(page, "CloseStudyImage"), [[token]], "the gallery's lease is released before the workspace takes its own");
  assert.equal((await calls(page, "PrepareStudyImage")).length, 2);
  assert.deepEqual(await calls(page, "SetImageEditorOpen"), [[true], [false], [true]]);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a lease that arrives after the editor was closed is released at once", async () => {
  const { page, errors } = await openCard();
  await page.evaluate(() => { window.__kestrovaFakeImage.hold = true; });
  await page.click("[data-file-row='13'] .card-primary");
  await page.waitForFunction(() => typeof window.__kestrovaFakeImage.release === "function");
  await page.click("#image-editor [data-ie=close]");
  await page.waitForFunction(() => !document.getElementById("image-editor").open);
  await page.evaluate(() => window.__kestrovaFakeImage.release());
  await page.waitForFunction(() => window.__calls.some(([c]) => c === "CloseStudyImage"));
  const token = await page.evaluate(() => window.__kestrovaFakeImage.lease?.token ?? "");
  assert.equal(token, "", "the late lease is released");
  assert.deepEqual(await calls(page, "SetImageEditorOpen"), [[true], [false]]);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a refused lease and an unreadable picture show their messages and leave the editor usable", async () => {
  const { page } = await openCard({ images: { [KEY]: { items: [], preview: PREVIEW, prepareError: "Дождитесь завершения текущего открытия" } } });
  await page.click("[data-file-row='13'] .card-primary");
  await page.waitForFunction(() => document.querySelector("#image-editor [data-ie=status]").textContent === "Дождитесь завершения текущего открытия");
  await page.waitForSelector(".ks-toast.is-error");
  assert.equal(await page.isHidden("#image-editor [data-ie=loading]"), true);
  await page.click("#image-editor [data-ie=close]");
  await page.waitForFunction(() => !document.getElementById("image-editor").open);

  await page.evaluate((k) => { delete window.__kestrovaFakeImage.studies[k].prepareError; }, KEY);
  await page.unroute("**/local-image/**");
  await page.route("**/local-image/**", (route) => route.fulfill({ status: 404, body: "404 page not found" }));
  await page.click("[data-file-row='13'] .card-primary");
  await page.waitForFunction(() => document.querySelector("#image-editor [data-ie=status]").textContent === "Не удалось прочитать изображение. Проверьте файл или откройте через Windows.");
  assert.equal(await page.isHidden("#image-editor [data-ie=loading]"), true);
  assert.equal(await page.isHidden("#image-editor [data-ie=save]"), true);
  await page.click("#image-editor [data-ie=close]");
  await page.waitForFunction(() => !document.getElementById("image-editor").open);
  assert.equal((await calls(page, "CloseStudyImage")).length, 1, "only the granted lease is released");
  await page.close();
});

test("the card preview: a corrupt picture keeps the row icon and is not asked again; a new download replaces it", async () => {
  const { page } = await openCard({ images: { [KEY]: { items: [], previewError: "Повреждённый файл" } } });
  await page.waitForFunction(() => document.querySelector(".card-preview .preview-message")?.textContent === "Не удалось показать изображение. Его можно открыть из списка файлов.");
  assert.equal(await page.$("[data-file-row='13'] img.card-file-thumb"), null);
  await page.evaluate(() => window.__push({ jobs: [] }));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.equal((await calls(page, "StudyImagePreview")).length, 1, "a failure is not retried on the next update");

  await page.evaluate((p) => { window.__kestrovaFakeImage.studies["doctor-7-13-aa"] = { items: [], preview: p }; }, PREVIEW);
  await page.evaluate((s) => window.__push({ studies: [s] }), study({ downloadedAt: "2026-03-07T09:00:00Z" }));
  await page.waitForSelector(".card-preview[data-state='ready'] img");
  await page.waitForSelector("[data-file-row='13'] img.card-file-thumb");
  assert.equal((await calls(page, "StudyImagePreview")).length, 2);
  await page.close();
});

test("the card downloads its images once while online and shows a failed download in the preview", async () => {
  const record = { ...RECORD, files: [13, 14, 15].map((id) => ({ ...IMG, id })) };
  const three = await openCard({ record, studies: [], images: {} });
  await three.page.waitForFunction(() => window.__calls.filter(([c]) => c === "DownloadCT").length === 3);
  assert.deepEqual((await calls(three.page, "DownloadCT")).map(([id]) => id), [13, 14, 15]);
  await three.page.evaluate(() => window.__push({ jobs: [] }));
  await three.page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.equal((await calls(three.page, "DownloadCT")).length, 3, "later updates start none again");
  assert.equal(await three.page.textContent(".card-preview .preview-message"), "Загрузите изображение кнопкой в строке файла");
  await three.page.close();

  const failing = await openCard({ studies: [], images: {}, downloadError: "Сервис временно недоступен" });
  await failing.page.waitForFunction(() => document.querySelector(".card-preview .preview-message")?.textContent === "Сервис временно недоступен");
  assert.deepEqual(failing.errors, []);
  await failing.page.close();
});

test("an offline saved card leaves its images untouched until the service is reachable", async () => {
  const CT = { id: 11, recordId: 5, ct: true, name: "ct.zip", type: "zip", size: 4096 };
  const record = { ...RECORD, files: [CT, IMG] };
  const ct = { key: "doctor-7-11-aa", owner: "doctor-7", fileId: 11, record, bytes: 4096, downloadedAt: "2026-03-05T11:00:00Z", missing: false, attachment: "" };
  const { page } = await openCard({ record, studies: [ct], images: {}, network: "offline", local: true });
  await page.waitForFunction(() => document.querySelector(".card-preview .preview-message")?.textContent === "Для загрузки изображения нужно подключение к сети");
  assert.deepEqual(await calls(page, "DownloadCT"), []);
  await page.evaluate(() => window.__push({ network: "online" }));
  await page.waitForFunction(() => window.__calls.some(([c]) => c === "DownloadCT"));
  assert.deepEqual((await calls(page, "DownloadCT")).map(([id]) => id), [13]);
  await page.close();
});
