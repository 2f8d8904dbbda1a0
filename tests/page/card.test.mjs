import { test } from "node:test";
import assert from "node:assert/strict";
import { filePhase, jobLabel, withLocalFiles, availability, fileTitle } from "../../frontend/file-state.js";
import { visibleDownloadJob, queueNumbers, jobName } from "../../frontend/download-queue.js";
import { fileMenuItems } from "../../frontend/file-menu.js";
import { serviceAmount } from "../../frontend/card.js";

const CT = { id: 11, recordId: 5, ct: true, name: "ct.zip", size: 1048576 };
const PDF = { id: 12, recordId: 5, ct: false, type: "pdf", name: "Заключение" };
const PNG = { id: 13, recordId: 5, ct: false, type: "png" };
const job = (over) => ({ id: "j", kind: "ct", fileId: 11, record: { id: 5 }, createdAt: "2026-02-01T10:00:00Z", done: 0, total: 0, ...over });
const study = (over) => ({ key: "doctor-7-11-aa", owner: "doctor-7", fileId: 11, record: { id: 5 }, downloadedAt: "2026-02-02T10:00:00Z", missing: false, ...over });
const MB = 1048576;

test("the phase of a file follows its job, the preparation and its copy", () => {
  const cases = [
    // [name, file, jobs, studies, preparing, phase, label, text, busy, chip]
    ["queued CT", CT, [job({ status: "queued" })], [], [], "queued", "В очереди", "В очереди", true, "В очереди"],
    ["queued file", PDF, [job({ fileId: 12, kind: "attachment", status: "queued" })], [], [], "queued", "Скачивание…", "Начинаем скачивание файла…", true, "Начинаем скачивание файла…"],
    ["downloading", CT, [job({ status: "downloading", done: MB, total: 4 * MB })], [], [], "downloading", "Скачивание…", "Скачано 1 МБ из 4 МБ · 25%", true, "Скачивание · 25%"],
    ["downloading without total", CT, [job({ status: "downloading", done: MB })], [], [], "downloading", "Скачивание…", "Скачано 1 МБ из 0 КБ · 0%", true, "Скачивание"],
    ["extracting CT", CT, [job({ status: "extracting", done: 3 * MB, total: 4 * MB })], [], [], "extracting", "Распаковка файла", "Скачано 3 МБ из 4 МБ · 75%", true, "Скачано 3 МБ из 4 МБ · 75%"],
    ["extracting file", PDF, [job({ fileId: 12, status: "extracting", done: 1 })], [], [], "extracting", "Подготовка файла", "Скачано 1 КБ из 0 КБ", true, "Скачано 1 КБ из 0 КБ"],
    ["paused", CT, [job({ status: "paused" })], [], [], "paused", "Продолжить", "Приостановлено", false, "Приостановлено"],
    ["error", CT, [job({ status: "error", error: "Сервер недоступен" })], [], [], "error", "Повторить", "Сервер недоступен", false, "Сервер недоступен"],
    ["error without text", CT, [job({ status: "error" })], [], [], "error", "Повторить", "Не удалось загрузить файл", false, "Не удалось загрузить файл"],
    ["unknown status", CT, [job({ status: "verifying" })], [], [], "verifying", "Подготовка…", "Подготовка…", true, "Подготовка…"],
    ["checking", CT, [], [], [11], "checking", "Проверка файла…", "Проверяем файл и свободное место", true, "Проверка файла"],
    ["stored CT", CT, [], [study()], [], "ready", "Открыть КТ", "Сохранён на компьютере", false, ""],
    ["stored PDF", PDF, [], [study({ fileId: 12, attachment: "Файл_12.pdf" })], [], "ready", "Открыть документ", "Сохранён на компьютере", false, ""],
    ["stored image", PNG, [], [study({ fileId: 13, attachment: "a.png" })], [], "ready", "Открыть", "Сохранён на компьютере", false, ""],
    ["missing copy", CT, [], [study({ missing: true })], [], "ready", "Открыть КТ", "Файлы недоступны — проверьте диск", false, "Файлы недоступны — проверьте диск"],
    ["remote CT", CT, [], [], [], "ready", "Скачать КТ", "", false, ""],
    ["remote file", PDF, [], [], [], "ready", "Скачать файл", "", false, ""],
    ["remote image", PNG, [], [], [], "ready", "Открыть", "", false, ""],
    ["done and cancelled jobs count as none", CT, [job({ status: "done" }), job({ status: "cancelled" })], [], [], "ready", "Скачать КТ", "", false, ""],
    ["a job older than a present copy is over", CT, [job({ status: "error" })], [study()], [], "ready", "Открыть КТ", "Сохранён на компьютере", false, ""],
    ["a job of another record is not this file's", CT, [job({ status: "queued", record: { id: 6 } })], [], [], "ready", "Скачать КТ", "", false, ""],
  ];
  for (const [name, file, jobs, studies, prep, phase, label, text, busy, chip] of cases) {
    const got = filePhase(file, { jobs, studies, preparing: new Set(prep) });
    assert.deepEqual([got.phase, got.label, got.text, got.busy, got.chip], [phase, label, text, busy, chip], name);
  }
  const resume = filePhase(CT, { jobs: [job({ status: "paused" })] });
  assert.equal(resume.action, "resume");
  assert.equal(filePhase(CT, { jobs: [job({ status: "downloading", done: 9, total: 4 })] }).percent, 100);
  const local = filePhase({ ...CT, localKey: "gone" }, { jobs: [job({ status: "queued" })], studies: [] });
  assert.deepEqual([local.phase, local.unavailable], ["ready", true]);
});

test("job labels name each status, with the viewer's own words", () => {
  const statuses = ["queued", "downloading", "extracting", "paused", "done", "error", "cancelled", "odd"];
  assert.deepEqual(statuses.map((s) => jobLabel(s, "ct")),
    ["В очереди", "Загрузка", "Распаковка", "Приостановлено", "Готово", "Ошибка", "Отменено", "odd"]);
  assert.deepEqual(statuses.map((s) => jobLabel(s, "viewer")),
    ["В очереди", "Скачивание", "Установка", "Приостановлено", "Готово", "Ошибка", "Отменено", "odd"]);
});

test("local copies the service no longer lists join the card marked deleted on the server", () => {
  const record = { id: 5, files: [CT] };
  const studies = [
    study({ key: "old", fileId: 20, attachment: "Файл_20.pdf", downloadedAt: "2026-01-01T00:00:00Z", bytes: 10 }),
    study({ key: "new", fileId: 20, attachment: "folder", downloadedAt: "2026-03-01T00:00:00Z", bytes: 20 }),
    study({ key: "listed", fileId: 11 }),
    study({ key: "other-owner", owner: "clinic-3", fileId: 30 }),
    study({ key: "imported", imported: true, fileId: 31 }),
    study({ key: "other-record", fileId: 32, record: { id: 6 } }),
  ];
  const card = withLocalFiles(record, studies, { kind: "doctor", id: 7 });
  assert.deepEqual(card.files.map((f) => [f.id, f.serverDeleted, f.localKey, f.type, f.size]),
    [[11, false, undefined, undefined, 1048576], [20, true, "new", "zip", 20]]);
  assert.equal(fileTitle(card.files[1]), "Файл - Удалено на сервере");
  assert.deepEqual(card.remoteFiles, [CT]);
});

test("the availability line tells a copy's date, absence or loss", () => {
  const dates = (d) => "D:" + d;
  const line = (file, s) => availability(file, filePhase(file, { studies: s ? [s] : [] }), dates);
  assert.equal(line(CT, null), "Ещё не скачан");
  assert.equal(line(CT, study({ missing: true })), "Недоступен");
  assert.equal(line(CT, study()), "Загружен - D:2026-02-02T10:00:00Z");
  assert.equal(line(CT, study({ downloadedAt: "0001-01-01T00:00:00Z" })), "Загружен");
  assert.equal(line(PNG, study({ fileId: 13, attachment: "a.png" })), "");
});

test("queue rows: only CT and viewer jobs, and their numbers", () => {
  assert.deepEqual([
    { kind: "ct", status: "done" }, { kind: "viewer", status: "queued" }, { kind: "attachment", status: "queued" },
    { kind: "ct", status: "cancelled" }].map(visibleDownloadJob), [true, true, false, false]);
  const bytes = (n) => `${n}b`;
  assert.deepEqual(queueNumbers({ status: "downloading", done: 1, total: 3 }, bytes), { done: 1, total: 3, percent: 33, size: "1b / 3b" });
  assert.deepEqual(queueNumbers({ status: "queued", done: -5, package: { bytes: 0 } }, bytes), { done: 0, total: 0, percent: 0, size: "0b / —" });
  assert.deepEqual(queueNumbers({ status: "done", done: 2, total: 9, package: { bytes: 7 } }, bytes), { done: 2, total: 9, percent: 100, size: "7b" });
  assert.equal(jobName({ kind: "viewer", package: { version: "6.4" } }), "Romexis 6.4");
  assert.equal(jobName({ kind: "ct", record: { name: "" } }), "Пациент");
});

test("the file menu's items follow the file and its state", () => {
  const labels = (ctx) => fileMenuItems(ctx).map((i) => (i === "divider" ? "—" : `${i.label}${i.disabled ? " (x)" : ""}`));
  const versions = [{ id: "r6", version: "6.4" }, { id: "r5", version: "5.2" }];
  assert.deepEqual(labels({ kind: "ct", versions, preferred: "r6", deleted: true, saved: true, hasStudy: true }),
    ["Открыть КТ", "Romexis 6.4 · по умолчанию", "Romexis 5.2", "—", "Управление версиями Romexis", "—", "Удалить с компьютера"]);
  assert.deepEqual(labels({ kind: "ct", versions: [], fetchable: true }),
    ["Скачать и открыть (x)", "—", "Управление версиями Romexis", "—", "Удалить с компьютера (x)"]);
  assert.deepEqual(labels({ kind: "ct", running: true, hasStudy: true }),
    ["Закрыть", "Завершить процесс принудительно", "—", "Удалить с компьютера (x)"]);
  assert.deepEqual(labels({ kind: "document", fetchable: true }), ["Скачать и сохранить…", "Открыть с помощью… (x)", "—", "Удалить с компьютера (x)"]);
  assert.deepEqual(labels({ kind: "other", saved: true, hasStudy: true }), ["Открыть папку", "—", "Удалить с компьютера"]);
});

test("service amounts: free, debit, paid bonus and nothing", () => {
  const amounts = (n) => `${n} ₽`;
  const cases = [
    [{ price: 0, bonus: 100 }, true, "Бесплатно", "is-free"],
    [{ price: 0, bonus: -500 }, true, "Бонус: -500 ₽", "is-debit"],
    [{ price: 900, bonus: "300", bonusStatus: " Выплачено " }, true, "Бонус: 300 ₽ · Выплачено", "is-paid"],
    [{ price: 900, bonus: 0 }, true, "", ""],
    [{ price: 900, bonus: 300 }, false, "", ""],
  ];
  for (const [service, doctor, text, cls] of cases) assert.deepEqual(serviceAmount(service, doctor, amounts), { text, cls }, JSON.stringify(service));
});
