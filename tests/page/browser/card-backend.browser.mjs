// The patient card and the download queue against the real backend: the page server with its client
// pointed at the fake service and its sample records. Files really land in a data folder of the
// test's own. Skipped until both programs are built.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { backendSkip, useBackend } from "./harness.mjs";

const backend = useBackend("ks-card-");
const call = (...args) => backend.call(...args);

const filesUnder = (dir) => (fs.existsSync(dir) ? fs.readdirSync(dir, { recursive: true }).map(String) : []);

// Every phase a row shows, in order, from the moment the test starts watching.
function watchPhases(fileId) {
  window.__phases = window.__phases || {};
  const seen = (window.__phases[fileId] = []);
  const note = () => {
    const row = document.querySelector(`[data-file-row='${fileId}']`);
    const phase = row && row.dataset.state;
    if (phase && seen[seen.length - 1] !== phase) seen.push(phase);
  };
  new MutationObserver(note).observe(document.getElementById("main"), { subtree: true, attributes: true, attributeFilter: ["data-state"] });
  note();
}

const ORDER = ["remote", "checking", "queued", "downloading", "extracting", "saved"];
function assertPhases(seen, name) {
  assert.equal(seen[seen.length - 1], "saved", `${name}: ${seen.join(" → ")}`);
  // The job can end a moment before its study reaches the page's state: the row then shows the
  // check once more between unpacking and stored.
  const after = seen.indexOf("extracting");
  const steps = seen.filter((p, k) => !(p === "checking" && after >= 0 && k > after && k === seen.length - 2));
  const at = steps.map((p) => ORDER.indexOf(p));
  assert.ok(at.every((i, k) => i >= 0 && (k === 0 || i > at[k - 1])), `${name} in order: ${seen.join(" → ")}`);
}

test("a record's attachment and CT download into the data folder, and the queue clears its history", { skip: backendSkip }, async (t) => {
  const opened = await backend.openAsDoctor(t, "data");
  if (!opened) return;
  const { page, errors, dataDir } = opened;

  // A Romexis version first, so the card's CT button downloads instead of asking for one.
  const viewers = await call("Request", "GET", "/viewers", {});
  const viewer = viewers.data.items[0];
  await call("InstallViewer", viewer.id);
  let viewerError = "not installed in time";
  for (let i = 0; i < 150; i++) {
    const now = await call("State");
    if (now.viewers.some((v) => v.package.id === viewer.id)) { viewerError = ""; break; }
    const failed = now.jobs.find((j) => j.kind === "viewer" && j.status === "error");
    if (failed) { viewerError = failed.error; break; }
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(viewerError, "", "the sample Romexis version installs");
  const files = [[5002, "attachment"], [5001, "CT"]];

  // The sample list pages, newest first: the record is found by its patient's name.
  await page.fill("#search", "Петров Сергей");
  await page.waitForSelector(".records-list [data-record-id='1001']");
  await page.click(".records-list [data-record-id='1001']");
  await page.waitForSelector(".patient-card [data-file-row='5002']");
  assert.equal(await page.textContent(".card-note-text"), "Комментарий по записи отсутствует");

  for (const [fileId, name] of files) {
    await page.evaluate(watchPhases, fileId);
    await page.click(`[data-file-row='${fileId}'] .card-primary`);
    await page.waitForFunction((id) => document.querySelector(`[data-file-row='${id}']`).dataset.state === "saved", fileId, { timeout: 15000 });
    assertPhases(await page.evaluate((id) => window.__phases[id], fileId), name);
    assert.equal(await page.getAttribute(`[data-file-row='${fileId}'] .card-file-chip`, "data-tooltip"), "Сохранён на компьютере");
  }
  const stored = filesUnder(path.join(dataDir, "Patients"));
  assert.ok(stored.some((f) => f.endsWith("Файл_5002.pdf")), stored.join("\n"));
  assert.ok(stored.some((f) => f.includes("КТ_5001") && f.endsWith(".dcm")), stored.join("\n"));
  assert.equal((await page.textContent("[data-file-row='5001'] .card-primary")).trim(), "Открыть КТ");

  await page.click("#queue-button");
  await page.waitForSelector("#modal[open][data-kind='queue'] .queue-row");
  const statuses = await page.$$eval(".queue-row .queue-status", (e) => e.map((x) => x.textContent));
  const done = statuses.filter((s) => s === "Готово").length;
  assert.ok(statuses.length >= 1, "the queue lists the jobs");
  if (done) {
    await page.click(".queue-clear");
    await page.waitForFunction((n) => document.querySelectorAll(".queue-row").length === n, statuses.length - done);
  } else assert.equal(await page.isDisabled(".queue-clear"), true, "nothing finished to clear");
  assert.ok(filesUnder(path.join(dataDir, "Patients")).some((f) => f.endsWith("Файл_5002.pdf")), "clearing keeps the files");
  assert.deepEqual(errors, []);
  await page.close();
});

test("a download held up by the service pauses from the queue, resumes and completes", { skip: backendSkip }, async (t) => {
  const opened = await backend.openAsDoctor(t, "data-pause");
  if (!opened) return;
  const { page, errors, dataDir } = opened;
  // The Romexis version the first test installed serves this CT too.
  const stalled = await backend.server.service({ command: "stallDownload", fileId: 5004, after: 16 });
  assert.equal(stalled.ok, true);

  await page.fill("#search", "Кузнецова Мария");
  await page.waitForSelector(".records-list [data-record-id='1002']");
  await page.click(".records-list [data-record-id='1002']");
  await page.waitForSelector(".patient-card [data-file-row='5004']");
  await page.click("[data-file-row='5004'] .card-primary");
  await page.waitForFunction(() => document.querySelector("[data-file-row='5004']").dataset.state === "downloading");

  await page.click("#queue-button");
  const row = ".queue-row:has([data-job-action='pause'])";
  await page.waitForSelector(row);
  const jobId = await page.getAttribute(row, "data-job-id");
  await page.click(`.queue-row[data-job-id='${jobId}'] [data-job-action='pause']`);
  await page.waitForFunction((id) => document.querySelector(`.queue-row[data-job-id='${id}'] .queue-status`).textContent === "Приостановлено", jobId);
  assert.equal((await call("State")).jobs.find((j) => j.id === jobId).status, "paused");

  assert.deepEqual(await backend.server.service({ command: "clearFaults" }), { ok: true });
  await page.click(`.queue-row[data-job-id='${jobId}'] [data-job-action='resume']`);
  await page.waitForFunction((id) => document.querySelector(`.queue-row[data-job-id='${id}'] .queue-status`).textContent === "Готово", jobId, { timeout: 15000 });
  assert.ok(filesUnder(path.join(dataDir, "Patients")).some((f) => f.includes("КТ_5004") && f.endsWith(".dcm")));
  // The resumed request asked only for the rest.
  const { requests } = await backend.server.service({ command: "requests", path: stalled.path, method: "GET" });
  assert.equal(requests.at(-1).range, "bytes=16-", JSON.stringify(requests));
  assert.deepEqual(errors, []);
  await page.close();
});
