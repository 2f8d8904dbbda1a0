// The service's records list (pages `records` and `directions`) and the saved patients page.
// The list is read page by page through Request, refreshed in the background in place, and keeps
// scroll and focus across refreshes and returns from a card.
import { html, queryPath, positiveId } from "./format.js";
import { indicatorsMarkup, duplicateBadge, savedPatientRows, savedPatientRow, shownSavedPatients } from "./local-library.js";
import { syncMarkupRows } from "./keyed-rows.js";

export { duplicateBadge };

const LIST_FAILED = "Не удалось получить список пациентов";
const LOAD_FAILED = "Не удалось загрузить пациентов";
const PAGING_LABEL = "Загружаем страницу…";
const SEARCH_DELAY = 300;
const REFRESH_EVERY = 5 * 60 * 1000;

// Pager items: numbers and "gap". The first and last 3 pages (1 on narrow windows), the current one
// and its neighbours; a gap of exactly one page shows that page.
export function paginationItems(current, total, compact = false) {
  const last = Math.max(1, Math.trunc(Number(total)) || 1);
  const page = Math.min(last, Math.max(1, Math.trunc(Number(current)) || 1));
  const edge = compact ? 1 : 3;
  const keep = new Set();
  for (let i = 1; i <= Math.min(edge, last); i++) keep.add(i);
  for (let i = Math.max(1, last - edge + 1); i <= last; i++) keep.add(i);
  for (let i = page - 1; i <= page + 1; i++) if (i >= 1 && i <= last) keep.add(i);
  const sorted = [...keep].sort((a, b) => a - b);
  const out = [];
  for (let i = 0; i < sorted.length; i++) {
    if (i > 0) {
      const gap = sorted[i] - sorted[i - 1];
      if (gap === 2) out.push(sorted[i] - 1);
      else if (gap > 2) out.push("gap");
    }
    out.push(sorted[i]);
  }
  return out;
}

// Checks and normalises a page reply; throws with the list's text when it is not a list of records.
export function normalizeReply(reply, requestedPage) {
  const items = reply && reply.items;
  if (!Array.isArray(items) || !items.every((r) => r && typeof r === "object" && Number.isSafeInteger(r.id) && r.id > 0)) {
    throw new Error(LIST_FAILED);
  }
  const byId = new Map();
  for (const record of items) byId.set(record.id, record); // later wins, first place kept
  const pages = Math.max(1, Math.trunc(Number(reply.pages)) || 1);
  const raw = Number.isFinite(Number(reply.page)) && reply.page !== null && reply.page !== undefined ? Math.trunc(Number(reply.page)) : requestedPage;
  const page = Math.min(pages, Math.max(1, raw || 1));
  const total = Math.max(0, Math.trunc(Number(reply.total)) || 0);
  return { items: [...byId.values()], page, pages, total };
}

export function createRecordsView(ops) {
  const { main, tools, pager, remote, dates, state, shell } = ops;
  const search = tools.querySelector("#search");
  const employee = tools.querySelector("#employee-filter");
  const status = tools.querySelector("#record-search-status");
  const createButton = tools.querySelector("[data-action='new-direction']");
  const localSearch = document.getElementById("local-search");
  const badges = (record) => (ops.viewerBadges ? ops.viewerBadges(record) : "");
  const active = () => Boolean(ops.account()) && (shell.page === "records" || shell.page === "directions");

  const list = {
    query: "", filter: "all", serial: 0, timer: 0, busy: false, paging: false, composing: false, data: null,
    employee: 0, employeeSerial: 0, refreshTimer: 0, refreshing: null, nextRefresh: 0, shown: false,
    target: null, studiesSig: "", narrow: window.innerWidth <= 1000,
  };

  const owner = () => { const a = ops.account(); return a ? `${a.kind}-${a.id}` : ""; };
  const isClinic = () => (ops.account() || {}).kind === "clinic";

  function studiesSignature() {
    return JSON.stringify(ops.studies().map((s) => [s.record && s.record.id, s.fileId, s.key, s.attachment, s.bytes, s.missing, s.downloadedAt]));
  }

  function rowMarkup(record) {
    return html`<button type="button" class="patient-row" data-record-id="${record.id}">
      <span class="patient-date">${dates(record.date)}</span>
      <span class="patient-name">${record.name}</span>
      <span class="patient-doctor" data-tooltip="${record.doctor || ""}">${record.doctor}</span>
      ${duplicateBadge(record)}${badges(record)}${indicatorsMarkup(record, ops.studies())}
    </button>`;
  }

  function listElement() { return main.querySelector(".records-list"); }

  function renderRows() {
    const title = list.filter === "direction" ? html`<h2 class="page-title">Направления</h2>` : "";
    const items = list.data.items;
    main.innerHTML = String(html`<section class="records-page">${title}<div class="records-list" role="list">${items.length ? items.map(rowMarkup) : html`<p class="list-empty">Ничего не найдено</p>`}</div></section>`);
  }

  function renderPager() {
    pager.replaceChildren();
    const data = list.data;
    if (!data || data.pages <= 1 || !list.shown) return;
    const button = (label, page, extra = {}) => {
      const b = document.createElement("button");
      b.type = "button";
      b.className = "pager-button" + (extra.current ? " is-current" : "");
      b.textContent = label;
      b.dataset.pagerPage = String(page);
      if (extra.aria) b.setAttribute("aria-label", extra.aria);
      if (extra.current) b.setAttribute("aria-current", "page");
      b.disabled = Boolean(extra.disabled) || list.busy;
      return b;
    };
    pager.append(button("‹", data.page - 1, { aria: "Предыдущая страница", disabled: data.page <= 1 }));
    for (const item of paginationItems(data.page, data.pages, list.narrow)) {
      if (item === "gap") {
        const gap = document.createElement("span");
        gap.className = "pager-gap";
        gap.textContent = "…";
        pager.append(gap);
      } else pager.append(button(String(item), item, { current: item === data.page }));
    }
    pager.append(button("›", data.page + 1, { aria: "Следующая страница", disabled: data.page >= data.pages }));
  }

  function setBusy(on) {
    list.busy = on;
    main.inert = on;
    main.setAttribute("aria-busy", on ? "true" : "false");
    tools.classList.toggle("is-loading", on);
    if (on) status.textContent = "Поиск…";
    for (const b of pager.querySelectorAll("button")) b.disabled = on || b.disabled;
  }

  // The content transition of a change of page; it ends with the load that began it, or with the
  // list's suspension (whatever comes next begins its own).
  function beginPaging() {
    list.paging = true;
    ops.transition(PAGING_LABEL);
  }
  function endPaging() {
    if (!list.paging) return;
    list.paging = false;
    ops.transitionDone();
  }

  function commitLayout() {
    tools.hidden = false;
    search.disabled = false;
    createButton.hidden = list.filter !== "direction";
    if (search.value !== list.query) search.value = list.query;
  }

  function scheduleRefresh() {
    clearTimeout(list.refreshTimer);
    list.nextRefresh = Date.now() + REFRESH_EVERY;
    list.refreshTimer = setTimeout(checkForUpdates, REFRESH_EVERY);
  }

  async function load(page, position = null, paging = false) {
    clearTimeout(list.timer);
    list.timer = 0;
    if (!active()) return;
    list.target = { page, position };
    const serial = ++list.serial;
    const who = owner();
    setBusy(true);
    if (paging) beginPaging();
    const params = { q: list.query, filter: list.filter, page };
    if (isClinic() && list.employee) params.doctor = list.employee;
    let data;
    try {
      data = normalizeReply(await remote(queryPath("/records", params)), page);
    } catch (err) {
      if (serial !== list.serial || who !== owner() || !active()) return;
      commitLayout();
      list.data = null;
      pager.replaceChildren();
      setBusy(false);
      endPaging();
      status.textContent = "";
      main.innerHTML = String(html`<section class="connection-page error-page"><p class="connection-text">${(err && err.message) || LOAD_FAILED}</p><button type="button" class="ks-button" data-records-retry="1"><i class="ri-refresh-line" aria-hidden="true"></i><span>Повторить</span></button></section>`);
      return;
    }
    if (serial !== list.serial || who !== owner() || !active()) return;
    list.data = data;
    list.studiesSig = studiesSignature();
    list.shown = true;
    commitLayout();
    renderRows();
    const scroller = document.scrollingElement || document.documentElement;
    scroller.scrollTop = position && position.page === data.page ? position.scroll || 0 : 0;
    setBusy(false);
    endPaging();
    renderPager();
    if (position && position.recordId) main.querySelector(`[data-record-id="${positiveId(position.recordId)}"]`)?.focus();
    if (paging) pager.querySelector("[aria-current='page']")?.focus();
    status.textContent = "Записей: " + data.total;
    scheduleRefresh();
  }

  // Rows keyed by record id: kept rows are updated in place, new ones inserted, gone ones removed;
  // the first visible kept row stays where it was and a focused row keeps the focus.
  function reconcilePatientRows(items) {
    const container = listElement();
    if (!container) return 0;
    const scroller = document.scrollingElement || document.documentElement;
    const rows = [...container.querySelectorAll(".patient-row")];
    const wanted = new Set(items.map((r) => String(r.id)));
    const focused = rows.indexOf(document.activeElement);
    const anchor = rows.find((row) => wanted.has(row.dataset.recordId) && row.getBoundingClientRect().bottom > 0);
    const anchorTop = anchor ? anchor.getBoundingClientRect().top : 0;
    container.querySelector(".list-empty")?.remove();
    // Keys are the rows' data-record-id texts, so the service's numeric ids are compared as text.
    const byId = new Map(rows.map((row) => [row.dataset.recordId, row]));
    const added = syncMarkupRows(container, byId, items.map((record) => ({ id: String(record.id), record })), ({ record }) => rowMarkup(record));
    if (!items.length) container.innerHTML = String(html`<p class="list-empty">Ничего не найдено</p>`);
    if (anchor && anchor.isConnected) scroller.scrollTop += anchor.getBoundingClientRect().top - anchorTop;
    if (focused >= 0 && !rows[focused].isConnected) {
      const now = container.querySelectorAll(".patient-row");
      (now[Math.min(focused, now.length - 1)] || search).focus();
    }
    return added;
  }

  async function checkForUpdates() {
    if (!active() || !list.data || list.busy || list.composing || list.timer || list.refreshing) return;
    if (!ops.online() || document.visibilityState !== "visible" || Date.now() < list.nextRefresh) return;
    const serial = list.serial;
    const who = owner();
    const params = { q: list.query, filter: list.filter, page: list.data.page };
    if (isClinic() && list.employee) params.doctor = list.employee;
    list.refreshing = remote(queryPath("/records", params));
    let data;
    try {
      data = normalizeReply(await list.refreshing, list.data.page);
    } catch {
      scheduleRefresh();
      return;
    } finally {
      list.refreshing = null;
    }
    if (serial !== list.serial || who !== owner() || !active() || !ops.online()) return;
    const redraw = data.page !== list.data.page || data.pages !== list.data.pages;
    list.data = data;
    const added = reconcilePatientRows(data.items);
    if (redraw) renderPager();
    status.textContent = (added ? `Добавлено записей: ${added}. ` : "") + "Записей: " + data.total;
    scheduleRefresh();
  }

  async function loadEmployees() {
    if (!isClinic()) { employee.hidden = true; return; }
    const serial = ++list.employeeSerial;
    const who = owner();
    employee.hidden = false;
    try {
      const reply = await remote("/options");
      if (serial !== list.employeeSerial || who !== owner()) return;
      const doctors = (reply && Array.isArray(reply.doctors) ? reply.doctors : []).filter((d) => d && Number.isSafeInteger(d.id) && d.id > 0);
      if (!doctors.some((d) => d.id === list.employee)) list.employee = 0;
      employee.disabled = false;
      employee.dataset.tooltip = "Фильтр по сотруднику клиники";
      employee.replaceChildren(new Option("Все сотрудники", "0"), ...doctors.map((d) => new Option(String(d.name ?? ""), String(d.id))));
      employee.value = String(list.employee);
    } catch (err) {
      if (serial !== list.employeeSerial || who !== owner()) return;
      list.employee = 0;
      employee.replaceChildren(new Option("Сотрудники недоступны", "0"));
      employee.disabled = true;
      employee.dataset.tooltip = (err && err.message) || "Не удалось получить сотрудников";
    }
  }

  async function show(filter, position = null) {
    list.filter = filter === "direction" ? "direction" : "all";
    list.shown = true;
    loadEmployees();
    const own = position && position.owner === owner() && position.filter === list.filter && position.employee === list.employee;
    if (own) {
      list.query = position.query || "";
      await load(position.page || 1, position);
    } else await load(1);
  }

  function capture(recordId) {
    if (!list.shown || list.busy || !list.data) return null;
    return {
      owner: owner(), filter: list.filter, query: list.query, employee: list.employee, page: list.data.page,
      scroll: (document.scrollingElement || document.documentElement).scrollTop, recordId,
    };
  }

  function suspend() {
    list.serial++;
    list.employeeSerial++;
    clearTimeout(list.timer);
    list.timer = 0;
    clearTimeout(list.refreshTimer);
    list.shown = false;
    setBusy(false);
    endPaging();
    pager.replaceChildren();
    // Away from the list (a patient's card) its search has nothing to act on: shown disabled
    // rather than taking text that would be lost.
    search.disabled = true;
  }

  function hide() {
    suspend();
    tools.hidden = true;
  }

  function reset(keepLayout = false) {
    suspend();
    Object.assign(list, { query: "", employee: 0, data: null, target: null, studiesSig: "" });
    search.value = "";
    if (!keepLayout) {
      tools.hidden = true;
      status.textContent = "";
    }
  }

  function updateLocalFiles() {
    if (!list.data || !list.shown) return;
    const sig = studiesSignature();
    if (sig === list.studiesSig) return;
    list.studiesSig = sig;
    reconcilePatientRows(list.data.items);
  }

  function renderLocal() {
    const focusedSearch = document.activeElement === localSearch;
    const start = localSearch.selectionStart;
    const end = localSearch.selectionEnd;
    const focusKey = document.activeElement && document.activeElement.closest("[data-key]")?.dataset.key;
    const focusDelete = Boolean(document.activeElement && document.activeElement.dataset?.localDelete);
    const looks = { dates, badges };
    const groups = shownSavedPatients(ops.studies(), shell.localQuery);
    const shown = main.querySelector(".local-page > .saved-patients");
    if (shown && groups.length) {
      const rows = new Map([...shown.children].map((row) => [row.dataset.key, row]));
      syncMarkupRows(shown, rows, groups.map((g) => ({ id: g.key, g })), ({ g }) => savedPatientRow(g, looks));
    } else {
      main.innerHTML = String(html`<section class="local-page">${savedPatientRows(ops.studies(), shell.localQuery, looks)}</section>`);
    }
    if (focusedSearch) {
      localSearch.focus();
      try { localSearch.setSelectionRange(start, end); } catch { /* search fields may refuse */ }
    } else if (focusKey) {
      const row = [...main.querySelectorAll("[data-key]")].find((r) => r.dataset.key === focusKey);
      row?.querySelector(focusDelete ? "[data-local-delete]" : ".patient-open")?.focus();
    }
  }

  // ---- events ----

  search.addEventListener("input", () => {
    list.serial++;
    setBusy(false);
    list.query = search.value.trim();
    clearTimeout(list.timer);
    list.timer = 0;
    if (list.composing) return;
    if (!list.query) load(1);
    else list.timer = setTimeout(() => load(1), SEARCH_DELAY);
  });
  search.addEventListener("keydown", (ev) => { if (ev.key === "Enter" && list.timer) load(1); });
  search.addEventListener("compositionstart", () => { list.composing = true; clearTimeout(list.timer); list.timer = 0; });
  search.addEventListener("compositionend", () => {
    list.composing = false;
    list.query = search.value.trim();
    list.timer = setTimeout(() => load(1), SEARCH_DELAY);
  });
  employee.addEventListener("change", () => { list.employee = positiveId(employee.value) || 0; load(1); });
  localSearch?.addEventListener("input", () => { shell.localQuery = localSearch.value; renderLocal(); });
  window.addEventListener("resize", () => {
    const narrow = window.innerWidth <= 1000;
    if (narrow !== list.narrow) { list.narrow = narrow; renderPager(); }
  });
  document.addEventListener("visibilitychange", () => checkForUpdates());

  function click(el) {
    if (el.dataset.recordsRetry) {
      const target = list.target || { page: 1 };
      load(target.page, target.position);
      return true;
    }
    if (el.dataset.pagerPage && pager.contains(el)) {
      const page = Number(el.dataset.pagerPage);
      if (list.data && page >= 1 && page <= list.data.pages && page !== list.data.page) load(page, null, true);
      return true;
    }
    return false;
  }

  return {
    show, capture, suspend, hide, reset, checkForUpdates, backgroundCheck: checkForUpdates, updateLocalFiles,
    refreshIndicators: updateLocalFiles, updateViewerBadges: updateLocalFiles, renderLocal, click,
    reconcilePatientRows,
  };
}
