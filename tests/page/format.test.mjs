import { test } from "node:test";
import assert from "node:assert/strict";
import {
  escapeHtml, html, raw, requestId, formatSize, formatDate, formatAmount, positiveId, idPath, queryPath,
} from "../../frontend/format.js";

const NBSP = "\u00a0";

test("escapeHtml covers the five markup characters and empty values", () => {
  const cases = [
    ["<img src=x onerror='a&b'>", "&lt;img src=x onerror=&#39;a&amp;b&#39;&gt;"],
    ['"quoted"', "&quot;quoted&quot;"],
    ["Иванов", "Иванов"],
    [null, ""],
    [undefined, ""],
    [0, "0"],
  ];
  for (const [input, want] of cases) assert.equal(escapeHtml(input), want, String(input));
});

test("html escapes every value but nested templates and raw markup", () => {
  const name = '<b onclick="x">';
  const inner = html`<i>${name}</i>`;
  assert.equal(String(html`<p title="${name}">${inner}${raw("<br>")}</p>`),
    '<p title="&lt;b onclick=&quot;x&quot;&gt;"><i>&lt;b onclick=&quot;x&quot;&gt;</i><br></p>');
  assert.equal(String(html`<ul>${["<a>", html`<li>${"&"}</li>`]}</ul>`), "<ul>&lt;a&gt;<li>&amp;</li></ul>");
});

test("requestId is 32 lower-case hex digits with and without randomUUID", () => {
  const withUUID = requestId({ randomUUID: () => "1B4E28BA-2FA1-11D2-883F-0016D3CCA427" });
  assert.equal(withUUID, "1b4e28ba2fa111d2883f0016d3cca427");
  const fallback = requestId({ getRandomValues: (bytes) => bytes.fill(0xff) });
  assert.match(fallback, /^[0-9a-f]{32}$/);
  assert.equal(fallback[12], "4", "version nibble");
  assert.match(fallback[16], /[89ab]/, "variant nibble");
  const real = new Set(Array.from({ length: 50 }, () => requestId()));
  assert.equal(real.size, 50);
  for (const id of real) assert.match(id, /^[0-9a-f]{32}$/);
});

test("formatSize switches units at MiB and GiB, and shows a file with bytes as at least 1 КБ", () => {
  const cases = [
    [0, "0 КБ"],
    [1, "1 КБ"],
    [511, "1 КБ"],
    [1535, "1 КБ"],
    [1536, "2 КБ"],
    [1048575, `1${NBSP}024 КБ`],
    [1048576, "1 МБ"],
    [157286400, "150 МБ"],
    [1073741823, `1${NBSP}024 МБ`],
    [1073741824, "1,0 ГиБ"],
    [1610612736, "1,5 ГиБ"],
    [undefined, "0 КБ"],
  ];
  for (const [bytes, want] of cases) assert.equal(formatSize(bytes), want, String(bytes));
});

test("formatDate reads days at noon and date-times with a space", () => {
  const cases = [
    ["", "—"],
    [null, "—"],
    [undefined, "—"],
    ["2024-01-05", "05.01.2024"],
    ["2024-03-01 10:30:00", "01.03.2024"],
    ["2024-03-01T23:10:00", "01.03.2024"],
    ["not a date", "not a date"],
  ];
  for (const [value, want] of cases) assert.equal(formatDate(value), want, String(value));
});

test("a bare day never moves to the previous day, whatever the time zone", () => {
  // The day is read at local noon, so a zone of up to ±12 h keeps the date.
  const date = new Date("2024-01-05T12:00:00");
  assert.equal(date.getDate(), 5);
  assert.equal(formatDate("2024-01-05"), "05.01.2024");
});

test("formatAmount groups digits and adds the rouble sign", () => {
  const cases = [
    [1234567, `1${NBSP}234${NBSP}567 ₽`],
    ["2500", `2${NBSP}500 ₽`],
    [12.5, "12,5 ₽"],
    [undefined, "0 ₽"],
    [null, "0 ₽"],
    ["abc", "0 ₽"],
  ];
  for (const [value, want] of cases) assert.equal(formatAmount(value), want, String(value));
});

test("ids put into paths must be positive integers", () => {
  const cases = [
    [12, 12], ["12", 12], [0, null], [-3, null], ["012", null], ["12/../auth", null], [1.5, null],
    ["1e3", null], [Number.MAX_SAFE_INTEGER + 1, null], [null, null], ["", null],
  ];
  for (const [value, want] of cases) assert.equal(positiveId(value), want, String(value));
  assert.equal(idPath("/records/", "42"), "/records/42");
  assert.throws(() => idPath("/records/", "42/content"), /Некорректный идентификатор/);
});

test("queryPath encodes every value through URLSearchParams", () => {
  assert.equal(queryPath("/records", { search: "Иванов & Co", page: 2, empty: "", none: null }),
    "/records?search=%D0%98%D0%B2%D0%B0%D0%BD%D0%BE%D0%B2+%26+Co&page=2");
  assert.equal(queryPath("/records", { q: "a=b#c" }), "/records?q=a%3Db%23c");
  assert.equal(queryPath("/records", {}), "/records");
});
