// The update dialog's pure rules: phase texts, the percent and bar, release notes and replies.
import { test, mock } from "node:test";
import assert from "node:assert/strict";
import {
  updatePercent, phaseText, phaseBar, noteSections, emptyNotesText, checkReplyError, updateView, BAD_REPLY,
  createAppUpdate,
} from "../../frontend/app-update.js";
import { html } from "../../frontend/format.js";

test("each phase has its text; downloading shows the whole percent", () => {
  const cases = [
    [{ phase: "checking" }, "Проверяем обновления…"],
    [{ phase: "available" }, "Доступна новая версия"],
    [{ phase: "current" }, "Установлена актуальная версия"],
    [{ phase: "unavailable" }, "Обновление ещё не опубликовано"],
    [{ phase: "downloading", done: 999, total: 1000 }, "Скачивание · 99%"],
    [{ phase: "downloading", done: 0, total: 0 }, "Скачивание · 0%"],
    [{ phase: "verifying" }, "Проверяем файл обновления…"],
    [{ phase: "restarting" }, "Установка и перезапуск…"],
    [{ phase: "check-error" }, "Не удалось проверить обновление"],
    [{ phase: "error" }, "Обновление не завершено"],
    [{ phase: "" }, "Проверка обновления"],
    [null, "Проверка обновления"],
  ];
  for (const [u, want] of cases) assert.equal(phaseText(u), want, JSON.stringify(u));
});

test("the percent stays within 0 and 100 and the bar shows only while installing", () => {
  assert.equal(updatePercent({ done: 2000, total: 1000 }), 100);
  assert.equal(updatePercent({ done: -5, total: 1000 }), 0);
  assert.equal(updatePercent({ done: "x", total: 1000 }), 0);
  assert.equal(phaseBar({ phase: "downloading", done: 1, total: 4 }), 25);
  assert.equal(phaseBar({ phase: "verifying", done: 0, total: 4 }), 100);
  assert.equal(phaseBar({ phase: "restarting" }), 100);
  assert.equal(phaseBar({ phase: "error", done: 2, total: 4 }), 50);
  assert.equal(phaseBar({ phase: "available" }), null);
});

test("release notes keep only entries with texts", () => {
  const u = { changes: [
    { version: "2.0.0", items: ["Быстрее", "", 5] },
    { version: "1.9.0", items: [] },
    { version: 7, items: ["x"] },
    null,
  ] };
  assert.deepEqual(noteSections(u), [{ version: "2.0.0", items: ["Быстрее"] }]);
  assert.deepEqual(noteSections({}), []);
  assert.equal(emptyNotesText("available"), "Незначительные изменения: исправлены ошибки и мелкие детали.");
  assert.equal(emptyNotesText("current"), "Новых изменений для вашей версии нет.");
  assert.equal(emptyNotesText("check-error"), "Список изменений появится после проверки.");
});

test("a check reply is usable only in a checked phase with a whole offer", () => {
  const cases = [
    [{ phase: "available", package: { id: "a", version: "2.0.0" } }, ""],
    [{ phase: "current" }, ""],
    [{ phase: "unavailable" }, ""],
    [{ phase: "available", package: { id: "a" } }, BAD_REPLY],
    [{ phase: "available" }, BAD_REPLY],
    [{ phase: "downloading" }, BAD_REPLY],
    [null, BAD_REPLY],
  ];
  for (const [reply, want] of cases) assert.equal(checkReplyError(reply), want, JSON.stringify(reply));
});

test("each state shows one message and only its own parts", () => {
  const pick = (v) => [v.phase, v.notes, v.restartNote, v.recheck, v.update];
  const cases = [
    [{ phase: "checking" }, {}, ["", false, false, false, false]],
    [{ phase: "unavailable" }, {}, ["Обновление ещё не опубликовано", false, false, true, false]],
    [{ phase: "current" }, {}, ["Установлена актуальная версия", true, false, true, false]],
    [{ phase: "check-error", error: "x" }, {}, ["Не удалось проверить обновление", false, false, true, false]],
    [{ phase: "available" }, { offer: true }, ["Доступна новая версия", true, true, false, true]],
    [{ phase: "downloading", done: 1, total: 2 }, { offer: true, running: true }, ["Скачивание · 50%", true, true, false, true]],
    [{ phase: "restarting" }, { running: true }, ["Установка и перезапуск…", true, false, false, true]],
    [{ phase: "error", error: "Нет места" }, { offer: true }, ["Обновление не завершено", true, true, false, true]],
  ];
  for (const [u, opts, want] of cases) assert.deepEqual(pick(updateView(u, opts)), want, JSON.stringify(u));
  assert.equal(updateView({ phase: "error", error: "Нет места" }).error, "Нет места");
});

// As much of the page as the dialog touches: the dialog itself and no other.
function fakePage() {
  const dialog = {
    open: false, innerHTML: "", dataset: {},
    showModal() { dialog.open = true; },
    addEventListener() {}, contains: () => false,
  };
  globalThis.window = {};
  globalThis.document = {
    getElementById: (id) => (id === "app-update-dialog" ? dialog : null),
    querySelectorAll: () => [], addEventListener() {}, dispatchEvent() {},
  };
  return dialog;
}

const settle = () => new Promise((r) => setImmediate(r));
const CHECKING = "Проверяем обновления Kestrova";

test("a visible check keeps the checking panel for 3000 ms from its start, however fast the reply", async (t) => {
  mock.timers.enable({ apis: ["setTimeout", "Date"] });
  t.after(() => mock.timers.reset());
  // The reply's delay in ms (null: at once) and when the panel gives way to the result.
  const cases = [[null, 3000], [1200, 3000], [2999, 3000], [4500, 4500]];
  for (const [delay, shownAt] of cases) {
    const dialog = fakePage();
    const reply = { phase: "current", latestVersion: "2.0.0" };
    const invoke = () => (delay === null ? Promise.resolve(reply) : new Promise((r) => setTimeout(() => r(reply), delay)));
    let settled = 0;
    const u = createAppUpdate({ invoke, html, offers: () => true, version: () => "1.0.0", settled: () => settled++ });
    u.sync({ account: { kind: "doctor", id: 7 }, network: "offline" });
    const done = u.check();
    await settle();
    mock.timers.tick(shownAt - 1);
    await settle();
    assert.ok(dialog.innerHTML.includes(CHECKING), `${delay}: still checking 1 ms before ${shownAt}`);
    assert.equal(u.ready(), false, String(delay));
    mock.timers.tick(1);
    await settle();
    await done;
    assert.ok(!dialog.innerHTML.includes(CHECKING), `${delay}: the result at ${shownAt}`);
    assert.ok(dialog.innerHTML.includes("Установлена актуальная версия"), String(delay));
    assert.equal(settled, 0, "the dialog is still open");
  }
});
