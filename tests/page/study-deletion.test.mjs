import { test } from "node:test";
import assert from "node:assert/strict";
import { deletionDescription, deletionDone, deletionPercent, deletionSubject } from "../../frontend/study-deletion.js";

test("the subject is the first study of the state among the given keys", () => {
  const studies = [{ key: "a" }, { key: "b" }, { key: "c" }];
  assert.equal(deletionSubject(studies, ["c", "b"]).key, "b");
  assert.equal(deletionSubject(studies, ["x"]), null);
  assert.equal(deletionSubject(undefined, ["a"]), null);
});

test("the description follows one CT, one attachment or several copies", () => {
  const cases = [
    ["CT", { attachment: "" }, 1, "КТ и его локальные изменения будут удалены с компьютера. Серверная копия и остальные файлы сохранятся."],
    ["shared CT", { attachment: "", shared: true }, 1, "КТ и его локальные изменения будут удалены с компьютера. Это общая копия: она станет недоступна и врачу, и клинике на этом компьютере. Серверная копия и остальные файлы сохранятся."],
    ["attachment", { attachment: "Файл_12.pdf", shared: true }, 1, "Файл и его сохранённые копии с разметкой будут удалены с компьютера. Серверные файлы не изменятся. Общая локальная копия станет недоступна связанным врачу и клинике на этом ПК."],
    ["imported CT", { attachment: "", imported: true }, 1, "КТ и его локальные изменения будут удалены с компьютера. Это импортированный КТ: серверной копии у него нет, вернуть его можно только повторным импортом."],
    ["several", { attachment: "" }, 2, "Все локальные файлы этого пациента (2) будут удалены с компьютера, включая изменения КТ и сохранённые изображения. Серверные файлы останутся без изменений. Общие копии станут недоступны и врачу, и клинике на этом ПК."],
  ];
  for (const [name, subject, count, text] of cases) assert.equal(deletionDescription(subject, count), text, name);
});

test("the confirmation names one copy or counts a patient's copies", () => {
  assert.equal(deletionDone(1), "Локальная копия удалена с компьютера");
  assert.equal(deletionDone(3), "Локальные файлы пациента удалены с компьютера (3)");
});

test("progress is the integer percent, 0 without a total", () => {
  const cases = [[0, 0, 0], [1, 3, 33], [2, 3, 66], [3, 3, 100], [5, 0, 0], [1, -1, 0], ["x", 3, 0], [4, 3, 100]];
  for (const [done, total, percent] of cases) assert.equal(deletionPercent(done, total), percent, `${done}/${total}`);
});
