import { test } from "node:test";
import assert from "node:assert/strict";
import {
  fitScale, clampView, fittedView, zoomView, wheelFactor, resizedView, isDirty, createHistory, canvasFilter,
  MARK_COLOURS, LINE_WIDTHS,
} from "../../frontend/image-editor.js";
import {
  imageShapes, flattenPath, hitShape, shapeAt, placeShape, scaleFromCorner, rotateShape, shapeCorners,
} from "../../frontend/image-shapes.js";

const near = (a, b, eps = 1e-6) => assert.ok(Math.abs(a - b) <= eps, `${a} ≈ ${b}`);

test("fitting never enlarges and keeps the scale between the fit and 800 %", () => {
  const cases = [
    // stage w, h, picture w, h, fit
    [1200, 700, 400, 300, 1],
    [1200, 700, 4000, 1000, 0.3],
    [1200, 700, 1000, 4000, 0.175],
    [0, 0, 100, 100, 0.01], // a stage of no size counts as 1 pixel
  ];
  for (const [sw, sh, pw, ph, fit] of cases) near(fitScale(sw, sh, pw, ph), fit);

  const stage = { w: 1200, h: 700 };
  const small = { w: 400, h: 300 };
  const v = fittedView(stage, small);
  assert.deepEqual(v, { scale: 1, ox: 400, oy: 200, fit: true }, "a small picture is centred at 100 %");
  assert.equal(clampView({ scale: 0.5, ox: 0, oy: 0 }, stage, small).scale, 1, "no zooming out below the fit");
  assert.equal(clampView({ scale: 20, ox: 0, oy: 0 }, stage, small).scale, 8);

  // A picture larger than the stage moves only so far that no gap shows.
  const big = { w: 4000, h: 3000 };
  const c = clampView({ scale: 1, ox: 500, oy: -5000 }, stage, big);
  assert.deepEqual([c.ox, c.oy, c.fit], [0, 700 - 3000, false]);
});

test("zooming keeps the picture point under the pointer and reaches fit mode at the fit scale", () => {
  const stage = { w: 1000, h: 800 };
  const pic = { w: 4000, h: 4000 };
  const fit = fittedView(stage, pic);
  const z = zoomView(fit, 1, 500, 400, stage, pic);
  // The picture point under the stage centre before and after.
  near((500 - fit.ox) / fit.scale, (500 - z.ox) / z.scale);
  near((400 - fit.oy) / fit.scale, (400 - z.oy) / z.scale);
  assert.equal(z.fit, false);
  assert.equal(zoomView(z, 0.0001, 10, 10, stage, pic).fit, true);
  near(wheelFactor(100), Math.exp(-0.125));
  near(wheelFactor(5000), Math.exp(-0.125), 1e-12);
  near(wheelFactor(-40), Math.exp(0.05));
  assert.equal(wheelFactor(undefined), 1);
});

test("a resized stage fits again in fit mode and otherwise keeps the view's centre", () => {
  const pic = { w: 4000, h: 4000 };
  const a = { w: 1000, h: 800 };
  const b = { w: 1400, h: 900 };
  assert.deepEqual(resizedView(fittedView(a, pic), a, b, pic), fittedView(b, pic));
  const zoomed = clampView({ scale: 1, ox: -1000, oy: -1000 }, a, pic);
  const r = resizedView(zoomed, a, b, pic);
  near((a.w / 2 - zoomed.ox) / zoomed.scale, (b.w / 2 - r.ox) / r.scale);
  near((a.h / 2 - zoomed.oy) / zoomed.scale, (b.h / 2 - r.oy) / r.scale);
});

test("unsaved changes: a stroke, a mark or any adjustment", () => {
  const neutral = { stroke: null, marks: [], brightness: 100, contrast: 100, inverted: false };
  assert.equal(isDirty(neutral), false);
  for (const over of [{ stroke: { points: [[1, 1]] } }, { marks: [{}] }, { brightness: 30 }, { contrast: 250 }, { inverted: true }]) {
    assert.equal(isDirty({ ...neutral, ...over }), true, JSON.stringify(over));
  }
  assert.equal(canvasFilter({ brightness: 30, contrast: 250, inverted: true }), "brightness(30%) contrast(250%) invert(1)");
});

test("undo restores the list before a change, redo brings it back, a new change empties redo", () => {
  const h = createHistory();
  let marks = [];
  const add = (m) => { h.record(marks); marks = [...marks, m]; };
  add({ kind: "stroke", points: [[1, 2]] });
  add({ kind: "shape", id: 1 });
  marks[0].points.push([9, 9]); // the stored copy is not touched by later edits of the live list
  marks = h.undo(marks);
  assert.deepEqual(marks, [{ kind: "stroke", points: [[1, 2]] }]);
  marks = h.redo(marks);
  assert.equal(marks.length, 2);
  marks = h.undo(marks);
  assert.equal(h.canRedo(), true);
  add({ kind: "stroke", points: [[3, 3]] });
  assert.equal(h.canRedo(), false);
  assert.equal(h.redo(marks), null);
  h.clear();
  assert.equal(h.undo(marks), null);
});

test("the colours, widths and shape library", () => {
  assert.equal(MARK_COLOURS.length, 15);
  assert.deepEqual(MARK_COLOURS[0], ["#00e5ff", "Бирюзовый"]);
  assert.deepEqual(LINE_WIDTHS, [1, 2, 3, 5, 8, 12]);
  assert.deepEqual(imageShapes.map((s) => [s.id, s.name, s.group, s.width, s.height, s.closed]), [
    ["implant", "Имплант", "Имплантация", 48, 132, true],
    ["abutment", "Абатмент", "Имплантация", 48, 76, true],
    ["crown", "Коронка", "Ортопедия", 40, 42, true],
    ["bridge", "Мост · 3 единицы", "Ортопедия", 120, 42, true],
    ["post", "Штифт", "Ортопедия", 32, 120, true],
    ["arrow", "Стрелка", "Разметка", 120, 40, false],
    ["axis", "Ось", "Разметка", 24, 120, false],
    ["ellipse", "Овал", "Разметка", 120, 78, true],
  ]);
  // Every outline stays in its base box and parses to lines of at least two points.
  for (const s of imageShapes) {
    for (const d of [s.outline, s.detail].filter(Boolean)) {
      const lines = flattenPath(d);
      assert.ok(lines.length > 0 && lines.every((l) => l.length >= 2), s.id);
      for (const [x, y] of lines.flat()) assert.ok(x >= -0.01 && x <= s.width + 0.01 && y >= -0.01 && y <= s.height + 0.01, `${s.id} ${x},${y}`);
    }
  }
  assert.deepEqual(flattenPath("M0 0 L10 0 l0 5 H0 Z"), [[[0, 0], [10, 0], [10, 5], [0, 5], [0, 0]]]);
});

test("the hit test: inside a closed outline, along an open one, within 32 screen pixels", () => {
  const ellipse = { kind: "shape", id: 1, shape: "ellipse", x: 500, y: 500, w: 240, h: 156, angle: 0, width: 3 };
  const arrow = { kind: "shape", id: 2, shape: "arrow", x: 500, y: 500, w: 240, h: 80, angle: Math.PI / 2, width: 3 };
  const cases = [
    // mark, x, y, scale, hit
    [ellipse, 500, 500, 1, true],       // the centre of a closed outline
    [ellipse, 500, 420, 1, true],       // just outside the edge, within 16 pixels
    [ellipse, 500, 380, 1, false],
    [ellipse, 500, 380, 0.25, true],    // at 25 % the corridor is 128 picture pixels wide
    [arrow, 500, 500, 1, true],         // the middle of the (turned) line
    [arrow, 540, 500, 1, false],        // beside a turned open line, not inside anything
    [arrow, 500, 380, 1, true],         // its turned end
    [{ ...arrow, width: 100 }, 545, 500, 1, true], // a line wider than the corridor
  ];
  for (const [mark, x, y, scale, hit] of cases) assert.equal(hitShape(mark, x, y, scale), hit, `${mark.shape} ${x},${y} @${scale}`);
  const top = { ...ellipse, id: 3 };
  assert.equal(shapeAt([ellipse, { kind: "stroke", points: [] }, top], 500, 500, 1), top, "the topmost wins");
  assert.equal(shapeAt([ellipse], 10, 10, 1), null);
});

test("a new shape is sized by the screen and the picture, offset per shape and kept inside", () => {
  const base = { picW: 2000, picH: 1000, scale: 0.5, centreX: 1000, centreY: 500 };
  const implant = placeShape("implant", { ...base, count: 0 });
  near(implant.h, 360); // 180 screen pixels at 50 %
  near(implant.w, 48 * 360 / 132);
  assert.deepEqual([implant.x, implant.y], [1000, 500]);
  near(placeShape("bridge", { ...base, count: 0 }).w, 480);
  near(placeShape("crown", { ...base, count: 0 }).h, 220);
  const third = placeShape("crown", { ...base, count: 8 });
  assert.deepEqual([third.x, third.y], [1000 + 2 * 14 * 2, 500 + 2 * 14 * 2]);
  // 55 % of a small picture's shorter side wins; the centre is kept inside near a corner.
  const small = placeShape("arrow", { picW: 200, picH: 100, scale: 1, centreX: 195, centreY: 99, count: 5 });
  near(small.w, 55);
  assert.ok(small.x + small.w / 2 <= 200 + 1e-9 && small.y + small.h / 2 <= 100 + 1e-9);
});

test("corner scaling keeps the opposite corner, rotation snaps to 15° with Shift", () => {
  const mark = { x: 100, y: 100, w: 40, h: 20, angle: 0 };
  const grown = scaleFromCorner(mark, 2, 160, 130, 1); // the bottom-right corner dragged out to twice the diagonal
  near(grown.w, 80); near(grown.h, 40);
  const [tl] = shapeCorners(grown);
  near(tl[0], 80); near(tl[1], 90);
  const tiny = scaleFromCorner(mark, 2, 80, 90, 2); // at the fixed corner: the shorter side stays 8 screen pixels
  near(tiny.h * 2, 8);
  near(scaleFromCorner(mark, 2, 1e6, 1e6, 1).w, 4000, 1e-6); // at most a hundredfold
  const turned = rotateShape([0, 0], 0, [10, 0], [10, 10], false);
  near(turned, Math.PI / 4);
  near(rotateShape([0, 0], 0, [10, 0], [10, 2.2], true), Math.PI / 12);
  near(rotateShape([0, 0], 0, [10, 0], [10, 1], true), 0);
});
