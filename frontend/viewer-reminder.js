// One reminder per sign-in, when no usable Romexis version is installed: it opens the versions
// dialog with its setup notice. It waits until nothing else is going on, so it never interrupts
// an opening, a download of a version or another dialog.
const ownerOf = (s) => (s && s.account ? `${s.account.kind}-${s.account.id}` : "");
const VIEWER_BUSY = new Set(["queued", "downloading", "extracting"]);

// The installed set as one text: any install, reinstall or removal changes it.
export function viewerInstallationKey(state) {
  const viewers = (state && Array.isArray(state.viewers) ? state.viewers : []).filter((v) => v && typeof v === "object");
  return JSON.stringify(viewers.map((v) => [(v.package && v.package.id) || "", v.path || "", v.installedAt || ""]));
}

// Nothing the reminder could interrupt.
export function reminderIdle(state, { dialogOpen = false, inert = false } = {}) {
  if (dialogOpen || inert || !state) return false;
  if (state.opening || state.running) return false;
  return !(state.jobs || []).some((j) => j && j.kind === "viewer" && VIEWER_BUSY.has(j.status));
}

export function createViewerReminder(ops) {
  const getState = ops.getState || ops.state;
  const invoke = ops.invoke;
  const available = typeof ops.available === "function" ? ops.available : () => Boolean(ops.offers("CheckViewerSetup"));
  const show = ops.show || (() => {});

  let done = ""; // owner + installed set that needs no reminder
  let checking = false;
  let due = ""; // shown at the next idle moment for this owner + set
  let sawVersions = false;

  const st = () => getState() || {};
  const ready = () => {
    const r = ops.ready;
    if (typeof r === "function") return Boolean(r());
    if (r && typeof r.ready === "function") return Boolean(r.ready());
    return true; // no update check to wait for
  };
  const modal = () => document.getElementById("modal");
  const idle = () => reminderIdle(st(), {
    dialogOpen: Boolean(document.querySelector("dialog[open]")),
    inert: Boolean(document.getElementById("main")?.inert),
  });
  const current = () => {
    const owner = ownerOf(st());
    return owner ? owner + "\n" + viewerInstallationKey(st()) : "";
  };

  function sync() {
    const here = current();
    const m = modal();
    // Closing the versions dialog, however it was opened, counts as reminded.
    if (m && m.open && (ops.modalKind() === "versions" || m.dataset.kind === "versions")) sawVersions = true;
    else if (sawVersions) {
      sawVersions = false;
      if (here) done = here;
    }
    if (!here || done === here) { due = ""; return; }
    if (!ready() || !available() || (st().settings || {}).hideViewerReminder) return;
    if (!idle()) return;
    if (due === here) {
      due = "";
      done = here;
      show({ missing: true });
      return;
    }
    if (checking) return;
    checking = true;
    Promise.resolve()
      .then(() => invoke("CheckViewerSetup"))
      .then((reply) => {
        const n = reply && reply.installed;
        if (!Number.isSafeInteger(n) || n < 0) return; // counts as failed: asked again next time
        if (current() !== here) return;
        if (n > 0) done = here;
        else due = here;
      })
      .catch(() => {})
      .finally(() => {
        checking = false;
        if (due) sync();
      });
  }

  document.addEventListener("ks-dialog-change", () => sync());

  return { sync, recheck: sync };
}
