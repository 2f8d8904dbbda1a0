// The dialog that deletes local copies, in Chromium over the scripted backend: a saved patient's
// copies one after the other with a failure in the middle, and one copy from the card's file menu
// with its progress and the closed-while-busy rule.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useScriptedPage, openFakePage, signIn } from "./harness.mjs";
import { scriptedContext } from "./scripted-bridge.mjs";

const site = useScriptedPage();

const DOCTOR = { kind: "doctor", login: "ivanov", password: "secret", account: { kind: "doctor", id: 7, name: "Иванов Иван", capabilities: {} } };
const CT = { id: 11, recordId: 5, ct: true, name: "ct.zip", type: "zip", size: 4194304 };
const PDF = { id: 12, recordId: 5, ct: false, name: "Заключение", type: "pdf", size: 2048 };
const PNG = { id: 13, recordId: 5, ct: false, name: "Снимок", type: "png", size: 4096 };
const RECORD = { id: 5, name: "Петров Пётр", birth: "01.02.1980", date: "2026-03-04 10:30", files: [CT, PDF, PNG], services: [] };
const study = (over) => ({ key: "doctor-7-11-aa", owner: "doctor-7", fileId: 11, record: RECORD, bytes: 4194304, downloadedAt: "2026-03-05T11:00:00Z", missing: false, attachment: "", ...over });
const COPIES = [
  study({ downloadedAt: "2026-03-05T13:00:00Z" }),
  study({ key: "doctor-7-12-bb", fileId: 12, attachment: "Файл_12.pdf", downloadedAt: "2026-03-05T12:00:00Z" }),
  study({ key: "doctor-7-13-cc", fileId: 13, attachment: "Петров Пётр_01.02.1980_13.png", downloadedAt: "2026-03-05T11:00:00Z" }),
];

// The scripted bridge plus DeleteStudy: each call takes the next scripted answer ("hold" waits for
// window.__release), and a success removes the study and pushes the state as the backend does.
function scripted(table) {
  window.__extra = { studies: [], jobs: [], viewers: [] };
  window.__script = { del: [] };
  return ({ ok, reply }) => {
    const finish = (key, answer) => {
      if (answer.ok) window.__push({ studies: window.__extra.studies.filter((s) => s.key !== key) });
      return answer;
    };
    return {
      Request: (method, path) => reply(table, path),
      DeleteStudy(key) {
        const step = window.__script.del.length ? window.__script.del.shift() : ok();
        if (step === "hold") return new Promise((resolve) => { window.__release = () => resolve(finish(key, ok())); });
        return finish(key, step);
      },
    };
  };
}

async function signedIn(table, state) {
  const opened = await openFakePage(scriptedContext(site, scripted, table), site.server.url, { accounts: [DOCTOR] });
  await signIn(opened.page, DOCTOR.kind, DOCTOR.login, DOCTOR.password);
  await opened.page.waitForSelector("#cabinet:not([hidden])");
  await opened.page.evaluate((s) => window.__push(s), state);
  return opened;
}

const deletions = (page) => page.evaluate(() => window.__calls.filter(([c]) => c === "DeleteStudy").map(([, a]) => a));
const texts = (page, selector) => page.$$eval(selector, (e) => e.map((x) => x.textContent.trim()));

test("a saved patient's copies are deleted in order; a failure stops, stays shown, and confirming again finishes", async () => {
  const { page, errors } = await signedIn({ "/records?": { items: [], pages: 1 } }, { studies: COPIES });
  await page.click(".cabinet-nav [data-page='local']");
  await page.waitForSelector("#main .saved-patient");
  await page.click("[data-local-delete]");
  await page.waitForSelector("#modal[open][data-kind='study-delete']");
  assert.equal(await page.textContent("#modal-title"), "Удалить локальную копию?");
  assert.equal(await page.textContent(".study-delete-name"), "Петров Пётр");
  assert.equal(await page.textContent(".study-delete-text"),
    "Все локальные файлы этого пациента (3) будут удалены с компьютера, включая изменения КТ и сохранённые изображения. Серверные файлы останутся без изменений. Общие копии станут недоступны и врачу, и клинике на этом ПК.");
  assert.equal(await page.textContent("#study-delete-label"), "Удаление файлов");
  // Nothing is being deleted yet: no empty progress bar, though its room is kept.
  assert.equal(await page.isVisible("#study-delete-track"), false);
  assert.ok((await page.$eval("#study-delete-meter", (m) => m.getBoundingClientRect().height)) > 0);
  assert.deepEqual(await texts(page, "#modal-body .dialog-actions button"), ["Отмена", "Удалить"]);
  assert.equal(await page.evaluate(() => document.activeElement.id), "study-delete-cancel");

  await page.evaluate(() => window.__script.del.push({ ok: true }, { ok: false, error: "Сначала закройте снимок в Romexis" }));
  await page.click("#study-delete-confirm");
  assert.equal(await page.isVisible("#study-delete-track"), true);
  await page.waitForFunction(() => document.querySelector("#study-delete-status").textContent === "Сначала закройте снимок в Romexis");
  assert.equal(await page.getAttribute("#study-delete-status", "class"), "study-delete-status dialog-error");
  assert.deepEqual(await deletions(page), [["doctor-7-11-aa", true], ["doctor-7-12-bb", true]]);
  assert.equal(await page.isVisible("#modal[data-kind='study-delete']"), true);
  assert.equal(await page.textContent("#study-delete-confirm"), "Удалить");
  assert.equal(await page.isEnabled("#study-delete-confirm"), true);

  // The first copy is gone; confirming again deletes the remaining two.
  await page.click("#study-delete-confirm");
  await page.waitForSelector("#modal:not([open])", { state: "attached" });
  assert.deepEqual((await deletions(page)).map(([k]) => k), ["doctor-7-11-aa", "doctor-7-12-bb", "doctor-7-12-bb", "doctor-7-13-cc"]);
  assert.deepEqual(errors, []);
  await page.close();
});

test("one copy from the card's file menu: shared text, progress of its own key only, not closable while deleting", async () => {
  const { page, errors } = await signedIn({ "/records?": { items: [RECORD], page: 1, pages: 1, total: 1 }, "/records/5": RECORD },
    { studies: [study({ shared: true }), COPIES[1]] });
  await page.click(".records-list [data-record-id='5']");
  await page.waitForSelector(".patient-card");
  await page.click("[data-file-menu='11']");
  await page.waitForSelector(".file-menu:not([hidden])");
  await page.click(".file-menu .menu-item >> text=Удалить с компьютера");
  await page.waitForSelector("#modal[open][data-kind='study-delete']");
  assert.equal(await page.textContent(".study-delete-text"),
    "КТ и его локальные изменения будут удалены с компьютера. Это общая копия: она станет недоступна и врачу, и клинике на этом компьютере. Серверная копия и остальные файлы сохранятся.");

  await page.evaluate(() => window.__script.del.push("hold"));
  await page.click("#study-delete-confirm");
  await page.waitForFunction(() => document.querySelector("#study-delete-status").textContent === "Удаление и проверка файлов…");
  assert.equal((await page.textContent("#study-delete-confirm")).trim(), "Удаляем…");
  assert.deepEqual(await page.$$eval("#modal button", (e) => e.map((b) => b.disabled)).then((d) => d.every(Boolean)), true);
  await page.keyboard.press("Escape");
  assert.equal(await page.isVisible("#modal[data-kind='study-delete']"), true);

  await page.evaluate(() => window.__emit("study-delete-progress", { key: "doctor-7-12-bb", done: 1, total: 1 }));
  assert.equal(await page.textContent("#study-delete-label"), "Удаление файлов");
  await page.evaluate(() => window.__emit("study-delete-progress", { key: "doctor-7-11-aa", done: 1, total: 3 }));
  assert.equal(await page.textContent("#study-delete-label"), "Удаление файлов · 33%");
  assert.equal(await page.getAttribute("#study-delete-track", "aria-valuenow"), "33");
  assert.equal(await page.$eval("#study-delete-bar", (b) => b.style.width), "33%");

  await page.evaluate(() => window.__release());
  await page.waitForSelector("#modal:not([open])", { state: "attached" });
  assert.deepEqual(await deletions(page), [["doctor-7-11-aa", true]]);
  assert.deepEqual(errors, []);
  await page.close();
});
