// The disc dialog and the imported-record editor in Chromium over the scripted backend: a scan
// with two studies, names typed for both surviving a switch and a hidden dialog, a copy with its
// progress on the dialog and the tool-bar button, a stale push ignored, the new card opened; the
// opening from the disc; and the editor's save with a refusal first.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useScriptedPage, openFakePage, signIn } from "./harness.mjs";
import { scriptedContext } from "./scripted-bridge.mjs";

const site = useScriptedPage();

const DOCTOR = { kind: "doctor", login: "ivanov", password: "secret", account: { kind: "doctor", id: 7, name: "Иванов Иван", capabilities: {} } };

// The scripted bridge plus the disc's and the editor's operations. Each call of a scripted name
// takes the next answer of window.__script[name] ("hold" waits for window.__release(answer));
// window.__extra is merged into every state, answered or pushed, its settings into the state's.
function scripted() {
  window.__script = { DiscStatus: [], ScanDisc: [], CopyDisc: [], OpenDisc: [], CancelDisc: [], UpdateImportedRecord: [] };
  window.__extra = {};
  const merge = (s) => {
    if (!s || typeof s !== "object" || !("account" in s)) return s;
    const extra = window.__extra || {};
    return { ...s, ...extra, settings: { ...s.settings, ...(extra.settings || {}) } };
  };
  const step = (name) => {
    const next = window.__script[name].shift();
    if (next === undefined) return { ok: false, error: "не задано: " + name };
    if (next !== "hold") return next;
    return new Promise((resolve) => { window.__release = resolve; });
  };
  const own = () => Object.fromEntries(Object.keys(window.__script).map((name) => [name, () => step(name)]));
  return { own, merge };
}

const calls = (page, name) => page.evaluate((n) => window.__calls.filter(([c]) => c === n).map(([, a]) => a), name);
const texts = (page, selector) => page.$$eval(selector, (e) => e.map((x) => x.textContent.trim()));

const STUDY_A = { id: "a".repeat(64), name: "IVANOV IVAN", birth: "1980-01-15", date: "2024-02-29", dcm: "A/CT.dcm", txt: "", bytes: 2097152, error: "", files: [] };
const STUDY_B = { id: "b".repeat(64), name: "", birth: "", date: "", dcm: "B/CT.dcm", txt: "", bytes: 1024, error: "", files: [] };
const disc = (over) => ({ owner: "doctor-7", id: "op1", status: "ready", phase: "", step: "", done: 0, total: 0, error: "",
  drives: ["D:\\"], drive: "D:\\", media: "1:CT", studies: [STUDY_A, STUDY_B], selected: STUDY_A.id, added: "", existing: false, ...over });
const ok = (data) => ({ ok: true, data });

async function start() {
  const { page, errors } = await openFakePage(scriptedContext(site, scripted, undefined, { mergePushed: true, mergeReplies: true }), site.server.url, { accounts: [DOCTOR] });
  await signIn(page, DOCTOR.kind, DOCTOR.login, DOCTOR.password);
  await page.waitForSelector("#cabinet:not([hidden])");
  return { page, errors };
}

test("scan, pick, correct the patient, copy and open the new card", async () => {
  const { page, errors } = await start();
  await page.evaluate((d) => {
    window.__script.DiscStatus.push({ ok: true, data: { revision: 0 } }, { ok: true, data: d });
    window.__script.ScanDisc.push("hold");
  }, disc({ revision: 2 }));
  const button = "#records-tools [data-action='disc-import']";
  assert.equal(await page.getAttribute(button, "aria-label"), "Дисковод");
  await page.click(button);
  await page.waitForSelector("#disc-dialog[open] .disc-scan");
  await page.waitForFunction(() => window.__release);
  assert.equal(await page.textContent(".disc-scan p"), "Проверяем диск…");
  assert.deepEqual(await calls(page, "ScanDisc"), [[""]]);
  assert.match(await page.textContent(button), /Дисковод…/);
  await page.evaluate((d) => { window.__release({ ok: true, data: d }); window.__release = null; },
    disc({ revision: 1, status: "scanning", studies: [], selected: "" }));
  await page.evaluate((d) => window.__emit("disc-state", d), disc({ revision: 2 }));
  await page.waitForSelector("#disc-study");
  assert.deepEqual(await texts(page, "#disc-study option"),
    ["1. IVANOV IVAN · 29.02.2024", "2. Не указано · Дата не указана"]);
  assert.equal(await page.inputValue("#disc-name"), "IVANOV IVAN");
  assert.equal(await page.inputValue("#disc-birth"), "15.01.1980");

  // The name takes at most 300 characters, however much is typed or pasted.
  await page.fill("#disc-name", "Ж".repeat(301));
  assert.equal(await page.inputValue("#disc-name"), "Ж".repeat(300));
  // Names typed for both studies survive switching between them and hiding the dialog.
  await page.fill("#disc-name", "Иванов <b>Иван</b>");
  await page.fill("#disc-birth", "03.02.1981");
  await page.selectOption("#disc-study", STUDY_B.id);
  assert.equal(await page.inputValue("#disc-name"), "");
  assert.equal(await page.isVisible(".disc-birth-empty"), true);
  await page.fill("#disc-name", "Петров");
  await page.selectOption("#disc-study", STUDY_A.id);
  assert.equal(await page.inputValue("#disc-name"), "Иванов <b>Иван</b>");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#disc-dialog:not([open])", { state: "attached" });
  // Opened again after a scan that ended "ready": it scans anew, the typed names stay.
  await page.evaluate((d) => {
    window.__script.DiscStatus.push({ ok: true, data: d });
    window.__script.ScanDisc.push({ ok: true, data: { ...d, revision: 4 } });
  }, disc({ revision: 3 }));
  await page.click(button);
  await page.waitForFunction(() => window.__calls.filter(([c]) => c === "ScanDisc").length === 2);
  await page.waitForSelector("#disc-name");
  assert.equal(await page.inputValue("#disc-name"), "Иванов <b>Иван</b>");
  assert.equal(await page.textContent("#disc-study option:checked"), "1. IVANOV IVAN · 29.02.2024");

  // The copy, with its progress.
  await page.evaluate((d) => window.__script.CopyDisc.push({ ok: true, data: d }),
    disc({ revision: 5, status: "copying", step: "checking", phase: "Проверка КТ" }));
  await page.click("[data-disc='copy']");
  await page.waitForSelector(".disc-copy");
  assert.deepEqual(await calls(page, "CopyDisc"), [[STUDY_A.id, "Иванов <b>Иван</b>", "1981-02-03"]]);
  assert.equal(await page.textContent(".disc-copy-label"), "Проверка КТ");
  assert.equal(await page.textContent(".disc-copy-bytes"), "Сравниваем файлы КТ с библиотекой");
  assert.equal(await page.textContent("[data-disc='cancel']"), "Отменить копирование");
  assert.equal(await page.isDisabled("#disc-name"), true);
  await page.evaluate((d) => window.__emit("disc-state", d),
    disc({ revision: 6, status: "copying", step: "copying", done: 1048576, total: 2097152 }));
  await page.waitForFunction(() => document.querySelector(".disc-copy-label").textContent === "Копирование · 50%");
  assert.equal(await page.textContent(".disc-copy-bytes"), "1 МБ / 2 МБ");
  assert.equal(await page.getAttribute(button, "aria-label"), "Дисковод · Проверка 50%");
  assert.match(await page.textContent(button), /Дисковод50%/);

  const imported = { key: "import-1", owner: "doctor-7", imported: true, fileId: -1, bytes: 2097152, missing: false,
    downloadedAt: "2026-01-01T10:00:00Z", record: { id: -1, name: "Иванов <b>Иван</b>", birth: "1981-02-03", date: "2024-02-29",
      note: "Скопировано с CD/DVD", files: [{ id: -1, name: "CT.dcm", ct: true, size: 2097152 }] } };
  await page.evaluate((s) => { window.__extra = { studies: [s] }; }, imported);
  await page.evaluate((d) => window.__emit("disc-state", d), disc({ revision: 8, status: "done", added: "import-1", done: 2097152, total: 2097152 }));
  await page.waitForSelector("[data-disc='card']:not([disabled])");
  assert.equal(await page.textContent(".disc-copy-label"), "Добавлено в библиотеку");
  assert.equal(await page.getAttribute(button, "aria-label"), "Дисковод");
  // A push older than the one shown changes nothing.
  await page.evaluate((d) => window.__emit("disc-state", d), disc({ revision: 7, status: "copying", step: "copying", done: 1, total: 2 }));
  assert.equal(await page.textContent(".disc-copy-label"), "Добавлено в библиотеку");

  await page.click("[data-disc='card']");
  await page.waitForSelector("#disc-dialog:not([open])", { state: "attached" });
  await page.waitForSelector(".patient-card");
  assert.equal(await page.textContent(".patient-card .card-label"), "Импортированный пациент");
  assert.equal(await page.textContent(".patient-card .card-facts strong"), "Иванов <b>Иван</b>");
  assert.equal(await page.textContent(".patient-card .card-birth"), "03.02.1981");
  assert.equal(await page.innerText(".card-note"), "Комментарий: Скопировано с CD/DVD Изменить");
  assert.deepEqual(errors, []);
  await page.close();
});

test("opening from the disc: the versions view without a default, else the opening until it answers", async () => {
  const { page, errors } = await start();
  await page.evaluate((d) => window.__script.DiscStatus.push({ ok: true, data: d }), disc({ revision: 2, status: "done", added: "" }));
  await page.click("#records-tools [data-action='disc-import']");
  await page.waitForSelector("#disc-dialog[open] .disc-copy");
  // After a finished copy the dialog shows the result; nothing is scanned.
  assert.deepEqual(await calls(page, "ScanDisc"), []);
  await page.evaluate((d) => window.__emit("disc-state", d), disc({ revision: 3 }));
  await page.waitForSelector("[data-disc='open']");

  // No default version: the versions view opens and the backend is not asked.
  await page.click("[data-disc='open']");
  await page.waitForSelector("#modal[open][data-kind='versions']");
  assert.deepEqual(await calls(page, "OpenDisc"), []);
  await page.waitForSelector("#disc-dialog:not([open])", { state: "attached" });
  await page.click("#modal-close");

  await page.evaluate(() => {
    window.__extra = { viewers: [{ package: { id: "v1", version: "6.4.7" }, path: "/v" }, { package: { id: "v2", version: "7.0" }, path: "/w" }],
      settings: { defaultViewer: "v1" } };
    window.__push();
  });
  await page.evaluate((d) => {
    window.__script.DiscStatus.push({ ok: true, data: d }, { ok: true, data: d });
    window.__script.ScanDisc.push({ ok: true, data: d });
    window.__script.OpenDisc.push("hold");
  }, disc({ revision: 4 }));
  await page.click("#records-tools [data-action='disc-import']");
  await page.waitForSelector("#disc-dialog[open] [data-disc='menu']");
  await page.click("[data-disc='menu']");
  assert.deepEqual(await texts(page, ".disc-menu .menu-item"), ["Romexis 6.4.7 · по умолчанию", "Romexis 7.0", "Версии Romexis"]);
  await page.click("[data-disc='open-version'][data-version='v2']");
  await page.waitForFunction(() => window.__release);
  assert.deepEqual(await calls(page, "OpenDisc"), [[STUDY_A.id, "v2"]]);
  assert.equal(await page.textContent(".disc-opening span"), "Проверяем диск перед открытием");
  assert.equal(await page.textContent("[data-disc='cancel']"), "Отменить проверку");
  await page.evaluate(() => window.__release({ ok: false, error: "Диск заменён. Повторите проверку" }));
  await page.waitForSelector(".ks-toast");
  assert.match(await page.textContent(".ks-toast"), /Диск заменён/);
  await page.waitForFunction(() => window.__calls.filter(([c]) => c === "DiscStatus").length === 3);

  // Another account's state empties and hides the dialog.
  await page.evaluate((d) => window.__emit("disc-state", d), disc({ revision: 9, owner: "clinic-3" }));
  await page.waitForSelector("#disc-dialog:not([open])", { state: "attached" });
  assert.deepEqual(errors, []);
  await page.close();
});

test("the imported-record editor saves a section, showing a refusal first", async () => {
  const { page, errors } = await start();
  const study = { key: "import-1", owner: "doctor-7", imported: true, fileId: -1, bytes: 10, missing: false, downloadedAt: "2026-01-01T10:00:00Z",
    record: { id: -1, name: "Петров", birth: "1980-01-02", phone: "", doctor: "", center: "", note: "Импортировано с этого компьютера",
      files: [{ id: -1, name: "CT.dcm", ct: true, size: 10 }] } };
  await page.evaluate((s) => { window.__extra = { studies: [s] }; window.__push(); }, study);
  await page.click(".cabinet-nav [data-page='local']");
  await page.click(".saved-patients [data-local-key]");
  await page.waitForSelector(".patient-card");
  assert.equal(await page.textContent(".card-birth"), "02.01.1980");
  assert.deepEqual(await page.$$eval("[data-edit-section]", (e) => e.map((x) => x.dataset.editSection)),
    ["date", "patient", "phone", "doctor", "center", "note"]);

  await page.click("[data-edit-section='patient']");
  await page.waitForSelector("#modal[open][data-kind='imported-record']");
  assert.equal(await page.textContent("#modal-title"), "Изменить сведения о пациенте");
  assert.equal(await page.inputValue("#imported-field-name"), "Петров");
  // The date in the Russian form whatever the system's language, read back as YYYY-MM-DD.
  assert.equal(await page.inputValue("#imported-field-birth"), "02.01.1980");
  assert.equal(await page.getAttribute("#imported-field-birth", "placeholder"), "ДД.ММ.ГГГГ");
  assert.equal(await page.evaluate(() => document.activeElement.id), "imported-field-name");
  // Its buttons sit as in every other dialog: the shared row, right-aligned.
  assert.deepEqual(await page.$$eval(".imported-record-form .dialog-actions button", (b) => b.map((x) => x.textContent)), ["Отмена", "Сохранить"]);
  assert.equal(await page.$eval(".imported-record-form .dialog-actions", (el) => getComputedStyle(el).justifyContent), "flex-end");

  // A day that is not in the calendar is refused by the field before anything is sent.
  await page.fill("#imported-field-birth", "31.02.1980");
  await page.click(".imported-record-form button[type='submit']");
  assert.equal(await page.$eval("#imported-field-birth", (el) => el.validationMessage), "Введите дату в виде ДД.ММ.ГГГГ");
  assert.deepEqual(await calls(page, "UpdateImportedRecord"), []);
  await page.fill("#imported-field-birth", "");
  await page.type("#imported-field-birth", "02011980");
  assert.equal(await page.inputValue("#imported-field-birth"), "02.01.1980");

  await page.fill("#imported-field-name", "Ж".repeat(301));
  assert.equal(await page.inputValue("#imported-field-name"), "Ж".repeat(300), "the name takes at most 300 characters");
  await page.fill("#imported-field-name", "Петров Пётр");
  await page.evaluate(() => window.__script.UpdateImportedRecord.push("hold"));
  await page.click(".imported-record-form button[type='submit']");
  await page.waitForFunction(() => window.__release);
  assert.deepEqual(await calls(page, "UpdateImportedRecord"), [["doctor-7", ["import-1"], { name: "Петров Пётр", birth: "1980-01-02" }]]);
  assert.equal(await page.textContent(".imported-record-form button[type='submit']"), "Сохранение…");
  assert.equal(await page.isDisabled("#modal-close"), true);
  await page.keyboard.press("Escape");
  assert.equal(await page.isVisible("#modal"), true);
  await page.evaluate(() => { window.__release({ ok: false, error: "Состав карточки изменился. Откройте её заново" }); window.__release = null; });
  await page.waitForSelector(".imported-record-form .form-error:not([hidden])");
  assert.equal(await page.textContent(".form-error"), "Состав карточки изменился. Откройте её заново");
  assert.equal(await page.isDisabled("#imported-field-name"), false);

  // A refusal without a text shows the editor's own.
  await page.evaluate(() => window.__script.UpdateImportedRecord.push({ ok: false }));
  await page.click(".imported-record-form button[type='submit']");
  await page.waitForFunction(() => document.querySelector(".form-error")?.textContent === "Не удалось сохранить изменения");
  assert.equal(await page.isHidden(".imported-record-form .form-error"), false);
  assert.equal(await page.isDisabled("#imported-field-name"), false);

  await page.evaluate((s) => {
    window.__script.UpdateImportedRecord.push({ ok: true, data: null });
    window.__extra = { studies: [{ ...s, record: { ...s.record, name: "Петров Пётр" } }] };
  }, study);
  await page.click(".imported-record-form button[type='submit']");
  await page.waitForSelector("#modal:not([open])", { state: "attached" });
  await page.waitForFunction(() => document.querySelector(".card-facts strong")?.textContent === "Петров Пётр");
  assert.deepEqual(errors, []);
  await page.close();
});
