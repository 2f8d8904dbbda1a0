import { test } from "node:test";
import assert from "node:assert/strict";
import { paginationItems, normalizeReply } from "../../frontend/records.js";
import { savedPatients, recordIndicators, isImageFile, indicatorSize } from "../../frontend/local-library.js";

const pager = (items) => items.map((i) => (i === "gap" ? "…" : String(i))).join(" ");

test("paginationItems keeps the edges and the neighbours, filling one-page gaps", () => {
  const cases = [
    [10, 20, false, "1 2 3 … 9 10 11 … 18 19 20"],
    [10, 20, true, "1 … 9 10 11 … 20"],
    [5, 20, false, "1 2 3 4 5 6 … 18 19 20"],
    [1, 1, false, "1"],
    [2, 3, true, "1 2 3"],
    [3, 5, true, "1 2 3 4 5"],
    [1, 20, true, "1 2 … 20"],
    [20, 20, false, "1 2 3 … 18 19 20"],
    [99, 7, false, "1 2 3 4 5 6 7"],
  ];
  for (const [current, total, compact, want] of cases) {
    assert.equal(pager(paginationItems(current, total, compact)), want, `${current}/${total} compact=${compact}`);
  }
});

test("a page reply is normalised or refused with the list's text", () => {
  const bad = [{ items: [{ id: 0 }] }, { items: [{ id: "5" }] }, { items: null }, null, { items: [{ id: 1.5 }] }];
  for (const reply of bad) assert.throws(() => normalizeReply(reply, 1), { message: "Не удалось получить список пациентов" });
  const got = normalizeReply({ items: [{ id: 4, name: "a" }, { id: 5 }, { id: 4, name: "b" }], pages: 3.7, total: 3 }, 9);
  assert.deepEqual(got.items, [{ id: 4, name: "b" }, { id: 5 }]);
  assert.equal(got.pages, 3);
  assert.equal(got.page, 3); // the requested page, clamped
  assert.equal(normalizeReply({ items: [], pages: 0, page: 2.9 }, 1).page, 1);
});

const study = (over) => ({ key: over.key || "k", owner: "doctor-1", fileId: 1, bytes: 1048576, missing: false, downloadedAt: "2026-01-01T10:00:00Z", ...over });

test("saved patients group by name and birth across accounts; imports stay apart", () => {
  const rec = (id, name, birth) => ({ id, name, birth });
  const groups = savedPatients([
    study({ key: "a", owner: "doctor-1", record: rec(1, "Иванов  Иван", "1990-01-01"), downloadedAt: "2026-01-01T10:00:00Z" }),
    study({ key: "b", owner: "clinic-2", record: rec(9, " иванов иван ", "1990-01-01"), downloadedAt: "2026-02-01T10:00:00Z" }),
    study({ key: "c", imported: true, record: rec(-1, "Петров", "1980-01-01"), downloadedAt: "2026-01-05T10:00:00Z" }),
    study({ key: "d", imported: true, record: rec(-2, "Петров", "1980-01-01"), downloadedAt: "2026-01-04T10:00:00Z" }),
    study({ key: "e", record: rec(3, "Сидоров", ""), downloadedAt: "2026-01-03T10:00:00Z" }),
    study({ key: "f", record: rec(4, "Сидоров", ""), downloadedAt: "2026-01-02T10:00:00Z" }),
  ]);
  assert.deepEqual(groups.map((g) => [g.key, g.studies.length, g.imported]), [
    ["b", 2, false], ["c", 1, true], ["d", 1, true], ["e", 1, false], ["f", 1, false],
  ]);
});

test("record indicators combine the record's kinds with its present local copies", () => {
  const record = { id: 7, contentTypes: ["ct", "document"] };
  const studies = [
    study({ key: "s1", record: { id: 7 }, fileId: 1, bytes: 1572864 }),
    study({ key: "s0", record: { id: 7 }, fileId: 1, bytes: 1, downloadedAt: "2025-01-01T00:00:00Z" }), // older copy of the same file
    study({ key: "s2", record: { id: 7 }, fileId: 2, attachment: "scan.jpg" }), // image on a record without the image kind
    study({ key: "s3", record: { id: 7 }, fileId: 3, attachment: "a.pdf", missing: true }),
  ];
  assert.deepEqual(recordIndicators(record, studies).map((i) => [i.kind, i.text, i.highlight]), [
    ["ct", "КТ · скачан на компьютер\nРазмер: 1,5 МБ", true],
    ["document", "Документы · файлы в записи", false],
  ]);
  const old = { id: 8, files: [{ id: 1, ct: false, type: "PDF" }], services: [{ name: " Ортопантомограмма  (ОПТГ) " }] };
  assert.deepEqual(recordIndicators(old, []).map((i) => i.text), ["Ортопантомограмма (ОПТГ) · услуга в записи", "Документы · файлы в записи"]);
  assert.equal(isImageFile({ type: "TIFF" }), true);
  assert.equal(isImageFile({ type: "png", ct: true }), false);
  assert.deepEqual([0, 100, 5 * 1073741824].map(indicatorSize), ["размер не определён", "1 КБ", "5 ГБ"]);
});
