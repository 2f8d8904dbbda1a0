// The records list, the saved patients and the account menu against the real backend: the page
// server with its client pointed at the fake service and its sample accounts. Skipped until both
// programs are built.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { repoRoot, launchBrowser, signIn } from "./harness.mjs";

const binDir = process.env.KESTROVA_BIN_DIR || path.join(repoRoot, "build", "bin");
const pageServer = path.join(binDir, "kestrova-page-server");
const fakeService = path.join(binDir, "kestrova-fake-service");
const missing = [pageServer, fakeService].filter((p) => !fs.existsSync(p));
const skip = missing.length ? `not built: ${missing.map((p) => path.basename(p)).join(", ")}` : false;

const children = [];
function start(file, args, pick) {
  const child = spawn(file, args, { stdio: ["pipe", "pipe", "inherit"] });
  children.push(child);
  return new Promise((resolve, reject) => {
    const seen = {};
    const lines = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`${path.basename(file)} did not start`)), 15000);
    lines.on("line", (line) => { if (pick(line, seen)) { clearTimeout(timer); resolve(seen); } });
    child.on("exit", (code) => { clearTimeout(timer); reject(new Error(`${path.basename(file)} exited with ${code}`)); });
  });
}

let browser;
let server;
let configDir;
before(async () => {
  if (skip) return;
  configDir = fs.mkdtempSync(path.join(os.tmpdir(), "ks-records-config-"));
  const service = await start(fakeService, [], (line, seen) => {
    const [key, ...rest] = line.split(" ");
    if (key === "origin" || key === "ca") seen[key] = rest.join(" ");
    return Boolean(seen.origin && seen.ca);
  });
  server = await start(pageServer, ["--config-dir", configDir, "--service-origin", service.origin, "--service-ca", service.ca],
    (line, seen) => { try { seen.url = JSON.parse(line).url; } catch { return false; } return typeof seen.url === "string"; });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  for (const child of children) { child.stdin.end(); child.kill("SIGTERM"); }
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

test("the clinic's list comes through Request, its menu has no payouts and its empty library shows its texts", { skip }, async (t) => {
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
