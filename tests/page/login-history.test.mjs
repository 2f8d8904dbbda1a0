import { test } from "node:test";
import assert from "node:assert/strict";
import {
  HISTORY_KEY, cleanLoginName, loginIdentity, parseHistory, serializeHistory, withLogin, withoutLogin,
  createHistoryStore, emptyHistory,
} from "../../frontend/login-history.js";

function memoryStorage(initial = {}, { failWrites = false, failReads = false } = {}) {
  const data = { ...initial };
  return {
    data,
    getItem(key) { if (failReads) throw new Error("denied"); return key in data ? data[key] : null; },
    setItem(key, value) { if (failWrites) throw new Error("quota"); data[key] = String(value); },
  };
}

test("stored names are cleaned or dropped", () => {
  const cases = [
    ["  ivanov  ", "ivanov"],
    ["a\tb", null],
    ["a\u007fb", null],
    ["line\n", null],
    ["   ", null],
    ["x".repeat(254), "x".repeat(254)],
    ["x".repeat(255), null],
    [42, null],
    [null, null],
  ];
  for (const [value, want] of cases) assert.equal(cleanLoginName(value), want, JSON.stringify(value));
});

test("phone numbers are one identity by their digits; other names by their text", () => {
  assert.equal(loginIdentity("+7 (900) 123-45-67"), loginIdentity("79001234567"));
  assert.notEqual(loginIdentity("Ivanov"), loginIdentity("ivanov"));
  assert.notEqual(loginIdentity("doc-7"), loginIdentity("7"), "a name with letters is not a phone");
  assert.notEqual(loginIdentity("---"), loginIdentity("()"), "punctuation without digits is no phone");
});

test("parseHistory treats damaged, oversized or foreign data as empty lists", () => {
  const cases = [null, "", "{", "[]", "42", '"text"', JSON.stringify({ doctor: ["a"], pad: "x".repeat(65536) })];
  for (const text of cases) assert.deepEqual(parseHistory(text), emptyHistory(), String(text).slice(0, 20));
  assert.deepEqual(parseHistory(JSON.stringify({ doctor: "ivanov", clinic: null })), emptyHistory());
});

test("parseHistory keeps clean names, first of each identity, at most 20", () => {
  const doctor = ["a\tb", "+7 900 123-45-67", "79001234567", " petrov ", ...Array.from({ length: 30 }, (_, i) => `u${i}`)];
  const parsed = parseHistory(JSON.stringify({ doctor, clinic: ["c1"] }));
  assert.equal(parsed.doctor.length, 20);
  assert.deepEqual(parsed.doctor.slice(0, 3), ["+7 900 123-45-67", "petrov", "u0"]);
  assert.deepEqual(parsed.clinic, ["c1"]);
});

test("remembering puts the newest form first and cuts the list at 20", () => {
  let h = emptyHistory();
  h = withLogin(h, "doctor", "+7 (900) 123-45-67");
  h = withLogin(h, "doctor", "ivanov");
  h = withLogin(h, "doctor", "79001234567");
  assert.deepEqual(h.doctor, ["79001234567", "ivanov"]);

  h = withLogin(h, "clinic", "clinic-one");
  for (let i = 0; i < 20; i++) h = withLogin(h, "doctor", `user${i}`);
  assert.equal(h.doctor.length, 20);
  assert.equal(h.doctor[0], "user19");
  assert.ok(!h.doctor.includes("79001234567"), "the 21st name pushes out the oldest");
  assert.deepEqual(h.clinic, ["clinic-one"], "the other kind is untouched");

  assert.equal(withLogin(h, "admin", "x"), h, "unknown kinds are ignored");
  assert.equal(withLogin(h, "doctor", "bad\tname"), h, "unacceptable names are ignored");
});

test("removing drops every name of that identity", () => {
  const h = { doctor: ["+7 900 1234567", "ivanov"], clinic: ["79001234567"] };
  const next = withoutLogin(h, "doctor", "79001234567");
  assert.deepEqual(next.doctor, ["ivanov"]);
  assert.deepEqual(next.clinic, ["79001234567"]);
});

test("the store writes only names, and survives storage failures", () => {
  const storage = memoryStorage();
  const store = createHistoryStore(storage);
  assert.equal(store.remember("doctor", " ivanov "), true);
  assert.deepEqual(JSON.parse(storage.data[HISTORY_KEY]), { doctor: ["ivanov"], clinic: [] });
  assert.equal(serializeHistory({ doctor: ["a"], clinic: [] }), '{"doctor":["a"],"clinic":[]}');

  const unreadable = createHistoryStore(memoryStorage({}, { failReads: true }));
  assert.deepEqual(unreadable.list("doctor"), []);

  const readOnly = memoryStorage({ [HISTORY_KEY]: JSON.stringify({ doctor: ["a", "b"], clinic: [] }) }, { failWrites: true });
  const kept = createHistoryStore(readOnly);
  assert.equal(kept.remember("doctor", "c"), false, "a failed write is reported");
  assert.equal(kept.remove("doctor", "a"), false);
  assert.deepEqual(kept.list("doctor"), ["a", "b"], "a failed write keeps the lists as they were");
});
