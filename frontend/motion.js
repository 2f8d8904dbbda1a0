// Content transitions of the workspace, dialog fades and the icon pulse.
const EASE = "cubic-bezier(.2,.7,.2,1)";
const STATUS_DELAY = 150;

export const reducedMotion = () => window.matchMedia && window.matchMedia("(prefers-reduced-motion: reduce)").matches;

export function createMotion({ main, tools, pager, workspace, logo, backdropAllowed }) {
  let timer = 0;
  let loading = false;
  let status = null;

  function clearStatus() {
    clearTimeout(timer);
    timer = 0;
    if (status) { status.remove(); status = null; }
  }

  function mark(on) {
    for (const el of [main, ...tools]) {
      el.classList.toggle("is-loading", on);
      el.inert = on;
    }
    pager.inert = on;
    main.setAttribute("aria-busy", on ? "true" : "false");
  }

  return {
    loading: () => loading,
    begin(label, dim) {
      clearStatus();
      loading = true;
      mark(true);
      if (!main.firstChild) {
        const holder = document.createElement("div");
        holder.className = "motion-placeholder";
        holder.textContent = label;
        main.append(holder);
      }
      document.body.classList.toggle("backdrop-dim", Boolean(dim) && main.childElementCount > 0 && backdropAllowed());
      timer = setTimeout(() => {
        if (!loading) return;
        status = document.createElement("div");
        status.className = "motion-status";
        status.setAttribute("role", "status");
        const img = document.createElement("img");
        img.src = logo;
        img.alt = "";
        const text = document.createElement("span");
        text.textContent = label;
        status.append(img, text);
        workspace.append(status);
      }, STATUS_DELAY);
    },
    finish() {
      if (!loading) return;
      loading = false;
      clearStatus();
      mark(false);
      document.body.classList.remove("backdrop-dim");
      if (!reducedMotion() && main.animate) {
        main.animate([{ opacity: 0.5 }, { opacity: 1 }], { duration: 160, easing: EASE });
      }
    },
    cancel() {
      loading = false;
      clearStatus();
      mark(false);
      document.body.classList.remove("backdrop-dim");
    },
  };
}

// Opens a dialog with its fade; the fade plays only when it was closed or still closing.
export function openDialog(dialog) {
  const closing = dialog.dataset.closing === "1";
  if (dialog.open && !closing) return;
  dialog.dataset.closing = "";
  if (!dialog.open) dialog.showModal();
  if (!reducedMotion() && dialog.animate) {
    dialog.getAnimations().forEach((a) => a.cancel());
    dialog.animate([{ opacity: 0, transform: "translateY(6px)" }, { opacity: 1, transform: "none" }], { duration: 160, easing: EASE });
  }
  document.dispatchEvent(new CustomEvent("ks-dialog-change"));
}

export function closeDialog(dialog, done) {
  if (!dialog.open) { if (done) done(); return; }
  const finish = () => {
    if (dialog.dataset.closing !== "1") return;
    dialog.dataset.closing = "";
    dialog.close();
    document.dispatchEvent(new CustomEvent("ks-dialog-change"));
    if (done) done();
  };
  dialog.dataset.closing = "1";
  if (reducedMotion() || !dialog.animate) { finish(); return; }
  const anim = dialog.animate([{ opacity: 1 }, { opacity: 0 }], { duration: 110, easing: EASE, fill: "forwards" });
  anim.onfinish = () => { finish(); anim.cancel(); };
  anim.oncancel = finish;
}

export function pulse(el) {
  if (!el || reducedMotion() || !el.animate) return;
  el.animate([{ transform: "scale(1)" }, { transform: "scale(1.18)" }, { transform: "scale(1)" }], { duration: 170, easing: EASE });
}
