// The demo's own roads against the real backend: the page server with the demo's samples (its
// disc in drive D:, its CT export for a ZIP import) and the sample service offering the next
// build of the demo. The disc is scanned and copied into the library, the export is imported and
// then found already saved, and the offered update is presented, downloaded and checked, and
// put off with "Позже". Skipped until the programs are built.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { backendSkip, binDir, useBackend } from "./harness.mjs";

const worker = path.join(binDir, "kestrova-disc-worker");
const demo = path.join(binDir, "kestrova-demo");
const missing = [worker, demo].filter((p) => !fs.existsSync(p)).map((p) => path.basename(p));
const skip = backendSkip || (missing.length ? `not built: ${missing.join(", ")}` : false);

const backend = useBackend("ks-demo-roads-", (dir) => ({ args: ["--disc-worker", worker, "--demo-samples", path.join(dir, "samples")] }));

test("the demo's disc is scanned, copied into the library and its card opens", { skip }, async (t) => {
  const opened = await backend.openAsDoctor(t, "disc-data");
  if (!opened) return;
  const { page, errors } = opened;
  await page.click("#records-tools [data-action='disc-import']");
  await page.waitForSelector("#disc-dialog[open] #disc-name", { timeout: 30000 });
  assert.equal(await page.inputValue("#disc-name"), "Жукова Вера Павловна");
  assert.equal(await page.inputValue("#disc-birth"), "14.09.1977");
  assert.equal(await page.textContent(".disc-facts dd"), "20.11.2026");
  await page.click("[data-disc='copy']");
  await page.waitForSelector("[data-disc='card']:not([disabled])", { timeout: 60000 });
  assert.equal(await page.textContent(".disc-copy-label"), "Добавлено в библиотеку");
  await page.click("[data-disc='card']");
  await page.waitForSelector(".patient-card");
  assert.equal(await page.textContent(".patient-card .card-facts strong"), "Жукова Вера Павловна");
  const state = await backend.call("State");
  assert.equal(state.disc.status, "done");
  assert.deepEqual(errors, []);
  await page.close();
});

test("the demo's CT export is imported, and a second import says which saved patient it already is", { skip }, async (t) => {
  const opened = await backend.openAsDoctor(t, "import-data");
  if (!opened) return;
  const { page, errors } = opened;
  const importOnce = async () => {
    await page.click(".cabinet-nav [data-page='local']");
    await page.click("[data-action='import-ct']");
    await page.waitForSelector("#modal[open][data-kind='study-import']");
    await page.click("[data-import='zip']");
    await page.waitForFunction(() => /^Импортировать \(1\)$/.test(document.querySelector("[data-import='start']")?.textContent || ""),
      null, { timeout: 30000 });
    await page.click("[data-import='start']");
    await page.waitForFunction(() => document.querySelector(".study-import-summary")?.textContent.startsWith("Импорт завершён"),
      null, { timeout: 60000 });
    const closing = await page.textContent(".study-import-closing");
    await page.click("#modal-close");
    await page.waitForSelector("#modal[data-kind='study-import']", { state: "hidden" });
    return closing;
  };
  const name = "КТ для импорта — Ершова Тамара Львовна.zip";
  assert.equal(await importOnce(),
    `Список очищен. Можно добавить следующие снимки.\n\n${name}: добавлен — Ершова Тамара Львовна, 03.02.1968`);
  assert.equal(await importOnce(),
    `Список очищен. Можно добавить следующие снимки.\n\n${name}: уже есть в библиотеке — Ершова Тамара Львовна, 03.02.1968`);
  const state = await backend.call("State");
  assert.equal(state.studies.filter((s) => s.imported).length >= 1, true);
  assert.deepEqual(errors, []);
  await page.close();
});

test("the offered next build is presented, downloaded and checked; Позже puts the offer off", { skip }, async (t) => {
  const offer = await backend.server.service({ command: "offerNextBuild", program: demo });
  assert.equal(offer.ok, true, offer.error);
  const opened = await backend.openAsDoctor(t, "update-data");
  if (!opened) return;
  const { page, errors } = opened;
  // The page's silent check finds the offer and presents it by itself.
  await page.waitForSelector("#app-update-dialog[open] .app-update-phase[data-phase='available']", { timeout: 30000 });
  assert.equal(await page.textContent("#app-update-dialog .app-update-versions div:nth-child(2) dd"), offer.version);
  // One message for the state: no "after the check" notes, no "not published".
  const text = await page.textContent("#app-update-dialog");
  assert.equal(text.includes("Список изменений появится после проверки"), false);
  assert.equal(text.includes("Обновление ещё не опубликовано"), false);
  await page.click("#app-update-dialog [data-update='start']");
  // The page server cannot hand over to a helper: the road ends after the download and its
  // check, with the offer kept.
  await page.waitForSelector("#app-update-dialog .app-update-phase[data-phase='error']", { timeout: 120000 });
  assert.equal(await page.textContent("#app-update-dialog .app-update-error"),
    "Не удалось подготовить замену программы. Текущая версия не изменена");
  await page.click("#app-update-dialog .app-update-actions [data-update='later']");
  await page.waitForFunction(() => !document.getElementById("app-update-dialog").open);
  // Any dialog closing would present a waiting offer again; a put-off one stays closed.
  await page.click("#settings-button");
  await page.waitForSelector("#modal[open]");
  await page.click("#modal-close");
  await page.waitForFunction(() => !document.getElementById("modal").open);
  assert.equal(await page.evaluate(() => document.getElementById("app-update-dialog").open), false);
  assert.deepEqual(errors, []);
  await page.close();
});
