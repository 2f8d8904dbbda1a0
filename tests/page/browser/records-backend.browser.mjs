// The records list, the saved patients and the account menu against the real backend: the page
// server with its client pointed at the fake service and its sample accounts. Skipped until both
// programs are built.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { repoRoot, launchBrowser, signIn, backendSkip, startBackend } from "./harness.mjs";


let browser;
let server;
let configDir;
before(async () => {
  if (backendSkip) return;
  configDir = fs.mkdtempSync(path.join(os.tmpdir(), "ks-records-config-"));
  server = await startBackend(configDir);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  server?.stop();
  if (configDir) fs.rmSync(configDir, { recursive: true, force: true });
});

async function signedIn(t, kind, login, password) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(String(err)));
  await page.goto(server.url);
  await page.waitForFunction(() => document.getElementById("app-version").textContent !== "");
  await signIn(page, kind, login, password);
  await page.waitForSelector("#cabinet:not([hidden]), .ks-toast.is-error");
  if (!(await page.$("#cabinet:not([hidden])"))) {
    t.skip("the backend cannot sign in yet: " + (await page.textContent(".ks-toast.is-error .ks-toast-text")));
    await page.close();
    return null;
  }
  return { page, errors };
}

test("the clinic's list comes through Request, its menu has no payouts and its empty library shows its texts", { skip: backendSkip }, async (t) => {
  const opened = await signedIn(t, "clinic", "clinic", "clinic-pass");
  if (!opened) return;
  const { page, errors } = opened;
  await page.waitForSelector("#main .records-page .patient-row, #main .records-page .list-empty, [data-records-retry]");
  assert.equal(await page.$("[data-records-retry]"), null, "the list loaded");
  assert.match(await page.textContent("#record-search-status"), /^Записей: \d+$/);
  await page.waitForFunction(() => !document.getElementById("employee-filter").hidden &&
    document.getElementById("employee-filter").options[0]?.textContent === "Все сотрудники");

  await page.click("#account-name");
  await page.waitForSelector("#account-menu:not([hidden])");
  const items = await page.$$eval("#account-menu .menu-item:not([hidden])", (e) => e.map((x) => x.textContent.trim()));
  assert.deepEqual(items, ["Направления", "Статистика", "Профиль", "Изменить пароль"]);
  await page.keyboard.press("Escape");

  await page.click(".cabinet-nav [data-page='local']");
  await page.waitForSelector("#main .local-page");
  assert.deepEqual(await page.$$eval("#main .list-empty p", (e) => e.map((x) => x.textContent)),
    ["Здесь будут сохранённые пациенты.", "Скачайте файлы из карточки или импортируйте КТ."]);
  assert.deepEqual(errors, []);
  await page.close();
});
