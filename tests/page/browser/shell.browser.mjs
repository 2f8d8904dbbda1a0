// The shell in Chromium over the scripted backend: look before the first paint, network pages,
// settings and the signed-in shell.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { useScriptedPage, openFakePage, signIn, outputDir } from "./harness.mjs";

const site = useScriptedPage();

const look = (page) => page.evaluate(() => ({
  theme: document.documentElement.getAttribute("data-ks-theme"),
  frame: document.documentElement.getAttribute("data-theme"),
  size: document.documentElement.dataset.ksFontSize || null,
  sizeVar: document.documentElement.style.getPropertyValue("--ks-text-size"),
  bodySize: getComputedStyle(document.body).fontSize,
}));

test("theme and text size chosen in the settings survive a reload", async () => {
  const { page, errors } = await openFakePage(site.browser.context, site.server.url);
  await page.click("#auth-settings");
  await page.waitForSelector("#modal[open] [data-theme-choice='dark']");
  await page.click("[data-theme-choice='dark']");
  await page.waitForFunction(() => document.documentElement.getAttribute("data-ks-theme") === "dark");
  await page.selectOption("#settings-font-size", "17");
  await page.waitForFunction(() => window.__kestrovaFakeCalls.some(([n]) => n === "SetFontSize"));
  await page.waitForFunction(() => !document.getElementById("settings-font-size").disabled);
  assert.deepEqual(await look(page), { theme: "dark", frame: "dark", size: "17", sizeVar: "17px", bodySize: "17px" });

  await page.reload();
  assert.deepEqual(await look(page), { theme: "dark", frame: "dark", size: "17", sizeVar: "17px", bodySize: "17px" });

  // A backend that never answers: what shows comes from the head scripts alone.
  const held = await openFakePage(site.browser.context, site.server.url, { holdState: true }, { keepStorage: true });
  assert.deepEqual(await look(held.page), { theme: "dark", frame: "dark", size: "17", sizeVar: "17px", bodySize: "17px" });
  assert.deepEqual(errors, []);
  await held.page.close();
  await page.close();
});

test("stored values outside the known ones are ignored before the first paint", async () => {
  const page = await site.browser.context.newPage();
  await page.addInitScript(() => {
    localStorage.setItem("ks-theme", "neon");
    localStorage.setItem("ks-font-size", "19");
    window.__kestrovaFakeBridge = { call: () => new Promise(() => {}) };
  });
  await page.goto(site.server.url);
  const got = await look(page);
  assert.equal(got.theme, null);
  assert.equal(got.size, null);
  assert.equal(got.bodySize, "14px");
  await page.close();
});

test("a failed text size change puts the previous size back", async () => {
  const { page } = await openFakePage(site.browser.context, site.server.url, { settings: { fontSize: 15 } });
  await page.click("#auth-settings");
  await page.waitForSelector("#settings-font-size");
  await page.evaluate(() => {
    const fake = window.__kestrovaFakeBridge;
    const call = fake.call;
    fake.call = (name, args) => (name === "SetFontSize" ? { ok: false, error: "Диск недоступен" } : call(name, args));
  });
  await page.selectOption("#settings-font-size", "18");
  await page.waitForSelector(".ks-toast.is-error");
  assert.equal(await page.textContent(".ks-toast.is-error .ks-toast-text"), "Диск недоступен");
  assert.equal((await look(page)).size, "15");
  assert.equal(await page.inputValue("#settings-font-size"), "15");
  await page.close();
});

test("offline parks the section on its connection page until the service is back", async () => {
  const account = { kind: "doctor", id: 7, name: "Иванов Иван Иванович", capabilities: [] };
  const { page, errors } = await openFakePage(site.browser.context, site.server.url, { network: "offline", account });
  await page.waitForSelector("#cabinet:not([hidden]) .connection-page");
  assert.equal(await page.textContent(".connection-title"), "Нет сети");
  assert.equal(await page.textContent(".connection-text"), "Данные будут загружены после восстановления связи.");
  assert.equal(await page.textContent(".connection-page [data-action='local']"), "Открыть загруженные КТ");
  assert.equal(await page.textContent("#network-status"), "● Нет сети");

  await page.evaluate(async () => {
    const s = await window.__kestrovaFakeBridge.call("State", []);
    window.__kestrovaFakeEmit("state", { ...s, network: "online" });
  });
  await page.waitForSelector("#main .records-page");
  assert.equal(await page.textContent("#network-status"), "● В сети");
  assert.deepEqual(errors, []);
  await page.close();
});

test("a sign-in the service no longer knows leads back to the sign-in page; no Создать outside the directions", async () => {
  const account = { kind: "doctor", id: 7, name: "Иванов Иван Иванович", capabilities: [] };
  const { page, errors } = await openFakePage(site.browser.context, site.server.url, { network: "auth_required", account });
  await page.waitForSelector("#cabinet:not([hidden]) .connection-page");
  assert.equal(await page.textContent(".connection-title"), "Требуется вход");
  assert.equal(await page.isVisible("[data-action='new-direction']"), false);
  // The button says what it does: no second question.
  await page.click(".connection-page [data-action='relogin']");
  await page.waitForSelector("#cabinet[hidden]", { state: "attached" });
  assert.equal(await page.isVisible("#modal[data-kind='logout']"), false);
  assert.equal(await page.isVisible("#login-form"), true);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a tooltip goes at once on a press and the click's focus does not bring it back", async () => {
  const { page, errors } = await openFakePage(site.browser.context, site.server.url);
  await page.evaluate(() => {
    const b = document.createElement("button");
    b.id = "tip-probe";
    b.setAttribute("aria-label", "Проба");
    b.textContent = "?";
    b.style.cssText = "position:fixed;left:200px;top:200px;width:40px;height:40px;z-index:9999";
    document.body.append(b);
  });
  const tip = page.locator(".ks-tooltip");
  await page.hover("#tip-probe");
  await page.waitForSelector(".ks-tooltip.visible");
  assert.equal(await tip.textContent(), "Проба");
  await page.mouse.down();
  assert.equal(await tip.isHidden(), true, "hidden on the press itself");
  await page.mouse.up();
  await page.mouse.move(215, 215);  // still over the button
  await page.waitForTimeout(600);   // beyond the show delay
  assert.equal(await tip.isHidden(), true, "the click's focus scheduled it again");
  // Keyboard focus still shows it.
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Tab");
  await page.waitForSelector(".ks-tooltip.visible");
  assert.deepEqual(errors, []);
  await page.close();
});

test("a state pushed while State is on its way is applied after the answer", async () => {
  const page = await site.browser.context.newPage();
  await page.addInitScript(() => {
    const account = { kind: "clinic", id: 3, name: "Клиника", capabilities: [] };
    const base = { settings: { theme: "light", fontSize: 14, remember: true }, account: null, studies: [], jobs: [], network: "online", freeBytes: 0 };
    let emit = () => {};
    window.__kestrovaFakeBridge = {
      methods: ["State"],
      listen(fn) { emit = fn; },
      call(name) {
        // The push overtakes the answer: the answer is older than the push.
        emit("state", { ...base, account });
        return new Promise((resolve) => setTimeout(() => resolve(base), 50));
      },
    };
  });
  await page.goto(site.server.url);
  await page.waitForSelector("#cabinet:not([hidden])");
  assert.equal(await page.textContent("#account-name"), "Клиника");
  await page.close();
});

test("the signed-in shell shows the account, the network and the free space", async () => {
  const { page, errors } = await openFakePage(site.browser.context, site.server.url);
  await signIn(page, "doctor", "ivanov", "secret");
  await page.waitForSelector("#cabinet:not([hidden])");
  // A doctor's three-word name is shortened in the header; the full name stays in the label.
  assert.equal(await page.textContent("#account-name"), "Иванов И. И.");
  assert.equal(await page.getAttribute("#account-name", "aria-label"), "Разделы кабинета: Иванов Иван Иванович");
  assert.equal(await page.textContent("#network-status"), "● В сети");
  assert.equal(await page.textContent("#disk-status"), "Свободно 50,0 ГиБ");
  assert.equal(await page.textContent("#statusbar-version"), "0.1.0");
  assert.equal(await page.getAttribute("[data-page='records']", "aria-current"), "page");
  await page.waitForTimeout(250);
  fs.mkdirSync(outputDir, { recursive: true });
  await page.screenshot({ path: path.join(outputDir, "page-signed-in.png") });
  assert.deepEqual(errors, []);
  await page.close();
});

test("a notification raised from an open dialog is drawn above its backdrop", async () => {
  const { page, errors } = await openFakePage(site.browser.context, site.server.url);
  await signIn(page, "doctor", "ivanov", "secret");
  await page.waitForSelector("#cabinet:not([hidden])");
  await page.click("#account-name");
  await page.click("#account-menu [data-menu-password]");
  await page.waitForSelector("#modal[open][data-kind='change-password']");
  await page.fill("#new-password", "secret-1");
  await page.fill("#repeat-password", "secret-2");
  await page.click("[data-account-action='password-submit']");
  await page.waitForSelector(".ks-toast.is-error");
  assert.equal(await page.textContent(".ks-toast.is-error .ks-toast-text"), "Пароли не совпадают");
  // The notifications are in the top layer, put there after the dialog, so drawn above it and
  // its backdrop (the top layer paints in the order things entered it).
  assert.equal(await page.$eval("#toast-area", (a) => a.matches(":popover-open")), true);
  const box = await page.$eval(".ks-toast.is-error", (t) => { const r = t.getBoundingClientRect(); return [r.width, r.height, r.right, r.bottom]; });
  assert.ok(box[0] > 0 && box[1] > 0 && box[2] <= 1280 && box[3] <= 800, `the notification is in the window: ${box}`);
  assert.equal(await page.evaluate(() => document.getElementById("modal").open), true, "the dialog stays");
  assert.deepEqual(errors, []);
  await page.close();
});

test("a failed download is announced once per job and error text", async () => {
  const account = { kind: "doctor", id: 7, name: "Иванов", capabilities: [] };
  const { page } = await openFakePage(site.browser.context, site.server.url, { account });
  await page.waitForSelector("#cabinet:not([hidden])");
  await page.evaluate(async () => {
    const s = await window.__kestrovaFakeBridge.call("State", []);
    const job = { id: "a".repeat(32), kind: "ct", status: "error", error: "Недостаточно места на диске" };
    window.__kestrovaFakeEmit("state", { ...s, jobs: [job] });
    window.__kestrovaFakeEmit("state", { ...s, jobs: [job] });
    window.__kestrovaFakeEmit("state", { ...s, jobs: [{ ...job, error: "Файл повреждён" }] });
    window.__kestrovaFakeEmit("state", { ...s, jobs: [{ ...job, status: "queued", error: "" }] });
  });
  const toasts = await page.$$eval(".ks-toast.is-error", (els) => els.map((e) => [e.querySelector("strong").textContent, e.querySelector(".ks-toast-text").textContent]));
  assert.deepEqual(toasts, [["Загрузка", "Недостаточно места на диске"], ["Загрузка", "Файл повреждён"]]);
  assert.equal(await page.textContent("#queue-count"), "1");
  await page.close();
});

test("without any backend the page asks to start the program", async () => {
  const page = await site.browser.context.newPage();
  await page.goto(site.server.url);
  await page.waitForSelector("#login-startup-error:not([hidden])");
  assert.equal(await page.textContent("#login-startup-error"), "Запустите Kestrova.exe для работы с личным кабинетом");
  await page.close();
});
