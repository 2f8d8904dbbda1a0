// Sign-in, sign-out and the login history in Chromium over the scripted backend.
import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { useScriptedPage, openFakePage, signIn } from "./harness.mjs";

const site = useScriptedPage();
let page;
let errors;
beforeEach(async () => {
  if (page) await page.close();
  ({ page, errors } = await openFakePage(site.browser.context, site.server.url));
});

const calls = () => page.evaluate(() => window.__kestrovaFakeCalls.map(([name, args]) => [name, args]));

async function signOut() {
  await page.click("#logout-button");
  await page.waitForSelector("#modal[open] #logout-confirm");
  assert.equal(await page.textContent("#modal-title"), "Выход из системы");
  await page.click("#logout-confirm");
  await page.waitForSelector("body.auth-visible #auth-screen:not([hidden])");
  await page.waitForSelector("#modal:not([open])", { state: "attached" });
}

test("submitting without a kind sends nothing and reports the kind selection", async () => {
  await page.fill("#login", "ivanov");
  await page.fill("#password", "secret");
  await page.click("#login-submit");
  assert.equal(await page.$eval("#account-kind", (el) => el.validationMessage), "Выберите «Личный кабинет» или «Клиника».");
  assert.ok(!(await calls()).some(([n]) => n === "Login" || n === "SetRemember"));
  await page.selectOption("#account-kind", "clinic");
  assert.equal(await page.$eval("#account-kind", (el) => el.validationMessage), "");
  assert.equal(await page.textContent("#login-subtitle"), "Кабинет клиники");
  assert.equal(await page.inputValue("#password"), "", "changing the kind clears the password");
});

test("what is typed before the first state arrives stays in the form", async () => {
  const held = await openFakePage(site.browser.context, site.server.url, { gateState: true, settings: { remember: false } });
  await held.page.waitForFunction(() => typeof window.__kestrovaReleaseState === "function");
  await held.page.selectOption("#account-kind", "doctor");
  await held.page.fill("#login", "ivanov");
  await held.page.fill("#password", "secret");
  await held.page.evaluate(() => window.__kestrovaReleaseState());
  // The box follows the settings once the state is applied.
  await held.page.waitForFunction(() => !document.getElementById("login-remember").checked);
  assert.equal(await held.page.inputValue("#account-kind"), "doctor");
  assert.equal(await held.page.inputValue("#login"), "ivanov");
  assert.equal(await held.page.inputValue("#password"), "secret");
  assert.deepEqual(held.errors, []);
  await held.page.close();
});

test("a wrong password shows the service's text and keeps the form", async () => {
  await signIn(page, "doctor", "ivanov", "wrong");
  await page.waitForSelector(".ks-toast.is-error");
  assert.equal(await page.textContent(".ks-toast.is-error strong"), "Авторизация");
  assert.equal(await page.textContent(".ks-toast.is-error .ks-toast-text"), "Неверный логин или пароль");
  assert.equal(await page.inputValue("#password"), "");
  assert.equal(await page.inputValue("#login"), "ivanov");
  assert.equal(await page.inputValue("#account-kind"), "doctor");
  assert.equal(await page.evaluate(() => document.activeElement.id), "password");
  assert.equal(await page.isHidden("#login-overlay"), true);
  assert.equal(await page.isEnabled("#login-submit"), true);
  assert.equal(await page.textContent("#login-submit"), "Войти");
  assert.equal(await page.evaluate(() => localStorage.getItem("ks-login-history-v1")), null);
  // The failure stays written in the form after the notification has gone, until the user types.
  assert.equal(await page.isVisible("#login-error"), true);
  assert.equal(await page.textContent("#login-error"), "Неверный логин или пароль");
  assert.equal(await page.getAttribute("#password", "aria-describedby"), "login-error");
  await page.evaluate(() => document.getElementById("toast-area").replaceChildren());
  assert.equal(await page.isVisible("#login-error"), true);
  await page.fill("#login", "ivanov2");
  assert.equal(await page.isHidden("#login-error"), true);
  assert.deepEqual(errors, []);
});

test("a sign-in that cannot be remembered still signs in and says why, once", async () => {
  const notice = "Вход выполнен, но не будет запомнен: хранилище паролей пользователя недоступно.";
  await page.close();
  ({ page, errors } = await openFakePage(site.browser.context, site.server.url, { signInNotice: notice }));
  await signIn(page, "doctor", "ivanov", "secret");
  await page.waitForSelector("#cabinet:not([hidden])");
  await page.waitForSelector(".ks-toast");
  assert.equal(await page.locator(".ks-toast").count(), 1);
  assert.equal(await page.textContent(".ks-toast .ks-toast-text"), notice);
  assert.equal(await page.locator(".ks-toast.is-error").count(), 0);
  assert.deepEqual(errors, []);
});

test("the login history keeps one entry per phone number, in the form used last", async () => {
  await signIn(page, "doctor", "+7 (900) 123-45-67", "secret");
  await page.waitForSelector("#cabinet:not([hidden])");
  await signOut();
  await signIn(page, "doctor", "79001234567", "secret");
  await page.waitForSelector("#cabinet:not([hidden])");
  await signOut();
  await signIn(page, "doctor", "ivanov", "secret");
  await page.waitForSelector("#cabinet:not([hidden])");
  await signOut();

  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("ks-login-history-v1")));
  assert.deepEqual(stored, { doctor: ["ivanov", "79001234567"], clinic: [] });
  assert.ok(!JSON.stringify(stored).includes("secret"));

  await page.selectOption("#account-kind", "doctor");
  await page.click("#login");
  await page.waitForSelector("#login-history:not([hidden])");
  assert.deepEqual(await page.$$eval("#login-history .login-history-name", (els) => els.map((e) => e.textContent)), ["ivanov", "79001234567"]);

  // Keys move through the names and wrap; choosing fills the field and moves to the password.
  await page.keyboard.press("ArrowUp");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "79001234567");
  await page.keyboard.press("ArrowDown");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "ivanov");
  await page.keyboard.press("Enter");
  assert.equal(await page.inputValue("#login"), "ivanov");
  assert.equal(await page.evaluate(() => document.activeElement.id), "password");
  assert.equal(await page.isHidden("#login-history"), true);

  // The other kind has its own list.
  await page.selectOption("#account-kind", "clinic");
  await page.click("#login");
  assert.equal(await page.isHidden("#login-history"), true);
});

test("removing the last remembered name closes the popup and focuses the field", async () => {
  await page.evaluate(() => localStorage.setItem("ks-login-history-v1", JSON.stringify({ doctor: ["a\tb", "petrov", "ivanov"], clinic: [] })));
  await page.reload();
  await page.selectOption("#account-kind", "doctor");
  await page.click("#login");
  await page.waitForSelector("#login-history:not([hidden])");
  assert.deepEqual(await page.$$eval("#login-history .login-history-name", (els) => els.map((e) => e.textContent)), ["petrov", "ivanov"]);
  assert.equal(await page.getAttribute("#login-history .login-history-remove", "aria-label"), "Удалить логин petrov из списка");
  await page.click("#login-history .login-history-remove");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "ivanov");
  await page.click("#login-history .login-history-remove");
  assert.equal(await page.isHidden("#login-history"), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), "login");
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("ks-login-history-v1"))), { doctor: [], clinic: [] });
});

test("signing in with the box cleared first turns remembering off and stores no name", async () => {
  await page.selectOption("#account-kind", "doctor");
  await page.uncheck("#login-remember");
  await signIn(page, "doctor", "ivanov", "secret");
  await page.waitForSelector("#cabinet:not([hidden])");
  const made = (await calls()).filter(([n]) => n === "SetRemember" || n === "Login");
  assert.deepEqual(made, [["SetRemember", [false]], ["Login", ["doctor", "ivanov", "***"]]]);
  assert.equal(await page.evaluate(() => localStorage.getItem("ks-login-history-v1")), null);

  await signOut();
  assert.equal(await page.isChecked("#login-remember"), false, "the box follows the stored setting");
  assert.equal(await page.evaluate(() => document.activeElement.id), "account-kind");
});

test("a failed sign-out stays in its dialog", async () => {
  await signIn(page, "clinic", "clinic", "secret");
  await page.waitForSelector("#cabinet:not([hidden])");
  await page.evaluate(() => {
    const fake = window.__kestrovaFakeBridge;
    const call = fake.call;
    fake.call = (name, args) => (name === "Logout" ? { ok: false, error: "" } : call(name, args));
  });
  await page.click("#logout-button");
  await page.click("#logout-confirm");
  await page.waitForSelector("#logout-error:not([hidden])");
  assert.equal(await page.textContent("#logout-error"), "Не удалось выйти. Повторите попытку.");
  assert.equal(await page.textContent("#logout-confirm"), "Выйти");
  assert.equal(await page.isVisible("#modal"), true);
  assert.equal(await page.isHidden("#auth-screen"), true);
});

test("Escape does not close the sign-out dialog while the sign-out runs", async () => {
  await signIn(page, "doctor", "ivanov", "secret");
  await page.waitForSelector("#cabinet:not([hidden])");
  await page.evaluate(() => {
    const fake = window.__kestrovaFakeBridge;
    const call = fake.call;
    fake.call = (name, args) => (name === "Logout" ? new Promise((resolve) => { window.__finishLogout = () => resolve(call(name, args)); }) : call(name, args));
  });
  await page.click("#logout-button");
  await page.click("#logout-confirm");
  assert.equal(await page.textContent("#logout-confirm"), "Выход…");
  await page.keyboard.press("Escape");
  await page.waitForTimeout(200);
  assert.equal(await page.evaluate(() => document.getElementById("modal").open), true);
  assert.equal(await page.isDisabled("#logout-cancel"), true);
  await page.evaluate(() => window.__finishLogout());
  await page.waitForSelector("body.auth-visible #auth-screen:not([hidden])");
  await page.waitForFunction(() => !document.getElementById("modal").open);
  await page.waitForFunction(() => document.activeElement.id === "account-kind");
});
