import { test } from "node:test";
import assert from "node:assert/strict";
import { connectionResult, probeStarted } from "../../frontend/online-check.js";

const good = (...ms) => ms.map((m) => ({ ok: true, ms: m }));

test("connectionResult recomputes the phase from five good samples", () => {
  const cases = [
    ["average exactly 50", { phase: "ready", samples: good(40, 45, 50, 55, 60) }, "ready", 50],
    ["backend says ready, average above", { phase: "ready", samples: good(50, 50, 50, 50, 51) }, "warning", 50.2],
    ["backend says warning, average fine", { phase: "warning", samples: good(10, 10, 10, 10, 10) }, "ready", 10],
    ["backend unknown stays unknown", { phase: "unknown", samples: good(10, 10, 10, 10, 10) }, "unknown", 10],
    ["four good, one missing", { phase: "ready", samples: good(10, 10, 10, 10) }, "unknown", undefined],
    ["one failed", { phase: "ready", samples: [...good(10, 10, 10, 10), { ok: false, ms: 10 }] }, "unknown", undefined],
    ["ok not exactly true", { phase: "ready", samples: [...good(10, 10, 10, 10), { ok: 1, ms: 10 }] }, "unknown", undefined],
    ["above 5000", { phase: "ready", samples: good(10, 10, 10, 10, 5000.1) }, "unknown", undefined],
    ["5000 counts", { phase: "warning", samples: good(5000, 10, 10, 10, 10) }, "warning", 1008],
    ["ms as text", { phase: "ready", samples: [...good(10, 10, 10, 10), { ok: true, ms: "10" }] }, "unknown", undefined],
    ["measuring phase", { phase: "measuring", samples: good(10, 10, 10, 10, 10) }, "unknown", undefined],
    ["six samples", { phase: "ready", samples: good(1, 1, 1, 1, 1, 1) }, "unknown", undefined],
    ["samples not a list", { phase: "ready", samples: {} }, "unknown", undefined],
    ["absent", undefined, "unknown", undefined],
  ];
  for (const [name, value, phase, average] of cases) {
    const r = connectionResult(value);
    assert.equal(r.phase, phase, name);
    assert.equal(r.averageMs, average, name);
  }
});

test("connectionResult gives the empty unknown result for unusable values", () => {
  assert.deepEqual(connectionResult(null), { phase: "unknown", samples: [], diagnostics: { complete: false, findings: [] } });
  assert.deepEqual(connectionResult({ phase: "other", samples: [] }).samples, []);
});

test("the probe counts as started once its page timed a request: only then is a failure the network's", () => {
  const cases = [
    [null, false],
    [{ phase: "unknown", samples: [] }, false],
    [{ phase: "diagnosing", samples: [], diagnostics: { complete: true, findings: [] } }, false],
    [{ phase: "measuring", warmupMs: 12, samples: [] }, true],
    [{ phase: "unknown", samples: [{ ok: false, ms: 0 }] }, true],
    // The backend's word, when it gives one, stands: its probe became ready, or never did.
    [{ phase: "unknown", samples: [], probeStarted: true }, true],
    [{ phase: "unknown", samples: [], probeStarted: false }, false],
    [{ phase: "unknown", warmupMs: 12, samples: [], probeStarted: false }, false],
  ];
  for (const [value, want] of cases) assert.equal(probeStarted(value), want, JSON.stringify(value));
});
