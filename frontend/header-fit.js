// The cabinet header at any window width and text size: when its parts do not fit on one line,
// the section labels give way to their icons, then the section's tools take a line of their own.
// Measured rather than set by breakpoints, since the text size changes what fits.
const STEPS = ["header-compact", "header-two-rows"];

// The section's tools may shrink below their content and spill under the actions beside them.
function overflows(header) {
  const spills = (el) => el.scrollWidth > el.clientWidth + 1;
  return spills(header) || [...header.querySelectorAll(".tools")].some((t) => !t.hidden && spills(t));
}

export function fitHeader(header) {
  if (!header) return;
  header.classList.remove(...STEPS);
  for (const step of STEPS) {
    if (!overflows(header)) return;
    header.classList.add(step);
  }
}

export function initHeaderFit(header, win = globalThis) {
  if (!header) return () => {};
  let queued = 0;
  const refit = () => {
    if (queued) return;
    queued = win.requestAnimationFrame(() => { queued = 0; fitHeader(header); });
  };
  win.addEventListener("resize", refit);
  // The header's own content changes (a section's tools shown, the account's name, the text
  // size) change what fits as well.
  if (typeof win.ResizeObserver === "function") new win.ResizeObserver(refit).observe(header);
  if (typeof win.MutationObserver === "function")
    new win.MutationObserver(refit).observe(header, { subtree: true, childList: true, attributes: true, attributeFilter: ["hidden"] });
  fitHeader(header);
  return refit;
}
