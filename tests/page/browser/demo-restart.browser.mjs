// The demo as `make run` starts it, twice over one demo folder, each time on a private virtual
// display with a session bus of its own and no keyring but the one the demo keeps in its folder:
// a sign-in remembered in the first run is still signed in on the second. Skipped until the demo
// is built.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import readline from "node:readline";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { binDir, repoRoot } from "./harness.mjs";

const demo = path.join(binDir, "kestrova-demo");
const skip = fs.existsSync(demo) ? false : "not built: kestrova-demo";

// Starts scripts/run-demo --virtual over `dir` and resolves with the lines of its output up to
// the one `done` accepts (by default the first "demo: …" line of a page's load); the whole
// process group (the desktop the script made, the demo) ends after it.
// With `after`, the group ends only once that also holds, asked again on every line and every
// change in the demo folder or below it.
function runDemo(dir, env = {}, done = (line) => line.startsWith("demo: ") && !line.startsWith("demo: sign-in failed"),
  after = null) {
  const clean = { ...process.env, ...env };
  // A desktop of its own: not the one these tests may run in.
  for (const name of ["KESTROVA_WITH_DESKTOP", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "KESTROVA_KEYRING_HOME",
    "GNOME_KEYRING_CONTROL", "XDG_DATA_HOME"]) delete clean[name];
  const child = spawn(path.join(repoRoot, "scripts", "run-demo"), ["--virtual", "--dir", dir],
    { cwd: repoRoot, env: clean, detached: true, stdio: ["ignore", "pipe", "inherit"] });
  const end = () => { try { process.kill(-child.pid, "SIGTERM"); } catch { /* already gone */ } };
  return new Promise((resolve, reject) => {
    const seen = [];
    let finished = false;
    const timer = setTimeout(() => { end(); reject(new Error("the demo did not get there: " + seen.join(" | "))); }, 180000);
    const lines = readline.createInterface({ input: child.stdout });
    let matched = false;
    let watcher = null;
    const finish = () => {
      finished = true;
      watcher?.close();
      clearTimeout(timer);
      end();
    };
    const settleAfter = async () => {
      if (!finished && matched && (!after || await after())) finish();
    };
    lines.on("line", (line) => {
      if (finished) return;
      seen.push(line);
      if (!matched && done(line, seen)) {
        matched = true;
        if (after && !watcher) watcher = fs.watch(dir, { recursive: true }, () => { settleAfter(); });
      }
      settleAfter();
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      if (finished) resolve(seen);
      else reject(new Error(`run-demo exited with ${code}: ` + seen.join(" | ")));
    });
  });
}

test("a sign-in remembered in the demo is still signed in when the demo starts again", { skip, timeout: 300000 }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "ks-demo-"));
  try {
    assert.equal((await runDemo(dir, { KESTROVA_DEMO_SIGN_IN: "doctor doctor doctor-pass" })).at(-1), "demo: signed in as doctor-17");
    assert.ok(fs.existsSync(path.join(dir, "config", "session.bin")), "the sign-in was remembered");
    assert.ok(fs.readdirSync(path.join(dir, "keyring")).length > 0, "the keyring is kept in the demo's folder");
    assert.equal((await runDemo(dir)).at(-1), "demo: signed in as doctor-17");
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// Whether the update helper has recorded its outcome: until then it still waits for the new
// build's word, and ending that build would make it put the old program back.
function helperDone(dir) {
  const updates = path.join(dir, "config", "Updates");
  if (!fs.existsSync(updates)) return false;
  return fs.readdirSync(updates).some((attempt) => {
    try {
      return JSON.parse(fs.readFileSync(path.join(updates, attempt, "helper-step.json"), "utf8")).step === "done";
    } catch {
      return false;
    }
  });
}

test("the demo's offered update is installed: the demo restarts as the new version, still signed in", { skip, timeout: 300000 }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "ks-demo-"));
  const loaded = path.join(dir, "page-loaded.txt");
  try {
    let next = "";
    let update = "";
    // The updated build is started by the update helper, whose output nobody reads: its page
    // load shows in the demo folder's page-loaded.txt, which names the running version.
    await runDemo(dir, { KESTROVA_DEMO_SIGN_IN: "doctor doctor doctor-pass", KESTROVA_DEMO_UPDATE: "1" }, (line) => {
      const offered = /^Offered program update: (\S+)$/.exec(line);
      if (offered) next = offered[1];
      if (line.startsWith("demo: update ")) update = line;
      return update !== "";
    }, async () => update !== "demo: update started" ||
      (fs.existsSync(loaded) && fs.readFileSync(loaded, "utf8").startsWith(next + " ") && helperDone(dir)));
    // The updated build, started by the helper outside the script's process group.
    try {
      const { pid } = JSON.parse(fs.readFileSync(path.join(dir, "config", "main-instance.json"), "utf8"));
      if (pid) process.kill(pid, "SIGTERM");
    } catch { /* gone already */ }
    assert.equal(update, "demo: update started");
    assert.equal(fs.readFileSync(loaded, "utf8"), `${next} demo: signed in as doctor-17\n`);
    // The program file of the demo's folder is the new build; the build's own demo is untouched.
    assert.ok(fs.readFileSync(path.join(dir, "program", "kestrova")).includes(Buffer.from(next)));
    assert.ok(!fs.readFileSync(demo).includes(Buffer.from(next)));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
