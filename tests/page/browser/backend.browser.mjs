// The page against the real backend: the page server (App's bound operations over loopback HTTP)
// with its client pointed at the fake service. Skipped until both programs are built.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { repoRoot, outputDir, launchBrowser, signIn } from "./harness.mjs";

const binDir = process.env.KESTROVA_BIN_DIR || path.join(repoRoot, "build", "bin");
const pageServer = path.join(binDir, "kestrova-page-server");
const fakeService = path.join(binDir, "kestrova-fake-service");
const missing = [pageServer, fakeService].filter((p) => !fs.existsSync(p));
const skip = missing.length ? `not built: ${missing.map((p) => path.basename(p)).join(", ")}` : false;

const children = [];

// Starts a program and resolves with the first standard-output lines that `pick` accepts.
function start(file, args, pick) {
  const child = spawn(file, args, { stdio: ["pipe", "pipe", "inherit"] });
  children.push(child);
  return new Promise((resolve, reject) => {
    const seen = {};
    const lines = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`${path.basename(file)} did not start`)), 15000);
    lines.on("line", (line) => {
      if (pick(line, seen)) {
        clearTimeout(timer);
        resolve(seen);
      }
    });
    child.on("exit", (code) => { clearTimeout(timer); reject(new Error(`${path.basename(file)} exited with ${code}`)); });
  });
}

let browser;
let service;
let server;
let configDir;
before(async () => {
  if (skip) return;
  configDir = fs.mkdtempSync(path.join(os.tmpdir(), "ks-page-config-"));
  service = await start(fakeService, [], (line, seen) => {
    const [key, ...rest] = line.split(" ");
    if (key === "origin" || key === "ca") seen[key] = rest.join(" ");
    return Boolean(seen.origin && seen.ca);
  });
  server = await start(pageServer, ["--config-dir", configDir, "--service-origin", service.origin, "--service-ca", service.ca],
    (line, seen) => {
      try { seen.url = JSON.parse(line).url; } catch { return false; }
      return typeof seen.url === "string";
    });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const child of children) {
    child.stdin.end();
    child.kill("SIGTERM");
  }
  if (configDir) fs.rmSync(configDir, { recursive: true, force: true });
});

test("a doctor signs in through the real backend, and a wrong password shows the service's text", { skip }, async (t) => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(String(err)));
  await page.goto(server.url);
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
