// The Romexis versions dialog against the real backend: a version of the fake service's catalogue
// is installed, reinstalled and removed from the dialog, and its folder really comes and goes in
// the data folder. Skipped until the page server and the fake service are built.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { backendSkip, until, useBackend } from "./harness.mjs";

const backend = useBackend("ks-versions-");
const call = (...args) => backend.call(...args);

test("a version is installed, reinstalled and removed from the versions dialog", { skip: backendSkip }, async (t) => {
  const opened = await backend.openAsDoctor(t, "data");
  if (!opened) return;
  const { page, errors, dataDir } = opened;
  await until(async () => (await call("State")).network === "online", "the monitor saw the service");
  const viewer = (await call("Request", "GET", "/viewers", {})).data.items[0];
  const row = `[data-viewer-row='${viewer.id}']`;
  const statusIs = (text) => page.waitForFunction(([sel, want]) => document.querySelector(sel + " .viewer-status")?.textContent === want,
    [row, text], { timeout: 30000 });
  const act = async (action) => {
    await page.click(`${row} .viewer-actions`);
    await page.click(`#viewer-menu [data-viewer-action='${action}']:not([disabled])`);
  };

  await page.click("#versions-button");
  await page.waitForSelector(".viewer-loading", { state: "hidden", timeout: 8000 });
  assert.equal(await page.textContent(`${row} .viewer-status`), "Доступна");

  await act("install");
  await statusIs("Установлена");
  const folder = (await call("State")).viewers.find((v) => v.package.id === viewer.id).path;
  assert.ok(fs.existsSync(folder), folder);
  assert.equal(path.dirname(folder), path.join(dataDir, "Viewers"));
  assert.equal(await page.textContent(`${row} .viewer-marks`), "По умолчанию");

  await act("reinstall");
  await page.click("[data-viewer-confirm='yes']");
  await until(async () => (await call("State")).jobs.some((j) => j.reinstall && j.status === "done"), "the reinstall finished");
  await statusIs("Установлена");
  assert.ok(fs.existsSync(folder));

  await act("delete");
  await page.click("[data-viewer-confirm='yes']");
  await statusIs("Удалена · проверено");
  assert.equal(fs.existsSync(folder), false);
  const after = await call("State");
  assert.deepEqual(after.viewers, []);
  assert.equal(after.viewerRemoval.status, "done");
  assert.equal(after.settings.defaultViewer, "");
  assert.equal(await page.isVisible(".viewer-setup"), true);
  assert.deepEqual(errors, []);
  await page.close();
});
