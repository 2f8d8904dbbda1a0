import { startStaticServer, launchBrowser, openFakePage, signIn } from "./harness.mjs";
import { addScriptedBridge } from "./scripted-bridge.mjs";
const server = await startStaticServer();
const browser = await launchBrowser();
const names = ["Александрова-Петрова Анастасия Владимировна", "Иванов Иван Иванович", "Сидорова Мария"];
const items = Array.from({ length: 12 }, (_, i) => ({ id: i + 1, name: names[i % 3], birth: "02.02.1980", date: "2026-03-04 10:30", doctor: "Константинопольский Константин Константинович", center: "РДЦ Центральный", files: [{ id: 100 + i, ct: true, name: "ct.zip", type: "zip", size: 41943040, online: true }], contentTypes: ["ct", "document"] }));
const RECORD = { ...items[0], note: "", files: [{ id: 100, ct: true, name: "ct.zip", type: "zip", size: 41943040, online: true }, { id: 200, ct: false, name: "Заключение", type: "pdf", size: 2048 }], services: [{ name: "КТ", price: 1000, bonus: 100 }] };
const table = { "/records?": { items, page: 1, pages: 3, total: 23 }, "/records/1": RECORD, "/profile": { account: { kind: "clinic", id: 3, name: "Клиника" }, email: "a@b.c", phone: "" } };
function setup(table) {
  window.__extra = { studies: [], jobs: [], viewers: [{ package: { id: "r6", version: "6.4" } }] };
  return ({ reply, ok }) => ({ Request: (m, p) => reply(table, p), OnlineStatus: () => ok({ open: false }), OnlineSaves: () => ok([{ id: "s1", label: "Сохранение 1" }]) });
}
const ctx = { newPage: async () => { const p = await browser.context.newPage(); await addScriptedBridge(p, setup, table); return p; } };
const { page } = await openFakePage(ctx, server.url, { accounts: [{ kind: "clinic", login: "clinic", password: "secret", account: { kind: "clinic", id: 3, name: "Клиника «Улыбка»", capabilities: { lab: true, statistics: true, payments: true } } }] });
await signIn(page, "clinic", "clinic", "secret");
await page.waitForSelector("#cabinet:not([hidden])");
const shots = JSON.parse(process.argv[2] || "[]");
for (const [w, h, size, what] of shots) {
  await page.setViewportSize({ width: w, height: h });
  await page.evaluate(async (s) => { const { applyTextSize } = await import("./settings.js"); applyTextSize(s); }, size);
  await page.evaluate(() => document.getElementById("modal").open && document.getElementById("modal").close());
  if (what === "directions") { await page.evaluate(() => document.querySelector("[data-page=records]").click()); await page.waitForTimeout(300); await page.evaluate(async () => { const m = await import("./app.js"); }); }
  if (what === "card") { await page.click("[data-record-id='1']"); await page.waitForSelector(".patient-card"); }
  if (what === "settings") { await page.click("#settings-button"); await page.waitForSelector("#modal[open]"); }
  if (what === "card") await page.evaluate(() => document.querySelector(".card-files").scrollIntoView());
  if (what === "saves") { await page.click("[data-record-id='1']"); await page.waitForSelector(".patient-card"); await page.evaluate(() => document.querySelector(".card-files").scrollIntoView()); await page.click("[data-online-saves]"); }
  await page.waitForTimeout(500);
  await page.screenshot({ path: `/tmp/demo-b-look/${what}-${w}x${h}-${size}.png` });
  if (what === "card" || what === "saves") { await page.keyboard.press("Escape"); await page.keyboard.press("Escape"); await page.waitForTimeout(300); }
}
await browser.close(); await server.close();
