// The library of schematic shapes for marking up a picture, and the plain geometry that the editor
// needs for them: outlines flattened to polylines, placement in the picture and the hit test. Each
// entry's paths are SVG path data in a box of its base size; an added entry appears in the picker,
// its previews, the hit test and the saved PNG together. No DOM here, so node tests import it.

const f = (n) => String(Math.round(n * 100) / 100);

// A screw body: a platform on top, nine thread steps down each side, a rounded apex.
function implantPaths() {
  const steps = 9;
  const top = 14, bottom = 112;
  const step = (bottom - top) / steps;
  const outerAt = (i) => 21 - (i / steps) * 5; // half-width tapers from 21 to 16
  let right = `M4 0 L44 0 L44 10 L40 10 L40 ${top}`;
  let left = "";
  const lines = [];
  for (let i = 0; i < steps; i++) {
    const y = top + i * step;
    const out = outerAt(i);
    const inner = out - 4;
    right += ` L${f(24 + out)} ${f(y + step * 0.45)} L${f(24 + inner)} ${f(y + step)}`;
    left = ` L${f(24 - inner)} ${f(y + step)} L${f(24 - out)} ${f(y + step * 0.45)}` + left;
    lines.push(`M${f(24 - out)} ${f(y + step * 0.45)} L${f(24 + out)} ${f(y + step * 0.45)}`);
  }
  const apexHalf = outerAt(steps) - 4;
  const outline = `${right} Q${f(24 + apexHalf)} 132 24 132 Q${f(24 - apexHalf)} 132 ${f(24 - apexHalf)} ${bottom}` +
    left + ` L8 ${top} L8 10 L4 10 Z`;
  const detail = ["M4 10 L44 10", "M8 5 L40 5", ...lines, "M20 118 L22 128", "M28 118 L26 128"].join(" ");
  return { outline, detail };
}

// Three joined crowns side by side, each 40 wide.
function bridgePaths() {
  let outline = "M4 42 C0 28 0 12 4 6";
  for (let i = 0; i < 3; i++) {
    const x = i * 40;
    outline += ` Q${x + 10} 0 ${x + 14} 6 Q${x + 20} 12 ${x + 26} 6 Q${x + 30} 0 ${x + 36} 6`;
    if (i < 2) outline += ` Q${x + 40} 10 ${x + 44} 6`;
  }
  outline += " C120 12 120 28 116 42 Z";
  const detail = "M40 8 L40 42 M80 8 L80 42 M4 14 Q20 22 36 14 M44 14 Q60 22 76 14 M84 14 Q100 22 116 14";
  return { outline, detail };
}

function postPaths() {
  const marks = [];
  for (let i = 0; i < 7; i++) {
    const y = 28 + i * 12;
    const half = 5.5 - i * 0.4;
    marks.push(`M${f(16 - half)} ${y} L${f(16 + half)} ${y}`);
  }
  return {
    outline: "M4 0 L28 0 L28 16 L22 16 L18 112 Q16 120 14 112 L10 16 L4 16 Z",
    detail: ["M4 6 L28 6", "M4 11 L28 11", ...marks].join(" "),
  };
}

const K = 0.5523; // cubic approximation of a quarter ellipse
const ellipse = (w, h) => {
  const rx = w / 2, ry = h / 2;
  return `M${w} ${ry} C${w} ${f(ry + ry * K)} ${f(rx + rx * K)} ${h} ${rx} ${h} C${f(rx - rx * K)} ${h} 0 ${f(ry + ry * K)} 0 ${ry} ` +
    `C0 ${f(ry - ry * K)} ${f(rx - rx * K)} 0 ${rx} 0 C${f(rx + rx * K)} 0 ${w} ${f(ry - ry * K)} ${w} ${ry} Z`;
};

const implant = implantPaths();
const bridge = bridgePaths();
const post = postPaths();

export const imageShapes = Object.freeze([
  { id: "implant", name: "Имплант", group: "Имплантация", width: 48, height: 132, closed: true, ...implant },
  {
    id: "abutment", name: "Абатмент", group: "Имплантация", width: 48, height: 76, closed: true,
    outline: "M12 0 L36 0 L40 44 L46 48 L46 56 L34 60 L30 76 L18 76 L14 60 L2 56 L2 48 L8 44 Z",
    detail: "M8 44 L40 44 M2 52 L46 52 M14 60 L34 60 M24 8 L24 36",
  },
  {
    id: "crown", name: "Коронка", group: "Ортопедия", width: 40, height: 42, closed: true,
    outline: "M4 42 C0 28 0 12 4 6 Q10 0 14 6 Q20 12 26 6 Q30 0 36 6 C40 12 40 28 36 42 Z",
    detail: "M4 14 Q20 22 36 14 M20 12 L20 24",
  },
  { id: "bridge", name: "Мост · 3 единицы", group: "Ортопедия", width: 120, height: 42, closed: true, ...bridge },
  { id: "post", name: "Штифт", group: "Ортопедия", width: 32, height: 120, closed: true, ...post },
  { id: "arrow", name: "Стрелка", group: "Разметка", width: 120, height: 40, closed: false, outline: "M0 20 L120 20 M100 4 L120 20 L100 36", detail: "" },
  { id: "axis", name: "Ось", group: "Разметка", width: 24, height: 120, closed: false, outline: "M12 0 L12 120 M0 0 L24 0 M0 120 L24 120", detail: "" },
  { id: "ellipse", name: "Овал", group: "Разметка", width: 120, height: 78, closed: true, outline: ellipse(120, 78), detail: "" },
]);

export const shapeById = (id) => imageShapes.find((s) => s.id === id) || null;

// The on-screen size of a newly added shape's longer side.
export const addedScreenSize = (id) => (id === "bridge" ? 240 : id === "crown" ? 110 : 180);

// SVG path data (M, L, H, V, C, Q, Z, absolute or relative) as polylines; curves are sampled.
export function flattenPath(d, samples = 12) {
  const tokens = String(d).match(/[MLHVCQZmlhvcqz]|-?\d*\.?\d+(?:e-?\d+)?/g) || [];
  const lines = [];
  let line = null;
  let x = 0, y = 0, sx = 0, sy = 0, cmd = "", i = 0;
  const num = () => Number(tokens[i++]);
  const isNum = () => i < tokens.length && !/^[A-Za-z]$/.test(tokens[i]);
  while (i < tokens.length) {
    if (/^[A-Za-z]$/.test(tokens[i])) cmd = tokens[i++];
    const rel = cmd === cmd.toLowerCase();
    const ox = rel ? x : 0, oy = rel ? y : 0;
    switch (cmd.toUpperCase()) {
      case "M":
        x = ox + num(); y = oy + num(); sx = x; sy = y;
        line = [[x, y]]; lines.push(line);
        cmd = rel ? "l" : "L";
        break;
      case "L": x = ox + num(); y = oy + num(); line.push([x, y]); break;
      case "H": x = ox + num(); line.push([x, y]); break;
      case "V": y = oy + num(); line.push([x, y]); break;
      case "C": {
        const p = [ox + num(), oy + num(), ox + num(), oy + num(), ox + num(), oy + num()];
        for (let k = 1; k <= samples; k++) {
          const t = k / samples, u = 1 - t;
          line.push([u * u * u * x + 3 * u * u * t * p[0] + 3 * u * t * t * p[2] + t * t * t * p[4],
            u * u * u * y + 3 * u * u * t * p[1] + 3 * u * t * t * p[3] + t * t * t * p[5]]);
        }
        x = p[4]; y = p[5];
        break;
      }
      case "Q": {
        const p = [ox + num(), oy + num(), ox + num(), oy + num()];
        for (let k = 1; k <= samples; k++) {
          const t = k / samples, u = 1 - t;
          line.push([u * u * x + 2 * u * t * p[0] + t * t * p[2], u * u * y + 2 * u * t * p[1] + t * t * p[3]]);
        }
        x = p[2]; y = p[3];
        break;
      }
      case "Z":
        if (line) line.push([sx, sy]);
        x = sx; y = sy;
        break;
      default: i++;
    }
    if (cmd.toUpperCase() === "Z") { while (isNum()) i++; }
  }
  return lines;
}

// A shape's point in local base-box units to picture pixels.
export function toPicture(mark, lib, [px, py]) {
  const lx = (px - lib.width / 2) * (mark.w / lib.width);
  const ly = (py - lib.height / 2) * (mark.h / lib.height);
  const c = Math.cos(mark.angle || 0), s = Math.sin(mark.angle || 0);
  return [mark.x + lx * c - ly * s, mark.y + lx * s + ly * c];
}

// The four corners of a shape's box in picture pixels: top-left, top-right, bottom-right, bottom-left.
export function shapeCorners(mark) {
  const lib = { width: 1, height: 1 };
  return [[0, 0], [1, 0], [1, 1], [0, 1]].map((p) => toPicture(mark, lib, p));
}

const cache = new Map();
function polylines(lib) {
  if (!cache.has(lib.id)) cache.set(lib.id, { outline: flattenPath(lib.outline), detail: lib.detail ? flattenPath(lib.detail) : [] });
  return cache.get(lib.id);
}

function insidePolygon(points, x, y) {
  let inside = false;
  for (let i = 0, j = points.length - 1; i < points.length; j = i++) {
    const [xi, yi] = points[i], [xj, yj] = points[j];
    if ((yi > y) !== (yj > y) && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}

function segmentDistance([ax, ay], [bx, by], x, y) {
  const dx = bx - ax, dy = by - ay;
  const len = dx * dx + dy * dy;
  const t = len ? Math.max(0, Math.min(1, ((x - ax) * dx + (y - ay) * dy) / len)) : 0;
  return Math.hypot(x - (ax + t * dx), y - (ay + t * dy));
}

// Whether the picture point (x, y) hits the shape: inside a closed outline, or within a corridor
// around the outline and detail lines as wide as the larger of the line width and 32 screen pixels.
export function hitShape(mark, x, y, scale) {
  const lib = shapeById(mark.shape);
  if (!lib) return false;
  const { outline, detail } = polylines(lib);
  const toPic = (line) => line.map((p) => toPicture(mark, lib, p));
  const outlinePic = outline.map(toPic);
  if (lib.closed && outlinePic.some((line) => insidePolygon(line, x, y))) return true;
  const half = Math.max(mark.width || 0, 32 / (scale || 1)) / 2;
  for (const line of [...outlinePic, ...detail.map(toPic)]) {
    for (let i = 1; i < line.length; i++) if (segmentDistance(line[i - 1], line[i], x, y) <= half) return true;
  }
  return false;
}

// The topmost shape under a picture point, or null.
export function shapeAt(marks, x, y, scale) {
  for (let i = marks.length - 1; i >= 0; i--) {
    const m = marks[i];
    if (m.kind === "shape" && hitShape(m, x, y, scale)) return m;
  }
  return null;
}

// The centre clamped so that the shape's (rotated) box lies inside the picture where it can.
export function clampShapeCentre(mark, picW, picH) {
  const corners = shapeCorners({ ...mark, x: 0, y: 0 });
  const xs = corners.map((p) => p[0]), ys = corners.map((p) => p[1]);
  const clampAxis = (v, lo, hi, size) => (hi - lo > size ? size / 2 - (lo + hi) / 2 : Math.min(Math.max(v, -lo), size - hi));
  return { x: clampAxis(mark.x, Math.min(...xs), Math.max(...xs), picW), y: clampAxis(mark.y, Math.min(...ys), Math.max(...ys), picH) };
}

// A new shape's size and centre: the longer side is the smaller of 55 % of the picture's shorter
// side and the shape's screen size at the current scale; the centre is the picture point at the
// stage's centre moved by (n mod 6) × 14 screen pixels, kept inside the picture.
export function placeShape(id, { picW, picH, scale, centreX, centreY, count }) {
  const lib = shapeById(id);
  const size = Math.min(0.55 * Math.min(picW, picH), addedScreenSize(id) / scale);
  const k = size / Math.max(lib.width, lib.height);
  const shift = ((count % 6) * 14) / scale;
  const mark = {
    w: lib.width * k, h: lib.height * k, angle: 0,
    x: Math.min(Math.max(centreX, 0), picW) + shift,
    y: Math.min(Math.max(centreY, 0), picH) + shift,
  };
  return { ...mark, ...clampShapeCentre(mark, picW, picH) };
}

// Uniform scaling from a dragged corner with the opposite corner fixed. `corner` is the index into
// shapeCorners; the factor is the pointer's projection on the diagonal, kept between the factor that
// leaves the shorter side 8 screen pixels long and 100.
export function scaleFromCorner(mark, corner, px, py, scale) {
  const corners = shapeCorners(mark);
  const [ox, oy] = corners[(corner + 2) % 4];
  const [cx, cy] = corners[corner];
  const dx = cx - ox, dy = cy - oy;
  const len = dx * dx + dy * dy;
  let factor = len ? ((px - ox) * dx + (py - oy) * dy) / len : 1;
  const least = 8 / (scale * Math.min(mark.w, mark.h));
  factor = Math.min(Math.max(factor, least), 100);
  return { ...mark, w: mark.w * factor, h: mark.h * factor, x: ox + (dx * factor) / 2, y: oy + (dy * factor) / 2 };
}

// The angle after turning from `startAngle` by the change of the pointer's angle around the
// centre; with `snap` (Shift held) it is a multiple of 15°.
export function rotateShape(centre, startAngle, from, to, snap) {
  const a0 = Math.atan2(from[1] - centre[1], from[0] - centre[0]);
  const a1 = Math.atan2(to[1] - centre[1], to[0] - centre[0]);
  let angle = startAngle + (a1 - a0);
  if (snap) angle = Math.round(angle / (Math.PI / 12)) * (Math.PI / 12);
  return angle;
}
