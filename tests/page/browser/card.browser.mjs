// The patient card, its file rows and the download queue in Chromium over the scripted backend.
// Jobs and studies are pushed by the test as the backend would push them.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useScriptedPage, openFakePage, signIn } from "./harness.mjs";
import { scriptedContext } from "./scripted-bridge.mjs";

const site = useScriptedPage();

const DOCTOR = { kind: "doctor", login: "ivanov", password: "secret", account: { kind: "doctor", id: 7, name: "Иванов Иван", capabilities: {} } };
const CT = { id: 11, recordId: 5, ct: true, name: "ct.zip", type: "zip", size: 4194304 };
const PDF = { id: 12, recordId: 5, ct: false, name: "Заключение", type: "pdf", size: 2048 };
const RECORD = { id: 5, name: "Петров Пётр", birth: "01.02.1980", date: "2026-03-04 10:30", doctor: "Иванов", phone: "+7 900", note: "<b>не жирный</b>", files: [CT, PDF], services: [{ name: "КТ", price: 0, bonus: -500 }] };
const VIEWERS = [{ package: { id: "r6", version: "6.4" } }];

// The scripted bridge: Request answers from `table`, the state carries `window.__extra`, and
// the download operations are scripted per test through window.__script.
function scripted(table) {
  window.__extra = { studies: [], jobs: [], viewers: [] };
  window.__script = { download: [], clear: [] };
  return ({ call, merged, ok, reply }) => {
    const next = (list, fallback) => (list.length ? list.shift() : fallback);
    return {
      Request: (method, path) => reply(table, path),
      DownloadCT() {
        const step = next(window.__script.download, { ok: true, data: "job-1" });
        if (step === "hold") return new Promise((resolve) => { window.__release = () => resolve(ok("job-1")); });
        return step;
      },
      JobAction: () => ok(),
      ClearDownloadHistory: () => next(window.__script.clear, ok()),
      DesktopFallback: () => ok("/home/user/Desktop/Kestrova"),
      SaveSettings(s) { const r = call("SaveSettings", [s]); return r.ok ? ok(merged(r.data)) : r; },
    };
  };
}

async function signedIn(table, extra = {}) {
  const opened = await openFakePage(scriptedContext(site, scripted, table), site.server.url, { accounts: [DOCTOR], settings: extra.settings || {} });
  await signIn(opened.page, DOCTOR.kind, DOCTOR.login, DOCTOR.password);
  await opened.page.waitForSelector("#cabinet:not([hidden])");
  if (extra.state) await opened.page.evaluate((s) => window.__push(s), extra.state);
  return opened;
}

const calls = (page, name) => page.evaluate((n) => window.__calls.filter(([c]) => c === n).map(([, a]) => a), name);
const row = (id) => `[data-file-row='${id}']`;
const job = (over) => ({ id: "job-1", kind: "ct", owner: "doctor-7", fileId: 11, record: RECORD, package: { bytes: 4194304 }, done: 0, total: 0, createdAt: "2026-03-05T10:00:00Z", completedAt: "0001-01-01T00:00:00Z", error: "", ...over });
const study = (over) => ({ key: "doctor-7-11-aa", owner: "doctor-7", fileId: 11, record: RECORD, bytes: 4194304, downloadedAt: "2026-03-05T11:00:00Z", missing: false, attachment: "", ...over });

async function openCard(page) {
  await page.click(".records-list [data-record-id='5']");
  await page.waitForSelector(".patient-card");
}

test("a record opens with its note as text; a CT and an attachment go through their phases to stored", async () => {
  const { page, errors } = await signedIn({ "/records?": { items: [RECORD], page: 1, pages: 1, total: 1 }, "/records/5": RECORD },
    { settings: { defaultViewer: "r6" }, state: { viewers: VIEWERS } });
  await openCard(page);
  assert.equal(await page.textContent(".card-note-text"), "<b>не жирный</b>");
  assert.equal(await page.$(".card-note b"), null);
  assert.equal((await page.textContent(`${row(11)} .card-file-name`)), "КТ снимок");
  assert.equal((await page.textContent(`${row(11)} .card-primary`)).trim(), "Скачать КТ");
  assert.equal(await page.textContent(`${row(11)} .card-file-availability`), "Ещё не скачан");
  assert.equal((await page.textContent(".card-service-amount")).includes("Бонус:"), true);

  // Two clicks while the first request is under way make one call.
  await page.evaluate(() => window.__script.download.push("hold"));
  await page.evaluate(() => { const b = document.querySelector("[data-file-row='11'] .card-primary"); b.click(); b.click(); });
  await page.waitForFunction(() => document.querySelector("[data-file-row='11']").dataset.phase === "checking");
  assert.equal((await page.textContent(`${row(11)} .card-file-chip`)), "Проверка файла");
  const first = await calls(page, "DownloadCT");
  assert.equal(first.length, 1);
  assert.deepEqual([first[0][0], first[0][1].id, first[0][2]], [11, 5, "r6"]);
  assert.equal(first[0][1].note, RECORD.note);
  await page.evaluate(() => window.__release());

  const rowElement = await page.$(row(11));
  const steps = [
    [{ jobs: [job({ status: "queued" })] }, "queued", "В очереди"],
    [{ jobs: [job({ status: "downloading", done: 2097152, total: 4194304 })] }, "downloading", "Скачивание · 50%"],
    [{ jobs: [job({ status: "extracting", done: 1048576, total: 4194304 })] }, "extracting", "Скачано 1 МБ из 4 МБ · 25%"],
    [{ jobs: [job({ status: "done", done: 4194304, total: 4194304 })], studies: [study()] }, "ready", ""],
  ];
  for (const [push, phase, chip] of steps) {
    await page.evaluate((s) => window.__push(s), push);
    await page.waitForFunction((p) => document.querySelector("[data-file-row='11']").dataset.phase === p, phase);
    assert.equal(await page.textContent(`${row(11)} .card-file-chip`), chip, phase);
  }
  assert.equal(await rowElement.evaluate((el) => el.isConnected), true, "the row is updated in place");
  assert.equal(await page.getAttribute(`${row(11)} .card-file-chip`, "data-tooltip"), "Сохранён на компьютере");
  assert.equal((await page.textContent(`${row(11)} .card-primary`)).trim(), "Открыть КТ");

  await page.click(`${row(12)} .card-primary`);
  await page.waitForFunction(() => window.__calls.filter(([c]) => c === "DownloadCT").length === 2);
  await page.evaluate((s) => window.__push(s), { jobs: [job({ status: "done" }), job({ id: "job-2", kind: "attachment", fileId: 12, status: "queued" })] });
  await page.waitForFunction(() => document.querySelector("[data-file-row='12'] .card-file-chip").textContent === "Начинаем скачивание файла…");
  await page.evaluate((s) => window.__push(s), { jobs: [job({ status: "done" }), job({ id: "job-2", kind: "attachment", fileId: 12, status: "done" })], studies: [study(), study({ key: "doctor-7-12-bb", fileId: 12, attachment: "Файл_12.pdf" })] });
  await page.waitForFunction(() => document.querySelector("[data-file-row='12']").dataset.state === "saved");
  assert.equal(await page.getAttribute(`${row(12)} .card-file-chip`, "data-tooltip"), "Сохранён на компьютере");
  assert.equal((await page.textContent(`${row(12)} .card-primary`)).trim(), "Открыть документ");
  assert.deepEqual(errors, []);
  await page.close();
});

test("the list's search is disabled on a card and back with the list's query on return", async () => {
  const { page, errors } = await signedIn({ "/records?": { items: [RECORD], page: 1, pages: 1, total: 1 }, "/records/5": RECORD });
  await openCard(page);
  assert.equal(await page.isDisabled("#search"), true);
  await page.click(".patient-card [data-action='back']");
  await page.waitForSelector(".records-list [data-record-id='5']");
  assert.equal(await page.isDisabled("#search"), false);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a paused job resumes from the card, and a CT without any installed version opens the menu", async () => {
  const { page } = await signedIn({ "/records?": { items: [RECORD], pages: 1 }, "/records/5": RECORD }, { state: { jobs: [job({ status: "paused" })] } });
  await openCard(page);
  assert.equal((await page.textContent(`${row(11)} .card-primary`)).trim(), "Продолжить");
  await page.click(`${row(11)} .card-primary`);
  await page.waitForFunction(() => window.__calls.some(([c]) => c === "JobAction"));
  assert.deepEqual(await calls(page, "JobAction"), [["job-1", "resume"]]);
  await page.evaluate(() => window.__push({ jobs: [] }));
  await page.waitForFunction(() => document.querySelector("[data-file-row='11'] .card-primary").textContent.trim() === "Скачать КТ");
  await page.click(`${row(11)} .card-primary`);
  await page.waitForSelector(".file-menu:not([hidden])");
  assert.deepEqual(await page.$$eval(".file-menu .menu-item", (e) => e.map((x) => x.textContent)), ["Скачать и открыть", "Управление версиями Romexis", "Удалить с компьютера"]);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Управление версиями Romexis");
  await page.keyboard.press("Escape");
  await page.waitForSelector(".file-menu", { state: "hidden" });
  assert.equal(await page.evaluate(() => document.activeElement.dataset.fileMenu), "11");
  assert.deepEqual(await calls(page, "DownloadCT"), []);
  await page.close();
});

test("a download refused for lack of space offers the desktop and downloads again there", async () => {
  const { page, errors } = await signedIn({ "/records?": { items: [RECORD], pages: 1 }, "/records/5": RECORD });
  await openCard(page);
  await page.evaluate(() => window.__script.download.push({ ok: false, error: "Недостаточно места на диске: нужно 4 МБ" }));
  await page.click(`${row(12)} .card-primary`);
  await page.waitForSelector("#modal[open][data-kind='space']");
  assert.equal(await page.textContent("#modal-title"), "Недостаточно места");
  assert.deepEqual(await page.$$eval("#modal-body .dialog-text", (e) => e.map((x) => x.textContent)),
    ["Недостаточно места на диске: нужно 4 МБ", "Можно сохранять новые файлы на рабочем столе:", "/home/user/Desktop/Kestrova"]);
  assert.deepEqual(await page.$$eval("#modal-body button", (e) => e.map((x) => x.textContent)), ["Отмена", "Выбрать рабочий стол"]);
  await page.click("[data-card-desktop]");
  await page.waitForFunction(() => window.__calls.filter(([c]) => c === "DownloadCT").length === 2);
  const [[saved]] = await calls(page, "SaveSettings");
  assert.deepEqual([saved.dataDir, saved.explicitDataDir], ["/home/user/Desktop/Kestrova", true]);
  await page.waitForSelector("#modal:not([open])", { state: "attached" });
  assert.deepEqual(errors, []);
  await page.close();
});

test("the queue shows CT and Romexis jobs in place, pauses and resumes, clears, and opens a card", async () => {
  const jobs = [
    job({ id: "a", status: "done", completedAt: "2026-03-05T12:34:00Z" }),
    job({ id: "b", kind: "attachment", fileId: 12, status: "downloading" }),
    job({ id: "c", kind: "viewer", fileId: 0, record: {}, package: { version: "6.4", bytes: 10 }, status: "extracting", done: 5, total: 10 }),
    job({ id: "d", status: "downloading", done: 1048576, total: 4194304 }),
  ];
  const { page, errors } = await signedIn({ "/records?": { items: [], pages: 1 }, "/records/5": RECORD }, { state: { jobs } });
  assert.equal(await page.textContent("#queue-count"), "2");
  await page.click("#queue-button");
  await page.waitForSelector("#modal[open][data-kind='queue'] .queue-row");
  const names = () => page.$$eval(".queue-row", (e) => e.map((r) => [r.dataset.jobId, r.querySelector(".queue-name").textContent, r.querySelector(".queue-status").textContent]));
  assert.deepEqual(await names(), [["d", "Петров Пётр", "Загрузка"], ["c", "Romexis 6.4", "Установка"], ["a", "Петров Пётр", "Готово"]]);
  assert.equal(await page.isHidden(".queue-row[data-job-id='a'] .queue-progress"), true);
  assert.match(await page.textContent(".queue-row[data-job-id='a'] .queue-date"), /05\.03\.2026 \d\d:34/);

  await page.evaluate(() => { document.querySelector(".queue-row[data-job-id='d']").__mark = 1; });
  await page.focus(".queue-row[data-job-id='d'] [data-job-action='pause']");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => window.__calls.some(([c]) => c === "JobAction"));
  await page.evaluate((list) => window.__push({ jobs: list }), jobs.map((j) => (j.id === "d" ? { ...j, status: "paused" } : j)));
  await page.waitForFunction(() => document.querySelector(".queue-row[data-job-id='d'] .queue-status").textContent === "Приостановлено");
  assert.equal(await page.evaluate(() => document.querySelector(".queue-row[data-job-id='d']").__mark), 1);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.jobAction), "resume");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => window.__calls.filter(([c]) => c === "JobAction").length === 2);
  assert.deepEqual(await calls(page, "JobAction"), [["d", "pause"], ["d", "resume"]]);

  await page.evaluate(() => window.__script.clear.push({ ok: false, error: "Библиотека занята" }));
  await page.click(".queue-clear");
  await page.waitForSelector(".queue-alert:not([hidden])");
  assert.equal(await page.textContent(".queue-alert"), "Библиотека занята");
  assert.equal(await page.isEnabled(".queue-clear"), true);
  await page.click(".queue-clear");
  await page.waitForFunction(() => window.__calls.filter(([c]) => c === "ClearDownloadHistory").length === 2);
  await page.evaluate((list) => window.__push({ jobs: list.filter((j) => j.id !== "a") }), jobs);
  await page.waitForFunction(() => !document.querySelector(".queue-row[data-job-id='a']"));
  assert.equal(await page.isHidden(".queue-alert"), true);
  assert.equal(await page.isDisabled(".queue-clear"), true);

  await page.click(".queue-row[data-job-id='d'] .queue-name");
  await page.waitForSelector(".patient-card");
  assert.equal(await page.evaluate(() => document.getElementById("modal").open && document.getElementById("modal").dataset.closing !== "1"), false);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a saved patient's card works from the library; a service card copies its link", async () => {
  const { page, errors } = await signedIn({ "/records?": { items: [RECORD], pages: 1 }, "/records/5": RECORD, "/actions": { url: "https://example.test/r/5" } },
    { state: { studies: [study(), study({ key: "doctor-7-12-bb", fileId: 12, attachment: "Файл_12.pdf", missing: true })] } });
  await site.browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: site.server.url });
  await openCard(page);
  await page.click("[data-card-action='copy-link']");
  await page.waitForSelector(".ks-toast:not(.is-error)");
  assert.equal(await page.textContent(".ks-toast .ks-toast-text"), "Ссылка скопирована");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "https://example.test/r/5");
  const [[, , body]] = (await calls(page, "Request")).filter(([, p]) => p === "/actions");
  assert.deepEqual([body.action, body.ids, body.data], ["copy_register_link", { ID_register: 5 }, {}]);
  assert.match(body.requestId, /^[0-9a-f]{32}$/);

  await page.click(".cabinet-nav [data-page='local']");
  await page.click(".saved-patients .patient-open");
  await page.waitForSelector(".patient-card .card-label");
  assert.equal(await page.textContent(".card-label"), "Сохранённая карточка · доступна без интернета");
  assert.equal((await page.textContent("[data-action='back']")).trim(), "К загруженным КТ");
  assert.equal((await page.textContent(`${row(11)} .card-primary`)).trim(), "Открыть КТ");
  assert.equal(await page.isDisabled(`${row(12)} .card-primary`), true, "a lost copy cannot be opened");
  assert.equal(await page.textContent(`${row(12)} .card-file-availability`), "Недоступен");
  await page.evaluate(() => window.__push({ studies: [] }));
  await page.waitForSelector("#main .local-page");
  assert.deepEqual(errors, []);
  await page.close();
});

test("Escape on a card goes back to the list, but first closes an open file menu", async () => {
  const { page, errors } = await signedIn({ "/records?": { items: [RECORD], page: 1, pages: 1, total: 1 }, "/records/5": RECORD },
    { settings: { defaultViewer: "r6" }, state: { viewers: VIEWERS } });
  await openCard(page);
  await page.click(`${row(11)} .card-menu-toggle`);
  await page.waitForSelector(".file-menu:not([hidden])");
  await page.keyboard.press("Escape");
  await page.waitForSelector(".file-menu", { state: "hidden" });
  assert.ok(await page.$(".patient-card"), "the Escape that closed the menu stayed on the card");
  await page.keyboard.press("Escape");
  await page.waitForSelector(".records-list [data-record-id='5']");
  assert.equal(await page.$(".patient-card"), null);
  assert.deepEqual(errors, []);
  await page.close();
});
