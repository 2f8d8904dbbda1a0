import { test } from "node:test";
import assert from "node:assert/strict";
import { createOnlineOpening, onlineButtonView, ONLINE_OPEN_TEXT } from "../../frontend/online-opening.js";

const doctor = { account: { kind: "doctor", id: 17 }, network: "online", onlineWindowOpen: false, onlineWindowFile: 0 };

// An opening over a scripted backend: `replies` maps an operation to its answer (a value, an
// Error to throw, or a function of the arguments).
function harness({ replies = {}, allow = true, guard = () => true } = {}) {
  const calls = [];
  const info = [];
  const errors = [];
  const invoke = async (name, ...args) => {
    calls.push([name, ...args]);
    let r = replies[name];
    if (typeof r === "function") r = r(...args);
    if (r instanceof Error) throw r;
    return r === undefined ? null : r;
  };
  const check = { confirms: 0, cancels: 0, async confirm() { this.confirms += 1; return typeof allow === "function" ? allow() : allow; }, cancel() { this.cancels += 1; } };
  const opening = createOnlineOpening({
    invoke, requestId: () => "0123456789abcdef0123456789abcdef", startGuard: guard, check,
    onInfo: (m) => info.push(m), onError: (e) => errors.push(e.message), main: null,
  });
  opening.takeState(doctor);
  return { opening, calls, info, errors, check, names: () => calls.map((c) => c[0]) };
}

const refused = (message, reason) => Object.assign(new Error(message), { reason });

test("onlineButtonView follows the window, the network and a pending launch", () => {
  const base = { pending: false, checking: false, windowOpen: false, windowFile: 0, network: "online" };
  const cases = [
    ["ready online", base, 5, { phase: "ready", disabled: false, unavailable: false }],
    ["ready offline", { ...base, network: "offline" }, 5, { phase: "ready", disabled: false, unavailable: true }],
    ["open, its file", { ...base, windowOpen: true, windowFile: 5 }, 5, { phase: "open", disabled: false, unavailable: false }],
    ["open, another file", { ...base, windowOpen: true, windowFile: 5 }, 7, { phase: "open", disabled: false, unavailable: true }],
    ["checking", { ...base, pending: true, checking: true }, 5, { phase: "checking", disabled: true, unavailable: true }],
    ["starting", { ...base, pending: true }, 5, { phase: "starting", disabled: true, unavailable: true }],
  ];
  for (const [name, s, file, expected] of cases) assert.deepEqual(onlineButtonView(s, file), expected, name);
});

test("a launch checks the connection, starts, and only then focuses the window", async () => {
  const h = harness({ replies: { OnlineStatus: { open: false, fileId: 0, recordId: 0 }, StartOnline: { open: true, fileId: 5, recordId: 9 } } });
  await h.opening.open(5);
  assert.deepEqual(h.names(), ["OnlineStatus", "StartOnline", "FocusOnline"]);
  assert.deepEqual(h.calls[1], ["StartOnline", 5, "0123456789abcdef0123456789abcdef"]);
  assert.equal(h.check.confirms, 1);
  assert.equal(h.opening.busy(), false);
  assert.deepEqual(h.opening.status(), { open: true, fileId: 5, recordId: 9 });
});

test("a save or a version chooses its own start", async () => {
  const h = harness({ replies: { OnlineStatus: { open: false, fileId: 0, recordId: 0 } } });
  await h.opening.open(5, "abc");
  await h.opening.open(5, "", "v1");
  assert.deepEqual(h.calls.filter((c) => c[0].startsWith("Start")).map((c) => [c[0], c[3]]),
    [["StartOnlineSaved", "abc"], ["StartOnlineVersion", "v1"]]);
});

test("with a window open, its own file is focused and another file only informs", async () => {
  const h = harness({ replies: { OnlineStatus: { open: true, fileId: 5, recordId: 9 } } });
  await h.opening.open(5);
  assert.deepEqual(h.names(), ["OnlineStatus", "FocusOnline"]);
  await h.opening.open(7);
  await h.opening.open(5, "save");
  assert.deepEqual(h.info, [ONLINE_OPEN_TEXT, ONLINE_OPEN_TEXT]);
  assert.equal(h.check.confirms, 0);
  assert.equal(h.names().filter((n) => n.startsWith("Start")).length, 0);
});

test("refusals: the guard, the check, a window that opened meanwhile and other errors", async () => {
  const free = { OnlineStatus: { open: false, fileId: 0, recordId: 0 } };
  let h = harness({ replies: free, guard: () => false });
  await h.opening.open(5);
  assert.deepEqual(h.names(), ["OnlineStatus"]);
  h = harness({ replies: free, allow: false });
  await h.opening.open(5);
  assert.deepEqual(h.names(), ["OnlineStatus"]);
  h = harness({ replies: { ...free, StartOnline: refused("Уже открыто другое окно", "online_window_open") } });
  await h.opening.open(5);
  assert.deepEqual(h.info, ["Уже открыто другое окно"]);
  assert.equal(h.opening.status().open, true);
  assert.equal(h.names().includes("FocusOnline"), false);
  h = harness({ replies: { ...free, StartOnline: refused("Нет сети", "") } });
  await h.opening.open(5);
  assert.deepEqual(h.errors, ["Нет сети"]);
  assert.equal(h.opening.busy(), false);
});

test("a second click while a launch is pending does nothing", async () => {
  let release;
  const h = harness({ replies: { OnlineStatus: { open: false, fileId: 0, recordId: 0 } }, allow: () => new Promise((r) => { release = r; }) });
  const first = h.opening.open(5);
  await new Promise((r) => setImmediate(r));
  assert.equal(h.opening.busy(), true);
  await h.opening.open(5);
  release(true);
  await first;
  assert.equal(h.names().filter((n) => n === "StartOnline").length, 1);
});

test("another account abandons a pending launch and cancels the check", async () => {
  let release;
  const h = harness({ replies: { OnlineStatus: { open: false, fileId: 0, recordId: 0 } }, allow: () => new Promise((r) => { release = r; }) });
  const first = h.opening.open(5);
  await new Promise((r) => setImmediate(r));
  const cancels = h.check.cancels;
  h.opening.takeState({ ...doctor, account: { kind: "clinic", id: 5 } });
  assert.equal(h.check.cancels, cancels + 1);
  assert.equal(h.opening.busy(), false);
  release(true);
  await first;
  assert.equal(h.names().includes("StartOnline"), false);
});

test("refresh keeps the last state on errors and drops a reply made stale by a state push", async () => {
  let answer = { open: true, fileId: 3, recordId: 4 };
  const h = harness({ replies: { OnlineStatus: () => answer } });
  await h.opening.refresh();
  assert.deepEqual(h.opening.status(), { open: true, fileId: 3, recordId: 4 });
  answer = new Error("нет связи");
  await h.opening.refresh();
  assert.deepEqual(h.opening.status(), { open: true, fileId: 3, recordId: 4 });
  answer = { open: true, fileId: 8, recordId: 1 };
  const pending = h.opening.refresh();
  h.opening.takeState({ ...doctor, onlineWindowOpen: false, onlineWindowFile: 0 });
  await pending;
  assert.deepEqual(h.opening.status(), { open: false, fileId: 0, recordId: 0 });
});
