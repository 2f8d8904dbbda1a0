// The import dialog in Chromium over the scripted backend: sources are added and checked at once,
// progress of the running batch moves their rows, the dialog cannot close meanwhile, and an
// import ends with the closing note.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useScriptedPage, openFakePage, signIn } from "./harness.mjs";
import { scriptedContext } from "./scripted-bridge.mjs";

const site = useScriptedPage();

const DOCTOR = { kind: "doctor", login: "ivanov", password: "secret", account: { kind: "doctor", id: 7, name: "Иванов Иван", capabilities: {} } };

// The scripted bridge plus the import's operations; a batch call listed as "hold" waits for
// window.__release(answer).
function scripted() {
  window.__script = { select: [], check: [], import: [] };
  return () => {
    const step = (list) => {
      const next = list.shift();
      if (next !== "hold") return next;
      return new Promise((resolve) => { window.__release = resolve; });
    };
    return {
      SelectImportCT: () => step(window.__script.select),
      CheckImportCTBatch: () => step(window.__script.check),
      ImportCTBatch: () => step(window.__script.import),
    };
  };
}

const lastCall = (page, name) => page.evaluate((n) => window.__calls.filter(([c]) => c === n).pop(), name);
const texts = (page, selector) => page.$$eval(selector, (e) => e.map((x) => x.textContent.trim()));

test("sources are checked when added and the ready ones imported, with progress and a closing note", async () => {
  const { page, errors } = await openFakePage(scriptedContext(site, scripted), site.server.url, { accounts: [DOCTOR] });
  await signIn(page, DOCTOR.kind, DOCTOR.login, DOCTOR.password);
  await page.waitForSelector("#cabinet:not([hidden])");
  await page.click(".cabinet-nav [data-page='local']");
  await page.click("[data-action='import-ct']");
  await page.waitForSelector("#modal[open][data-kind='study-import']");
  assert.equal(await page.textContent("#modal-title"), "Импорт КТ");
  assert.equal(await page.innerText(".study-import-summary"), "Пока ничего не выбрано.\nИспользуйте Ctrl или Shift в окне выбора.");

  await page.evaluate(() => {
    window.__script.select.push({ ok: true, data: [
      { path: "/x/Пациент А", name: "Пациент А", kind: "folder" }, { path: "/x/B", name: "B", kind: "folder" }] });
    window.__script.check.push("hold");
  });
  await page.click("[data-import='folder']");
  await page.waitForFunction(() => window.__release);
  const [, [checkId, checkPaths]] = await lastCall(page, "CheckImportCTBatch");
  assert.match(checkId, /^[0-9a-f]{32}$/);
  assert.deepEqual(checkPaths, ["/x/Пациент А", "/x/B"]);
  await page.evaluate((id) => window.__emit("study-import-progress",
    { batch: id, index: 0, status: "checking", phase: "Проверка совместимости", done: 0, total: 0 }), checkId);
  await page.evaluate(() => window.__emit("study-import-progress", { batch: "0".repeat(32), index: 1, status: "checking", phase: "чужое" }));
  assert.deepEqual(await texts(page, ".study-import-text"), ["Проверка совместимости", "Ожидает проверки совместимости"]);
  assert.equal(await page.textContent(".study-import-summary"), "Проверено 0 из 2");
  await page.keyboard.press("Escape");
  assert.equal(await page.isVisible("#modal[data-kind='study-import']"), true);
  assert.equal(await page.isDisabled("[data-import='clear']"), true);

  await page.evaluate(() => window.__release({ ok: true, data: [
    { index: 0, status: "ready", bytes: 2097152 }, { index: 1, status: "invalid", error: "Папка или архив пусты" }] }));
  await page.waitForFunction(() => document.querySelector("[data-import='start']").textContent === "Импортировать (1)");
  assert.deepEqual(await texts(page, ".study-import-text"), ["КТ подходит для импорта · 2 МБ", "Папка или архив пусты"]);
  assert.equal(await page.textContent(".study-import-summary"), "Совместимо: 1 · Не подходит: 1");

  await page.evaluate(() => window.__script.import.push("hold"));
  await page.click("[data-import='start']");
  await page.waitForFunction(() => window.__calls.some(([c]) => c === "ImportCTBatch"));
  const [, [importId, importPaths]] = await lastCall(page, "ImportCTBatch");
  assert.deepEqual(importPaths, ["/x/Пациент А"]);
  await page.evaluate((id) => window.__emit("study-import-progress",
    { batch: id, index: 0, status: "active", phase: "Копирование", done: 1048576, total: 2097152 }), importId);
  assert.equal((await texts(page, ".study-import-text"))[0], "Копирование · 50% · 1 МБ / 2 МБ");
  assert.equal(await page.textContent(".study-import-summary"), "Обработано 0 из 1 · Сейчас 1 из 2");
  assert.equal(await page.textContent("[data-import='start']"), "Импорт выполняется…");
  await page.evaluate(() => window.__release({ ok: true, data: [
    { index: 0, status: "done", study: { key: "import-" + "a".repeat(32), record: { name: "Петров Пётр" } } }] }));
  await page.waitForFunction(() => document.querySelector(".study-import-summary")?.textContent.startsWith("Импорт завершён"));
  assert.equal(await page.textContent(".study-import-summary"), "Импорт завершён · Добавлено: 1 · Уже есть: 0 · Ошибок: 0");
  assert.equal(await page.textContent(".study-import-closing"),
    "Список очищен. Можно добавить следующие снимки.\n\nПациент А: добавлен — Петров Пётр");
  assert.equal(await page.$$eval(".study-import-row", (r) => r.length), 0);
  assert.deepEqual(errors, []);
  await page.close();
});
