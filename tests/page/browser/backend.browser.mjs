// The page against the real backend: the page server (App's bound operations over loopback HTTP)
// with its client pointed at the fake service. Skipped until both programs are built.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { outputDir, signIn, backendSkip, useBackend } from "./harness.mjs";

const backend = useBackend("ks-page-");

test("a doctor signs in through the real backend, and a wrong password shows the service's text", { skip: backendSkip }, async (t) => {
  const page = await backend.browser.context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(String(err)));
  await page.goto(backend.server.url);
  await page.waitForFunction(() => document.getElementById("app-version").textContent !== "");

  await signIn(page, "doctor", "doctor", "wrong-password");
  await page.waitForSelector(".ks-toast.is-error");
  if ((await page.textContent(".ks-toast.is-error .ks-toast-text")).startsWith("unknown method: Login")) {
    t.skip("the backend has no sign-in yet");
    await page.close();
    return;
  }
  assert.equal(await page.textContent(".ks-toast.is-error strong"), "Авторизация");
  assert.equal(await page.textContent(".ks-toast.is-error .ks-toast-text"), "Неверный логин или пароль");

  await signIn(page, "doctor", "doctor", "doctor-pass");
  await page.waitForSelector("#cabinet:not([hidden])");
  assert.notEqual(await page.textContent("#account-name"), "");
  await page.waitForFunction(() => document.getElementById("network-status").textContent === "● В сети");
  fs.mkdirSync(outputDir, { recursive: true });
  await page.screenshot({ path: path.join(outputDir, "page-signed-in-backend.png") });

  // Theme through the backend's settings, kept across a reload.
  await page.click("#settings-button");
  await page.click("[data-theme-choice='kestrova']");
  await page.waitForFunction(() => document.documentElement.getAttribute("data-ks-theme") === "kestrova");
  await page.keyboard.press("Escape");
  await page.reload();
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-ks-theme")), "kestrova");
  await page.waitForSelector("#cabinet:not([hidden])");

  await page.click("#logout-button");
  await page.click("#logout-confirm");
  await page.waitForSelector("body.auth-visible #auth-screen:not([hidden])");
  assert.deepEqual(errors, []);
  await page.close();
});
