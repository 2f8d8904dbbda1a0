import { test } from "node:test";
import assert from "node:assert/strict";
import { copyPercent, copyProgress, studyLabel } from "../../frontend/disc.js";
import { editableKeys } from "../../frontend/imported-record.js";

const sizes = (n) => `${n} Б`;
const dates = (d) => `[${d}]`;

test("the copy's bar, label, byte line and percentage by status and step", () => {
  const cases = [
    [{ status: "copying", step: "checking", done: 0, total: 0 }, [100, true, "Проверка КТ", "Сравниваем файлы КТ с библиотекой"], null],
    [{ status: "copying", step: "checking", done: 5, total: 10 }, [100, true, "Проверка КТ", "Проверено: 5 Б / 10 Б"], null],
    [{ status: "copying", step: "copying", done: 1, total: 8 }, [12.5, false, "Копирование · 12%", "1 Б / 8 Б"], 12],
    [{ status: "copying", step: "copying", done: 12, total: 10 }, [100, false, "Копирование · 100%", "12 Б / 10 Б"], 100],
    [{ status: "copying", step: "finishing", done: 10, total: 10 }, [100, false, "Добавляем в библиотеку", "10 Б / 10 Б"], 100],
    [{ status: "done", existing: true }, [100, false, "Это КТ уже есть в библиотеке", ""], null],
    [{ status: "done", existing: false }, [100, false, "Добавлено в библиотеку", ""], null],
  ];
  for (const [d, [width, striped, label, bytes], percent] of cases) {
    const p = copyProgress(d, sizes);
    assert.deepEqual([p.width, p.striped, p.label, p.bytes], [width, striped, label, bytes], JSON.stringify(d));
    assert.equal(copyPercent(d), percent, JSON.stringify(d));
  }
  assert.equal(copyPercent({ status: "scanning", step: "copying", done: 1, total: 2 }), null);
});

test("study list entries", () => {
  assert.equal(studyLabel({ name: "Иванов", date: "2024-02-29", error: "" }, 0, dates), "1. Иванов · [2024-02-29]");
  assert.equal(studyLabel({ name: "", date: "", error: "Сбой" }, 2, dates), "3. Не указано · Дата не указана · Не поддерживается");
});

test("an imported card is editable only when every study is an imported one of the signed-in account", () => {
  const account = { kind: "doctor", id: 7 };
  const study = (key, over) => ({ key, owner: "doctor-7", imported: true, ...over });
  const card = (keys) => ({ imported: true, localGroup: "g", files: keys.map((k) => ({ localKey: k })) });
  const cases = [
    ["own imports", card(["a", "b"]), [study("a"), study("b")], ["a", "b"]],
    ["one of another account", card(["a", "b"]), [study("a"), study("b", { owner: "clinic-3" })], null],
    ["one not imported", card(["a"]), [study("a", { imported: false })], null],
    ["a study no longer there", card(["a", "x"]), [study("a")], null],
    ["a service card", { ...card(["a"]), imported: false }, [study("a")], null],
    ["no files", card([]), [], null],
  ];
  for (const [label, record, studies, want] of cases) assert.deepEqual(editableKeys(record, { account, studies }), want, label);
  assert.equal(editableKeys(card(["a"]), { account: null, studies: [study("a")] }), null);
});
