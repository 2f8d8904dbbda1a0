import { test } from "node:test";
import assert from "node:assert/strict";
import {
  addSources, applyProgress, applyReply, importOutcomeLine, importPercent, importRowText, importSummary, startAction,
} from "../../frontend/study-import.js";

const sizes = (n) => `${n} Б`;
const source = (over) => ({ path: "/a", name: "a", kind: "folder", id: "s1", status: "pending", phase: "", done: 0,
  total: 0, error: "", bytes: 0, study: null, ...over });

test("row texts by status, an error replacing any of them", () => {
  const cases = [
    [{ status: "pending" }, "Ожидает проверки совместимости"],
    [{ status: "checking", phase: "Проверка совместимости" }, "Проверка совместимости"],
    [{ status: "ready", bytes: 10 }, "КТ подходит для импорта · 10 Б"],
    [{ status: "queued" }, "Ожидает импорта"],
    [{ status: "active", phase: "Копирование", done: 5, total: 10 }, "Копирование · 50% · 5 Б / 10 Б"],
    [{ status: "active", phase: "Проверка КТ" }, "Проверка КТ…"],
    [{ status: "done", study: { record: { name: "Иванов" } } }, "Добавлен: Иванов"],
    [{ status: "done" }, "Добавлен: a"],
    [{ status: "existing" }, "Уже есть в библиотеке: a · повторная копия не создана"],
    [{ status: "existing", study: { record: { name: "Петров Пётр", birth: "1980-03-12" } } },
      "Уже есть в библиотеке: Петров Пётр, 12.03.1980 · повторная копия не создана"],
    [{ status: "invalid", error: "Папка или архив пусты" }, "Папка или архив пусты"],
    [{ status: "active", phase: "Копирование", error: "Сбой" }, "Сбой"],
  ];
  for (const [over, want] of cases) assert.equal(importRowText(source(over), sizes), want, JSON.stringify(over));
  assert.equal(importPercent(150, 100), 100);
  assert.equal(importPercent(1, 0), 0);
});

test("adding skips listed paths ignoring case and stops at 200", () => {
  let n = 0;
  const id = () => "s" + ++n;
  const list = [source({ path: "/X/Export" })];
  const { added } = addSources(list, [{ path: "/x/export", name: "export", kind: "folder" }, { path: "/y", name: "y", kind: "zip" },
    { path: "/Y", name: "Y", kind: "zip" }], id);
  assert.deepEqual(added.map((s) => [s.path, s.status]), [["/y", "pending"]]);
  const full = Array.from({ length: 199 }, (_, i) => source({ path: "/p" + i }));
  const more = addSources(full, [{ path: "/new1" }, { path: "/new2" }], id);
  assert.equal(more.added.length, 1);
  assert.equal(more.dropped, true);
});

test("progress applies only to the current batch and to unfinished sources", () => {
  const a = source({ status: "queued" });
  const b = source({ id: "s2", status: "existing" });
  const run = { id: "b1", check: false, sources: [a, b] };
  assert.equal(applyProgress(run, { batch: "b0", index: 0, status: "active", phase: "x" }), false);
  assert.equal(applyProgress(run, { batch: "b1", index: 1, status: "active", phase: "x" }), false);
  assert.equal(b.status, "existing");
  assert.equal(applyProgress(run, { batch: "b1", index: 0, status: "active", phase: "Копирование", done: 1, total: 4 }), true);
  assert.deepEqual([a.status, a.phase, a.done, a.total], ["active", "Копирование", 1, 4]);
  assert.equal(applyProgress(run, { batch: "b1", index: 0, status: "done", result: { index: 0, status: "done", study: { key: "k" } } }), true);
  assert.deepEqual([a.status, a.study.key], ["done", "k"]);
  assert.equal(applyProgress(run, { batch: "b1", index: 0, status: "active", phase: "late" }), false);
});

test("the reply is merged by index and fails whatever it left unfinished", () => {
  const run = { id: "b", check: true, sources: [source({ status: "checking" }), source({ id: "s2", status: "pending" })] };
  applyReply(run, [{ index: 0, status: "ready", bytes: 7 }], "Не получен результат. Повторите проверку.");
  assert.deepEqual(run.sources.map((s) => [s.status, s.error]), [["ready", ""], ["invalid", "Не получен результат. Повторите проверку."]]);
});

test("the closing note says what became of every source: the saved patient it became or matched, or its error", () => {
  const cases = [
    [{ name: "КТ 1", status: "done", study: { record: { name: "Иванов Иван", birth: "1990-01-02" } } }, "КТ 1: добавлен — Иванов Иван, 02.01.1990"],
    [{ name: "КТ 2", status: "existing", study: { record: { name: "Петров Пётр", birth: "12.03.1980" } } },
      "КТ 2: уже есть в библиотеке — Петров Пётр, 12.03.1980"],
    [{ name: "КТ 3", status: "existing" }, "КТ 3: уже есть в библиотеке — КТ 3"],
    [{ name: "КТ 4", status: "error", error: "Диск заполнен" }, "КТ 4: Диск заполнен"],
    [{ name: "КТ 5", status: "invalid" }, "КТ 5: Не удалось импортировать"],
  ];
  for (const [over, want] of cases) assert.equal(importOutcomeLine(source(over)), want);
});

test("start action and summary follow their order of precedence", () => {
  const ready = source({ status: "ready" });
  const bad = source({ id: "s2", status: "invalid", error: "x" });
  assert.equal(startAction([ready, bad], null).label, "Импортировать (1)");
  assert.deepEqual(startAction([bad], null), { label: "Проверить снова (1)", check: true, sources: [bad] });
  assert.equal(startAction([ready], { check: true }).label, "Проверка совместимости…");
  assert.equal(startAction([], null).sources.length, 0);
  assert.equal(importSummary({ list: [], phase: "choosing" }), "Выберите источники в окне Windows…");
  assert.equal(importSummary({ list: [] }), "Пока ничего не выбрано.\nИспользуйте Ctrl или Shift в окне выбора.");
  assert.equal(importSummary({ list: [ready, bad] }), "Совместимо: 1 · Не подходит: 1");
  const active = source({ id: "s3", status: "active" });
  const run = { check: false, sources: [active, source({ id: "s4", status: "done" })] };
  assert.equal(importSummary({ list: [ready, active], run }), "Обработано 1 из 2 · Сейчас 2 из 2");
  assert.equal(importSummary({ list: [source({ status: "done" }), source({ status: "error" })] }), "Готово: 1 · Уже есть: 0 · Ошибок: 1");
  assert.equal(importSummary({ list: [], closing: { summary: "Импорт завершён · Добавлено: 1 · Уже есть: 0 · Ошибок: 0" } }),
    "Импорт завершён · Добавлено: 1 · Уже есть: 0 · Ошибок: 0");
});
