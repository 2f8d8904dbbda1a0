import { test } from "node:test";
import assert from "node:assert/strict";
import { createBridge, createFakeCarrier } from "../../frontend/bridge.js";

test("the fake carrier answers calls, records them and pushes events", async () => {
  const fake = createFakeCarrier({ State: () => ({ network: "online" }), Login: async (k, l) => ({ ok: true, data: k + l }) });
  const bridge = createBridge({ carrier: fake });
  const seen = [];
  const off = bridge.on("state", (s) => seen.push(s));
  assert.deepEqual(await bridge.invoke("State"), { network: "online" });
  assert.deepEqual(await bridge.invoke("Login", "doctor", "x", "p"), { ok: true, data: "doctorx" });
  assert.deepEqual(fake.calls.map((c) => c[0]), ["State", "Login"]);
  fake.emit("state", { n: 1 });
  off();
  fake.emit("state", { n: 2 });
  assert.deepEqual(seen, [{ n: 1 }]);
  assert.equal(bridge.offers("State"), true);
  assert.equal(bridge.offers("CheckAppUpdate"), false, "a fake offers only what it scripts");
  await assert.rejects(bridge.invoke("Unknown"), /Не удалось выполнить действие/);
});

test("a listener that throws does not stop the others", () => {
  const fake = createFakeCarrier({});
  const bridge = createBridge({ carrier: fake });
  const seen = [];
  const original = console.error;
  console.error = () => {};
  try {
    bridge.on("disc-state", () => { throw new Error("boom"); });
    bridge.on("disc-state", (p) => seen.push(p));
    fake.emit("disc-state", 5);
  } finally {
    console.error = original;
  }
  assert.deepEqual(seen, [5]);
});

test("the native carrier posts JSON messages and matches replies by id", async () => {
  const posted = [];
  const win = { __kestrovaPost: (channel, m) => posted.push([channel, JSON.parse(m)]) };
  const bridge = createBridge({ win });
  assert.equal(bridge.kind(), "native");
  const first = bridge.invoke("State");
  const second = bridge.invoke("Login", "doctor", "ivanov", "secret");
  assert.deepEqual(posted, [
    ["kestrova", { id: 1, name: "State", args: [] }],
    ["kestrova", { id: 2, name: "Login", args: ["doctor", "ivanov", "secret"] }],
  ]);
  win.__kestrovaBridge.reply({ id: 2, result: { ok: false, error: "Неверный пароль" } });
  win.__kestrovaBridge.reply({ id: 1, result: { network: "offline" } });
  win.__kestrovaBridge.reply({ id: 1, result: { stale: true } });
  assert.deepEqual(await first, { network: "offline" });
  assert.deepEqual(await second, { ok: false, error: "Неверный пароль" });
  const unknown = bridge.invoke("Nope");
  win.__kestrovaBridge.reply({ id: 3, error: "unknown method: Nope" });
  await assert.rejects(unknown, /unknown method: Nope/);

  const events = [];
  bridge.on("state", (s) => events.push(s));
  win.__kestrovaBridge.event("state", { n: 1 });
  win.__kestrovaBridge.event("image-exit-request");
  bridge.on("image-exit-request", (p) => events.push(p));
  win.__kestrovaBridge.event("image-exit-request");
  win.__kestrovaBridge.state({ serial: 1, map: { n: 2 } });
  assert.deepEqual(events, [{ n: 1 }, null, { n: 2 }]);
  assert.equal(bridge.offers("CheckAppUpdate"), true, "without a published list every known method is offered");
});

test("the native host's state pushes reach listeners as whole maps, a missed one asks for the whole map once", () => {
  const posted = [];
  const win = { __kestrovaPost: (channel, m) => posted.push(channel) };
  const bridge = createBridge({ win });
  const maps = [];
  bridge.on("state", (s) => { maps.push(structuredClone(s)); s.studies.reverse(); });
  const push = (p) => win.__kestrovaBridge.state(p);
  const a = { k: "a" }, b = { k: "b" }, c = { k: "c" };
  push({ serial: 1, map: { n: 1, studies: [a, b, c], jobs: [] } });
  push({ serial: 2, base: 1, map: { n: 2, studies: null, jobs: null }, lists: { studies: [[2, 1], { k: "new" }, [0, 2]], jobs: [] } });
  assert.deepEqual(maps[1], { n: 2, studies: [c, { k: "new" }, a, b], jobs: [] },
    "runs come from the list as pushed, not as a listener left it");
  push({ serial: 4, base: 3, map: { n: 4, studies: null, jobs: null }, lists: { studies: [[0, 1]], jobs: [] } });
  push({ serial: 5, base: 4, map: { n: 5, studies: null, jobs: null }, lists: { studies: [[0, 1]], jobs: [] } });
  assert.deepEqual(posted, ["kestrovaStateLost"], "a push that does not follow the last asks once");
  push({ serial: 6, map: { n: 6, studies: [a], jobs: [] } });
  push({ serial: 7, base: 6, map: { n: 7, studies: null, jobs: null }, lists: { studies: [[0, 2]], jobs: [] } });
  assert.deepEqual(posted, ["kestrovaStateLost", "kestrovaStateLost"], "a run beyond the last list is a missed push");
  assert.deepEqual(maps.map((m) => m.n), [1, 2, 6]);
});

test("a host may publish its methods; a failed post rejects the call", async () => {
  const win = {
    __kestrovaMethods: ["State"],
    __kestrovaPost: () => { throw new Error("gone"); },
  };
  const bridge = createBridge({ win });
  assert.equal(bridge.offers("State"), true);
  assert.equal(bridge.offers("VersionInfo"), false);
  await assert.rejects(bridge.invoke("State"), /gone/);
});

class FakeEventSource {
  static last = null;
  constructor(url) { this.url = url; this.listeners = {}; FakeEventSource.last = this; }
  addEventListener(name, fn) { (this.listeners[name] ||= []).push(fn); }
  fire(name, data, lastEventId = "") { for (const fn of this.listeners[name] || []) fn({ data, lastEventId }); }
}

test("the page-server carrier posts calls with its token and reads server-sent events", async () => {
  const requests = [];
  const win = {
    location: { search: "?token=ab+c%2F1" },
    EventSource: FakeEventSource,
    setTimeout: () => 0,
    async fetch(url, init) {
      requests.push({ url, init });
      const body = JSON.parse(init.body);
      if (body.name === "Broken") return { ok: false, json: async () => ({ id: body.id, error: "Неизвестный метод" }) };
      return { ok: true, json: async () => ({ id: body.id, result: { echoed: body.args } }) };
    },
  };
  const bridge = createBridge({ win });
  assert.equal(bridge.kind(), "server");
  assert.equal(FakeEventSource.last.url, "/bridge/events?token=ab+c%2F1");
  const ready = bridge.ready();
  FakeEventSource.last.fire("open");
  await ready;

  assert.deepEqual(await bridge.invoke("Request", "GET", "/records", {}), { echoed: ["GET", "/records", {}] });
  assert.equal(requests[0].url, "/bridge/call");
  assert.equal(requests[0].init.headers["X-Kestrova-Token"], "ab c/1");
  assert.deepEqual(JSON.parse(requests[0].init.body), { id: 1, name: "Request", args: ["GET", "/records", {}] });
  await assert.rejects(bridge.invoke("Broken"), /Неизвестный метод/);

  const seen = [];
  bridge.on("state", (s) => seen.push(s));
  bridge.on("image-exit-request", (p) => seen.push(p));
  FakeEventSource.last.fire("state", '{"network":"online"}');
  FakeEventSource.last.fire("state", "{broken");
  FakeEventSource.last.fire("image-exit-request", "");
  assert.deepEqual(seen, [{ network: "online" }, null]);
});

test("the page-server carrier hands a reply over only after the events the server sent before it", async () => {
  const win = {
    location: { search: "?token=t" },
    EventSource: FakeEventSource,
    setTimeout: () => 0,
    fetch: async () => ({ ok: true, json: async () => ({ id: 1, result: "queued", events: 3 }) }),
  };
  const bridge = createBridge({ win });
  const ready = bridge.ready();
  const stream = FakeEventSource.last;
  stream.fire("open");
  await ready;
  const order = [];
  bridge.on("state", (s) => order.push(s.n));
  stream.fire("bridge-stream", "1", "1");
  stream.fire("state", '{"n":2}', "2");
  const reply = bridge.invoke("DownloadCT", 1).then((r) => order.push(r));
  for (let i = 0; i < 5; i++) await Promise.resolve();
  assert.deepEqual(order, [2], "the reply waits for the third event");
  stream.fire("state", '{"n":3}', "3");
  await reply;
  assert.deepEqual(order, [2, 3, "queued"]);

  // A stream that breaks lets every waiting reply go.
  const late = bridge.invoke("DownloadCT", 1);
  win.fetch = async () => ({ ok: true, json: async () => ({ id: 2, result: "late", events: 9 }) });
  const broken = bridge.invoke("DownloadCT", 1);
  await late;
  for (let i = 0; i < 5; i++) await Promise.resolve();
  stream.fire("error");
  assert.equal(await broken, "late");
});

test("without any carrier the bridge says so", async () => {
  const bridge = createBridge({ win: { location: { search: "" } } });
  assert.equal(bridge.available(), false);
  assert.equal(bridge.offers("State"), false);
  await assert.rejects(bridge.invoke("State"), /Запустите Kestrova\.exe/);
});
