// The card's image preview, the image editor and its saved copies against the real backend: the page
// server with its client pointed at the fake service, whose sample records carry a JPEG picture.
// The copies really land beside the downloaded image. Skipped until both programs are built.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { backendSkip, useBackend } from "./harness.mjs";

const backend = useBackend("ks-images-");
const call = (...args) => backend.call(...args);

const RECORD = 1001;
const IMAGE = 5003;
// The sample picture's size.
const WIDTH = 640, HEIGHT = 320;  // the sample service's radiograph

// The width and height of a PNG file, from its header chunk.
function pngSize(bytes) {
  assert.deepEqual([...bytes.subarray(0, 8)], [137, 80, 78, 71, 13, 10, 26, 10], "a PNG file");
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

// The natural size of a picture the page can load (an address or a data address), and the colour
// of one of its pixels.
function pictureAt([src, x, y]) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => {
      const c = document.createElement("canvas");
      c.width = img.naturalWidth; c.height = img.naturalHeight;
      const ctx = c.getContext("2d");
      ctx.drawImage(img, 0, 0);
      resolve({ w: c.width, h: c.height, pixel: x === undefined ? null : [...ctx.getImageData(x, y, 1, 1).data] });
    };
    img.onerror = () => reject(new Error("cannot load " + src.slice(0, 80)));
    img.src = src;
  });
}

const answer = async (page, label) => {
  await page.waitForSelector("#image-prompt[open]");
  await page.click(`#image-prompt button:text-is("${label}")`);
  await page.waitForFunction(() => !document.getElementById("image-prompt").open);
};
const editorStatus = (page, text) => page.waitForFunction(
  (t) => document.querySelector("#image-editor [data-ie=status]")?.textContent === t, text, { timeout: 10000 });

test("the card previews a downloaded image; the editor saves a marked copy beside it, the gallery lists and deletes it", { skip: backendSkip }, async (t) => {
  const opened = await backend.openAsDoctor(t, "data");
  if (!opened) return;
  const { page, errors } = opened;

  // Opening the card downloads its image by itself while online.
  // The sample list pages, newest first: the record is found by its patient's name.
  await page.fill("#search", "Петров Сергей");
  await page.waitForSelector(`.records-list [data-record-id='${RECORD}']`);
  await page.click(`.records-list [data-record-id='${RECORD}']`);
  await page.waitForSelector(`.patient-card [data-file-row='${IMAGE}']`);
  await page.waitForFunction((id) => document.querySelector(`[data-file-row='${id}']`)?.dataset.state === "saved", IMAGE, { timeout: 15000 });
  const study = (await call("State")).studies.find((s) => s.fileId === IMAGE);
  assert.ok(study, "the image is a local study");
  const original = path.join(study.path, study.attachment);
  assert.ok(fs.existsSync(original), original);

  // The large preview and the row's thumbnail show the backend's picture, fitted and not enlarged.
  await page.waitForSelector(".card-preview[data-state='ready'] img[alt='Первое изображение записи']", { timeout: 10000 });
  await page.waitForSelector(`[data-file-row='${IMAGE}'] img.card-file-thumb`);
  const previewSrc = await page.getAttribute(".card-preview img", "src");
  const shown = await page.evaluate(pictureAt, [previewSrc]);
  assert.deepEqual([shown.w, shown.h], [WIDTH, HEIGHT]);
  assert.ok(previewSrc.startsWith("data:image/png;base64,"), previewSrc.slice(0, 40));
  assert.equal(await page.getAttribute(".card-preview .preview-open", "disabled"), null);
  assert.equal(await page.isHidden(`[data-file-row='${IMAGE}'] .card-edits`), true, "no copies yet");

  // The editor opens the original through the image lease.
  await page.click(".card-preview .preview-open");
  await editorStatus(page, "Оригинал · изменения сохраняются отдельной копией");
  assert.deepEqual(await page.$$eval("#image-variant option", (o) => o.map((x) => x.textContent)), ["Оригинальное"]);

  // A horizontal pencil stroke across the middle of the picture.
  const box = await page.locator("#image-editor [data-ie=stage]").boundingBox();
  const cx = box.x + box.width / 2, cy = box.y + box.height / 2;
  await page.click("#image-editor [data-ie=pencil]");
  await page.mouse.move(cx - 40, cy);
  await page.mouse.down();
  await page.mouse.move(cx + 40, cy, { steps: 5 });
  await page.mouse.up();
  await page.waitForSelector("#image-editor [data-ie=save]:not([hidden])");

  await page.click("#image-editor [data-ie=save]");
  await page.waitForSelector("#image-prompt[open] input");
  await page.fill("#image-prompt input", "Разметка: имплант");
  await answer(page, "Сохранить");
  await editorStatus(page, "Копия сохранена · Разметка: имплант");

  // On disk: the marker and one PNG copy at the original's resolution, with its record.
  const folder = original + ".edits";
  // The marker is compact JSON with its keys in this order.
  const marker = fs.readFileSync(path.join(folder, ".ks-image.json"), "utf8");
  assert.equal(marker, JSON.stringify({ Attachment: study.attachment, FileID: IMAGE, Revision: study.revision }));
  const pictures = fs.readdirSync(folder).filter((f) => f.endsWith(".png"));
  assert.equal(pictures.length, 1, fs.readdirSync(folder).join(", "));
  const match = /^Разметка_ имплант_([0-9a-f]{32})\.png$/.exec(pictures[0]);
  assert.ok(match, pictures[0]);
  const id = match[1];
  const copyFile = path.join(folder, pictures[0]);
  assert.deepEqual(pngSize(fs.readFileSync(copyFile)), [WIDTH, HEIGHT]);
  const record = JSON.parse(fs.readFileSync(path.join(folder, id + ".json"), "utf8"));
  assert.deepEqual([record.id, record.name, record.filename], [id, "Разметка: имплант", pictures[0]]);
  // The stroke sits in the middle row of the stored picture, in the default colour.
  const stored = await page.evaluate(pictureAt, ["data:image/png;base64," + fs.readFileSync(copyFile).toString("base64"), WIDTH / 2, HEIGHT / 2]);
  assert.deepEqual(stored.pixel, [0, 229, 255, 255]);

  // The editor shows the copy from the backend's address; the card counts it.
  assert.equal(await page.inputValue("#image-variant"), id, "the copy loaded");
  assert.equal(await page.$(".ks-toast.is-error"), null);
  assert.deepEqual(await page.$$eval("#image-variant option", (o) => o.map((x) => x.textContent)), ["Оригинальное", "Разметка: имплант"]);
  assert.deepEqual((await call("ListImageEdits", study.key)).data.map((e) => e.id), [id]);
  await page.click("#image-editor [data-ie=close]");
  await page.waitForFunction(() => !document.getElementById("image-editor").open);
  await page.waitForSelector(`[data-file-row='${IMAGE}'] .card-edits:not([hidden])`);

  // The gallery lists the original and the copy with the backend's thumbnails.
  await page.click(`[data-file-row='${IMAGE}'] .card-edits`);
  await page.waitForSelector("#image-gallery[open] .ig-pick");
  assert.deepEqual(await page.$$eval("#image-gallery .ig-name", (e) => e.map((x) => x.textContent)), ["Оригинальное", "Разметка: имплант"]);
  await page.waitForFunction(() => [...document.querySelectorAll("#image-gallery .ig-pick img")].every((i) => i.complete && i.naturalWidth > 0));
  const thumbs = await page.$$eval("#image-gallery .ig-pick img", (e) => e.map((x) => [x.getAttribute("src"), x.naturalWidth, x.naturalHeight]));
  assert.equal(thumbs.length, 2);
  assert.match(thumbs[0][0], /^\/local-image\/[0-9a-f]{32}\/original\?thumb=1$/);
  assert.match(thumbs[1][0], new RegExp(`^/local-image/[0-9a-f]{32}/${id}\\?thumb=1$`));
  // 640 × 320 fitted into 240 × 160.
  for (const [, w, h] of thumbs) assert.deepEqual([w, h], [240, 120]);
  // At full size the original and the copy are their files, unchanged.
  const served = await page.evaluate(async (addresses) => Promise.all(addresses.map(async (a) => {
    const r = await fetch(a.replace("?thumb=1", ""));
    const bytes = new Uint8Array(await r.arrayBuffer());
    return [r.status, r.headers.get("Content-Type"), btoa(Array.from(bytes, (b) => String.fromCharCode(b)).join(""))];
  })), thumbs.map(([src]) => src));
  const sameFile = ([status, type, body], file) => [status, type, body === fs.readFileSync(file).toString("base64")];
  assert.deepEqual(sameFile(served[0], original), [200, "image/jpeg", true]);
  assert.deepEqual(sameFile(served[1], copyFile), [200, "image/png", true]);

  await page.click(`#image-gallery [aria-label="Удалить копию: Разметка: имплант"]`);
  await answer(page, "Удалить");
  await page.waitForFunction(() => document.querySelectorAll("#image-gallery .ig-pick").length === 1);
  assert.equal(fs.existsSync(copyFile), false, "the copy's picture is removed");
  assert.equal(fs.existsSync(path.join(folder, id + ".json")), false, "and its record");
  assert.ok(fs.existsSync(original), "the original stays");
  assert.deepEqual((await call("ListImageEdits", study.key)).data, []);
  await page.waitForSelector(`[data-file-row='${IMAGE}'] .card-edits`, { state: "hidden" });
  await page.click("#image-gallery [data-ig=close]");
  await page.waitForFunction(() => !document.getElementById("image-gallery").open);
  assert.deepEqual(errors, []);
  await page.close();
});
