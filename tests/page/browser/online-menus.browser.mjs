// The online saves menu and the invitations menu of a card's online CT in Chromium over the
// scripted backend: what they list, restore, delete, copy and refuse; and the connection check's
// dialog before a launch.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useScriptedPage, openFakePage, signIn } from "./harness.mjs";
import { scriptedContext } from "./scripted-bridge.mjs";

const site = useScriptedPage();

const DOCTOR = { kind: "doctor", login: "ivanov", password: "secret", account: { kind: "doctor", id: 7, name: "Иванов Иван", capabilities: {} } };
const CT = { id: 11, recordId: 5, ct: true, online: true, name: "ct.zip", type: "zip", size: 4194304 };
const RECORD = { id: 5, name: "Петров Пётр", date: "2026-03-04", files: [CT] };
const SAVES = [
  { id: "a".repeat(32), label: "Сохранение: 05.03.2026 11:00 <b>", savedAt: "2026-03-05T11:00:00+03:00" },
  { id: "b".repeat(32), label: "Сохранение: 04.03.2026 09:30", savedAt: "2026-03-04T09:30:00+03:00" },
];
const VIEWERS = { items: [{ id: "c".repeat(64), version: "6.4.7.R" }, { id: "d".repeat(64), version: "3.8.3.R" }] };

// The scripted bridge with the online operations; window.__script holds per-test answers
// (a list is taken from the front, its last answer kept), the clipboard lands in window.__copied.
function scripted(table) {
  window.__copied = [];
  window.__extra = {};
  window.__script = {};
  Object.defineProperty(navigator, "clipboard", {
    configurable: true,
    value: { writeText: async (text) => { if (window.__script.copyFails) throw new Error("denied"); window.__copied.push(text); } },
  });
  return ({ ok, reply }) => {
    const answer = (name, fallback) => {
      const list = window.__script[name];
      if (!Array.isArray(list) || !list.length) return fallback;
      return list.length > 1 ? list.shift() : list[0];
    };
    return {
      Request: (method, path) => reply(table, path),
      OnlineSaves: () => ok((window.__saves || []).slice()),
      DeleteOnlineSave(file, id) {
        const r = answer("DeleteOnlineSave", ok(null));
        if (r.ok) window.__saves = (window.__saves || []).filter((s) => s.id !== id);
        return r;
      },
      OnlineStatus: () => ok({ open: Boolean(window.__extra.onlineWindowOpen), fileId: window.__extra.onlineWindowFile || 0, recordId: 0 }),
      // window.__script.holdCheck: the check answers only when the test calls window.__answerCheck.
      CheckOnlineConnection: () => (window.__script.holdCheck
        ? new Promise((resolve) => { window.__answerCheck = resolve; })
        : answer("CheckOnlineConnection", ok({ phase: "ready", samples: Array.from({ length: 5 }, () => ({ ok: true, ms: 10 })) }))),
      CancelOnlineCheck: () => true,
      StartOnline: () => ok({ open: true, fileId: 11, recordId: 5 }),
      StartOnlineSaved: () => ok({ open: true, fileId: 11, recordId: 5 }),
      StartOnlineVersion: () => ok({ open: true, fileId: 11, recordId: 5 }),
      FocusOnline: () => ok(null),
      CreateGuestLink: () => answer("CreateGuestLink", ok({ url: "https://svc.test/start?ticket=t&file_id=11&doctor_id=7", expiresAt: 1893456000 })),
      CreateOnlineInvite: (file, mode) => answer("CreateOnlineInvite", ok({ url: "https://meet.test/join?mode=" + mode })),
    };
  };
}

async function openCard(saves = SAVES) {
  const table = { "/records?": { items: [RECORD], page: 1, pages: 1, total: 1 }, "/records/5": RECORD, "/online-viewers": VIEWERS };
  const opened = await openFakePage(scriptedContext(site, scripted, table, { then: [(list) => { window.__saves = list; }, saves] }), site.server.url, { accounts: [DOCTOR], settings: { defaultViewer: "d".repeat(64) } });
  await signIn(opened.page, DOCTOR.kind, DOCTOR.login, DOCTOR.password);
  await opened.page.waitForSelector("#cabinet:not([hidden])");
  await opened.page.click(".records-list [data-record-id='5']");
  await opened.page.waitForSelector(".patient-card [data-online-saves='11']");
  return opened;
}

const calls = (page, name) => page.evaluate((n) => window.__calls.filter(([c]) => c === n).map(([, a]) => a), name);
const focusedText = (page) => page.evaluate(() => document.activeElement && document.activeElement.textContent.trim());
const toasts = (page) => page.$$eval("#toast-area .ks-toast", (els) => els.map((e) => ({ text: e.querySelector(".ks-toast-text").textContent, error: e.classList.contains("is-error"), title: e.querySelector("strong").textContent })));

test("the saves menu lists, deletes after a confirmation and restores a save", async () => {
  const { page, errors } = await openCard();
  await page.waitForFunction(() => document.querySelector("[data-online-save-status='11']").textContent === "Есть сохранения");

  await page.click("[data-online-saves='11']");
  await page.waitForSelector(".online-saves-menu:not([hidden]) .online-save-row");
  const labels = await page.$$eval(".online-saves-menu .online-save-restore", (els) => els.map((e) => e.textContent));
  assert.deepEqual(labels, SAVES.map((s) => s.label), "newest first, labels as text");
  assert.equal(await page.getAttribute(".online-saves-menu [data-save-delete]", "aria-label"), "Удалить " + SAVES[0].label);
  assert.equal(await focusedText(page), SAVES[0].label);
  await page.keyboard.press("ArrowUp");
  assert.equal(await page.evaluate(() => document.activeElement.dataset.saveDelete), SAVES[1].id, "focus wraps round");
  await page.keyboard.press("Escape");
  assert.equal(await page.isHidden(".online-saves-menu"), true);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.onlineSaves), "11");

  // A deletion that fails keeps the dialog open with its error; the second try succeeds and
  // the menu comes back with the fresh list.
  await page.evaluate(() => { window.__script.DeleteOnlineSave = [{ ok: false, error: "Индекс сохранения повреждён" }, { ok: true, data: null }]; });
  await page.click("[data-online-saves='11']");
  await page.click(`.online-saves-menu [data-save-delete='${SAVES[1].id}']`);
  await page.waitForSelector("#modal[open][data-kind='online-save-delete']");
  assert.equal(await page.textContent("#modal-title"), "Удалить сохранение?");
  assert.equal(await page.textContent(".online-save-name"), SAVES[1].label);
  assert.equal(await focusedText(page), "Отмена");
  await page.click("#online-save-confirm");
  await page.waitForFunction(() => document.getElementById("online-save-feedback").textContent === "Индекс сохранения повреждён");
  assert.equal(await page.isEnabled("#online-save-confirm"), true);
  assert.equal(await page.isEnabled("#online-save-cancel"), true);
  await page.click("#online-save-confirm");
  await page.waitForSelector("#modal:not([open])", { state: "attached" });
  await page.waitForSelector(".online-saves-menu:not([hidden]) .online-save-row");
  assert.equal(await page.$$eval(".online-saves-menu .online-save-row", (els) => els.length), 1);
  assert.deepEqual((await calls(page, "DeleteOnlineSave")).at(-1), [11, SAVES[1].id, true]);

  // Restoring launches with the save through the connection check.
  await page.click(`.online-saves-menu [data-save-restore='${SAVES[0].id}']`);
  await page.waitForFunction(() => window.__calls.some(([c]) => c === "FocusOnline"));
  const [started] = await calls(page, "StartOnlineSaved");
  assert.equal(started[0], 11);
  assert.match(started[1], /^[0-9a-f]{32}$/);
  assert.equal(started[2], SAVES[0].id);
  assert.equal(await page.isHidden(".online-saves-menu"), true);
  assert.ok((await toasts(page)).some((t) => t.title === "Онлайн-просмотр" && t.text === "Открываем сохранённый вариант: " + SAVES[0].label + "."),
    "a restored viewing is announced as one");
  assert.deepEqual(errors, []);
  await page.close();
});

test("a save made in the online window is confirmed once; the menu never covers the row's own button", async () => {
  const { page, errors } = await openCard(SAVES.slice(1));
  await page.waitForFunction(() => document.querySelector("[data-online-save-status='11']").textContent === "Есть сохранения");
  assert.deepEqual((await toasts(page)).filter((t) => t.title === "Онлайн-просмотр"), [], "what was there before is not news");
  await page.evaluate((s) => { window.__saves = [s, ...window.__saves]; }, SAVES[0]);
  await page.waitForFunction(() => [...document.querySelectorAll("#toast-area .ks-toast-text")].some((t) => t.textContent.startsWith("Просмотр сохранён")), null, { timeout: 15000 });
  assert.deepEqual((await toasts(page)).filter((t) => t.text.startsWith("Просмотр сохранён")).map((t) => t.text),
    ["Просмотр сохранён на этом компьютере: " + SAVES[0].label + ". Откройте его из списка сохранённых вариантов онлайн-КТ."]);

  for (const width of [1280, 560]) {
    await page.setViewportSize({ width, height: 800 });
    await page.click("[data-online-saves='11']");
    await page.waitForSelector(".online-saves-menu:not([hidden]) .online-save-row");
    const [menu, primary] = await page.evaluate(() => [".online-saves-menu", "[data-file-row='11'] .card-primary"]
      .map((q) => { const r = document.querySelector(q).getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; }));
    const overlaps = menu.left < primary.right && primary.left < menu.right && menu.top < primary.bottom && primary.top < menu.bottom;
    assert.equal(overlaps, false, `at ${width} px the menu ${JSON.stringify(menu)} covers the button ${JSON.stringify(primary)}`);
    await page.keyboard.press("Escape");
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test("the saves menu says when there are none and its toggle waits while a window is open", async () => {
  const { page, errors } = await openCard([]);
  await page.click("[data-online-saves='11']");
  await page.waitForSelector(".online-saves-menu:not([hidden])");
  assert.equal(await page.textContent(".online-saves-menu .menu-item[disabled]"), "Сохранений на этом компьютере пока нет");
  assert.equal(await page.textContent("[data-online-save-status='11']"), "");
  await page.mouse.click(5, 5);
  assert.equal(await page.isHidden(".online-saves-menu"), true, "a press outside closes it");
  await page.evaluate(() => window.__push({ onlineWindowOpen: true, onlineWindowFile: 11 }));
  await page.waitForSelector("[data-online-saves='11'][disabled]");
  assert.deepEqual(errors, []);
  await page.close();
});

test("the invitations menu offers versions, copies a guest link and invites only into the open viewing", async () => {
  const { page, errors } = await openCard();
  await page.waitForSelector("[data-online-invites='11']:not([disabled])");
  await page.click("[data-online-invites='11']");
  await page.waitForSelector(".online-invites-menu [data-invite-version]");
  const items = await page.$$eval(".online-invites-menu .menu-item", (els) => els.map((e) => ({ text: e.textContent, disabled: e.disabled })));
  assert.deepEqual(items, [
    { text: "Romexis 6.4.7.R", disabled: false },
    { text: "Romexis 3.8.3.R · по умолчаниюЭта версия не поддерживает сохранение изменений", disabled: false },
    { text: "Пригласить наблюдать", disabled: true },
    { text: "Пригласить помочь", disabled: true },
    { text: "Гостевая ссылка · 24 часа", disabled: false },
  ]);

  await page.click(".online-invites-menu [data-invite='guest']");
  await page.waitForFunction(() => window.__copied.length === 1);
  const [guest] = await calls(page, "CreateGuestLink");
  assert.equal(guest[0], 11);
  assert.match(guest[1], /^[0-9a-f]{32}$/);
  assert.deepEqual(await page.evaluate(() => window.__copied), ["https://svc.test/start?ticket=t&file_id=11&doctor_id=7"]);
  assert.deepEqual((await toasts(page)).at(-1), { text: "Гостевая ссылка скопирована. Срок действия — 24 часа.", error: false, title: "Приглашение" });

  // With the window of this file open the invitations are offered.
  await page.evaluate(() => window.__push({ onlineWindowOpen: true, onlineWindowFile: 11 }));
  await page.waitForSelector("[data-online-invites='11'][data-online-share='true']");
  await page.click("[data-online-invites='11']");
  await page.click(".online-invites-menu [data-invite='watch']:not([disabled])");
  await page.waitForFunction(() => window.__copied.length === 2);
  assert.deepEqual((await calls(page, "CreateOnlineInvite")).at(-1), [11, "watch"]);
  assert.deepEqual((await toasts(page)).at(-1), { text: "Ссылка скопирована. Она действует, пока открыт текущий сеанс.", error: false, title: "Приглашение" });

  // A refusal and a refused copy are errors.
  await page.evaluate(() => { window.__script.CreateOnlineInvite = [{ ok: false, error: "Просмотр уже закрыт" }]; });
  await page.click("[data-online-invites='11']");
  await page.click(".online-invites-menu [data-invite='help']");
  await page.waitForFunction(() => [...document.querySelectorAll("#toast-area .is-error")].some((t) => t.textContent.includes("Просмотр уже закрыт")));
  await page.evaluate(() => { window.__script.copyFails = true; });
  await page.click("[data-online-invites='11']");
  await page.click(".online-invites-menu [data-invite='guest']");
  await page.waitForFunction(() => [...document.querySelectorAll("#toast-area .is-error")].some((t) => t.textContent.includes("Не удалось скопировать ссылку")));
  assert.equal(await page.evaluate(() => window.__copied.length), 2);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a version of the invitations menu opens the file online with it; keys move and close", async () => {
  const { page, errors } = await openCard();
  await page.waitForSelector("[data-online-invites='11']:not([disabled])");
  await page.click("[data-online-invites='11']");
  await page.waitForSelector(".online-invites-menu [data-invite-version]");
  // The menu opened with the guest link focused; the versions that came later leave it there.
  assert.equal(await focusedText(page), "Гостевая ссылка · 24 часа");
  await page.keyboard.press("ArrowDown");
  assert.equal(await focusedText(page), "Romexis 6.4.7.R", "focus wraps round");
  await page.keyboard.press("ArrowUp");
  assert.equal(await focusedText(page), "Гостевая ссылка · 24 часа", "disabled items are passed over");
  await page.keyboard.press("Escape");
  assert.equal(await page.isHidden(".online-invites-menu"), true);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.onlineInvites), "11");

  // One menu at a time.
  await page.click("[data-online-saves='11']");
  await page.waitForSelector(".online-saves-menu:not([hidden])");
  await page.click("[data-online-invites='11']");
  await page.waitForSelector(".online-invites-menu:not([hidden])");
  assert.equal(await page.isHidden(".online-saves-menu"), true);

  await page.click(`.online-invites-menu [data-invite-version='${"c".repeat(64)}']`);
  await page.waitForFunction(() => window.__calls.some(([c]) => c === "StartOnlineVersion"));
  const [started] = await calls(page, "StartOnlineVersion");
  assert.equal(started[0], 11);
  assert.equal(started[2], "c".repeat(64));
  assert.deepEqual(errors, []);
  await page.close();
});

test("Tab closes each menu its own way: the saves menu back onto its toggle, the invitations menu lets the focus go on", async () => {
  const { page, errors } = await openCard();
  await page.waitForSelector("[data-online-invites='11']:not([disabled])");
  const cases = [
    { toggle: "[data-online-saves='11']", menu: ".online-saves-menu", backOnToggle: true },
    { toggle: "[data-online-invites='11']", menu: ".online-invites-menu", backOnToggle: false },
  ];
  for (const c of cases) {
    await page.click(c.toggle);
    await page.waitForSelector(`${c.menu}:not([hidden]) .menu-item:not([disabled])`);
    await page.waitForFunction((m) => document.querySelector(m).contains(document.activeElement), c.menu);
    await page.keyboard.press("Tab");
    await page.waitForSelector(c.menu, { state: "hidden" });
    const onToggle = await page.evaluate((t) => document.activeElement === document.querySelector(t), c.toggle);
    assert.equal(onToggle, c.backOnToggle, c.menu);
    assert.equal(await page.getAttribute(c.toggle, "aria-expanded"), "false", c.menu);
  }
  assert.deepEqual(errors, []);
  await page.close();
});

// The check's clock runs from the probe's first progress (it is ready), not from the click: a
// probe that starts slowly still gets the whole budget, and one that never becomes ready is
// told apart from a slow network, without the VPN advice.
test("the connection check's budget starts when the probe is ready; a probe that never starts is not blamed on a VPN", async () => {
  const { page, errors } = await openCard([]);
  const phase = () => page.textContent("#online-check-dialog .online-check-phase");
  const warning = () => page.$eval("#online-check-dialog .online-check-warning", (w) => (w.hidden ? null : w.innerText));
  const lastCheck = async () => (await calls(page, "CheckOnlineConnection")).at(-1)[0];
  await page.evaluate(() => { window.__script.holdCheck = true; });
  await page.clock.install();
  await page.click(".patient-card .online-button[data-online='11']");
  await page.waitForSelector("#online-check-dialog[open]");
  await page.waitForFunction(() => window.__calls.some(([c]) => c === "CheckOnlineConnection"));

  // Slower to start than the whole budget, then ready: the budget runs from there.
  await page.clock.runFor(6000);
  assert.equal(await phase(), "Тестирование задержки…");
  const first = await lastCheck();
  await page.evaluate((id) => window.__emit("online-check-progress", { id, result: { phase: "measuring", samples: [] } }), first);
  await page.clock.runFor(4900);
  assert.equal(await phase(), "Тестирование задержки…");
  await page.clock.runFor(200);
  assert.equal(await phase(), "Проверка не завершена");
  assert.match(await warning(), /Желательно отключить VPN\/Прокси/, "the probe was at work: the network is to blame");

  // Never ready: no progress at all, and the backend's answer never comes.
  await page.click("#online-check-dialog [data-check='retry']");
  await page.clock.runFor(10000);
  assert.equal(await phase(), "Тестирование задержки…");
  await page.clock.runFor(600);
  assert.equal(await phase(), "Проверка не завершена");
  let text = await warning();
  assert.match(text, /Не удалось запустить проверку соединения\./);
  assert.doesNotMatch(text, /VPN|Прокси/);

  // The backend's own answer that its probe never became ready says the same.
  await page.evaluate(() => { window.__script.holdCheck = false; window.__script.CheckOnlineConnection = [{ ok: true, data: { phase: "unknown", samples: [], probeStarted: false, diagnostics: { complete: true, findings: [] } } }]; });
  await page.click("#online-check-dialog [data-check='retry']");
  await page.waitForFunction(() => !document.querySelector("#online-check-dialog .online-check-warning").hidden);
  text = await warning();
  assert.match(text, /Не удалось запустить проверку соединения\./);
  assert.doesNotMatch(text, /VPN|Прокси/);
  await page.click("#online-check-dialog [data-check='cancel']");
  await page.clock.runFor(500);
  assert.deepEqual(await calls(page, "StartOnline"), [], "a cancelled check launches nothing");
  assert.deepEqual(errors, []);
  await page.close();
});
