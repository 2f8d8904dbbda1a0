import { test } from "node:test";
import assert from "node:assert/strict";
import { emptyMessage, planDownloads, pictureStamp, fileKey } from "../../frontend/patient-preview.js";

const IMG = { id: 13, recordId: 5, type: "png" };

test("the empty preview says the first thing that applies", () => {
  const cases = [
    // [name, args, message]
    ["no image", { file: null, online: true }, "У записи нет изображения"],
    ["a preview error wins", { file: IMG, error: "Диск недоступен", phase: { phase: "paused" }, online: true }, "Диск недоступен"],
    ["failed job", { file: IMG, phase: { phase: "error", job: { error: "Сервер недоступен" } }, online: true }, "Сервер недоступен"],
    ["paused", { file: IMG, phase: { phase: "paused" }, online: false }, "Загрузка приостановлена — продолжите её в строке файла"],
    ["deleted on the service", { file: { ...IMG, serverDeleted: true }, phase: {}, online: true }, "Изображение недоступно"],
    ["lost copy", { file: IMG, phase: { study: { missing: true } }, online: false }, "Файл недоступен — проверьте диск"],
    ["local file without its copy", { file: IMG, phase: { unavailable: true }, online: true }, "Файл недоступен — проверьте диск"],
    ["offline", { file: IMG, phase: {}, online: false }, "Для загрузки изображения нужно подключение к сети"],
    ["otherwise", { file: IMG, phase: {}, online: true }, "Загрузите изображение кнопкой в строке файла"],
  ];
  for (const [name, args, message] of cases) assert.equal(emptyMessage(args), message, name);
});

test("background downloads start once per file and leave what cannot be fetched now for later", () => {
  const files = [
    { id: 1, recordId: 5 }, { id: 2, recordId: 5 }, { id: 3, recordId: 5 }, { id: 4, recordId: 5 },
    { id: 5, recordId: 5, serverDeleted: true }, { id: 6, recordId: 5 },
  ];
  const phases = { 1: {}, 2: { busy: true }, 3: { present: true }, 4: { job: { status: "paused" } }, 5: {}, 6: { unavailable: true } };
  const attempted = new Set();
  const phaseFor = (f) => phases[f.id];
  assert.deepEqual(planDownloads(attempted, files, phaseFor, false).map((f) => f.id), [], "offline: nothing starts");
  assert.deepEqual([...attempted].sort(), ["5:2", "5:3", "5:4"], "busy, stored and queued files are handled");
  assert.deepEqual(planDownloads(attempted, files, phaseFor, true).map((f) => f.id), [1]);
  assert.deepEqual(planDownloads(attempted, files, phaseFor, true), [], "later updates start none again");
});

test("a picture's stamp changes with a new download; a lost copy has none", () => {
  assert.equal(pictureStamp({ key: "k", downloadedAt: "2026-03-05T11:00:00Z" }), "k:2026-03-05T11:00:00Z");
  assert.equal(pictureStamp({ key: "k", downloadedAt: "x", missing: true }), "");
  assert.equal(pictureStamp(null), "");
  assert.equal(fileKey({ id: 13, recordId: 5 }), "5:13");
});
