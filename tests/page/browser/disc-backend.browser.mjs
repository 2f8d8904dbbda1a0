// The disc dialog against the real backend: the page server with the test disc worker over a
// drive map whose D: is a folder holding one CT. The scan finds it, the corrected name and birth
// date go into the copy, and the new imported card opens. Skipped until the programs are built.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { backendSkip, binDir, useBackend } from "./harness.mjs";

const worker = path.join(binDir, "kestrova-disc-worker");
const skip = backendSkip || (fs.existsSync(worker) ? false : "not built: kestrova-disc-worker");

const backend = useBackend("ks-disc-", (dir) => {
  const map = path.join(dir, "drives.json");
  fs.mkdirSync(path.join(dir, "disc", "Patient"), { recursive: true });
  fs.writeFileSync(path.join(dir, "disc", "Patient", "CT.dcm"), dicomCT("SIDOROV^PETR"));
  fs.writeFileSync(map, JSON.stringify({
    "C:\\": { type: "fixed", folder: "/" },
    "D:\\": { type: "cdrom", folder: path.join(dir, "disc"), ready: true, serial: 0x12ab, label: "CT DISC" },
  }));
  return { args: ["--disc-worker", worker], env: { KESTROVA_TEST_DRIVES: map } };
});

// A volumetric CT as the reader accepts it: explicit VR little endian, 120 frames of 4 × 4.
function dicomCT(name) {
  const element = (group, number, vr, value) => {
    let v = Buffer.isBuffer(value) ? value : Buffer.from(value, "latin1");
    if (v.length % 2) v = Buffer.concat([v, Buffer.from(vr === "UI" ? "\0" : " ", "latin1")]);
    const long = ["OB", "OW", "SQ", "UN", "UT"].includes(vr);
    const head = Buffer.alloc(long ? 12 : 8);
    head.writeUInt16LE(group, 0);
    head.writeUInt16LE(number, 2);
    head.write(vr, 4, "latin1");
    if (long) head.writeUInt32LE(v.length, 8);
    else head.writeUInt16LE(v.length, 6);
    return Buffer.concat([head, v]);
  };
  const u16 = (n) => { const b = Buffer.alloc(2); b.writeUInt16LE(n); return b; };
  const meta = Buffer.concat([
    element(0x0002, 0x0001, "OB", Buffer.from([0, 1])), element(0x0002, 0x0002, "UI", "1.2.840.10008.5.1.4.1.1.2"),
    element(0x0002, 0x0003, "UI", "1.2.3.4"), element(0x0002, 0x0010, "UI", "1.2.840.10008.1.2.1"),
  ]);
  const length = Buffer.alloc(4);
  length.writeUInt32LE(meta.length);
  return Buffer.concat([
    Buffer.alloc(128), Buffer.from("DICM", "latin1"), element(0x0002, 0x0000, "UL", length), meta,
    element(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.2"), element(0x0008, 0x0020, "DA", "20240229"),
    element(0x0008, 0x0060, "CS", "CT"), element(0x0010, 0x0010, "PN", name), element(0x0010, 0x0030, "DA", "19800115"),
    element(0x0020, 0x000d, "UI", "1.2.3.4.5"), element(0x0028, 0x0008, "IS", "120"),
    element(0x0028, 0x0010, "US", u16(4)), element(0x0028, 0x0011, "US", u16(4)),
    element(0x7fe0, 0x0010, "OW", Buffer.alloc(64, 0x7f)),
  ]);
}

test("a disc CT is scanned, corrected and copied into the library, and its card opens", { skip }, async (t) => {
  const opened = await backend.openAsDoctor(t, "data");
  if (!opened) return;
  const { page, errors } = opened;
  await page.click("#records-tools [data-action='disc-import']");
  await page.waitForSelector("#disc-dialog[open] #disc-name", { timeout: 20000 });
  assert.equal(await page.inputValue("#disc-name"), "SIDOROV PETR");
  assert.equal(await page.inputValue("#disc-birth"), "15.01.1980");
  assert.equal(await page.textContent(".disc-facts dd"), "29.02.2024");
  await page.fill("#disc-name", "Сидоров Пётр");
  await page.fill("#disc-birth", "03.02.1981");
  await page.click("[data-disc='copy']");
  await page.waitForSelector("[data-disc='card']:not([disabled])", { timeout: 20000 });
  assert.equal(await page.textContent(".disc-copy-label"), "Добавлено в библиотеку");
  await page.click("[data-disc='card']");
  await page.waitForSelector(".patient-card");
  assert.equal(await page.textContent(".patient-card .card-facts strong"), "Сидоров Пётр");
  assert.equal(await page.textContent(".patient-card .card-birth"), "03.02.1981");
  const state = await backend.call("State");
  const study = state.studies.find((s) => s.imported);
  assert.equal(study.record.name, "Сидоров Пётр");
  assert.equal(study.record.note, "Скопировано с CD/DVD");
  assert.equal(state.disc.status, "done");
  assert.deepEqual(errors, []);
  await page.close();
});
