// The marks of records open in a viewer: "Открыт онлайн" for the service's online window and
// "Открыт офлайн" for the local Romexis. Files and studies are matched by id and key; names of
// patients are never compared.
import { html } from "./format.js";

const positive = (v) => Number.isSafeInteger(Number(v)) && Number(v) > 0;

// records: the shown records; studies: the local studies behind them; online: {open, file,
// record}; local: the local viewer's status or null.
export function viewerBadges(records, studies, online, local) {
  const shown = (records || []).filter((r) => r && typeof r === "object");
  const list = (studies || []).filter((s) => s && typeof s === "object");
  let onlineOpen = false;
  if (online && online.open && positive(online.file)) {
    const file = Number(online.file);
    if (positive(online.record)) {
      onlineOpen = shown.some((r) => Number(r.id) === Number(online.record));
    } else {
      onlineOpen = shown.some((r) => (r.files || []).some((f) => f && f.ct && Number(f.id) === file)) ||
        list.some((s) => !s.imported && !s.attachment && Number(s.fileId) === file);
    }
  }
  const offlineOpen = Boolean(local && local.study) && list.some((s) => s.key === local.study && !s.attachment);
  const marks = [];
  if (onlineOpen) marks.push(html`<span class="record-viewer is-online" aria-label="Открыт онлайн"><i class="ri-global-line" aria-hidden="true"></i><span>Открыт онлайн</span></span>`);
  if (offlineOpen) marks.push(html`<span class="record-viewer is-offline" aria-label="Открыт офлайн"><i class="ri-computer-line" aria-hidden="true"></i><span>Открыт офлайн</span></span>`);
  return html`${marks}`;
}

// Replaces the host's markup only when it changed, so that nothing flickers on a state push.
export function updateViewerBadgeHost(host, markup) {
  if (!host) return false;
  const text = String(markup);
  if (host.dataset.viewerMarkup === text) return false;
  host.innerHTML = text;
  host.dataset.viewerMarkup = text;
  return true;
}
