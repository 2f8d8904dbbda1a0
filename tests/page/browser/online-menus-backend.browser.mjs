// The online menus of a card against the real backend: the page server with its client pointed
// at the fake service. A guest link is asked of the service, checked and copied; the saves menu
// and the invitations read the App's own state. Skipped until both programs are built.
import { test } from "node:test";
import assert from "node:assert/strict";
import { backendSkip, until, useBackend } from "./harness.mjs";

const backend = useBackend("ks-online-menus-");
const call = (...args) => backend.call(...args);

test("a guest link is copied from the invitations menu; without a viewing there is nothing to invite to", { skip: backendSkip }, async (t) => {
  const opened = await backend.openAsDoctor(t, "data");
  if (!opened) return;
  const { page, errors } = opened;
  await until(async () => (await call("State")).network === "online", "the monitor saw the service");
  await page.evaluate(() => {
    window.__copied = [];
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: async (text) => { window.__copied.push(text); } } });
  });
  // The sample list pages, newest first: the record is found by its patient's name.
  await page.fill("#search", "Петров Сергей");
  await page.waitForSelector(".records-list [data-record-id='1001']");
  await page.click(".records-list [data-record-id='1001']");
  await page.waitForSelector("[data-online-invites='5001']:not([disabled])");

  await page.click("[data-online-saves='5001']");
  await page.waitForSelector(".online-saves-menu:not([hidden])");
  assert.equal(await page.textContent(".online-saves-menu .menu-item[disabled]"), "Сохранений на этом компьютере пока нет");
  await page.keyboard.press("Escape");

  await page.click("[data-online-invites='5001']");
  await page.waitForSelector(".online-invites-menu [data-invite-version]");
  assert.equal(await page.isDisabled(".online-invites-menu [data-invite='watch']"), true);
  await page.click(".online-invites-menu [data-invite='guest']");
  await page.waitForFunction(() => window.__copied.length === 1);
  const [url] = await page.evaluate(() => window.__copied);
  const link = new URL(url);
  assert.equal(link.origin, backend.server.origin);
  assert.equal(link.pathname, "/start");
  assert.equal(link.searchParams.get("file_id"), "5001");
  assert.equal(link.searchParams.get("doctor_id"), "17");

  const invite = await call("CreateOnlineInvite", 5001, "watch");
  assert.deepEqual([invite.ok, invite.error], [false, "Сначала откройте этот КТ онлайн"]);
  const unknown = await call("CreateOnlineInvite", 5001, "edit");
  assert.equal(unknown.error, "Неизвестный вид приглашения");
  assert.deepEqual(errors, []);
  await page.close();
});
