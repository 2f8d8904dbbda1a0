// The sample service's report against the real backend: downloaded from a record's card, opened in
// the page's document viewer, and read back by the page's PDF.js build as a reader's search would
// read it. Its widths are held against Chromium's own measure of the same font. Skipped until the
// programs are built.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { backendSkip, useBackend } from "./harness.mjs";

const fontInstalled = fs.existsSync("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
const skip = backendSkip || (fontInstalled ? false : "DejaVu Sans is not installed");
const backend = useBackend("ks-report-");

// Each page's text items and, for each, its width by the PDF's widths and by the font itself.
async function readBack(bytes) {
  const pdfjs = await import("./vendor/pdfjs/pdf.min.mjs");
  pdfjs.GlobalWorkerOptions.workerSrc = new URL("./vendor/pdfjs/pdf.worker.min.mjs", location.href).href;
  const vendor = (name) => new URL(`./vendor/pdfjs/${name}/`, location.href).href;
  const data = Uint8Array.from(atob(bytes), (c) => c.charCodeAt(0));
  const pdf = await pdfjs.getDocument({ data, standardFontDataUrl: vendor("standard_fonts"), disableFontFace: true,
    isEvalSupported: false }).promise;
  const measure = document.createElement("canvas").getContext("2d");
  measure.fontKerning = "none";
  const pages = [];
  for (let n = 1; n <= pdf.numPages; n++) {
    const page = await pdf.getPage(n);
    const content = await page.getTextContent();
    pages.push(content.items.filter((i) => i.str).map((i) => {
      const size = Math.hypot(i.transform[0], i.transform[1]);
      measure.font = `${size}px "DejaVu Sans"`;
      return { text: i.str, width: i.width, measured: measure.measureText(i.str).width };
    }));
  }
  return pages;
}

test("the sample report opens in the document viewer and reads back in Russian with the font's widths", { skip }, async (t) => {
  const opened = await backend.openAsDoctor(t, "report-data");
  if (!opened) return;
  const { page, errors, dataDir } = opened;
  await page.fill("#search", "Кузнецова Мария");
  await page.waitForSelector(".records-list [data-record-id='1002']");
  await page.click(".records-list [data-record-id='1002']");
  await page.click(".patient-card [data-file-row='5005'] .card-primary");
  await page.waitForFunction(() => document.querySelector("[data-file-row='5005']").dataset.state === "saved", null,
    { timeout: 15000 });
  await page.click(".patient-card [data-file-row='5005'] .card-primary");
  await page.waitForFunction(() => document.querySelector("#pdf-dialog canvas")?.getAttribute("aria-label") === "Документ, страница 1",
    null, { timeout: 15000 });
  assert.equal(await page.textContent("#pdf-dialog [data-pdf=status]"), "");
  assert.equal(await page.textContent("#pdf-dialog [data-pdf=counter]"), "1 / 2");
  await page.click("#pdf-dialog .pdf-toolbar [data-pdf=close]");

  const stored = fs.readdirSync(path.join(dataDir, "Patients"), { recursive: true }).map(String).find((f) => f.endsWith("Файл_5005.pdf"));
  assert.ok(stored, "the report is saved");
  const bytes = fs.readFileSync(path.join(dataDir, "Patients", stored)).toString("base64");
  const pages = await page.evaluate(readBack, bytes);
  assert.equal(pages.length, 2);
  pages.forEach((items, k) => {
    const lines = items.map((i) => i.text);
    assert.equal(lines[0], "Заключение КЛКТ");
    assert.equal(lines[1], "Пациент: Кузнецова Мария Андреевна, дата рождения 05.07.1992");
    assert.equal(lines.at(-1), `Страница ${k + 1} из 2`);
  });
  assert.ok(pages.flat().some((i) => i.text.startsWith("Зуб 3.6: в области верхушек корней")));
  for (const item of pages.flat()) {
    // The widths are the font's advances rounded to thousandths of an em, a glyph at a time.
    assert.ok(Math.abs(item.width - item.measured) <= 0.002 * item.measured + 0.5, `${item.text}: ${item.width} ≠ ${item.measured}`);
  }
  assert.deepEqual(errors, []);
  await page.close();
});
