import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import crypto from "node:crypto";
import path from "node:path";
import { fileURLToPath } from "node:url";

const frontend = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../frontend");
const index = fs.readFileSync(path.join(frontend, "index.html"), "utf8");
const policy = index.match(/http-equiv="Content-Security-Policy" content="([^"]+)"/)[1];
const directive = (name) => policy.split(";").map((d) => d.trim()).find((d) => d.startsWith(name + " "));

test("the two head scripts are allowed by their hashes and nothing else inline", () => {
  const inline = [...index.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
  assert.equal(inline.length, 2);
  const scripts = directive("script-src");
  assert.ok(!scripts.includes("'unsafe-inline'"), scripts);
  for (const body of inline) {
    const hash = crypto.createHash("sha256").update(body, "utf8").digest("base64");
    assert.ok(scripts.includes(`'sha256-${hash}'`), `script-src lacks 'sha256-${hash}' (edit the hash after changing a head script)`);
  }
});

test("the policy keeps the page to its own files", () => {
  const want = {
    "default-src": "'self' data:", "connect-src": "'self'", "worker-src": "'self'", "object-src": "'none'",
    "base-uri": "'none'", "form-action": "'none'", "img-src": "'self' data:", "font-src": "'self' data:",
  };
  for (const [name, value] of Object.entries(want)) assert.equal(directive(name), `${name} ${value}`);
  assert.ok(!/https?:/.test(index.replace(/http-equiv/g, "")), "no outside address in the document");
});

test("every stylesheet and module the document names exists", () => {
  const refs = [...index.matchAll(/(?:href|src)="([^"]+)"/g)].map((m) => m[1]).filter((r) => !r.startsWith("vendor/"));
  for (const ref of refs) assert.ok(fs.existsSync(path.join(frontend, ref)), ref);
  const modules = fs.readdirSync(frontend).filter((f) => f.endsWith(".js"));
  for (const file of modules) {
    const text = fs.readFileSync(path.join(frontend, file), "utf8");
    for (const [, spec] of text.matchAll(/from "(\.\/[^"]+)"/g)) assert.ok(fs.existsSync(path.join(frontend, spec)), `${file}: ${spec}`);
    assert.ok(!/https?:\/\//.test(text), `${file} names an outside address`);
  }
});
