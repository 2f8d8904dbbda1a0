// A pop-up menu anchored to a toggle button: one element for the whole page, placed beside the
// toggle, moved through with the arrow keys and closed by Escape, a click elsewhere or a scroll.
// Its owner fills it and handles its items.

// Where a menu of size (w, h) goes for a toggle at `r` in a window of (vw, vh): right edges
// aligned, 8 px inside the window, 6 px below the toggle when it fits, else above it.
export function menuPosition(r, w, h, vw, vh) {
  const left = Math.max(8, Math.min(vw - 8 - w, r.right - w));
  const below = r.bottom + 6 + h <= vh - 8;
  const top = below ? r.bottom + 6 : Math.max(8, r.top - 6 - h);
  return { left, top };
}

// options: className, label (aria-label), position (menuPosition by default), homeEnd (Home and
// End move to the first and last item), tabRefocus (Tab closes back onto the toggle, as Escape
// does; else it closes and lets the focus move on), onClose() (the owner's state goes with it).
export function createPopupMenu({ className, label = "", position = menuPosition, homeEnd = false, tabRefocus = true, onClose = () => {} }) {
  const menu = document.createElement("div");
  menu.className = className;
  menu.setAttribute("role", "menu");
  if (label) menu.setAttribute("aria-label", label);
  menu.hidden = true;
  document.body.append(menu);
  let anchor = null;
  let serial = 0;

  const enabled = () => [...menu.querySelectorAll(".menu-item:not([disabled])")];

  function place() {
    if (!anchor) return;
    const p = position(anchor.getBoundingClientRect(), menu.offsetWidth, menu.offsetHeight, window.innerWidth, window.innerHeight);
    menu.style.left = p.left + "px";
    menu.style.top = p.top + "px";
  }

  // Every close starts a new round: an answer awaited for an earlier one is stale.
  function close(focus = false) {
    serial++;
    if (!anchor) return;
    const toggle = anchor;
    anchor = null;
    onClose();
    menu.hidden = true;
    menu.replaceChildren();
    toggle.setAttribute("aria-expanded", "false");
    if (focus && toggle.isConnected) toggle.focus();
  }

  // A new round in which the menu is `toggle`'s (still empty and hidden); its number.
  function open(toggle) {
    const round = ++serial;
    attach(toggle);
    return round;
  }

  // The menu belongs to `toggle` from now on (still empty and hidden).
  function attach(toggle) {
    anchor = toggle;
    toggle.setAttribute("aria-expanded", "true");
  }

  // Shows `markup`, placed, with the focus on its first enabled item.
  function reveal(markup) {
    menu.innerHTML = markup;
    menu.hidden = false;
    place();
    enabled()[0]?.focus();
  }

  menu.addEventListener("keydown", (ev) => {
    const items = enabled();
    const at = items.indexOf(document.activeElement);
    const move = (i) => { ev.preventDefault(); items[(i + items.length) % items.length]?.focus(); };
    if (ev.key === "ArrowDown") move(at + 1);
    else if (ev.key === "ArrowUp") move(at < 0 ? items.length - 1 : at - 1);
    else if (homeEnd && ev.key === "Home") move(0);
    else if (homeEnd && ev.key === "End") move(items.length - 1);
    else if (ev.key === "Escape" || (tabRefocus && ev.key === "Tab")) { ev.preventDefault(); close(true); }
    else if (ev.key === "Tab") close(false);
  });

  document.addEventListener("pointerdown", (ev) => {
    if (!anchor || menu.contains(ev.target) || anchor.contains(ev.target)) return;
    close(false);
  }, true);
  document.addEventListener("scroll", (ev) => {
    if (!anchor || menu.contains(ev.target) || anchor.contains(ev.target)) return;
    close(false);
  }, true);

  return {
    element: menu,
    anchor: () => anchor,
    isOpen: () => Boolean(anchor),
    // The current round; a new one begins with next() and ends with close().
    round: () => serial,
    next: () => ++serial,
    enabled,
    place,
    close,
    open,
    attach,
    reveal,
  };
}
