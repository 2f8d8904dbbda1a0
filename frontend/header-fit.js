// The cabinet header at any window width and text size: when its parts do not fit on one line,
// the product's name beside its logo goes first, then the section labels give way to their icons,
// then the section's tools take a line of their own.
// Measured rather than set by breakpoints, since the text size changes what fits. The step is the
// one the fullest of the sections' tool bars needs, so the labels do not turn into icons on one
// page and back on another at the same width.
const STEPS = ["header-brand-icon", "header-compact", "header-two-rows"];

// The section's tools may shrink below their content and spill under the actions beside them.
function overflows(header) {
  const spills = (el) => el.scrollWidth > el.clientWidth + 1;
  return spills(header) || [...header.querySelectorAll(".tools")].some((t) => !t.hidden && spills(t));
}

// How many steps the header needs with what it shows now.
function stepsNeeded(header) {
  header.classList.remove(...STEPS);
  let n = 0;
  for (const step of STEPS) {
    if (!overflows(header)) break;
    header.classList.add(step);
    n++;
  }
  return n;
}

export function fitHeader(header) {
  if (!header) return;
  const bars = [...header.querySelectorAll(".tools")];
  const shown = bars.map((t) => t.hidden);
  // Parts one section shows and another does not ("Создать" of the referrals) count everywhere.
  const extras = [...header.querySelectorAll("[data-header-fit=widest]")];
  const extrasShown = extras.map((el) => el.hidden);
  let needed = stepsNeeded(header);
  // Each section's tools in turn, within this frame (nothing is painted meanwhile).
  if (header.offsetParent !== null) {
    extras.forEach((el) => { el.hidden = false; });
    for (const bar of bars) {
      bars.forEach((t) => { t.hidden = t !== bar; });
      needed = Math.max(needed, stepsNeeded(header));
    }
    bars.forEach((t, i) => { t.hidden = shown[i]; });
    extras.forEach((el, i) => { el.hidden = extrasShown[i]; });
  }
  header.classList.remove(...STEPS);
  header.classList.add(...STEPS.slice(0, needed));
}

export function initHeaderFit(header, win = globalThis) {
  if (!header) return () => {};
  let queued = 0;
  let mutations = null;
  const fit = () => {
    fitHeader(header);
    mutations?.takeRecords(); // the trial showing of each tool bar is not a change
  };
  const refit = () => {
    if (queued) return;
    queued = win.requestAnimationFrame(() => { queued = 0; fit(); });
  };
  win.addEventListener("resize", refit);
  // The header's own content changes (a section's tools shown, the account's name, the text
  // size) change what fits as well.
  if (typeof win.ResizeObserver === "function") new win.ResizeObserver(refit).observe(header);
  if (typeof win.MutationObserver === "function") {
    mutations = new win.MutationObserver(refit);
    mutations.observe(header, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ["hidden"] });
  }
  fit();
  return refit;
}
