// The scripted bridge of the browser tests: a wrapper of the scripted backend's bridge
// (fake-backend.js), installed in the page before its scripts, that answers some operations the
// test's own way and lets the rest through. In the page:
//   window.__calls        every call but State, as [name, args];
//   window.__extra        (when the test sets it) merged into every state the page reads;
//   window.__push(over)   merges `over` into window.__extra and pushes the state;
//   window.__emit(n, p)   pushes the event `n` with payload `p`.

// Runs in the page. `setup(arg)` runs first (the test's own globals) and returns `own(tools)`,
// called once the backend's bridge is installed, which returns the test's operations by name;
// or { own, merge } where merge(state) puts window.__extra into a state its own way.
function install(setup, arg, settings) {
  window.__calls = [];
  const made = setup(arg);
  const own = typeof made === "function" ? made : made.own;
  const merge = typeof made === "function" ? null : made.merge;
  let bridge;
  Object.defineProperty(window, "__kestrovaFakeBridge", {
    configurable: true,
    get: () => bridge,
    set(value) {
      const call = value.call.bind(value);
      let emit = () => {};
      const listen = value.listen.bind(value);
      const merged = merge || ((base) => Object.assign({}, base, window.__extra));
      value.listen = settings.mergePushed
        ? (fn) => { emit = fn; listen((name, p) => fn(name, name === "state" ? merged(p) : p)); }
        : (fn) => { emit = fn; listen(fn); };
      window.__push = (over) => { Object.assign(window.__extra, over); emit("state", merged(call("State", []))); };
      window.__emit = (name, payload) => emit(name, settings.mergePushed && name === "state" ? merged(payload) : payload);
      const ok = (data) => (data === undefined ? { ok: true } : { ok: true, data });
      // The answer of `table` whose key is the longest start of `path`.
      const lookup = (table, path) => {
        const key = Object.keys(table).filter((k) => path.startsWith(k)).sort((a, b) => b.length - a.length)[0];
        return key === undefined ? { found: false } : { found: true, reply: table[key] };
      };
      const reply = (table, path) => {
        const found = lookup(table, path);
        return found.found ? ok(found.reply) : { ok: false, error: "нет ответа для " + path };
      };
      const ops = Object.assign(window.__extra ? { State: () => merged(call("State", [])) } : {},
        own({ call, emit: (name, payload) => emit(name, payload), merged, ok, lookup, reply }));
      value.methods = [...new Set([...value.methods, ...Object.keys(ops)])];
      value.call = (name, args) => {
        if (name !== "State") window.__calls.push([name, args]);
        if (ops[name]) return ops[name](...args);
        return settings.mergeReplies ? Promise.resolve(call(name, args)).then(merged) : call(name, args);
      };
      bridge = value;
    },
  });
}

// Adds the scripted bridge to `page` before it loads. `setup` and its `arg` are sent to the page
// (a self-contained function and JSON). settings.mergePushed: the states the backend pushes carry
// window.__extra too, not only those the page asks for; settings.mergeReplies: so does every
// answer of the backend's own operations (merge leaves what is not a state alone).
export async function addScriptedBridge(page, setup, arg, settings = {}) {
  const sent = arg === undefined ? "undefined" : JSON.stringify(arg);
  await page.addInitScript(`(${install})(${setup}, ${sent}, ${JSON.stringify(settings)});`);
}

// A stand-in of the browser context for openFakePage whose pages get the scripted bridge, then
// the init script `then` ([fn, arg]) when given.
export function scriptedContext(site, setup, arg, { mergePushed = false, mergeReplies = false, then = null } = {}) {
  return {
    newPage: async () => {
      const page = await site.browser.context.newPage();
      await addScriptedBridge(page, setup, arg, { mergePushed, mergeReplies });
      if (then) await page.addInitScript(...then);
      return page;
    },
  };
}
