// Date fields in the Russian form: what is shown, what is read back, what is refused.
import { test } from "node:test";
import assert from "node:assert/strict";
import { russianDate, isoDate, isoTime, typedDate } from "../../frontend/date-field.js";

test("a stored day is shown as ДД.ММ.ГГГГ and read back as YYYY-MM-DD", () => {
  assert.equal(russianDate("1980-02-02"), "02.02.1980");
  assert.equal(russianDate(""), "");
  for (const [typed, read] of [
    ["02.02.1980", "1980-02-02"], ["2.2.1980", "1980-02-02"], [" 29.02.2024 ", "2024-02-29"], ["1980-02-02", "1980-02-02"],
    ["", ""], ["   ", ""],
    ["29.02.2023", null], ["31.04.2020", null], ["00.01.2020", null], ["01.13.2020", null], ["02/02/1980", null], ["01.01.0000", null],
  ]) assert.equal(isoDate(typed), read, typed);
});

test("times are HH:MM within a day", () => {
  for (const [typed, read] of [["9:05", "09:05"], ["23:59", "23:59"], ["", ""], ["24:00", null], ["12:60", null], ["10:30 PM", null]])
    assert.equal(isoTime(typed), read, typed);
});

test("dots are put in while the digits are typed, and left alone where the user put them", () => {
  for (const [typed, shown] of [["0", "0"], ["020", "02.0"], ["02021", "02.02.1"], ["02021980", "02.02.1980"], ["02.021", "02.02.1"], ["020219801", "02.02.1980"], ["2.1.1980", "2.1.1980"]])
    assert.equal(typedDate(typed), shown, typed);
});
