// The document viewer in Chromium: a three-page PDF served at the leased address (answered here in
// place of the backend, with byte ranges), drawn by the page's PDF.js build on a canvas.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useScriptedPage, openFakePage } from "./harness.mjs";

const site = useScriptedPage();

// A minimal PDF with `pages` empty A4 pages and a correct cross-reference table.
function samplePDF(pages) {
  const objects = [];
  const kids = [];
  objects.push("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push(null);  // the page tree, once the pages are numbered
  for (let i = 0; i < pages; i++) {
    kids.push(`${objects.length + 1} 0 R`);
    objects.push("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>");
  }
  objects[1] = `<< /Type /Pages /Kids [${kids.join(" ")}] /Count ${pages} >>`;
  let out = "%PDF-1.4\n";
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, "latin1");
}

// Serves `pdf` at the leased address (byte ranges honoured) and opens the viewer on it.
async function openLeasedPDF(page, pdf, token) {
  await page.route("**/local-pdf/**", (route) => {
    const range = route.request().headers()["range"];
    const m = range && /^bytes=(\d+)-(\d*)$/.exec(range);
    if (m) {
      const start = Number(m[1]);
      const end = m[2] ? Math.min(Number(m[2]), pdf.length - 1) : pdf.length - 1;
      return route.fulfill({ status: 206, body: pdf.subarray(start, end + 1), headers: {
        "Content-Type": "application/pdf", "Accept-Ranges": "bytes", "Content-Range": `bytes ${start}-${end}/${pdf.length}` } });
    }
    return route.fulfill({ status: 200, body: pdf, headers: { "Content-Type": "application/pdf", "Accept-Ranges": "bytes" } });
  });
  await page.evaluate(async (t) => {
    window.__pdfCalls = [];
    const { createDocumentViewer } = await import("./documents.js");
    const invoke = async (name, ...args) => {
      window.__pdfCalls.push([name, ...args]);
      return name === "PrepareStudyPDF" ? { token: t, url: "/local-pdf/" + t } : undefined;
    };
    window.__viewer = createDocumentViewer({ invoke });
    window.__viewer.open({ key: "doctor-7-12-aa", attachment: "Файл_12.pdf" });
  }, token);
}

test("a leased PDF opens on its first page, pages through and releases its lease on close", async () => {
  const { page, errors } = await openFakePage(site.browser.context, site.server.url);
  const token = "0123456789abcdef0123456789abcdef";
  await openLeasedPDF(page, samplePDF(3), token);
  const counter = page.locator("#pdf-dialog [data-pdf=counter]");
  await page.waitForFunction(() => document.querySelector("#pdf-dialog canvas") !== null, null, { timeout: 15000 });
  assert.equal(await counter.textContent(), "1 / 3");
  assert.equal(await page.locator("#pdf-dialog canvas").getAttribute("aria-label"), "Документ, страница 1");
  assert.equal(await page.locator("#pdf-dialog [data-pdf=prev]").isDisabled(), true);
  await page.locator("#pdf-dialog [data-pdf=next]").click();
  await page.waitForFunction(() => document.querySelector("#pdf-dialog canvas")?.getAttribute("aria-label") === "Документ, страница 2");
  await page.locator("#pdf-dialog [data-pdf=next]").click();
  await page.waitForFunction(() => document.querySelector("#pdf-dialog [data-pdf=counter]").textContent === "3 / 3");
  await page.waitForFunction(() => document.querySelector("#pdf-dialog [data-pdf=next]").disabled);
  await page.locator("#pdf-dialog .pdf-toolbar [data-pdf=close]").click();
  await page.waitForFunction(() => !document.getElementById("pdf-dialog").open);
  const calls = await page.evaluate(() => window.__pdfCalls);
  assert.deepEqual(calls, [["PrepareStudyPDF", "doctor-7-12-aa"], ["CloseStudyPDF", token]]);
  assert.deepEqual(errors.filter((e) => !/favicon/.test(e)), []);
  await page.close();
});

test("a refusal of the lease is the status text", async () => {
  const { page } = await openFakePage(site.browser.context, site.server.url);
  await page.evaluate(async () => {
    const { createDocumentViewer } = await import("./documents.js");
    const invoke = async (name) => {
      if (name === "PrepareStudyPDF") throw new Error("Файл не является PDF-документом");
    };
    createDocumentViewer({ invoke }).open({ key: "k" });
  });
  await page.waitForFunction(() => document.querySelector("#pdf-dialog [data-pdf=status]").textContent === "Файл не является PDF-документом");
  assert.equal(await page.locator("#pdf-dialog [data-pdf=counter]").textContent(), "— / —");
  await page.close();
});

test("a PDF without pages says so and counts no page", async () => {
  const { page } = await openFakePage(site.browser.context, site.server.url);
  await openLeasedPDF(page, samplePDF(0), "fedcba9876543210fedcba9876543210");
  await page.waitForFunction(() => document.querySelector("#pdf-dialog [data-pdf=status]").textContent === "В документе нет страниц.",
    null, { timeout: 15000 });
  assert.equal(await page.locator("#pdf-dialog [data-pdf=counter]").textContent(), "— / —");
  assert.equal(await page.locator("#pdf-dialog [data-pdf=next]").isDisabled(), true);
  await page.close();
});
