// The real page in the program's own engine (WebKitGTK, the shown main window of the desktop
// driver): the signed-in header stays usable from the minimum window size up at the smallest and
// largest text size, and every kind of select draws its own readable field. Checked by element
// boxes and computed styles, not by pixels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/shell/desktop_process.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

// Waits in the page for `f` to answer something true.
constexpr const char* kWait = R"(
// A few frames and a pause: the header refits on the frame after a change, later under load.
const settle = async () => {
  for (let i = 0; i < 3; i++) await new Promise((r) => requestAnimationFrame(r));
  await new Promise((r) => setTimeout(r, 300));
  await new Promise((r) => requestAnimationFrame(r));
};
const wait = (f, ms = 10000) => new Promise((resolve, reject) => {
  const start = performance.now();
  (function tick() {
    let v = false;
    try { v = f(); } catch { v = false; }
    if (v) return resolve(v);
    if (performance.now() - start > ms) return reject(new Error("timed out waiting for " + f));
    requestAnimationFrame(tick);
  })();
});
)";

// The header's faults at the current window size with text size SIZE, as readable lines.
constexpr const char* kHeader = R"(
await wait(() => !document.getElementById("records-tools").hidden && !document.getElementById("employee-filter").hidden);
const { applyTextSize } = await import("./settings.js");
applyTextSize(SIZE);
await wait(() => innerWidth === WIDTH);
await settle();
const header = document.querySelector(".cabinet-header");
const faults = [];
const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
const name = (el) => el.id || el.getAttribute("aria-label") || el.textContent.trim() || el.className;
const canvas = document.createElement("canvas").getContext("2d");
const fits = (el, text) => {
  const cs = getComputedStyle(el);
  canvas.font = `${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
  const room = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
  return canvas.measureText(text).width <= room + 0.5;
};
const check = (section) => {
  const hb = header.getBoundingClientRect();
  if (header.scrollWidth > header.clientWidth + 1) faults.push(`${section}: header overflows: ${header.scrollWidth} > ${header.clientWidth}`);
  for (const el of header.querySelectorAll("button, input, select")) {
    if (!shown(el)) continue;
    const r = el.getBoundingClientRect();
    if (r.left < -0.5 || r.right > innerWidth + 0.5 || r.top < hb.top - 0.5 || r.bottom > hb.bottom + 0.5)
      faults.push(`${section}: ${name(el)} outside the header: ${Math.round(r.left)}..${Math.round(r.right)} of ${innerWidth}`);
    if (el.tagName === "BUTTON" && el.scrollWidth > el.clientWidth + 1) faults.push(`${section}: ${name(el)} clipped`);
    for (const span of el.querySelectorAll("span"))
      if (shown(span) && span.getClientRects().length > 1) faults.push(`${section}: ${name(el)} wraps`);
  }
  // Boxes must not overlap: a shrunken part spilling under its neighbour.
  const parts = [...header.querySelectorAll("button, input, select")].filter(shown).map((el) => [el, el.getBoundingClientRect()]);
  for (let i = 0; i < parts.length; i++)
    for (let j = i + 1; j < parts.length; j++) {
      const [a, p] = parts[i], [b, q] = parts[j];
      if (a.contains(b) || b.contains(a)) continue;
      if (p.left < q.right - 0.5 && q.left < p.right - 0.5 && p.top < q.bottom - 0.5 && q.top < p.bottom - 0.5)
        faults.push(`${section}: ${name(a)} overlaps ${name(b)}`);
    }
  for (const el of header.querySelectorAll("input[type=search]"))
    if (shown(el) && !fits(el, el.placeholder)) faults.push(`${section}: ${el.id} too narrow for "${el.placeholder}": ${el.clientWidth}px`);
  for (const el of header.querySelectorAll("select")) {
    const chosen = el.options[el.selectedIndex]?.text || "";
    if (shown(el) && !fits(el, chosen)) faults.push(`${section}: ${el.id} too narrow for "${chosen}": ${el.clientWidth}px`);
  }
};
// Text in the header is read whole: the record count is never cut ("Записе…").
const whole = (section) => {
  for (const el of header.querySelectorAll(".tools-status, .account-name"))
    if (shown(el) && el.scrollWidth > el.clientWidth + 1) faults.push(`${section}: ${name(el)} cut: ${el.scrollWidth} > ${el.clientWidth}`);
};
// The section labels are words or icons alike on every section at one width (the tools may
// still take a line of their own where a section has more of them).
const looks = {};
const look = (section) => { looks[section] = header.classList.contains("header-compact") ? "icons" : "labels"; };
check("records"); whole("records"); look("records");
document.querySelector(".cabinet-nav [data-page=local]").click();
await wait(() => !document.getElementById("local-tools").hidden);
await settle();
check("local"); whole("local"); look("local");
// Referrals, from the account menu.
document.getElementById("account-name").click();
await wait(() => document.querySelector("#account-menu [data-menu-page=directions]"));
document.querySelector("#account-menu [data-menu-page=directions]").click();
await wait(() => !document.getElementById("records-tools").hidden && /\d/.test(document.getElementById("record-search-status").textContent));
await settle();
check("directions"); whole("directions"); look("directions");
document.querySelector(".cabinet-nav [data-page=records]").click();
await wait(() => !document.getElementById("records-tools").hidden);
if (new Set(Object.values(looks)).size > 1) faults.push(`the header differs between sections: ${JSON.stringify(looks)}`);
return faults;
)";

// The rest of the signed-in window at a small size and text size SIZE: the status bar, the
// records list, the settings dialog and a card, as readable lines of faults.
constexpr const char* kSmallWindow = R"js(
const { applyTextSize } = await import("./settings.js");
applyTextSize(SIZE);
await wait(() => innerWidth === WIDTH);
await wait(() => document.querySelectorAll(".records-list .patient-row").length > 0);
await settle();
const faults = [];
// Lines a piece of text takes, by the boxes of its words' line fragments.
const lines = (el) => {
  const range = document.createRange();
  range.selectNodeContents(el);
  return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
};
for (const el of document.querySelectorAll(".statusbar > *")) {
  // The pager is a row of buttons, not one text.
  if (!el.getClientRects().length || !el.textContent.trim() || el.querySelector("button")) continue;
  if (lines(el) > 1) faults.push(`status bar: "${el.textContent.trim()}" breaks over ${lines(el)} lines`);
}
const bar = document.querySelector(".statusbar").getBoundingClientRect();
for (const el of document.querySelectorAll(".statusbar > *:not(.statusbar-spacer)")) {
  const r = el.getBoundingClientRect();
  if (r.width && r.right > bar.right + 0.5) faults.push(`status bar: ${el.id || el.className} beyond the window: ${Math.round(r.right)} > ${Math.round(bar.right)}`);
}
for (const row of [...document.querySelectorAll(".records-list .patient-row")].slice(0, 20)) {
  const nameEl = row.querySelector(".patient-name"), doctor = row.querySelector(".patient-doctor");
  if (lines(nameEl) > 2) faults.push(`row ${row.dataset.recordId}: the name takes ${lines(nameEl)} lines`);
  if (doctor && doctor.getBoundingClientRect().width > nameEl.getBoundingClientRect().width + 0.5 && lines(nameEl) > 1)
    faults.push(`row ${row.dataset.recordId}: the doctor (${Math.round(doctor.getBoundingClientRect().width)} px) keeps its width while the name wraps`);
}
// Settings: "Сохранить" in view without scrolling.
document.getElementById("settings-button").click();
await wait(() => document.querySelector("#modal[open] [data-action=save-settings]"));
await settle();
{
  const save = document.querySelector("#modal [data-action=save-settings]").getBoundingClientRect();
  const body = document.getElementById("modal-body").getBoundingClientRect();
  if (save.bottom > Math.min(body.bottom, innerHeight) + 0.5 || save.top < body.top - 0.5)
    faults.push(`settings: "Сохранить" out of view: ${Math.round(save.top)}..${Math.round(save.bottom)} in ${Math.round(body.top)}..${Math.round(Math.min(body.bottom, innerHeight))}`);
}
document.getElementById("modal-close").click();
await wait(() => !document.getElementById("modal").open);
// A card of a record with an online CT and no image.
document.querySelector(".records-list [data-record-id='RECORD']").click();
await wait(() => document.querySelector(".patient-card .card-file[data-kind=ct] .card-primary"));
await settle();
{
  const preview = document.querySelector(".card-preview").getBoundingClientRect();
  const line = parseFloat(getComputedStyle(document.body).lineHeight);
  if (preview.height > 3 * line) faults.push(`card: the empty image block is ${Math.round(preview.height)} px tall`);
  const ct = document.querySelector(".card-file[data-kind=ct]");
  const online = ct.querySelector(".online-button").getBoundingClientRect();
  const primary = ct.querySelector(".card-primary").getBoundingClientRect();
  const rowHeight = ct.getBoundingClientRect().height;
  if (innerWidth >= 800 && Math.abs(online.top - primary.top) > 4) faults.push(`card: "Открыть онлайн" and "${ct.querySelector(".card-primary").textContent.trim()}" on separate lines`);
  if (rowHeight > 6 * line) faults.push(`card: the CT row is ${Math.round(rowHeight)} px tall`);
}
document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
await wait(() => document.querySelectorAll(".records-list .patient-row").length > 0);
return faults;
)js";

// Every kind of select of the page, in both themes: a field of its own (no native look that
// ignores the page's colours) with text that reads against it.
constexpr const char* kSelects = R"(
const channels = (c) => (c.match(/[\d.]+/g) || []).slice(0, 3).map(Number);
const luminance = (c) => {
  const [r, g, b] = channels(c).map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};
const contrast = (a, b) => { const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
const host = document.createElement("div");
host.innerHTML = `<select class="ks-input"><option>Все сотрудники</option></select>
  <select class="ie-variant"><option>Оригинал</option></select><select class="ie-width"><option>3 px</option></select>
  <select class="pdf-zoom"><option>По ширине</option></select>`;
document.body.append(host);
const faults = [];
for (const theme of ["light", "dark", "kestrova"]) {
  document.documentElement.setAttribute("data-ks-theme", theme);
  document.documentElement.setAttribute("data-theme", theme === "dark" ? "dark" : "light");
  for (const el of [...document.querySelectorAll("select")]) {
    const cs = getComputedStyle(el);
    const look = cs.appearance || cs.webkitAppearance;
    const what = `${theme}: select ${el.id || el.className}`;
    if (look !== "none") faults.push(`${what} drawn natively (${look})`);
    const ratio = contrast(cs.color, cs.backgroundColor);
    if (!(ratio >= 4.5)) faults.push(`${what} text ${cs.color} on ${cs.backgroundColor}: contrast ${ratio.toFixed(2)}`);
  }
}
host.remove();
return faults;
)";

// Fills the placeholders of a page script. The text is taken by value, so the script constants
// stay as they are for the next case. Matching is case-sensitive: with the key SIZE,
// "applyTextSize(SIZE)" becomes "applyTextSize(12)" and the function's name is untouched. The key
// must not be empty, because an empty key matches at any position and the loop would not end.
std::string replaced(std::string text, const std::string& key, const std::string& value) {
  // The search goes on behind the inserted value, so a value that contains its own key is not
  // replaced again without end. After "12" is put in at position 40, the next search starts at 42.
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
  return text;
}

// Signs in through a bound call, then lets the page measure itself at six combinations of window
// and text size. The scripts return their findings as a list of readable lines, so an empty list
// is the pass and anything else is printed as it stands. One process serves all the cases, and the
// order matters because page state carries over from one probe to the next.
TEST(PageLook, HeaderAndSelectsInTheProgramsEngine) {
  // Decided before anything is started, so a skipped run leaves no process or folder to clean up.
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
  // The order of these three objects matters: they are destroyed in reverse, so the desktop
  // process is killed and waited for before its home folder and the service it talks to go away.
  test::FakeService service;
  // Filled before the program starts, so the first list it asks for already has records to show.
  service.AddSampleData();
  test::TempDir home;
  test::DesktopProcess desktop(home, service);
  // The constructor can merely record a failed start; this ends the test before calls are written
  // to a process that does not exist.
  ASSERT_TRUE(desktop.Started());
  // A clinic: its header has the most in it (the employee filter).
  const Json signedIn = desktop.Call("Login", {"clinic", "clinic", "clinic-pass"});
  // A call that failed or timed out comes back with "error" and no "data". The empty object as
  // default turns that into a plain failed check instead of an exception, and the dump shows the
  // answer that came.
  ASSERT_TRUE(signedIn.value("data", Json::object()).contains("account")) << signedIn.dump();

  // Width and height are the window's; `size` is the text size handed to the page's applyTextSize.
  struct Case {
    int width, height, size;
  };
  // The smaller windows are tried with the smallest and the largest text. The page is not reloaded
  // between cases, which works because the header script ends by going back to the records
  // section, where its next run expects to begin.
  for (const Case c : {Case{640, 480, 12}, Case{640, 480, 18}, Case{800, 600, 12}, Case{800, 600, 18}, Case{1100, 700, 14},
                       Case{1100, 700, 18}}) {
    // The helpers come first because the script uses `wait` at once, and a const cannot be used
    // before its declaration has run. Each probe runs as a function body of its own, so the same
    // names can be declared again in the next case.
    std::string script = std::string(kWait) + kHeader;
    // For the first case the script then reads applyTextSize(12) and waits for innerWidth === 640.
    // Names such as innerWidth and clientWidth are not affected, as the keys are in capitals.
    script = replaced(replaced(script, "SIZE", std::to_string(c.size)), "WIDTH", std::to_string(c.width));
    // The window is resized before the script runs, but the page may learn of it later. That is
    // why the width is passed twice: once for the resize, and once in the script, which waits for
    // it before measuring; otherwise it could measure the previous case's layout. The limit is
    // above the default 20 seconds because several waits follow one another, and a single one may
    // take up to 10.
    const Json faults = desktop.Probe(script, std::pair{c.width, c.height}, 30s);
    // A probe that fails returns an object with "error", which does not equal an empty array, so a
    // script that broke off cannot pass as one without findings. The script allows one pixel for
    // rounding: a header 640 px wide is reported with a scrollWidth of 642, not with 641. The loop
    // goes on after a failure, so one run shows the findings for all sizes.
    EXPECT_EQ(faults, Json::array()) << c.width << "×" << c.height << " at " << c.size << " px";
  }
  // Needs no helpers, as it waits for nothing, and keeps the window size of the last case. It runs
  // last because it leaves the page in the last theme it tried. The contrast must reach 4.5: black
  // on white gives 1.05 / 0.05 = 21, while rgb(119, 119, 119) on white gives about 4.48 and is
  // reported.
  EXPECT_EQ(desktop.Probe(kSelects), Json::array());
}

// Follows the same course as the header test, but the script works through the window: status bar,
// list rows, the settings dialog and one record's card. It has a process, a home folder and a
// service of its own, so neither test depends on the other having run.
TEST(PageLook, SmallWindowsInTheProgramsEngine) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
  test::FakeService service;
  service.AddSampleData();
  test::TempDir home;
  test::DesktopProcess desktop(home, service);
  ASSERT_TRUE(desktop.Started());
  // The home folder is new, so no earlier sign-in can be relied on. The script starts by waiting
  // for rows in the records list, which it gets once somebody is signed in.
  const Json signedIn = desktop.Call("Login", {"clinic", "clinic", "clinic-pass"});
  ASSERT_TRUE(signedIn.value("data", Json::object()).contains("account")) << signedIn.dump();
  // The first record of the list: an online CT and a document, no image.
  ASSERT_TRUE(desktop.Call("SetViewerReminderHidden", {true}).value("ok", false));

  struct Case {
    int width, height, size;
  };
  // The width also decides what is checked: the two buttons of the CT row have to share a line
  // from 800 px up, so the 640 px cases may put them on separate lines. The script closes the card
  // with Escape and waits for the list to return, which leaves the page ready for the next case.
  for (const Case c : {Case{640, 480, 14}, Case{640, 480, 18}, Case{800, 600, 14}, Case{1100, 700, 14}}) {
    std::string script = std::string(kWait) + kSmallWindow;
    // The replacements can be nested in any order, since the values are digits and cannot contain
    // another key. RECORD turns the row selector into data-record-id='1032'. That record must be
    // in the list and have a CT file, or the script's wait for its card times out and the case
    // fails with that error.
    script = replaced(replaced(replaced(script, "SIZE", std::to_string(c.size)), "WIDTH", std::to_string(c.width)),
                      "RECORD", "1032");
    // The limit is longer than for the header because this script opens and closes both a dialog
    // and a card, with a wait after each of these steps.
    const Json faults = desktop.Probe(script, std::pair{c.width, c.height}, 40s);
    // The card's limits follow the body's line height, so they grow with the text: with a line of
    // 20 px, an empty image block above 60 px or a CT row above 120 px is reported.
    EXPECT_EQ(faults, Json::array()) << c.width << "×" << c.height << " at " << c.size << " px";
  }
}

}  // namespace
}  // namespace kestrova
