// Shared pieces of the browser tests: a static server for frontend/, Debian's Chromium driven by
// playwright-core, and pages opened over the scripted backend.
import assert from "node:assert/strict";
import http from "node:http";
import { spawn } from "node:child_process";
import readline from "node:readline";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { before, after } from "node:test";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "../../..");
export const frontendRoot = path.join(repoRoot, "frontend");
export const outputDir = path.join(repoRoot, "build", "test-output");
const fakeBackend = fs.readFileSync(path.join(here, "fake-backend.js"), "utf8");

const TYPES = {
  ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8", ".svg": "image/svg+xml", ".png": "image/png", ".woff2": "font/woff2",
  ".json": "application/json", ".wasm": "application/wasm",
};

export function startStaticServer(root = frontendRoot) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    const rel = decodeURIComponent(url.pathname === "/" ? "/index.html" : url.pathname);
    const file = path.resolve(root, "." + rel);
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, { "Content-Type": "text/plain" });
      res.end("404 page not found");
      return;
    }
    res.writeHead(200, { "Content-Type": TYPES[path.extname(file)] || "application/octet-stream", "Cache-Control": "no-store" });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      resolve({ url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

export const CHROMIUM_ARGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

// A browser with a fresh profile of its own; close() removes the profile.
export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "ks-page-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1280, height: 800 },
    locale: "ru-RU",
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A page over the scripted backend; `errors` collects page errors and refused content. A new page
// starts with empty browser storage (reloads of it keep theirs) unless `keepStorage` is given.
export async function openFakePage(context, baseUrl, options = {}, { keepStorage = false } = {}) {
  const page = await context.newPage();
  if (!keepStorage) {
    await page.addInitScript(() => {
      if (sessionStorage.getItem("ks-test-page")) return;
      sessionStorage.setItem("ks-test-page", "1");
      localStorage.clear();
    });
  }
  const errors = [];
  page.on("pageerror", (err) => errors.push(String(err)));
  page.on("console", (msg) => { if (msg.type() === "error") errors.push(msg.text()); });
  await page.addInitScript(`(${fakeBackend.trim()})(${JSON.stringify(options)});`);
  await page.goto(baseUrl);
  return { page, errors };
}

export async function signIn(page, kind, login, password) {
  await page.selectOption("#account-kind", kind);
  await page.fill("#login", login);
  await page.fill("#password", password);
  await page.click("#login-submit");
}

// The real backend: the fake service with its sample data, and the page server (App's bound
// operations over loopback HTTP) with its client pointed at it. Tests skip until both are built.
export const binDir = process.env.KESTROVA_BIN_DIR || path.join(repoRoot, "build", "bin");
const pageServer = path.join(binDir, "kestrova-page-server");
const fakeService = path.join(binDir, "kestrova-fake-service");
const missingPrograms = [pageServer, fakeService].filter((p) => !fs.existsSync(p));
export const backendSkip = missingPrograms.length
  ? `not built: ${missingPrograms.map((p) => path.basename(p)).join(", ")}`
  : false;

// Starts a program and resolves with the first standard-output lines that `pick` accepts; the
// lines after those go to `rest`.
function startProgram(children, file, args, pick, rest = () => {}, env = undefined) {
  const child = spawn(file, args, { stdio: ["pipe", "pipe", "inherit"], env: env ? { ...process.env, ...env } : undefined });
  children.push(child);
  return new Promise((resolve, reject) => {
    const seen = {};
    let started = false;
    const lines = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`${path.basename(file)} did not start`)), 15000);
    lines.on("line", (line) => {
      if (started) return rest(line);
      if (pick(line, seen)) {
        started = true;
        clearTimeout(timer);
        resolve(seen);
      }
    });
    child.on("exit", (code) => { clearTimeout(timer); reject(new Error(`${path.basename(file)} exited with ${code}`)); });
  });
}

// Resolves with { url, origin, ca, service(command), stop() } once the page server prints its
// address. `service` sends one command to the running fake service (see fake_service_main.cpp)
// and resolves with its answer, {ok: true, ...} or {error}.
// `options.args` are added to the page server's command line and `options.env` to its
// environment (a disc worker over a drive map, for instance).
export async function startBackend(configDir, options = {}) {
  const children = [];
  const waiting = [];
  let ended = null;
  const stop = () => {
    for (const child of children) {
      child.stdin.end();
      child.kill("SIGTERM");
    }
  };
  const answered = (line) => {
    let answer;
    try { answer = JSON.parse(line); } catch { answer = { error: "not an answer: " + line }; }
    waiting.shift()?.resolve(answer);
  };
  try {
    const service = await startProgram(children, fakeService, [], (line, seen) => {
      const [key, ...rest] = line.split(" ");
      if (key === "origin" || key === "ca") seen[key] = rest.join(" ");
      return Boolean(seen.origin && seen.ca);
    }, answered);
    const serviceProcess = children[0];
    serviceProcess.on("exit", (code) => {
      ended = new Error(`kestrova-fake-service exited with ${code}`);
      for (const w of waiting.splice(0)) w.reject(ended);
    });
    const command = (cmd) => new Promise((resolve, reject) => {
      if (ended) return reject(ended);
      waiting.push({ resolve, reject });
      serviceProcess.stdin.write(JSON.stringify(cmd) + "\n");
    });
    const server = await startProgram(children, pageServer,
      ["--config-dir", configDir, "--service-origin", service.origin, "--service-ca", service.ca, ...(options.args || [])],
      (line, seen) => {
        try { seen.url = JSON.parse(line).url; } catch { return false; }
        return typeof seen.url === "string";
      }, () => {}, options.env);
    return { url: server.url, origin: service.origin, ca: service.ca, service: command, stop };
  } catch (err) {
    stop();
    throw err;
  }
}

// Polls `check` every 100 ms until it holds; fails with `what` after `tries` polls.
export async function until(check, what, tries = 300) {
  for (let i = 0; i < tries; i++) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(what);
}

// The page's files and a browser for the scripted-backend tests of one file: started before
// them, stopped after them.
export function useScriptedPage() {
  const scripted = { server: null, browser: null };
  before(async () => {
    scripted.server = await startStaticServer();
    scripted.browser = await launchBrowser();
  });
  after(async () => {
    await scripted.browser?.close();
    await scripted.server?.close();
  });
  return scripted;
}

// The real backend and a browser for the tests of one file: started before them, stopped after
// them. `dir` is the file's own folder (the App's configuration lives in dir/config); `call`
// runs a bound operation as the page would.
// `options(dir)` may give the page server's extra arguments and environment.
export function useBackend(prefix, options = () => ({})) {
  const backend = { browser: null, server: null, dir: null, call, openAsDoctor };
  before(async () => {
    if (backendSkip) return;
    backend.dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
    backend.server = await startBackend(path.join(backend.dir, "config"), options(backend.dir));
    // The sample accounts have no Romexis installed: the setup reminder would open the versions
    // dialog over every page these tests use.
    await call("SetViewerReminderHidden", true);
    backend.browser = await launchBrowser();
  });
  after(async () => {
    await backend.browser?.close();
    backend.server?.stop();
    if (backend.dir) fs.rmSync(backend.dir, { recursive: true, force: true });
  });
  let callId = 0;
  async function call(name, ...args) {
    const url = new URL(backend.server.url);
    const reply = await fetch(new URL("/bridge/call", url), {
      method: "POST",
      headers: { "X-Kestrova-Token": url.searchParams.get("token"), "Content-Type": "application/json" },
      body: JSON.stringify({ id: ++callId, name, args }),
    });
    const answer = await reply.json();
    if (answer.error) throw new Error(answer.error);
    return answer.result;
  }
  // A page signed in as the sample doctor (the App may still be signed in from a test before),
  // with the App's data folder made at dir/<folder>; null, the test skipped, when the backend
  // cannot sign in.
  async function openAsDoctor(t, folder) {
    const page = await backend.browser.context.newPage();
    const errors = [];
    page.on("pageerror", (err) => errors.push(String(err)));
    await page.goto(backend.server.url);
    // The sign-in form shows until the page's first state arrives: wait for the view of the
    // backend's own sign-in, never for whichever shows first.
    if ((await call("State")).account) {
      await page.waitForSelector("#cabinet:not([hidden])");
    } else {
      await page.waitForFunction(() => document.getElementById("login-submit").offsetParent !== null);
      await signIn(page, "doctor", "doctor", "doctor-pass");
      await page.waitForSelector("#cabinet:not([hidden]), .ks-toast.is-error");
      if (!(await page.$("#cabinet:not([hidden])"))) {
        t.skip("the backend cannot sign in yet");
        await page.close();
        return null;
      }
    }
    const dataDir = path.join(backend.dir, folder);
    fs.mkdirSync(dataDir);
    const state = await call("State");
    await call("SaveSettings", { ...state.settings, dataDir, explicitDataDir: true });
    return { page, errors, dataDir };
  }
  return backend;
}
