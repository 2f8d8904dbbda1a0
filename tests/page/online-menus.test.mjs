import { test } from "node:test";
import assert from "node:assert/strict";
import { savesMenuMarkup, NO_SAVES_TEXT } from "../../frontend/online-saves.js";
import { menuPosition } from "../../frontend/popup-menu.js";
import { versionItems } from "../../frontend/online-invites.js";

test("menuPosition aligns right edges, stays 8 px inside and goes above when there is no room below", () => {
  const toggle = (left, top) => ({ left, right: left + 32, top, bottom: top + 32 });
  const cases = [
    ["below", toggle(500, 100), 200, 100, { left: 332, top: 138 }],
    ["above", toggle(500, 700), 200, 100, { left: 332, top: 594 }],
    ["clamped left", toggle(20, 100), 200, 100, { left: 8, top: 138 }],
    ["clamped top", toggle(500, 60), 200, 760, { left: 332, top: 8 }],
  ];
  for (const [name, r, w, h, expected] of cases) assert.deepEqual(menuPosition(r, w, h, 1280, 800), expected, name);
});

test("savesMenuMarkup escapes the labels and ids and offers a disabled item when empty", () => {
  const markup = savesMenuMarkup([{ id: "a\"b", label: "<img src=x>" }]);
  assert.ok(!markup.includes("<img"));
  assert.ok(markup.includes("&lt;img src=x&gt;"));
  assert.ok(markup.includes('data-save-restore="a&quot;b"'));
  assert.ok(markup.includes('aria-label="Удалить &lt;img src=x&gt;"'));
  assert.ok(savesMenuMarkup([]).includes(`disabled>${NO_SAVES_TEXT}<`));
});

test("versionItems marks the preferred version, else the first, and warns about 3.8.3.R", () => {
  const answer = { items: [{ id: "a", version: "6.4.7.R" }, { id: "b", version: "3.8.3.R" }, { id: 5, version: "x" }, null] };
  assert.deepEqual(versionItems(answer, "b"), [
    { id: "a", label: "Romexis 6.4.7.R", hint: "" },
    { id: "b", label: "Romexis 3.8.3.R · по умолчанию", hint: "Эта версия не поддерживает сохранение изменений" },
  ]);
  assert.equal(versionItems(answer, "gone")[0].label, "Romexis 6.4.7.R · по умолчанию");
  assert.deepEqual(versionItems({ error: "x" }, ""), []);
});
