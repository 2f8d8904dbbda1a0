// The account menu under the account's name and the account sections it leads to: profile,
// payouts, statistics, laboratory orders, the doctor's bonus request and the password change.
// Every section is read through Request when shown; every change is a POST to "/actions".
import { html, raw, queryPath, positiveId } from "./format.js";

const SECTIONS = [
  ["directions", "Направления"], ["lab", "Зуботехника"], ["statistics", "Статистика"],
  ["payments", "Выплаты"], ["profile", "Профиль"],
];
const COLORS = ["#1f94bd", "#9771ca", "#36a88c", "#db973f", "#d46887", "#5a88d1"];
const MONTHS = ["Январь", "Февраль", "Март", "Апрель", "Май", "Июнь", "Июль", "Август", "Сентябрь", "Октябрь", "Ноябрь", "Декабрь"];
const DEPARTMENTS = [[1, "Рентген Диагностический Центр"], [2, "Зуботехника"], [3, "Хирургические шаблоны"], [4, "Элайнеры"]];
const HEX32 = /^[0-9a-f]{32}$/;

export function cabinetSections(account) {
  const caps = (account && account.capabilities) || {};
  return SECTIONS.filter(([key]) => key === "directions" || key === "profile" || caps[key] === true)
    .map(([key, label]) => ({ key, label }));
}

export function accountLabel(account) {
  const name = String((account && account.name) || "").trim();
  const words = name.split(/\s+/).filter(Boolean);
  if (account && account.kind === "doctor" && words.length >= 3) {
    return [words[0], ...words.slice(1).map((w) => w[0] + ".")].join(" ");
  }
  return name;
}

const ruInt = (n) => Math.round(n).toLocaleString("ru-RU");
const usable = (v) => {
  const n = typeof v === "number" ? v : typeof v === "string" && v.trim() !== "" ? Number(v) : NaN;
  return Number.isFinite(n) && n >= 0 ? n : null;
};

// The chart's geometry, apart from markup so that tests read the coordinates. Values that are not
// finite non-negative numbers are left out: they neither scale the chart nor draw a point.
export function chartPoints(labels, series) {
  const count = labels.length;
  let max = 0;
  for (const s of series) for (const v of (s && Array.isArray(s.data) ? s.data : [])) { const n = usable(v); if (n !== null && n > max) max = n; }
  if (max < 1) max = Math.max(max, 1);
  const x = (i) => (count <= 1 ? 48 : 48 + (i * 636) / (count - 1));
  const y = (v) => 180 - (v / max) * 155;
  const lines = series.map((s) => {
    const data = s && Array.isArray(s.data) ? s.data : [];
    const points = [];
    for (let i = 0; i < count; i++) { const n = usable(data[i]); if (n !== null) points.push({ i, x: x(i), y: y(n), value: n }); }
    return { name: String((s && s.name) ?? ""), points };
  });
  return { max, x, y, lines, grid: [0, 0.25, 0.5, 0.75, 1].map((f) => ({ value: max * f, y: y(max * f) })) };
}

export function statChart(title, labels, series, suffix = "") {
  if (!Array.isArray(labels) || !labels.length || !Array.isArray(series) || !series.length) return "";
  const geo = chartPoints(labels, series);
  const step = Math.ceil(labels.length / 12);
  const grid = geo.grid.map((g) => html`<line x1="48" x2="684" y1="${g.y}" y2="${g.y}" class="chart-grid"/><text x="42" y="${g.y + 4}" text-anchor="end" class="chart-tick">${ruInt(g.value)}</text>`);
  const lines = geo.lines.map((l, k) => html`<polyline fill="none" stroke="${COLORS[k % COLORS.length]}" stroke-width="2" points="${l.points.map((p) => `${p.x},${p.y}`).join(" ")}"/>`);
  const columns = labels.map((label, i) => {
    const parts = geo.lines.map((l) => {
      const p = l.points.find((q) => q.i === i);
      return `${l.name} — ${p ? ruInt(p.value) : "—"}${suffix}`;
    });
    const w = labels.length > 1 ? 636 / (labels.length - 1) : 40;
    return html`<rect class="chart-column" x="${geo.x(i) - w / 2}" y="25" width="${w}" height="155" fill="transparent" tabindex="0" data-tooltip="${`${label}: ${parts.join("; ")}`}"><title>${`${label}: ${parts.join("; ")}`}</title></rect>`;
  });
  const axis = labels.map((label, i) => (i % step === 0 || i === labels.length - 1
    ? html`<text x="${geo.x(i)}" y="200" text-anchor="middle" class="chart-axis">${label}</text>` : ""));
  const legend = geo.lines.map((l, k) => html`<span class="chart-legend-item"><i style="${`background:${COLORS[k % COLORS.length]}`}"></i>${l.name}</span>`);
  return html`<figure class="stat-chart"><svg viewBox="0 0 720 215" width="720" height="215" role="img" aria-label="${title}"><title>${title}</title>${grid}${lines}${columns}${axis}</svg><figcaption class="chart-legend">${legend}</figcaption></figure>`;
}

// "5 000 ₽": Russian grouping of whole amounts (the grouping space is a no-break space).
function amount(value) {
  const n = Number(value);
  return (Number.isFinite(n) ? n : 0).toLocaleString("ru-RU", { maximumFractionDigits: 2 }) + " ₽";
}

export function createAccountMenu(ops) {
  const { state, shell, remote, modal, closeModal, toast, onlineGuard, requestId, dates } = ops;
  const nameButton = document.getElementById("account-name");
  const menu = document.getElementById("account-menu");
  const account = () => (state() && state().account) || null;
  const network = () => (state() && state().network) || "checking";
  const key = () => { const a = account(); return a ? `${a.kind}-${a.id}` : ""; };
  let builtFor = "";
  let opening = 0;
  let sending = false;
  let bonusRun = 0;
  let bonusBusy = false;
  let lastNetwork = "";

  const offered = (page) => cabinetSections(account()).some((s) => s.key === page);

  function build() {
    const a = account();
    const doctor = a && a.kind === "doctor";
    const items = cabinetSections(a).map((s) => html`<button type="button" role="menuitem" class="menu-item" data-menu-page="${s.key}">${s.label}</button>`);
    menu.setAttribute("role", "menu");
    menu.innerHTML = String(html`${doctor ? html`<button type="button" role="menuitem" class="menu-item menu-bonus" data-menu-bonus="1" hidden>Бонус: <span class="menu-bonus-value"></span></button><hr class="menu-divider menu-bonus-divider" hidden>` : ""}${items}<hr class="menu-divider"><button type="button" role="menuitem" class="menu-item" data-menu-password="1">Изменить пароль</button>`);
  }

  function update() {
    const a = account();
    nameButton.textContent = a ? accountLabel(a) : "";
    nameButton.setAttribute("aria-label", a ? "Разделы кабинета: " + (a.name || "") : "Разделы кабинета");
    const sig = a ? `${key()}\n${cabinetSections(a).map((s) => s.key).join(",")}` : "";
    if (sig !== builtFor) { builtFor = sig; close(false); build(); }
    if (!menu.hidden && network() !== lastNetwork) { lastNetwork = network(); bonusLine(); }
    if (!menu.hidden && (!a || document.getElementById("cabinet").hidden || document.querySelector("dialog[open]"))) close(false);
  }

  function place() {
    const r = nameButton.getBoundingClientRect();
    menu.style.position = "fixed";
    menu.style.top = `${r.bottom + 6}px`;
    menu.style.right = `${Math.max(8, window.innerWidth - r.right)}px`;
    menu.style.maxHeight = `${Math.max(80, window.innerHeight - r.bottom - 14)}px`;
    menu.style.overflowY = "auto";
  }

  function enabledItems() { return [...menu.querySelectorAll(".menu-item")].filter((b) => !b.hidden && !b.disabled); }

  function open(focus) {
    if (!account() || document.getElementById("cabinet").hidden || document.querySelector("dialog[open]")) return;
    build();
    place();
    menu.hidden = false;
    nameButton.setAttribute("aria-expanded", "true");
    lastNetwork = network();
    bonusLine();
    const items = enabledItems();
    if (focus === "first") items[0]?.focus();
    if (focus === "last") items[items.length - 1]?.focus();
  }

  function close(restoreFocus = false) {
    if (menu.hidden) return;
    menu.hidden = true;
    opening++;
    nameButton.setAttribute("aria-expanded", "false");
    if (restoreFocus) nameButton.focus();
  }

  // The bonus line is shown only when the profile, read now, says the balance is not hidden.
  async function bonusLine() {
    const line = menu.querySelector(".menu-bonus");
    const divider = menu.querySelector(".menu-bonus-divider");
    if (!line) return;
    line.hidden = true;
    divider.hidden = true;
    const a = account();
    if (network() !== "online") return;
    const run = ++opening;
    const current = () => run === opening && !menu.hidden && account() === a && network() === "online";
    let profile;
    try { profile = await remote("/profile"); } catch { return; }
    if (!current()) return;
    const pa = profile && profile.account;
    const hide = profile && profile.hideBalance;
    if (!pa || pa.kind !== a.kind || pa.id !== a.id || !(hide === false || hide === 0 || hide === "0")) return;
    const value = line.querySelector(".menu-bonus-value");
    value.textContent = "…";
    line.hidden = false;
    divider.hidden = false;
    try {
      const form = await remote("/bonus-form");
      if (!current()) return;
      const n = form && typeof form.available === "number" && Number.isFinite(form.available) ? form.available : null;
      value.textContent = n === null ? "недоступен" : amount(n);
    } catch {
      if (current()) value.textContent = "недоступен";
    }
  }

  menu.addEventListener("keydown", (ev) => {
    const items = enabledItems();
    const at = items.indexOf(document.activeElement);
    if (ev.key === "ArrowDown") { ev.preventDefault(); items[(at + 1) % items.length]?.focus(); }
    else if (ev.key === "ArrowUp") { ev.preventDefault(); items[(at - 1 + items.length) % items.length]?.focus(); }
    else if (ev.key === "Home") { ev.preventDefault(); items[0]?.focus(); }
    else if (ev.key === "End") { ev.preventDefault(); items[items.length - 1]?.focus(); }
    else if (ev.key === "Tab") { ev.preventDefault(); close(true); }
    else if (ev.key === "Escape") { ev.preventDefault(); close(true); }
  });
  nameButton.addEventListener("keydown", (ev) => {
    if (ev.key === "ArrowDown") { ev.preventDefault(); open("first"); }
    else if (ev.key === "ArrowUp") { ev.preventDefault(); open("last"); }
  });
  document.addEventListener("pointerdown", (ev) => { if (!menu.hidden && !menu.contains(ev.target) && ev.target !== nameButton && !nameButton.contains(ev.target)) close(false); });
  document.addEventListener("focusin", (ev) => { if (!menu.hidden && !menu.contains(ev.target) && ev.target !== nameButton) close(false); });
  window.addEventListener("resize", () => { if (!menu.hidden) place(); });

  // ---- sections ----

  const main = () => document.getElementById("main");
  function guarded(page) {
    const serial = shell.requestSerial;
    const generation = shell.ownerGeneration;
    return () => ops.isActive(serial, generation) && shell.page === page;
  }

  // Parts of a line joined by " · ", leaving out the missing ones (a clinic has no phone, say).
  const contactLine = (...parts) => parts.map((v) => String(v ?? "").trim()).filter(Boolean).join(" · ");

  async function renderProfile() {
    const ok = guarded("profile");
    const p = (await remote("/profile")) || {};
    if (!ok()) return;
    const a = account();
    const doctor = a.kind === "doctor";
    const hide = p.hideBalance === true || p.hideBalance === 1 || p.hideBalance === "1" ? "1" : "0";
    const dept = String(p.menuDefault ?? "1");
    main().innerHTML = String(html`<section class="account-page profile-page">
      <h2 class="page-title">${(p.account && p.account.name) || a.name}</h2>
      ${contactLine(p.email, p.phone) ? html`<p class="page-subtitle">${contactLine(p.email, p.phone)}</p>` : ""}
      <div class="ks-card"><h3>Настройки кабинета</h3>
        ${doctor ? html`<label class="form-row"><span>Отображение баланса</span><select id="profile-balance" class="ks-input"><option value="0" ${raw(hide === "0" ? "selected" : "")}>Отразить баланс</option><option value="1" ${raw(hide === "1" ? "selected" : "")}>Скрыть баланс</option></select></label>` : ""}
        <label class="form-row"><span>Отдел по умолчанию</span><select id="profile-department" class="ks-input">${DEPARTMENTS.map(([v, t]) => html`<option value="${v}" ${raw(String(v) === dept ? "selected" : "")}>${t}</option>`)}</select></label>
        <button type="button" class="ks-button ks-button-primary" data-account-action="save-profile">Сохранить</button>
      </div></section>`);
  }

  function saveProfile() {
    const balance = account().kind === "clinic" ? "0" : (document.getElementById("profile-balance")?.value || "0");
    submitAction({ action: "save_settings", requestId: requestId(), data: { profile_menu_default: document.getElementById("profile-department").value, profile_balance_visibility: balance } },
      () => { if (shell.page === "profile") renderProfile().catch(ops.failure); });
  }

  const STATUS = { 1: "Ожидание", 2: "Ожидание", 3: "Обработано", 4: "Отменено" };
  async function renderPayments() {
    const ok = guarded("payments");
    const reply = (await remote("/payments")) || {};
    if (!ok()) return;
    const items = Array.isArray(reply.items) ? reply.items : [];
    const doctor = account().kind === "doctor";
    main().innerHTML = String(html`<section class="account-page payments-page">
      <div class="page-head"><h2 class="page-title">Выплаты</h2>${doctor ? html`<button type="button" class="ks-button" data-account-action="bonus">Запросить вывод</button>` : ""}</div>
      ${items.length ? html`<table class="ks-table"><thead><tr><th>Дата</th><th>Сумма</th><th>Статус</th><th>Комментарий</th></tr></thead><tbody>${items.map((p) => html`<tr>
        <td>${dates(p.created_at)}</td><td>${amount(p.amount)}</td><td>${STATUS[Number(p.status)] || "—"}</td>
        <td>${p.reason || ""}${p.cancel_reason ? html`<div class="cancel-reason">${p.cancel_reason}</div>` : ""}
        ${p.source_type === "doctor_bonus_portal" && Number(p.status) === 1 && positiveId(p.id) ? html`<button type="button" class="link-button" data-cancel-payout="${positiveId(p.id)}">Отменить</button>` : ""}</td></tr>`)}</tbody></table>`
        : html`<p class="list-empty">История выплат пока пуста</p>`}</section>`);
  }

  function askCancel(id) {
    modal("Отменить запрос выплаты?", html`<p class="dialog-text">${`Отменить собственный запрос #${id}?`}</p><div class="dialog-actions"><button type="button" class="ks-button" data-action="close-modal">Назад</button><button type="button" class="ks-button ks-button-danger" data-confirm-cancel="${id}">Отменить запрос</button></div>`, "payout-cancel");
  }

  async function renderStatistics(year, month) {
    const now = new Date().getFullYear();
    const y = year === "all" ? "all" : (Number.isSafeInteger(Number(year)) && Number(year) >= 2020 ? Number(year) : now);
    const m = Number.isSafeInteger(Number(month)) && Number(month) >= 0 && Number(month) <= 12 ? Number(month) : 0;
    const ok = guarded("statistics");
    const s = (await remote(queryPath("/statistics", { year: y, month: m }))) || {};
    if (!ok()) return;
    const years = [];
    for (let v = now; v >= 2020; v--) years.push(v);
    const rows = Array.isArray(s.price_table_rows) ? s.price_table_rows : [];
    main().innerHTML = String(html`<section class="account-page statistics-page">
      <div class="page-head"><h2 class="page-title">Статистика ЛК</h2>
        <select id="stat-year" class="ks-input" aria-label="Год">${years.map((v) => html`<option value="${v}" ${raw(v === y ? "selected" : "")}>${v}</option>`)}<option value="all" ${raw(y === "all" ? "selected" : "")}>Все годы</option></select>
        <select id="stat-month" class="ks-input" aria-label="Месяц"><option value="0">Все месяцы</option>${MONTHS.map((t, i) => html`<option value="${i + 1}" ${raw(i + 1 === m ? "selected" : "")}>${t}</option>`)}</select></div>
      <div class="stat-cards"><div class="ks-card"><span>Пациенты</span><strong>${Number(s.patients_total) || 0}</strong></div>
        <div class="ks-card"><span>Бонусы</span><strong>${amount(s.bonus_sum)}</strong></div>
        <div class="ks-card"><span>Невыплаченные бонусы</span><strong>${amount(s.unpaid_bonus_sum)}</strong></div></div>
      ${statChart("Бонусы", Array.isArray(s.revenue_labels) ? s.revenue_labels.map(String) : [], Array.isArray(s.revenue_series) ? s.revenue_series : [], " ₽")}
      ${rows.length ? html`<table class="ks-table"><thead><tr><th>Услуга</th><th>Пациенты</th><th>Бонусы</th><th>Не выплачено</th></tr></thead><tbody>${rows.map((r) => html`<tr><td>${r.name ?? r.price_name ?? ""}</td><td>${r.patients_count ?? "—"}</td><td>${amount(r.bonus)}</td><td>${amount(r.unpaid_bonus)}</td></tr>`)}</tbody></table>` : html`<p class="list-empty">Нет данных за выбранный период</p>`}
    </section>`);
    const again = () => renderStatistics(document.getElementById("stat-year").value, document.getElementById("stat-month").value).catch(ops.failure);
    document.getElementById("stat-year").addEventListener("change", again);
    document.getElementById("stat-month").addEventListener("change", again);
  }

  async function renderLab() {
    const f = shell.labFilters;
    const page = Math.max(1, Math.trunc(Number(f.page)) || 1);
    const partner = positiveId(f.partner) || 0;
    const ok = guarded("lab");
    const reply = (await remote(queryPath("/lab", { q: f.q || "", stage: f.stage || "", partner, page }))) || {};
    if (!ok()) return;
    const items = Array.isArray(reply.items) ? reply.items : [];
    const partners = (Array.isArray(reply.partners) ? reply.partners : []).filter((p) => p && positiveId(p.id));
    const pages = Math.max(1, Math.trunc(Number(reply.pages)) || 1);
    const current = Math.min(pages, Math.max(1, Math.trunc(Number(reply.page)) || page));
    const stages = [["", "Все этапы"], ["overdue", "Просроченные"], ["finished", "Завершённые"], ["110", "На примерке"]];
    const percent = (v) => { const n = Number(v); return `${Number.isFinite(n) ? n : 0}%`; };
    main().innerHTML = String(html`<section class="account-page lab-page">
      <div class="page-head"><h2 class="page-title">Зуботехника</h2>
        <input id="lab-q" class="ks-input" type="search" placeholder="Номер заявки или пациент" value="${f.q || ""}">
        <select id="lab-stage" class="ks-input">${stages.map(([v, t]) => html`<option value="${v}" ${raw(v === (f.stage || "") ? "selected" : "")}>${t}</option>`)}</select>
        <select id="lab-partner" class="ks-input"><option value="0">${account().kind === "doctor" ? "Все клиники" : "Все врачи"}</option>${partners.map((p) => html`<option value="${positiveId(p.id)}" ${raw(positiveId(p.id) === partner ? "selected" : "")}>${p.name}</option>`)}</select>
        <button type="button" class="ks-button" data-account-action="lab-find">Найти</button></div>
      ${items.length ? html`<table class="ks-table"><thead><tr><th>Заявка</th><th>Пациент</th><th>Этап</th><th>Оплата</th></tr></thead><tbody>${items.map((o) => html`<tr>
        <td>${o.num}<div class="muted">${dates(o.log)}</div></td>
        <td>${o.patient}<div class="muted">${contactLine(o.type, o.clinic)}</div><div class="muted">${o.doctor}</div></td>
        <td>${o.stage}<div class="muted">${dates(o.uptime)}</div></td><td>${percent(o.paid)}</td></tr>`)}</tbody></table>` : html`<p class="list-empty">Заявок нет</p>`}
      <div class="lab-pager"><button type="button" class="ks-button" data-lab-page="${current - 1}" ${raw(current <= 1 ? "disabled" : "")}>‹</button>
        <span>${`${current} / ${pages} · Заявок: ${Number(reply.total) || 0}`}</span>
        <button type="button" class="ks-button" data-lab-page="${current + 1}" ${raw(current >= pages ? "disabled" : "")}>›</button>
        <button type="button" class="link-button" data-account-action="lab-new">Новая заявка</button></div></section>`);
  }

  async function submitAction(payload, after) {
    if (sending) return;
    sending = true;
    const buttons = [...document.querySelectorAll("#modal-body button")];
    for (const b of buttons) b.disabled = true;
    let reply;
    try {
      reply = await remote("/actions", "POST", payload);
    } catch (err) {
      toast((err && err.message) || "Не удалось выполнить действие", true);
      return;
    } finally {
      // Not sending any more before the modal is closed: the shell keeps a busy modal open.
      sending = false;
      for (const b of buttons) b.disabled = false;
    }
    if (document.getElementById("modal").open) closeModal();
    toast((reply && reply.push) || "Готово");
    if (after) after(reply);
  }

  // ---- the bonus request ----

  function bonusCurrent(run, generation) {
    return run === bonusRun && generation === shell.ownerGeneration && (account() || {}).kind === "doctor" && ops.modalKind() === "bonus-form";
  }

  async function bonusForm(retry = false) {
    close(true);
    if (!onlineGuard()) return;
    if (!retry && ops.modalKind() === "bonus-form" && document.getElementById("modal").open) return;
    const run = ++bonusRun;
    const generation = shell.ownerGeneration;
    modal("Запрос выплаты бонусов", html`<p class="dialog-text">Проверяем сумму и условия выплаты…</p>`, "bonus-form");
    let form;
    try {
      form = await remote("/bonus-form");
      if (!bonusCurrent(run, generation)) return;
      const valid = form && typeof form.available === "number" && Number.isFinite(form.available) && typeof form.canRequest === "boolean" &&
        (!form.canRequest || (typeof form.requestKey === "string" && HEX32.test(form.requestKey)));
      if (!valid) throw new Error("Не удалось получить условия выплаты. Повторите проверку.");
    } catch (err) {
      if (!bonusCurrent(run, generation)) return;
      document.getElementById("modal-body").innerHTML = String(html`<p class="dialog-error">${(err && err.message) || "Не удалось проверить условия выплаты."}</p><div class="dialog-actions"><button type="button" class="ks-button" data-action="close-modal">Закрыть</button><button type="button" class="ks-button ks-button-primary" data-account-action="bonus-retry">Повторить проверку</button></div>`);
      return;
    }
    const missing = Number(form.minimumMissing);
    const allowed = form.canRequest && !form.schedule && !form.nextDate && !(missing > 0) && form.available > 0;
    const notices = [];
    if (form.schedule) notices.push(`Выплаты по графику: ${form.schedule}. Самостоятельный запрос недоступен.`);
    if (form.nextDate) notices.push(`Следующий запрос доступен ${form.nextDate}.`);
    if (missing > 0) notices.push(`Минимальная сумма — 5 000 ₽. Не хватает ${amount(missing)}.`);
    if (!notices.length && !allowed) notices.push("Сейчас нет доступной суммы для самостоятельного запроса.");
    const body = document.getElementById("modal-body");
    body.innerHTML = String(html`<p class="bonus-available">Доступно к выплате <strong>${amount(form.available)}</strong></p>
      ${allowed ? html`<dl class="bonus-bank"><dt>Телефон</dt><dd>${form.bankPhone || "Не указан"}</dd><dt>Карта</dt><dd>${form.bankCard || "Не указана"}</dd></dl>
        <label class="form-row"><span>Комментарий</span><textarea id="bonus-comment" class="ks-input" rows="3" maxlength="1000" required placeholder="Например: Перевести по номеру телефона"></textarea></label>
        <p class="form-hint">Если данные для перевода неверны, обязательно укажите в комментарии.</p><p class="dialog-error" id="bonus-error"></p>
        <div class="dialog-actions"><button type="button" class="ks-button" data-action="close-modal">Закрыть</button><button type="button" class="ks-button ks-button-primary" id="bonus-submit" data-account-action="bonus-submit">Сформировать запрос</button></div>`
        : html`${notices.map((t) => html`<p class="bonus-notice">${t}</p>`)}<div class="dialog-actions"><button type="button" class="ks-button" data-action="close-modal">Закрыть</button></div>`}`);
    body.dataset.requestKey = allowed ? form.requestKey : "";
    bonusPayload = null;
    bonusSubmitRun = { run, generation };
  }

  let bonusPayload = null;
  let bonusSubmitRun = null;
  async function bonusSubmit() {
    const r = bonusSubmitRun;
    if (!r || !bonusCurrent(r.run, r.generation) || bonusBusy || !onlineGuard()) return;
    const comment = document.getElementById("bonus-comment");
    const error = document.getElementById("bonus-error");
    const submit = document.getElementById("bonus-submit");
    if (!comment.value.trim()) { error.textContent = "Укажите комментарий."; return; }
    if (!bonusPayload) {
      bonusPayload = { action: "bonus_withdrawal_create", requestId: requestId(), data: {
        bonus_withdrawal_request_key: document.getElementById("modal-body").dataset.requestKey, bonus_withdrawal_reason: comment.value.trim() } };
    }
    bonusBusy = true;
    comment.readOnly = true;
    const buttons = [...document.querySelectorAll("#modal button")];
    for (const b of buttons) b.disabled = true;
    submit.textContent = "Отправляем запрос…";
    error.textContent = "";
    try {
      const reply = await remote("/actions", "POST", bonusPayload);
      bonusBusy = false;
      if (!bonusCurrent(r.run, r.generation)) return;
      closeModal();
      toast((reply && reply.push) || "Запрос выплаты сформирован");
      if (shell.page === "payments") renderPayments().catch(ops.failure);
    } catch (err) {
      bonusBusy = false;
      if (!bonusCurrent(r.run, r.generation)) return;
      error.textContent = ((err && err.message) || "Не удалось подтвердить отправку.") + " Повторная отправка использует тот же запрос.";
      submit.textContent = "Повторить запрос";
    } finally {
      comment.readOnly = false;
      for (const b of buttons) b.disabled = false;
    }
  }

  // ---- the password change ----

  // One request id per dialog, renewed when the entered values differ from the last attempt:
  // a service that deduplicates by id must not answer a new password with an old attempt's outcome.
  let password = null;
  function changePassword() {
    close(true);
    if (!onlineGuard()) return;
    password = { id: requestId(), values: null };
    modal("Изменить пароль", html`<form id="password-form" novalidate>
      <label class="form-row"><span>Новый пароль</span><input id="new-password" class="ks-input" type="password" minlength="6" required autocomplete="new-password"></label>
      <label class="form-row"><span>Повторите пароль</span><input id="repeat-password" class="ks-input" type="password" minlength="6" required autocomplete="new-password"></label>
      <div class="dialog-actions"><button type="button" class="ks-button ks-button-primary" data-account-action="password-submit">Изменить пароль</button></div></form>`, "change-password");
  }

  function passwordSubmit() {
    const first = document.getElementById("new-password");
    const second = document.getElementById("repeat-password");
    if (!first.reportValidity() || !second.reportValidity()) return;
    if (first.value !== second.value) { toast("Пароли не совпадают", true); return; }
    const values = `${first.value}\n${second.value}`;
    if (password.values !== null && password.values !== values) password.id = requestId();
    password.values = values;
    submitAction({ action: "change_password", requestId: password.id, data: { profile_pass_value: first.value, profile_pass_value_repeat: second.value } },
      () => ops.invoke("Logout").catch(ops.failure));
  }

  // ---- the shell's operations ----

  async function render(page) {
    if (!offered(page)) return ops.navigate("records", false);
    if (page === "profile") return renderProfile();
    if (page === "payments") return renderPayments();
    if (page === "statistics") return renderStatistics(shell.statYear, shell.statMonth);
    if (page === "lab") return renderLab();
    return undefined;
  }

  function click(el) {
    if (menu.contains(el)) {
      if (el.dataset.menuPage) { close(false); ops.navigate(el.dataset.menuPage); return true; }
      if (el.dataset.menuBonus) { bonusForm(); return true; }
      if (el.dataset.menuPassword) { changePassword(); return true; }
    }
    const action = el.dataset.accountAction;
    if (action === "save-profile") { saveProfile(); return true; }
    if (action === "bonus") { bonusForm(); return true; }
    if (action === "bonus-retry") { bonusForm(true); return true; }
    if (action === "bonus-submit") { bonusSubmit(); return true; }
    if (action === "password-submit") { passwordSubmit(); return true; }
    if (action === "lab-new") { modal("Новая заявка", html`<p class="dialog-text">В разработке, скоро добавится такая возможность.</p>`, "notice"); return true; }
    if (action === "lab-find") {
      shell.labFilters = { q: document.getElementById("lab-q").value.trim(), stage: document.getElementById("lab-stage").value, partner: document.getElementById("lab-partner").value, page: 1 };
      renderLab().catch(ops.failure);
      return true;
    }
    if (el.dataset.labPage) { shell.labFilters = { ...shell.labFilters, page: Number(el.dataset.labPage) }; renderLab().catch(ops.failure); return true; }
    if (el.dataset.cancelPayout) { askCancel(positiveId(el.dataset.cancelPayout)); return true; }
    if (el.dataset.confirmCancel) {
      submitAction({ action: "bonus_withdrawal_cancel", requestId: requestId(), ids: { ID_accrual: positiveId(el.dataset.confirmCancel) }, data: {} },
        () => { if (shell.page === "payments") renderPayments().catch(ops.failure); });
      return true;
    }
    return false;
  }

  return {
    update, close, render, click, renderProfile, renderPayments, renderStatistics, renderLab, bonusForm, submitAction,
    toggle: () => (menu.hidden ? open() : close(true)),
    dropBonusRun: () => { bonusRun++; bonusSubmitRun = null; bonusPayload = null; },
    showsBonusForm: () => ops.modalKind() === "bonus-form",
    busy: () => bonusBusy || sending,
  };
}
