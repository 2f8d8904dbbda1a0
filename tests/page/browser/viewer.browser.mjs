// The local opening dialog, the control of the running viewer and the setup reminder in Chromium
// over the scripted backend. The test pushes the opening's phases and the viewer status as the
// backend would.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useScriptedPage, openFakePage, signIn } from "./harness.mjs";
import { scriptedContext } from "./scripted-bridge.mjs";

const site = useScriptedPage();

const DOCTOR = { kind: "doctor", login: "ivanov", password: "secret", account: { kind: "doctor", id: 7, name: "Иванов Иван", capabilities: {} } };
const CT = { id: 11, recordId: 5, ct: true, name: "ct.zip", type: "zip", size: 4194304 };
const PDF = { id: 12, recordId: 5, ct: false, name: "Заключение", type: "pdf", size: 2048 };
const RECORD = { id: 5, name: "Петров Пётр", date: "2026-03-04 10:30", doctor: "Иванов", files: [CT, PDF], services: [] };
const VIEWERS = [{ package: { id: "r6", version: "6.4" }, path: "/v/6.4", installedAt: "2026-01-01T00:00:00Z" }];
const STUDY = { key: "doctor-7-11-aa", owner: "doctor-7", fileId: 11, record: RECORD, bytes: 4194304, downloadedAt: "2026-03-05T11:00:00Z", missing: false, attachment: "" };
const STATUS = { study: STUDY.key, viewer: "r6", session: "4321-1db2c3" };
const RUNNING = { pid: 4321, created: 1946307, study: STUDY.key, viewer: "r6" };

// Wraps the scripted bridge: Request answers from `table`, the state carries `window.__extra`
// (every state the scripted backend pushes too), and the viewer operations answer from
// window.__viewer.
function scripted(table) {
  window.__extra = { studies: [], jobs: [], viewers: [] };
  window.__viewer = { status: null, installed: 1, force: { ok: true }, open: "hold" };
  return ({ call, merged, ok, reply }) => {
    const v = () => window.__viewer;
    return {
      Request: (method, path) => reply(table, path),
      Login(...args) { const r = call("Login", args); return r.ok ? ok(merged(r.data)) : r; },
      DownloadCT: () => ok("job-1"),
      OpenStudy() {
        if (v().open !== "hold") return v().open;
        return new Promise((resolve) => { window.__releaseOpen = (r) => resolve(r || ok()); });
      },
      LocalViewerStatus: () => ok(v().status || undefined),
      FocusLocalCT: () => ok(),
      CloseLocalCT: () => ok(),
      ForceCloseRomexis: () => v().force,
      CheckViewerSetup: () => ok({ installed: v().installed }),
    };
  };
}

async function signedIn(state = {}, settings = { defaultViewer: "r6" }) {
  const table = { "/records?": { items: [RECORD], page: 1, pages: 1, total: 1 }, "/records/5": RECORD };
  const opened = await openFakePage(scriptedContext(site, scripted, table, { mergePushed: true, then: [(s) => { Object.assign(window.__extra, s); }, state] }), site.server.url, { accounts: [DOCTOR], settings });
  await signIn(opened.page, DOCTOR.kind, DOCTOR.login, DOCTOR.password);
  await opened.page.waitForSelector("#cabinet:not([hidden])");
  await opened.page.evaluate(() => window.__push({}));
  return opened;
}

const calls = (page, name) => page.evaluate((n) => window.__calls.filter(([c]) => c === n).map(([, a]) => a), name);
const push = (page, s) => page.evaluate((x) => window.__push(x), s);
const row = (id) => `[data-file-row='${id}']`;

async function openCard(page) {
  await page.click(".records-list [data-record-id='5']");
  await page.waitForSelector(".patient-card");
}

test("the opening dialog blocks the page, follows the phases, can only be hidden and offers the forced end once waiting", async () => {
  const { page, errors } = await signedIn({ viewers: VIEWERS, studies: [STUDY] });
  await openCard(page);
  await page.evaluate(() => { const b = document.querySelector("[data-file-row='11'] .card-primary"); b.click(); b.click(); });
  await page.waitForSelector("#local-opening[open]");
  assert.deepEqual(await calls(page, "OpenStudy"), [[STUDY.key, "r6"]]);
  assert.equal(await page.textContent("#local-opening-title"), "Открываем исследование");
  assert.equal(await page.textContent(".local-opening-patient"), "Петров Пётр");
  assert.equal(await page.textContent(".local-opening-viewer"), "Planmeca Romexis Viewer · 6.4");
  assert.equal(await page.textContent(".local-opening-phase"), "Проверяем файлы и версию Viewer");
  assert.equal(await page.textContent(".local-opening-steps .is-current"), "Проверка");
  assert.equal(await page.textContent(".local-opening-note"), "Можно скрыть это окно. Запуск продолжится.");
  assert.equal(await page.evaluate(() => document.body.classList.contains("local-opening-active")), true);
  assert.equal(await page.evaluate(() => document.getElementById("main").inert), true);

  // Clicks elsewhere are swallowed, Escape keeps the dialog.
  await page.evaluate(() => document.querySelector("[data-file-row='12'] .card-primary").click());
  await page.keyboard.press("Escape");
  assert.equal(await page.isVisible("#local-opening"), true);
  assert.deepEqual(await calls(page, "DownloadCT"), []);

  const phases = [
    [{ phase: "starting" }, null, "Запускаем Romexis", "Запуск", false],
    [{ phase: "waiting" }, null, "Ожидаем готовность окна Romexis", "Окно Viewer", false],
    [{ phase: "waiting" }, RUNNING, "Ожидаем готовность окна Romexis", "Окно Viewer", true],
  ];
  for (const [over, running, text, step, force] of phases) {
    await push(page, { opening: { study: STUDY.key, viewer: "r6", ...over }, running });
    await page.waitForFunction((t) => document.querySelector(".local-opening-phase")?.textContent === t, text);
    assert.equal(await page.textContent(".local-opening-steps .is-current"), step);
    assert.equal(await page.isVisible("[data-opening='force']"), force, text);
  }
  assert.deepEqual(await page.$$eval(".local-opening-steps .is-done", (e) => e.map((x) => x.textContent)), ["Проверка", "Запуск"]);

  // Hidden, the page is usable again while the opening goes on.
  await page.click("[data-opening='hide']");
  await page.waitForSelector("#local-opening", { state: "hidden" });
  assert.equal(await page.evaluate(() => document.getElementById("main").inert), false);
  await page.click(`${row(12)} .card-primary`);
  await page.waitForFunction(() => window.__calls.some(([c]) => c === "DownloadCT"));
  // A second opening while this one runs does nothing.
  await page.evaluate(() => document.querySelector("[data-file-row='11'] .card-primary").click());
  assert.equal((await calls(page, "OpenStudy")).length, 1);

  await page.evaluate(() => window.__releaseOpen());
  await push(page, { opening: null });
  await page.waitForFunction(() => !document.body.classList.contains("local-opening-active"));
  assert.equal(await page.isVisible("#local-opening"), false);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a failed opening shows its error and releases the page", async () => {
  const { page } = await signedIn({ viewers: VIEWERS, studies: [STUDY] });
  await page.evaluate(() => { window.__viewer.open = { ok: false, error: "Выбранная версия не установлена. Загрузите её в разделе версий" }; });
  await openCard(page);
  await page.click(`${row(11)} .card-primary`);
  await page.waitForFunction(() => [...document.querySelectorAll(".ks-toast-text")].some((t) => t.textContent.startsWith("Выбранная версия")));
  await page.waitForFunction(() => !document.getElementById("local-opening").open);
  assert.equal(await page.evaluate(() => document.getElementById("main").inert), false);
  await page.close();
});

test("a CT open in Romexis is focused instead of opened, closed by request and ended forcibly after confirmation", async () => {
  const { page, errors } = await signedIn({ viewers: VIEWERS, studies: [STUDY], running: RUNNING, localViewer: STATUS });
  await page.evaluate((s) => { window.__viewer.status = s; }, STATUS);
  // The records list marks the record, and the mark follows the viewer without a new list.
  const mark = ".records-list [data-record-id='5'] .record-viewer.is-offline";
  await page.waitForSelector(mark);
  assert.equal(await page.textContent(mark), "Открыт офлайн");
  const listRow = await page.$(".records-list [data-record-id='5']");
  await page.evaluate(() => { window.__viewer.status = null; });
  await push(page, { localViewer: null });
  await page.waitForSelector(mark, { state: "detached" });
  await page.evaluate((s) => { window.__viewer.status = s; }, STATUS);
  await push(page, { localViewer: STATUS });
  await page.waitForSelector(mark);
  assert.equal(await listRow.evaluate((el) => el.isConnected), true);
  await openCard(page);
  await page.waitForFunction(() => document.querySelector("[data-file-row='11'] .card-primary").classList.contains("is-open"));
  assert.equal((await page.textContent(`${row(11)} .card-primary`)).trim(), "КТ открыто");
  await page.click(`${row(11)} .card-primary`);
  await page.waitForFunction(() => window.__calls.some(([c]) => c === "FocusLocalCT"));
  assert.deepEqual(await calls(page, "FocusLocalCT"), [[STUDY.key, STATUS.session]]);
  assert.deepEqual(await calls(page, "OpenStudy"), []);

  const menuItem = async (label) => {
    await page.click(`[data-file-menu='11']`);
    await page.waitForSelector(".file-menu:not([hidden])");
    await page.click(`.file-menu .menu-item:text-is("${label}")`);
  };
  await menuItem("Закрыть");
  await page.waitForFunction(() => window.__calls.some(([c]) => c === "CloseLocalCT"));
  assert.deepEqual(await calls(page, "CloseLocalCT"), [[STUDY.key, STATUS.session]]);
  await page.waitForFunction(() => [...document.querySelectorAll(".ks-toast")].some((t) => t.textContent.includes("Запрос закрытия отправлен в Romexis.")));
  assert.equal(await page.$$eval(".ks-toast", (list) => list.find((t) => t.textContent.includes("Запрос закрытия")).querySelector("strong").textContent), "Romexis");

  // The forced end asks first; a failure stays in the dialog.
  await page.evaluate(() => { window.__viewer.force = { ok: false, error: "Не удалось полностью завершить дерево Romexis (PID 4321). Повторите действие" }; });
  await menuItem("Завершить процесс принудительно");
  await page.waitForSelector("#viewer-control-dialog[open]");
  assert.equal(await page.textContent("#viewer-control-title"), "Завершить Romexis принудительно?");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Отмена");
  assert.deepEqual(await calls(page, "ForceCloseRomexis"), []);
  await page.click("[data-viewer-force='confirm']");
  await page.waitForSelector(".viewer-control-error:not([hidden])");
  assert.equal(await page.textContent(".viewer-control-error"), "Не удалось полностью завершить дерево Romexis (PID 4321). Повторите действие");
  await page.evaluate(() => { window.__viewer.force = { ok: true }; });
  await page.click("[data-viewer-force='confirm']");
  await page.waitForSelector("#viewer-control-dialog", { state: "hidden" });
  assert.deepEqual(await calls(page, "ForceCloseRomexis"), [[STUDY.key, STATUS.session, true], [STUDY.key, STATUS.session, true]]);
  await page.waitForFunction(() => [...document.querySelectorAll(".ks-toast-text")].some((t) => t.textContent === "Процессы Romexis завершены. Несохранённые изменения не сохранены."));

  // Once the viewer is gone the card opens the CT again; an earlier focus target says it closed.
  await page.evaluate(() => { window.__viewer.status = null; });
  await push(page, { running: null, localViewer: null });
  await page.waitForFunction(() => !document.querySelector("[data-file-row='11'] .card-primary").classList.contains("is-open"));
  assert.deepEqual(errors, []);
  await page.close();
});

test("the reminder asks once per sign-in and never while a version downloads or a dialog is open", async () => {
  const viewerJob = { id: "v1", kind: "viewer", owner: "doctor-7", fileId: 0, record: {}, package: { id: "r6", version: "6.4" }, status: "downloading", done: 1, total: 10, createdAt: "2026-03-05T10:00:00Z", completedAt: "0001-01-01T00:00:00Z", error: "" };
  const { page } = await signedIn({ jobs: [viewerJob] }, {});
  await page.evaluate(() => { window.__viewer.installed = 0; });
  await push(page, {});
  assert.deepEqual(await calls(page, "CheckViewerSetup"), []);

  await page.click("#settings-button");
  await page.waitForSelector("#modal[open]");
  await push(page, { jobs: [] });
  assert.deepEqual(await calls(page, "CheckViewerSetup"), []);
  await page.click("#modal-close");
  await page.waitForFunction(() => window.__calls.some(([c]) => c === "CheckViewerSetup"));
  for (let i = 0; i < 3; i++) await push(page, {});
  assert.equal((await calls(page, "CheckViewerSetup")).length, 1);

  // The reminder opens the versions dialog with its setup notice; a changed installed set asks again.
  await page.waitForSelector("#modal[open][data-kind='versions']");
  await page.click("#modal-close");
  await page.waitForSelector("#modal:not([open])", { state: "attached" });
  await push(page, {});
  assert.equal((await calls(page, "CheckViewerSetup")).length, 1);
  await push(page, { viewers: VIEWERS });
  await page.waitForFunction(() => window.__calls.filter(([c]) => c === "CheckViewerSetup").length === 2);
  await page.close();
});

test("the reminder stays silent when hidden in the settings", async () => {
  const { page } = await signedIn({}, { hideViewerReminder: true });
  await page.evaluate(() => { window.__viewer.installed = 0; });
  for (let i = 0; i < 2; i++) await push(page, {});
  assert.deepEqual(await calls(page, "CheckViewerSetup"), []);
  await page.close();
});
