// One tooltip for the whole page: plain text from data-tooltip, else a button's aria-label.
const SHOW_DELAY = 320;
const HIDE_DELAY = 100;
const GAP = 9;
const EDGE = 8;
const OWNER = "[data-tooltip], button[aria-label]";

function textOf(el) {
  return el.dataset.tooltip || (el.tagName === "BUTTON" ? el.getAttribute("aria-label") : "") || "";
}

function eligible(el) {
  if (!el.isConnected || el.hidden || el.closest("[inert]") || el.closest("[hidden]")) return false;
  const dialog = el.closest("dialog");
  return !dialog || dialog.open;
}

export function initTooltips() {
  const tip = document.createElement("div");
  tip.className = "ks-tooltip";
  tip.setAttribute("role", "tooltip");
  tip.hidden = true;
  document.body.append(tip);
  let target = null;
  let showTimer = 0;
  let hideTimer = 0;
  let touch = false;
  // A press hides the tooltip for good: the focus the click gives and the pointer moving inside
  // the pressed element bring it back only once the pointer has left it or the keyboard is used.
  let pressed = null;
  let pointerFocus = false;

  const hideNow = () => {
    clearTimeout(showTimer);
    clearTimeout(hideTimer);
    target = null;
    tip.hidden = true;
    tip.classList.remove("visible");
  };

  const place = (el) => {
    const r = el.getBoundingClientRect();
    const t = tip.getBoundingClientRect();
    let top = r.top - t.height - GAP;
    if (top < EDGE) top = r.bottom + GAP;
    let left = r.left + r.width / 2 - t.width / 2;
    left = Math.max(EDGE, Math.min(left, window.innerWidth - t.width - EDGE));
    tip.style.top = `${Math.round(top)}px`;
    tip.style.left = `${Math.round(left)}px`;
  };

  const schedule = (el) => {
    if (touch) return;
    const owner = el && el.closest && el.closest(OWNER);
    if (!owner || owner === target || owner === pressed) return;
    clearTimeout(hideTimer);
    clearTimeout(showTimer);
    target = owner;
    showTimer = setTimeout(() => {
      if (target !== owner || !eligible(owner)) return;
      const text = textOf(owner);
      if (!text) return;
      tip.textContent = text;
      tip.hidden = false;
      place(owner);
      tip.classList.add("visible");
    }, SHOW_DELAY);
  };

  const leave = (el, related) => {
    if (!target || (related && target.contains(related)) || !target.contains(el)) return;
    clearTimeout(showTimer);
    hideTimer = setTimeout(() => {
      tip.classList.remove("visible");
      setTimeout(() => { if (!tip.classList.contains("visible")) tip.hidden = true; }, 120);
      target = null;
    }, HIDE_DELAY);
  };

  document.addEventListener("pointerover", (ev) => { touch = ev.pointerType === "touch"; schedule(ev.target); });
  document.addEventListener("pointerout", (ev) => {
    if (pressed && pressed.contains(ev.target) && !(ev.relatedTarget && pressed.contains(ev.relatedTarget))) pressed = null;
    leave(ev.target, ev.relatedTarget);
  });
  document.addEventListener("focusin", (ev) => { if (!pointerFocus) schedule(ev.target); });
  document.addEventListener("focusout", (ev) => leave(ev.target, ev.relatedTarget));
  document.addEventListener("pointerdown", (ev) => {
    hideNow();
    pressed = ev.target && ev.target.closest ? ev.target.closest(OWNER) : null;
    pointerFocus = true;
  }, true);
  document.addEventListener("keydown", (ev) => {
    pointerFocus = false;
    pressed = null;
    if (ev.key === "Escape") hideNow();
  }, true);
  document.addEventListener("scroll", hideNow, true);
  document.addEventListener("ks-dialog-change", hideNow);
  window.addEventListener("resize", hideNow);
  window.addEventListener("blur", hideNow);
  return { hide: hideNow };
}
