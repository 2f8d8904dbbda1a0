// The pure rules of the local opening, the viewer status, the reminder and the viewing marks.
import { test, mock } from "node:test";
import assert from "node:assert/strict";
import { isImageStudy, openingPhase } from "../../frontend/local-opening.js";
import { viewerStatusOf, createViewerControl } from "../../frontend/viewer-control.js";
import { viewerInstallationKey, reminderIdle } from "../../frontend/viewer-reminder.js";
import { viewerBadges } from "../../frontend/viewer-badges.js";

test("isImageStudy takes only a bare image file name", () => {
  const cases = [
    ["photo.jpg", true], ["PHOTO.JPEG", true], ["scan.Png", true], ["x.bmp", true], ["x.tif", true], ["x.TIFF", true],
    ["report.pdf", false], ["", false], ["jpg", false], ["dir/photo.jpg", false], ["dir\\photo.jpg", false],
    ["C:photo.jpg", false], ["photo\n.jpg", false], ["photo.jpg\u0000", false], ["photo.jpg.zip", false],
  ];
  for (const [attachment, want] of cases) assert.equal(isImageStudy({ attachment }), want, JSON.stringify(attachment));
  assert.equal(isImageStudy(null), false);
  assert.equal(isImageStudy({ attachment: 5 }), false);
});

test("each phase has its text and step; an unknown phase reads as checking", () => {
  const cases = [
    ["checking", "Проверяем файлы и версию Viewer", 1],
    ["confirming", "Подтвердите переключение в окне приложения", 2],
    ["closing", "Закрываем предыдущее окно Romexis", 2],
    ["starting", "Запускаем Romexis", 2],
    ["waiting", "Ожидаем готовность окна Romexis", 3],
    ["handoff", "Открываем файл в приложении Windows", 2],
    ["later", "Проверяем файлы и версию Viewer", 1],
    [undefined, "Проверяем файлы и версию Viewer", 1],
  ];
  for (const [phase, text, step] of cases) assert.deepEqual(openingPhase(phase), { text, step }, String(phase));
});

test("a viewer status needs a study and a session", () => {
  assert.deepEqual(viewerStatusOf({ study: "k", viewer: "v", session: "1-a" }), { study: "k", viewer: "v", session: "1-a" });
  assert.deepEqual(viewerStatusOf({ study: "k", session: "1-a" }), { study: "k", viewer: "", session: "1-a" });
  for (const bad of [null, undefined, "k", {}, { study: "k" }, { study: "", session: "1-a" }, { study: "k", session: 5 }]) {
    assert.equal(viewerStatusOf(bad), null, JSON.stringify(bad));
  }
});

test("the installation key changes with any install, reinstall or removal", () => {
  const one = { viewers: [{ package: { id: "a" }, path: "/v/a", installedAt: "2026-01-01T00:00:00Z" }] };
  assert.equal(viewerInstallationKey(one), '[["a","/v/a","2026-01-01T00:00:00Z"]]');
  assert.equal(viewerInstallationKey({}), "[]");
  assert.equal(viewerInstallationKey(null), "[]");
  const reinstalled = { viewers: [{ ...one.viewers[0], installedAt: "2026-02-01T00:00:00Z" }] };
  assert.notEqual(viewerInstallationKey(reinstalled), viewerInstallationKey(one));
});

test("the reminder waits while anything could be interrupted", () => {
  const base = { opening: null, running: null, jobs: [] };
  const job = (kind, status) => ({ ...base, jobs: [{ kind, status }] });
  const cases = [
    ["idle", base, {}, true],
    ["dialog open", base, { dialogOpen: true }, false],
    ["main inert", base, { inert: true }, false],
    ["opening", { ...base, opening: { phase: "checking" } }, {}, false],
    ["viewer running", { ...base, running: { pid: 1 } }, {}, false],
    ["viewer queued", job("viewer", "queued"), {}, false],
    ["viewer downloading", job("viewer", "downloading"), {}, false],
    ["viewer extracting", job("viewer", "extracting"), {}, false],
    ["viewer paused", job("viewer", "paused"), {}, true],
    ["CT downloading", job("ct", "downloading"), {}, true],
  ];
  for (const [name, state, page, want] of cases) assert.equal(reminderIdle(state, page), want, name);
});

test("viewing marks follow the online window and the local viewer by ids only", () => {
  const record = { id: 5, name: "Петров", files: [{ id: 11, ct: true }, { id: 12, ct: false }] };
  const ct = { key: "doctor-7-11-aa", fileId: 11, record: { id: 5 }, attachment: "" };
  const pdf = { key: "doctor-7-12-bb", fileId: 12, record: { id: 5 }, attachment: "a.pdf" };
  const online = (file, rec = 0) => ({ open: true, file, record: rec });
  const marks = (...args) => {
    const text = String(viewerBadges(...args));
    return [text.includes("Открыт онлайн"), text.includes("Открыт офлайн")];
  };
  const cases = [
    ["nothing open", [[record], [ct], { open: false, file: 11, record: 5 }, null], [false, false]],
    ["online by record id", [[record], [], online(99, 5)], [true, false]],
    ["online for another record", [[record], [ct], online(11, 6)], [false, false]],
    ["online by a listed CT file", [[record], [], online(11)], [true, false]],
    ["online file not a CT of the record", [[record], [], online(12)], [false, false]],
    ["online by a local study's file", [[{ id: 5, files: [] }], [ct], online(11)], [true, false]],
    ["online by an imported study", [[{ id: 5, files: [] }], [{ ...ct, imported: true }], online(11)], [false, false]],
    ["online without a file id", [[record], [ct], online(0, 5)], [false, false]],
    ["offline", [[record], [ct, pdf], null, { study: ct.key }], [false, true]],
    ["offline for an attachment", [[record], [pdf], null, { study: pdf.key }], [false, false]],
    ["offline for a study not given", [[record], [pdf], null, { study: ct.key }], [false, false]],
    ["both", [[record], [ct], online(11, 5), { study: ct.key }], [true, true]],
  ];
  for (const [name, args, want] of cases) assert.deepEqual(marks(...args), want, name);
  assert.match(String(viewerBadges([record], [ct], online(11, 5), null)), /class="record-viewer is-online"[^>]*><i class="ri-global-line"/);
});

// As much of the page as the viewer control touches: its force dialog and the visibility.
function fakeViewerPage() {
  const element = () => {
    const el = {
      innerHTML: "", hidden: false, dataset: {}, open: false,
      setAttribute() {}, addEventListener() {}, querySelectorAll: () => [], querySelector: () => element(),
    };
    return el;
  };
  globalThis.window = { addEventListener() {} };
  globalThis.document = {
    visibilityState: "visible",
    getElementById: () => null, createElement: element, body: { append() {} }, dispatchEvent() {},
  };
  return globalThis.document;
}

test("the viewer status is polled once every 2 s, never twice at once and not while hidden", async (t) => {
  mock.timers.enable({ apis: ["setInterval", "Date"], now: Date.parse("2026-12-18T09:00:00Z") });
  t.after(() => mock.timers.reset());
  const page = fakeViewerPage();
  let calls = 0;
  let answer = () => Promise.resolve({ study: "k", viewer: "v", session: "1-a" });
  const invoke = (name) => {
    assert.equal(name, "LocalViewerStatus");
    calls++;
    return answer();
  };
  const state = { account: { kind: "doctor", id: 7 } };
  const control = createViewerControl({ getState: () => state, invoke, offers: () => true });
  const settle = () => new Promise((r) => setImmediate(r));
  const after = async (ms) => { mock.timers.tick(ms); await settle(); return calls; };

  control.sync(state);
  await settle();
  assert.equal(calls, 1, "the first state asks at once");
  assert.deepEqual(control.status(), { study: "k", viewer: "v", session: "1-a" });
  control.sync(state);  // a state push within the 2 s asks nothing more
  assert.equal(await after(1999), 1);
  assert.equal(await after(1), 2);
  assert.equal(await after(2000), 3);
  page.visibilityState = "hidden";
  assert.equal(await after(6000), 3, "hidden: no polling");
  page.visibilityState = "visible";
  answer = () => new Promise(() => {});  // a call that never ends
  assert.equal(await after(2000), 4);
  assert.equal(await after(6000), 4, "one call at a time");
});
