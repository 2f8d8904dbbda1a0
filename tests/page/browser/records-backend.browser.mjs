// The records list, the saved patients and the account menu against the real backend: the page
// server with its client pointed at the fake service and its sample accounts, with records and
// replies scripted in the running fake service per test. Skipped until both programs are built.
import { test, afterEach } from "node:test";
import assert from "node:assert/strict";
import { signIn, backendSkip, useBackend } from "./harness.mjs";

const backend = useBackend("ks-records-");
const call = (...args) => backend.call(...args);

async function service(command) {
  const answer = await backend.server.service(command);
  assert.equal(answer.error, undefined, `${command.command}: ${answer.error}`);
  assert.equal(answer.ok, true);
  return answer;
}

// What a test scripted in the fake service is undone after it, newest first.
const undo = [];
afterEach(async () => {
  while (undo.length) await service(undo.pop());
});
async function scriptReply(method, path, data) {
  await service({ command: "setReply", method, path, data });
  undo.push({ command: "clearReply", method, path });
}
async function addRecords(owner, from, count) {
  undo.push({ command: "removeRecords", from, count });
  await service({ command: "addRecords", owner, from, count });
}
const serviceTargets = async (path) =>
  (await service({ command: "requests", path, method: "GET" })).requests.map((r) => r.target);

const NBSP = "\u00a0";
const KEY = "0123456789abcdef0123456789abcdef";
const DOCTOR = ["doctor", "doctor", "doctor-pass"];
const pagerText = (page) => page.$$eval("#records-pagination > *", (els) => els.map((e) => e.textContent).join(" "));
const rowNames = (page) => page.$$eval(".records-list .patient-name", (e) => e.map((x) => x.textContent));

// Every test starts signed out: the page server's one App keeps its sign-in between pages.
async function signedIn(t, kind, login, password) {
  await call("Logout");
  const page = await backend.browser.context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(String(err)));
  await page.goto(backend.server.url);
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

test("twenty pages: the pager leads to page 10, which the service is asked for", { skip: backendSkip }, async (t) => {
  const opened = await signedIn(t, ...DOCTOR);
  if (!opened) return;
  const { page, errors } = opened;
  await page.waitForSelector(".records-list .patient-row");
  // The sample's own records count towards the 400.
  const sample = Number((await page.textContent("#record-search-status")).replace("Записей: ", ""));
  assert.ok(sample > 0 && sample < 400, `sample records: ${sample}`);
  const from = 200001, count = 400 - sample;
  await addRecords("doctor-17", from, count);
  // The list is read again when it is shown again.
  await page.click(".cabinet-nav [data-page='local']");
  await page.waitForSelector("#main .local-page");
  await page.click(".cabinet-nav [data-page='records']");
  await page.waitForSelector("#records-pagination [aria-current='page'][data-pager-page='1']");
  assert.equal(await pagerText(page), "‹ 1 2 3 … 18 19 20 ›");

  for (let next = 2; next <= 10; next++) {
    await page.click(`#records-pagination [data-pager-page='${next}']:not([aria-label])`);
    await page.waitForSelector(`#records-pagination [aria-current='page'][data-pager-page='${next}']`);
  }
  assert.equal(await pagerText(page), "‹ 1 2 3 … 9 10 11 … 18 19 20 ›");
  assert.equal(await page.textContent("#record-search-status"), "Записей: 400");
  // Newest id first, 20 a page: page 10 starts with the 181st.
  const names = await rowNames(page);
  assert.equal(names.length, 20);
  assert.equal(names[0], `Пациент ${from + count - 1 - 180}`);
  assert.equal((await serviceTargets("/records")).at(-1), "/api/desktop/v1/records?filter=all&page=10");
  assert.deepEqual(errors, []);
  await page.close();
});

test("a record with an invalid id from the service fails the list, and Повторить loads it once the reply is right", { skip: backendSkip }, async (t) => {
  await scriptReply("GET", "/records", { items: [{ id: 1, name: "А" }, { id: 0, name: "Б" }], page: 1, pages: 1, total: 2 });
  const opened = await signedIn(t, ...DOCTOR);
  if (!opened) return;
  const { page, errors } = opened;
  await page.waitForSelector("[data-records-retry]");
  assert.equal(await page.textContent("#main .connection-text"), "Не удалось получить список пациентов");
  assert.equal((await page.textContent("[data-records-retry]")).trim(), "Повторить");
  assert.equal(await page.$$eval("#records-pagination > *", (e) => e.length), 0);

  await service({ command: "clearReply", method: "GET", path: "/records" });
  const asked = (await serviceTargets("/records")).length;
  await page.click("[data-records-retry]");
  await page.waitForSelector(".records-list .patient-row");
  assert.equal(await page.$("[data-records-retry]"), null);
  assert.ok((await rowNames(page)).length > 0);
  assert.match(await page.textContent("#record-search-status"), /^Записей: \d+$/);
  assert.equal((await serviceTargets("/records")).length, asked + 1);
  assert.deepEqual(errors, []);
  await page.close();
});

test("the bonus form from the service names the missing minimum with Russian number grouping", { skip: backendSkip }, async (t) => {
  await scriptReply("GET", "/profile", {
    account: { kind: "doctor", id: 17, name: "Соколова Анна Викторовна" }, email: "doctor@example.test",
    phone: "", hideBalance: false, menuDefault: "records",
  });
  await scriptReply("GET", "/bonus-form", {
    available: 3800, canRequest: true, requestKey: KEY, schedule: "", nextDate: "", minimumMissing: 1200,
    bankPhone: "", bankCard: "",
  });
  const opened = await signedIn(t, ...DOCTOR);
  if (!opened) return;
  const { page, errors } = opened;
  await page.click("#account-name");
  await page.waitForFunction(() => document.querySelector(".menu-bonus-value")?.textContent.includes("₽"));
  assert.equal(await page.textContent(".menu-bonus-value"), `3${NBSP}800 ₽`);
  await page.click(".menu-bonus");
  await page.waitForSelector("#modal[open] .bonus-notice");
  assert.deepEqual(await page.$$eval(".bonus-notice", (e) => e.map((x) => x.textContent)),
    [`Минимальная сумма — 5 000 ₽. Не хватает 1${NBSP}200 ₽.`]);
  assert.equal(await page.$("#bonus-comment"), null);
  assert.deepEqual(errors, []);
  await page.close();
});
