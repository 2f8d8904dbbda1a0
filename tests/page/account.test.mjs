import { test } from "node:test";
import assert from "node:assert/strict";
import { chartPoints, statChart, cabinetSections, accountLabel } from "../../frontend/account.js";

test("chart coordinates follow the scale, and bad values neither scale nor draw", () => {
  const cases = [
    { name: "single label at x 48", labels: ["Янв"], data: [50], max: 50, points: [[48, 25]] },
    { name: "all zero scales to 1", labels: ["a", "b"], data: [0, 0], max: 1, points: [[48, 180], [684, 180]] },
    { name: "three labels", labels: ["a", "b", "c"], data: [10, 20, 5], max: 20, points: [[48, 102.5], [366, 25], [684, 141.25]] },
    { name: "non-finite and negative ignored", labels: ["a", "b", "c", "d"], data: [10, Infinity, -50, NaN], max: 10, points: [[48, 25]] },
    { name: "numeric text is read", labels: ["a", "b"], data: ["4", null], max: 4, points: [[48, 25]] },
  ];
  for (const c of cases) {
    const geo = chartPoints(c.labels, [{ name: "s", data: c.data }]);
    assert.equal(geo.max, c.max, c.name);
    assert.deepEqual(geo.lines[0].points.map((p) => [p.x, p.y]), c.points, c.name);
  }
  assert.deepEqual(chartPoints(["a"], [{ data: [8] }]).grid.map((g) => g.y), [180, 141.25, 102.5, 63.75, 25]);
});

test("chart markup escapes the service's names and is empty without data", () => {
  assert.equal(statChart("Бонусы", [], [{ name: "x", data: [] }]), "");
  assert.equal(statChart("Бонусы", ["a"], []), "");
  const out = String(statChart("Бонусы", ["<b>Янв</b>"], [{ name: "<img onerror=1>", data: [1234] }], " ₽"));
  assert.ok(!out.includes("<img"));
  assert.ok(out.includes("&lt;b&gt;Янв&lt;/b&gt;: &lt;img onerror=1&gt; — 1\u00a0234 ₽"));
  assert.ok(out.includes('viewBox="0 0 720 215"'));
});

test("sections follow the capabilities; labels shorten doctors' full names", () => {
  const keys = (caps) => cabinetSections({ capabilities: caps }).map((s) => s.key);
  assert.deepEqual(keys({}), ["directions", "profile"]);
  assert.deepEqual(keys({ payments: true, lab: true, statistics: false }), ["directions", "lab", "payments", "profile"]);
  assert.equal(accountLabel({ kind: "doctor", name: " Иванов Иван Иванович " }), "Иванов И. И.");
  assert.equal(accountLabel({ kind: "clinic", name: "Клиника Один Два" }), "Клиника Один Два");
  assert.equal(accountLabel({ kind: "doctor", name: "Петрова Анна" }), "Петрова Анна");
});
