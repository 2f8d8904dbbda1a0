import { test } from "node:test";
import assert from "node:assert/strict";
import {
  validCatalogue, catalogueGuard, joinVersions, versionStatus, menuItems, footerText, viewerInstallationKey,
} from "../../frontend/viewer-dialogs.js";

const pkg = (id, version, over = {}) => ({ id, version, bytes: 100, expanded: 200, ...over });
const viewer = (id, version) => ({ package: pkg(id, version), path: "/data/Viewers/" + version });
const job = (id, version, status, over = {}) => ({ id: "job-" + id, kind: "viewer", package: pkg(id, version), status, done: 0, total: 0, ...over });

test("the catalogue reply must list ids and versions", () => {
  const cases = [
    [{ items: [pkg("a", "6.4")] }, 1],
    [{ items: [] }, 0],
    [null, null],
    [[], null],
    [{ items: {} }, null],
    [{ items: [{ id: "", version: "6.4" }] }, null],
    [{ items: [{ id: "a", version: "  " }] }, null],
    [{ items: [{ id: "a" }] }, null],
    [{ items: [null] }, null],
  ];
  for (const [reply, count] of cases) {
    const items = validCatalogue(reply);
    assert.equal(items === null ? null : items.length, count, JSON.stringify(reply));
  }
});

test("the catalogue is asked only while online and signed in", () => {
  const account = { kind: "doctor", id: 7 };
  assert.equal(catalogueGuard({ network: "online" }), "Войдите заново для проверки каталога.");
  assert.equal(catalogueGuard({ account, network: "auth_required" }), "Войдите заново для проверки каталога.");
  assert.equal(catalogueGuard({ account, network: "service_unavailable" }), "Сервис временно недоступен. Установленные версии доступны.");
  assert.equal(catalogueGuard({ account, network: "offline" }), "Нет сети. Установленные версии доступны без интернета.");
  assert.equal(catalogueGuard({ account, network: "checking" }), "Нет сети. Установленные версии доступны без интернета.");
  assert.equal(catalogueGuard({ account, network: "online" }), "");
});

test("the list joins installed, downloading, removed and offered versions by id, newest first", () => {
  const state = {
    viewers: [viewer("b", "6.10"), viewer("gone", "5.0")],
    jobs: [job("c", "6.9", "downloading"), job("d", "7.0", "done"), job("e", "6.2", "cancelled")],
    viewerRemoval: { package: pkg("r", "4.0"), path: "/x", status: "error", done: 1, total: 4, error: "x" },
  };
  const catalogue = [pkg("a", "6.9"), pkg("b", "6.10", { bytes: 7 })];
  const rows = joinVersions(state, catalogue);
  assert.deepEqual(rows.map((r) => r.id), ["b", "a", "c", "gone", "r"]);
  assert.equal(rows[0].pkg.bytes, 7, "the catalogue's package wins");
  assert.ok(rows[0].installed && rows[0].listed);
  assert.equal(rows[2].job.status, "downloading");
  assert.equal(rows[4].removal.status, "error");
  // A finished removal shows only for the version removed here and not installed again.
  const done = { ...state, viewerRemoval: { ...state.viewerRemoval, status: "done" } };
  assert.equal(joinVersions(done, catalogue).some((r) => r.id === "r"), false);
  assert.equal(joinVersions(done, catalogue, new Set(["r"])).find((r) => r.id === "r").removal.status, "done");
  const reinstalled = { ...done, viewers: [...done.viewers, viewer("r", "4.0")] };
  assert.equal(joinVersions(reinstalled, catalogue, new Set(["r"])).find((r) => r.id === "r").removal, null);
  // An unfinished job of the version hides its removal.
  const again = { ...state, jobs: [job("r", "4.0", "queued")] };
  assert.equal(joinVersions(again, catalogue).find((r) => r.id === "r").removal, null);
});

test("status texts and progress", () => {
  const removal = (status, done = 3, total = 4) => ({ id: "a", pkg: pkg("a", "6"), installed: {}, removal: { status, done, total, error: "" } });
  const withJob = (status, over) => ({ id: "a", pkg: pkg("a", "6"), installed: null, listed: true, job: job("a", "6", status, over) });
  const cases = [
    [removal("checking"), "Подготовка удаления…", { percent: 75, indeterminate: true }],
    [removal("deleting"), "Удаление · 75%", { percent: 75, indeterminate: false }],
    [removal("deleting", 4, 4), "Удаление · 99%", { percent: 99, indeterminate: false }],
    [removal("verifying"), "Проверка удаления…", { percent: 75, indeterminate: true }],
    [removal("done", 4, 4), "Удалена · проверено", null],
    [removal("error"), "Удаление не завершено", null],
    [withJob("queued"), "В очереди", null],
    [withJob("downloading", { done: 1, total: 3 }), "Скачивание · 33%", { percent: 33, indeterminate: false }],
    [withJob("extracting", { done: 2, total: 3 }), "Установка · 66%", { percent: 66, indeterminate: false }],
    [withJob("paused"), "Приостановлено", null],
    [withJob("error"), "Ошибка установки", null],
    [withJob("strange"), "Подготовка", null],
    [{ id: "a", pkg: pkg("a", "6"), installed: {}, listed: false }, "Установлена", null],
    [{ id: "a", pkg: pkg("a", "6"), installed: null, listed: true }, "Доступна", null],
  ];
  for (const [row, text, progress] of cases) {
    const s = versionStatus(row, true);
    assert.equal(s.text, text);
    assert.deepEqual(s.progress, progress, text);
  }
  assert.equal(versionStatus({ id: "a", pkg: pkg("a", "6"), listed: true }, false).text, "Не проверена");
});

test("menu items follow the row, the network and what is pending", () => {
  const base = { online: true, catalogueOk: true, pending: false, removalRunning: false, isDefault: false };
  const installed = { id: "a", pkg: pkg("a", "6"), installed: {}, listed: true, job: null, removal: null };
  const summary = (items) => items.map((i) => i.label + (i.enabled ? "" : " (off)")).join(", ");
  const cases = [
    ["installed", installed, base, "Переустановить, Сделать по умолчанию, Удалить"],
    ["default", installed, { ...base, isDefault: true }, "Переустановить, Сделать по умолчанию (off), Удалить"],
    ["withdrawn", { ...installed, listed: false }, base, "Переустановить (off), Сделать по умолчанию, Удалить"],
    ["offline", installed, { ...base, online: false }, "Переустановить (off), Сделать по умолчанию, Удалить"],
    ["failed removal", { ...installed, removal: { status: "error" } }, base, "Переустановить, Сделать по умолчанию, Повторить удаление"],
    ["offered", { ...installed, installed: null }, base, "Установить"],
    ["unchecked catalogue", { ...installed, installed: null }, { ...base, catalogueOk: false }, "Установить (off)"],
    ["downloading", { ...installed, installed: null, job: job("a", "6", "downloading") }, base, "Установить (off), Приостановить, Отменить загрузку"],
    ["paused offline", { ...installed, installed: null, job: job("a", "6", "paused") }, { ...base, online: false }, "Установить (off), Продолжить (off), Отменить загрузку"],
    ["reinstall running", { ...installed, job: job("a", "6", "error") }, base, "Переустановить (off), Сделать по умолчанию (off), Удалить (off), Продолжить, Отменить загрузку"],
    ["pending", installed, { ...base, pending: true }, "Переустановить (off), Сделать по умолчанию (off), Удалить (off)"],
    ["removal running", installed, { ...base, removalRunning: true }, "Переустановить (off), Сделать по умолчанию (off), Удалить (off)"],
  ];
  for (const [name, row, ctx, want] of cases) assert.equal(summary(menuItems(row, ctx)), want, name);
});

test("footer texts", () => {
  assert.equal(footerText({ loading: true, rows: 3, installed: 1, downloads: 0 }), "Установлено на компьютере: 1");
  assert.equal(footerText({ catalogueError: "x", rows: 3, installed: 1 }), "Установлено: 1 · Каталог не проверен");
  assert.equal(footerText({ rows: 3, installed: 1, downloads: 0 }), "Версий: 3 · Установлено: 1");
  assert.equal(footerText({ rows: 3, installed: 1, downloads: 2 }), "Версий: 3 · Установлено: 1 · Загрузки Romexis: 2");
  assert.equal(viewerInstallationKey({ viewers: [viewer("b", "1"), viewer("a", "2")] }), "a,b");
});
