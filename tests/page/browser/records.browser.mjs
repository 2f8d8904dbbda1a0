// The records list, the saved patients and the account sections in Chromium over the scripted
// backend, with the service's replies to Request scripted per test.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useScriptedPage, openFakePage, signIn } from "./harness.mjs";
import { scriptedContext } from "./scripted-bridge.mjs";

const site = useScriptedPage();

const NBSP = "\u00a0";
const KEY = "0123456789abcdef0123456789abcdef";
const DOCTOR = { kind: "doctor", login: "ivanov", password: "secret", account: { kind: "doctor", id: 7, name: "Иванов Иван Иванович", capabilities: { payments: true } } };
const CLINIC = { kind: "clinic", login: "clinic", password: "secret", account: { kind: "clinic", id: 3, name: "Клиника", capabilities: { lab: true, statistics: true } } };

// Answers Request from `table` (longest matching path prefix; {fail: text} for an error) and
// records every call; installed before the scripted bridge, which it wraps as it is set.
function wrapRequest(table) {
  window.__requests = [];
  return ({ lookup }) => ({
    Request(method, path, body) {
      window.__requests.push([method, path, body]);
      const found = lookup(table, path);
      if (!found.found) return { ok: false, error: "нет ответа для " + path };
      return found.reply && found.reply.fail ? { ok: false, error: found.reply.fail } : { ok: true, data: found.reply };
    },
  });
}

async function signedIn(replies, who = DOCTOR) {
  const opened = await openFakePage(scriptedContext(site, wrapRequest, replies), site.server.url, { accounts: [DOCTOR, CLINIC] });
  await signIn(opened.page, who.kind, who.login, who.password);
  await opened.page.waitForSelector("#cabinet:not([hidden])");
  return opened;
}

const requests = (page, prefix) => page.evaluate((p) => window.__requests.filter(([, path]) => path.startsWith(p)), prefix);
const pagerText = (page) => page.$$eval("#records-pagination > *", (els) => els.map((e) => e.textContent).join(" "));
const records = (n, from = 1) => Array.from({ length: n }, (_, i) => ({ id: from + i, name: `Пациент ${from + i}`, date: "2026-01-02", doctor: "Иванов" }));

test("twenty pages at page 10 show the pager's edges and neighbours, narrower on a narrow window", async () => {
  const { page, errors } = await signedIn({ "/records": { items: records(3), page: 10, pages: 20, total: 400 } });
  await page.waitForSelector(".records-list .patient-row");
  await page.waitForFunction(() => document.querySelectorAll("#records-pagination button").length > 0);
  assert.equal(await pagerText(page), "‹ 1 2 3 … 9 10 11 … 18 19 20 ›");
  assert.equal(await page.getAttribute("#records-pagination [aria-current='page']", "data-pager-page"), "10");
  assert.equal(await page.textContent("#record-search-status"), "Записей: 400");
  await page.setViewportSize({ width: 900, height: 800 });
  await page.waitForFunction(() => document.querySelectorAll("#records-pagination button").length === 7);
  assert.equal(await pagerText(page), "‹ 1 … 9 10 11 … 20 ›");
  await page.click("#records-pagination [data-pager-page='11']");
  await page.waitForFunction(() => window.__requests.some(([, p]) => p.includes("page=11")));
  assert.deepEqual((await requests(page, "/records")).map(([m, p]) => [m, p]),
    [["GET", "/records?filter=all&page=1"], ["GET", "/records?filter=all&page=11"]]);
  assert.deepEqual(errors, []);
  await page.close();
});

// Answers Request from `table` as wrapRequest does, except that a path containing `held` waits
// for window.__release().
function holdingRequest({ table, held }) {
  window.__requests = [];
  return ({ lookup }) => ({
    Request(method, path, body) {
      window.__requests.push([method, path, body]);
      const found = lookup(table, path);
      const answer = found.found ? { ok: true, data: found.reply } : { ok: false, error: "нет ответа для " + path };
      if (!path.includes(held)) return answer;
      return new Promise((resolve) => { window.__release = () => resolve(answer); });
    },
  });
}

test("changing the page shows the transition Загружаем страницу… until the page is there", async () => {
  const replies = { "/records": { items: records(3), page: 1, pages: 3, total: 60 } };
  const opened = await openFakePage(scriptedContext(site, holdingRequest, { table: replies, held: "page=2" }), site.server.url, { accounts: [DOCTOR] });
  const { page, errors } = opened;
  await signIn(page, DOCTOR.kind, DOCTOR.login, DOCTOR.password);
  await page.waitForSelector(".records-list .patient-row");
  await page.waitForFunction(() => document.querySelectorAll("#records-pagination button").length > 0);
  assert.equal(await page.$(".motion-status"), null);
  await page.click("#records-pagination [data-pager-page='2']");
  await page.waitForFunction(() => typeof window.__release === "function");
  await page.waitForSelector(".motion-status");
  assert.equal(await page.textContent(".motion-status"), "Загружаем страницу…");
  assert.equal(await page.getAttribute("#main", "aria-busy"), "true");
  await page.evaluate(() => window.__release());
  await page.waitForSelector(".motion-status", { state: "detached" });
  await page.waitForFunction(() => document.querySelector("#main")?.getAttribute("aria-busy") === "false");
  assert.equal(await page.textContent("#record-search-status"), "Записей: 60");
  assert.deepEqual(errors, []);
  await page.close();
});

// Answers Request as wrapRequest does, from a table the test may change as window.__table.
function changingRequest(table) {
  window.__requests = [];
  window.__table = table;
  return ({ lookup }) => ({
    Request(method, path, body) {
      window.__requests.push([method, path, body]);
      const found = lookup(window.__table, path);
      return found.found ? { ok: true, data: found.reply } : { ok: false, error: "нет ответа для " + path };
    },
  });
}

test("the background refresh five minutes after the load adds the new rows and says how many", async () => {
  const replies = { "/records": { items: records(3), page: 1, pages: 1, total: 3 } };
  const { page, errors } = await openFakePage(scriptedContext(site, changingRequest, replies), site.server.url, { accounts: [DOCTOR] });
  await page.clock.install();
  await signIn(page, DOCTOR.kind, DOCTOR.login, DOCTOR.password);
  await page.waitForSelector(".records-list .patient-row");
  assert.equal(await page.textContent("#record-search-status"), "Записей: 3");
  await page.evaluate((items) => { window.__table["/records"] = { items, page: 1, pages: 1, total: 5 }; }, [...records(2, 4), ...records(3)]);
  await page.clock.runFor(5 * 60 * 1000 - 1000);
  assert.equal((await requests(page, "/records")).length, 1, "nothing before the five minutes");
  await page.clock.runFor(1000);
  await page.waitForFunction(() => document.querySelectorAll(".records-list .patient-row").length === 5);
  assert.equal(await page.textContent("#record-search-status"), "Добавлено записей: 2. Записей: 5");
  assert.deepEqual(errors, []);
  await page.close();
});

test("a record with an invalid id fails the list with its text and Повторить loads again", async () => {
  const { page, errors } = await signedIn({ "/records": { items: [{ id: 1, name: "А" }, { id: 0, name: "<b>Б</b>" }], pages: 1 } });
  await page.waitForSelector("[data-records-retry]");
  assert.equal(await page.textContent("#main .connection-text"), "Не удалось получить список пациентов");
  assert.equal((await page.textContent("[data-records-retry]")).trim(), "Повторить");
  assert.equal(await page.$$eval("#records-pagination > *", (e) => e.length), 0);
  await page.click("[data-records-retry]");
  await page.waitForFunction(() => window.__requests.filter(([, p]) => p.startsWith("/records")).length === 2);
  assert.deepEqual(errors, []);
  await page.close();
});

test("search waits for the typing to stop, and one record twice shows one row", async () => {
  const { page } = await signedIn({ "/records": { items: [{ id: 5, name: "Первый" }, { id: 5, name: "<i>Второй</i>" }], pages: 1, total: 1 } });
  await page.waitForSelector(".records-list .patient-row");
  assert.deepEqual(await page.$$eval(".patient-name", (e) => e.map((x) => x.textContent)), ["<i>Второй</i>"]);
  await page.type("#search", "Ива", { delay: 20 });
  await page.waitForFunction(() => window.__requests.filter(([, p]) => p.startsWith("/records")).length === 2);
  assert.equal((await requests(page, "/records"))[1][1], "/records?q=%D0%98%D0%B2%D0%B0&filter=all&page=1");
  await page.close();
});

test("an empty library shows its texts, and a search without results says so", async () => {
  const { page, errors } = await signedIn({ "/records": { items: [], pages: 1, total: 0 } });
  await page.click(".cabinet-nav [data-page='local']");
  await page.waitForSelector("#main .local-page");
  assert.deepEqual(await page.$$eval("#main .list-empty p", (e) => e.map((x) => x.textContent)),
    ["Здесь будут сохранённые пациенты.", "Скачайте файлы из карточки или импортируйте КТ."]);
  await page.fill("#local-search", "Петров");
  assert.equal(await page.textContent("#main .list-empty"), "Ничего не найдено. Измените запрос.");
  assert.equal(await page.evaluate(() => document.activeElement.id), "local-search");
  assert.deepEqual(errors, []);
  await page.close();
});

test("the menu offers only the account's sections: a clinic without payouts has no payouts item", async () => {
  const cases = [
    [CLINIC, ["Направления", "Зуботехника", "Статистика", "Профиль", "Изменить пароль"]],
    [DOCTOR, ["Направления", "Выплаты", "Профиль", "Изменить пароль"]],
  ];
  for (const [who, want] of cases) {
    const { page } = await signedIn({ "/records": { items: [], pages: 1 }, "/options": { doctors: [] }, "/profile": { fail: "нет" } }, who);
    await page.click("#account-name");
    await page.waitForSelector("#account-menu:not([hidden])");
    assert.deepEqual(await page.$$eval("#account-menu .menu-item:not([hidden])", (e) => e.map((x) => x.textContent.trim())), want, who.kind);
    await page.close();
  }
});

test("the bonus form names the missing minimum with Russian number grouping", async () => {
  const { page, errors } = await signedIn({
    "/records": { items: [], pages: 1 },
    "/profile": { account: { kind: "doctor", id: 7, name: "Иванов" }, hideBalance: false },
    "/bonus-form": { available: 3800, canRequest: true, requestKey: KEY, schedule: "", nextDate: "", minimumMissing: 1200 },
  });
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

test("a password change keeps its request id for the same values and takes a new one when they change", async () => {
  const { page } = await signedIn({ "/records": { items: [], pages: 1 }, "/actions": { fail: "Истекло время ожидания" } });
  const ids = async () => (await requests(page, "/actions")).map(([, , body]) => body.requestId);
  const submit = async (a, b, count) => {
    await page.fill("#new-password", a);
    await page.fill("#repeat-password", b);
    await page.click("[data-account-action='password-submit']");
    await page.waitForFunction((n) => window.__requests.filter(([, p]) => p === "/actions").length === n, count);
  };
  await page.click("#account-name");
  await page.click("[data-menu-password]");
  await page.waitForSelector("#modal[open] #new-password");
  await submit("secret1", "secret1", 1);
  await submit("secret1", "secret1", 2);
  await submit("secret22", "secret22", 3);
  const [a, b, c] = await ids();
  assert.equal(a, b);
  assert.notEqual(b, c);
  assert.match(c, /^[0-9a-f]{32}$/);
  const [, , body] = (await requests(page, "/actions"))[2];
  assert.deepEqual(body.data, { profile_pass_value: "secret22", profile_pass_value_repeat: "secret22" });
  assert.equal(body.action, "change_password");
  await page.close();
});

test("cancelling an own payout request sends the action, closes the question and shows the service's text", async () => {
  const item = { id: 12, created_at: "2026-03-01", amount: 2500, status: 1, reason: "<b>карта</b>", source_type: "doctor_bonus_portal" };
  const { page, errors } = await signedIn({ "/records": { items: [], pages: 1 }, "/profile": { fail: "нет" }, "/payments": { items: [item, { ...item, id: 13, status: 3 }] }, "/actions": { push: "Запрос отменён" } });
  await page.click("#account-name");
  await page.click("[data-menu-page='payments']");
  await page.waitForSelector(".payments-page tbody tr");
  assert.deepEqual(await page.$$eval(".payments-page tbody tr", (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent.trim()))),
    [["01.03.2026", `2${NBSP}500 ₽`, "Ожидание", "<b>карта</b>\n        Отменить"], ["01.03.2026", `2${NBSP}500 ₽`, "Обработано", "<b>карта</b>"]]);
  await page.click("[data-cancel-payout='12']");
  await page.waitForSelector("#modal[open] [data-confirm-cancel]");
  assert.equal(await page.textContent("#modal-body .dialog-text"), "Отменить собственный запрос #12?");
  await page.click("[data-confirm-cancel]");
  await page.waitForSelector("#modal:not([open])", { state: "attached" });
  await page.waitForSelector(".ks-toast:not(.is-error)");
  assert.equal(await page.textContent(".ks-toast .ks-toast-text"), "Запрос отменён");
  const [[method, , body]] = await requests(page, "/actions");
  assert.equal(method, "POST");
  assert.deepEqual([body.action, body.ids, body.data], ["bonus_withdrawal_cancel", { ID_accrual: 12 }, {}]);
  await page.waitForFunction(() => window.__requests.filter(([, p]) => p === "/payments").length === 2);
  assert.deepEqual(errors, []);
  await page.close();
});
