// The Romexis versions dialog in Chromium over the scripted backend: the catalogue's loading
// panel, rows patched in place, the actions menu, the confirmations, a removal that keeps the
// dialog open, and the offline list.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useScriptedPage, openFakePage, signIn } from "./harness.mjs";
import { scriptedContext } from "./scripted-bridge.mjs";

const site = useScriptedPage();

const DOCTOR = { kind: "doctor", login: "ivanov", password: "secret", account: { kind: "doctor", id: 7, name: "Иванов Иван", capabilities: {} } };
const OLD = { id: "a".repeat(64), version: "6.4", bytes: 1048576, expanded: 2097152 };
const NEW = { id: "b".repeat(64), version: "7.0", bytes: 1048576, expanded: 2097152 };
const WITHDRAWN = { id: "c".repeat(64), version: "5.1", bytes: 1, expanded: 1 };
const installed = (pkg) => ({ package: pkg, path: "/data/Viewers/Planmeca Romexis Viewer " + pkg.version, installedAt: "2026-01-01T00:00:00Z" });

// Wraps the scripted bridge: the catalogue answers from window.__catalogue, the state carries
// window.__extra, and DeleteViewer waits for window.__releaseDelete.
function scripted() {
  window.__extra = { jobs: [], viewers: [], viewerRemoval: null };
  return ({ call, merged, ok }) => ({
    Login(...args) { const r = call("Login", args); return r.ok ? ok(merged(r.data)) : r; },
    Request(method, path) {
      if (path === "/viewers") return ok({ items: window.__catalogue });
      return ok(String(path).startsWith("/records?") ? { items: [], page: 1, pages: 1, total: 0 } : []);
    },
    InstallViewer: () => ok("job-new"),
    ReinstallViewer: () => ({ ok: false, error: "Для этой версии уже есть загрузка. Продолжите или отмените её в очереди" }),
    JobAction: () => ok(),
    SetViewerReminderHidden: () => ok(),
    DeleteViewer: () => new Promise((resolve) => { window.__releaseDelete = () => resolve(ok({ deleted: true, verified: true })); }),
  });
}

async function signedIn(state, settings = {}) {
  const opened = await openFakePage(scriptedContext(site, scripted, undefined, { mergePushed: true }), site.server.url, { accounts: [DOCTOR], settings });
  await opened.page.evaluate(() => { window.__catalogue = []; });
  await signIn(opened.page, DOCTOR.kind, DOCTOR.login, DOCTOR.password);
  await opened.page.waitForSelector("#cabinet:not([hidden])");
  await opened.page.evaluate((s) => window.__push(s), state);
  return opened;
}

const calls = (page, name) => page.evaluate((n) => window.__calls.filter(([c]) => c === n).map(([, a]) => a), name);
const row = (id) => `[data-viewer-row='${id}']`;
const status = (page, id) => page.textContent(`${row(id)} .viewer-status`);

async function menu(page, id, action) {
  await page.click(`${row(id)} .viewer-actions`);
  await page.waitForSelector("#viewer-menu:not([hidden])");
  if (action) await page.click(`#viewer-menu [data-viewer-action='${action}']`);
}

test("versions are listed from the catalogue and the library; install, removal and its lock", async () => {
  const { page, errors } = await signedIn({ viewers: [installed(OLD), installed(WITHDRAWN)] }, { defaultViewer: OLD.id });
  await page.evaluate((c) => { window.__catalogue = c; }, [OLD, NEW]);
  const opened = Date.now();
  await page.click("#versions-button");
  await page.waitForSelector("#modal[data-kind='versions'] .viewer-loading:not([hidden])");
  assert.equal(await page.textContent("#modal-title"), "Версии Romexis");
  assert.equal(await page.textContent(".viewer-footer"), "Установлено на компьютере: 2");
  await page.waitForSelector(".viewer-loading", { state: "hidden", timeout: 6000 });
  assert.ok(Date.now() - opened >= 2900, "the loading panel stays for 3 s");

  assert.deepEqual(await page.$$eval(".viewer-row .viewer-name", (els) => els.map((e) => e.textContent)), ["Romexis 7.0", "Romexis 6.4", "Romexis 5.1"]);
  assert.equal(await status(page, NEW.id), "Доступна");
  assert.equal(await status(page, OLD.id), "Установлена");
  assert.equal(await page.textContent(`${row(OLD.id)} .viewer-marks`), "По умолчанию");
  assert.equal(await page.textContent(`${row(WITHDRAWN.id)} .viewer-marks`), "Устарела");
  assert.equal(await page.textContent(".viewer-footer"), "Версий: 3 · Установлено: 2");
  assert.equal(await page.isHidden(".viewer-setup"), true);

  // A withdrawn version cannot be reinstalled, but may be removed or made default.
  await menu(page, WITHDRAWN.id);
  assert.deepEqual(await page.$$eval("#viewer-menu button", (els) => els.map((e) => e.textContent + (e.disabled ? " (off)" : ""))),
    ["Переустановить (off)", "Сделать по умолчанию", "Удалить"]);
  await page.keyboard.press("ArrowDown");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Удалить");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#viewer-menu", { state: "hidden" });
  assert.equal(await page.evaluate(() => document.getElementById("modal").open), true, "Escape closes only the menu");

  // The menu sits beside its button, inside the window, even while the dialog moves (its
  // fade-in has a transform, which once placed the menu over the button).
  await page.evaluate(() => { window.__moving = document.getElementById("modal").animate([{ transform: "translateY(40px)" }, { transform: "none" }], { duration: 4000 }); });
  await menu(page, NEW.id);
  const [box, button] = await page.evaluate((id) => [document.getElementById("viewer-menu"), document.querySelector(`[data-viewer-row='${id}'] .viewer-actions`)]
    .map((el) => { const r = el.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; }), NEW.id);
  await page.evaluate(() => window.__moving.cancel());
  const overlaps = box.left < button.right && button.left < box.right && box.top < button.bottom && button.top < box.bottom;
  assert.equal(overlaps, false, `menu ${JSON.stringify(box)} over its button ${JSON.stringify(button)}`);
  const gap = box.top >= button.bottom ? box.top - button.bottom : button.top - box.bottom;
  assert.ok(gap >= 0 && gap <= 8, `right below or above the button, ${gap} px away`);
  assert.ok(box.left >= 0 && box.top >= 0 && box.right <= 1280 && box.bottom <= 800, "inside the window");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#viewer-menu", { state: "hidden" });

  // Install, then the job's progress patches the row in place.
  const rowElement = await page.$(row(NEW.id));
  await menu(page, NEW.id, "install");
  await page.waitForFunction(() => window.__calls.some(([c]) => c === "InstallViewer"));
  assert.deepEqual(await calls(page, "InstallViewer"), [[NEW.id]]);
  const job = { id: "job-new", kind: "viewer", owner: "doctor-7", package: NEW, status: "downloading", done: 1, total: 2 };
  await page.evaluate((j) => window.__push({ jobs: [j] }), job);
  await page.waitForFunction((id) => document.querySelector(`[data-viewer-row='${id}'] .viewer-status`).textContent === "Скачивание · 50%", NEW.id);
  assert.equal(await rowElement.evaluate((el) => el.isConnected), true);
  assert.equal(await page.textContent(".viewer-footer"), "Версий: 3 · Установлено: 2 · Загрузки Romexis: 1");
  await menu(page, NEW.id, "pause");
  await page.waitForFunction(() => window.__calls.some(([c]) => c === "JobAction"));
  assert.deepEqual(await calls(page, "JobAction"), [["job-new", "pause"]]);

  // A refused reinstall shows its text in the dialog.
  await menu(page, OLD.id, "reinstall");
  await page.waitForSelector("#viewer-confirm[open]");
  assert.equal(await page.textContent(".viewer-confirm-title"), "Переустановить версию?");
  await page.click("[data-viewer-confirm='yes']");
  await page.waitForSelector(".viewer-message:not([hidden])");
  assert.equal(await page.textContent(".viewer-message"), "Для этой версии уже есть загрузка. Продолжите или отмените её в очереди");
  assert.deepEqual(await calls(page, "ReinstallViewer"), [[OLD.id, true]]);

  // Removal: cancelled once, then confirmed; the dialog stays open while it runs.
  await menu(page, WITHDRAWN.id, "delete");
  await page.waitForSelector("#viewer-confirm[open]");
  assert.equal(await page.textContent(".viewer-confirm-text"), "Удалятся только файлы этой версии. КТ и изображения сохранятся. Для локального просмотра нужна хотя бы одна версия Romexis.");
  await page.click("[data-viewer-confirm='no']");
  assert.deepEqual(await calls(page, "DeleteViewer"), []);
  await menu(page, WITHDRAWN.id, "delete");
  await page.click("[data-viewer-confirm='yes']");
  await page.waitForFunction(() => window.__calls.some(([c]) => c === "DeleteViewer"));
  assert.deepEqual(await calls(page, "DeleteViewer"), [[WITHDRAWN.id, true]]);
  await page.evaluate((p) => window.__push({ viewerRemoval: { package: p, path: "/x", status: "deleting", done: 3, total: 4 } }), WITHDRAWN);
  await page.waitForFunction((id) => document.querySelector(`[data-viewer-row='${id}'] .viewer-status`).textContent === "Удаление · 75%", WITHDRAWN.id);
  await page.keyboard.press("Escape");
  await page.click("#modal-close");
  assert.equal(await page.evaluate(() => document.getElementById("modal").open), true, "a running removal keeps the dialog");
  await page.click(`${row(OLD.id)} .viewer-actions`);
  assert.equal(await page.$$eval("#viewer-menu button", (els) => els.every((e) => e.disabled)), true);
  await page.keyboard.press("Escape");
  await page.evaluate((p) => {
    window.__push({ viewers: window.__extra.viewers.filter((v) => v.package.id !== p.id), viewerRemoval: { package: p, path: "/x", status: "done", done: 4, total: 4 } });
    window.__releaseDelete();
  }, WITHDRAWN);
  await page.waitForFunction((id) => document.querySelector(`[data-viewer-row='${id}'] .viewer-status`)?.textContent === "Удалена · проверено", WITHDRAWN.id);

  await page.click("#modal-close");
  await page.waitForFunction(() => !document.getElementById("modal").open);
  assert.deepEqual(errors, []);
});

test("offline, the installed versions are listed with the setup notice when none is", async () => {
  const { page, errors } = await signedIn({ viewers: [], network: "offline" });
  await page.evaluate(() => window.__push({ network: "offline" }));
  await page.click("#versions-button");
  await page.waitForSelector(".viewer-catalogue-error:not([hidden])", { timeout: 6000 });
  assert.equal(await page.textContent(".viewer-catalogue-text"), "Нет сети. Установленные версии доступны без интернета.");
  assert.equal(await page.textContent(".viewer-empty"), "Установленных версий нет.");
  assert.equal(await page.textContent(".viewer-footer"), "Установлено: 0 · Каталог не проверен");
  assert.equal(await page.isVisible(".viewer-setup"), true);
  assert.deepEqual(await calls(page, "Request").then((c) => c.filter(([, p]) => p === "/viewers")), []);
  await page.check("[data-viewer-reminder]");
  await page.waitForFunction(() => window.__calls.some(([c]) => c === "SetViewerReminderHidden"));
  assert.deepEqual(await calls(page, "SetViewerReminderHidden"), [[true]]);
  await page.click("[data-viewer-later]");
  await page.waitForFunction(() => !document.getElementById("modal").open);
  assert.deepEqual(errors, []);
});
