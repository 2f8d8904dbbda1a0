// The connection check before the online viewer opens: a dialog that shows the backend's
// measurement and decides whether the launch may go on. Only the page's own recomputation from
// five good samples lets a launch continue without a click.
import { html } from "./format.js";
import { openDialog, closeDialog } from "./motion.js";
import { syncMarkupRows } from "./keyed-rows.js";

const THRESHOLD_MS = 50;
const BUDGET_MS = 5000;
// The backend gives its probe 10 s to start its web view; the budget runs only from the first
// progress, which says the probe is ready. A little longer here, so that the backend's own
// answer comes first.
const START_MS = 10500;
const SAMPLES = 5;

const emptyUnknown = () => ({ phase: "unknown", samples: [], diagnostics: { complete: false, findings: [] } });
const goodSample = (s) => s && s.ok === true && typeof s.ms === "number" && Number.isFinite(s.ms) && s.ms > 0 && s.ms <= BUDGET_MS;

export function connectionResult(value) {
  if (!value || typeof value !== "object" || !Array.isArray(value.samples) || value.samples.length > SAMPLES) {
    return emptyUnknown();
  }
  if (!["ready", "warning", "unknown"].includes(value.phase)) return emptyUnknown();
  const samples = value.samples.map((s) => ({ ok: goodSample(s), ms: goodSample(s) ? s.ms : 0 }));
  const good = samples.filter((s) => s.ok);
  const averageMs = good.length === SAMPLES ? good.reduce((a, s) => a + s.ms, 0) / SAMPLES : undefined;
  const phase = value.phase === "unknown" || averageMs === undefined ? "unknown" : averageMs <= THRESHOLD_MS ? "ready" : "warning";
  const result = { phase, samples };
  if (averageMs !== undefined) result.averageMs = averageMs;
  if (typeof value.warmupMs === "number") result.warmupMs = value.warmupMs;
  return result;
}

const ms = (n) => Math.round(n).toLocaleString("ru-RU") + " мс";

// Whether a result shows the probe at work: the backend says whether it became ready; without
// that, whether its page timed a request.
export function probeStarted(value) {
  if (value && typeof value.probeStarted === "boolean") return value.probeStarted;
  return Boolean(value && (typeof value.warmupMs === "number" || (Array.isArray(value.samples) && value.samples.length > 0)));
}

export function createOnlineCheck({ invoke, requestID, on }) {
  const dialog = document.getElementById("online-check-dialog");
  if (!dialog) return { confirm: async () => false, cancel() {} };
  dialog.classList.add("online-check");
  dialog.setAttribute("aria-labelledby", "online-check-title");
  dialog.replaceChildren();
  dialog.insertAdjacentHTML("beforeend", String(html`
    <div class="online-check-head">
      <h2 id="online-check-title">Проверка соединения</h2>
      <button type="button" class="icon-button" data-check="cancel" aria-label="Отмена"><i class="ri-close-line" aria-hidden="true"></i></button>
    </div>
    <section class="online-check-terminal" aria-label="Проверка задержки по HTTPS">
      <p class="online-check-status"><span aria-hidden="true">&gt;</span> <span class="online-check-phase"></span>
        <span class="online-check-spinner" aria-hidden="true"></span></p>
      <ol class="online-check-rows"></ol>
      <p class="online-check-average"><span>Средний пинг:</span> <span class="online-check-average-value">—</span></p>
    </section>
    <div class="online-check-warning" hidden>
      <p class="online-check-first"></p>
      <p class="online-check-advice">Желательно отключить VPN/Прокси</p>
      <p>Или продолжите просмотр, но возможны зависания.</p>
    </div>
    <div class="online-check-actions">
      <button type="button" class="ks-button" data-check="cancel">Отмена</button>
      <button type="button" class="ks-button" data-check="retry">Повторить</button>
      <button type="button" class="ks-button ks-button-primary" data-check="continue">Продолжить онлайн</button>
    </div>`));
  const q = (s) => dialog.querySelector(s);
  let run = null;
  let epoch = 0;
  let resolver = null;

  function paint(result, busy, started = true) {
    const r = result || emptyUnknown();
    q(".online-check-phase").textContent = busy
      ? (r.phase === "diagnosing" ? "Завершаем проверку…" : "Тестирование задержки…")
      : (r.phase === "unknown" ? "Проверка не завершена" : "Проверка завершена");
    q(".online-check-spinner").hidden = !busy;
    const pings = [];
    for (let i = 0; i < SAMPLES; i++) {
      const s = (r.samples || [])[i];
      pings.push({ id: i, value: !s ? "—" : goodSample(s) ? ms(s.ms) : "Нет ответа" });
    }
    const list = q(".online-check-rows");
    const kept = new Map([...list.children].map((row, i) => [i, row]));
    syncMarkupRows(list, kept, pings, (p) => html`<li><span>Пинг ${p.id + 1}</span><span>${p.value}</span></li>`);
    q(".online-check-average-value").textContent = typeof r.averageMs === "number" && !busy ? ms(r.averageMs) : "—";
    const showWarning = !busy && r.phase !== "ready";
    q(".online-check-warning").hidden = !showWarning;
    // A check whose probe never got to its first request says nothing of the network: no advice
    // about a VPN or a proxy then.
    const notStarted = !started && r.phase === "unknown";
    q(".online-check-first").textContent = notStarted ? "Не удалось запустить проверку соединения."
      : r.phase === "unknown" ? "Попробуйте проверить ещё раз." : "Возможны задержки при просмотре.";
    q(".online-check-advice").textContent = notStarted ? "Попробуйте проверить ещё раз." : "Желательно отключить VPN/Прокси";
    for (const name of ["retry", "continue"]) {
      const b = q(`.online-check-actions [data-check="${name}"]`);
      b.hidden = busy;
      b.disabled = busy;
    }
  }

  function stopNative(id) { invoke("CancelOnlineCheck", id).catch(() => {}); }

  function settle(allow) {
    const current = run;
    const myEpoch = epoch;
    run = null;
    if (current) {
      clearTimeout(current.timer);
      stopNative(current.id);
    }
    const resolve = resolver;
    resolver = null;
    closeDialog(dialog, () => {
      if (resolve) resolve(allow && myEpoch === epoch);
    });
  }

  function finish(current, value) {
    if (run !== current || current.finished) return;
    current.finished = true;
    clearTimeout(current.timer);
    current.result = connectionResult(value);
    paint(current.result, false, value?.probeStarted === false ? false : current.probed || probeStarted(value));
    if (current.result.phase === "ready") {
      settle(true);
      return;
    }
    q('.online-check-actions [data-check="continue"]').focus();
  }

  function start() {
    epoch++;
    const current = { id: requestID(), finished: false, result: null, started: Date.now(), readyAt: 0, latest: null, timer: 0 };
    run = current;
    paint(null, true);
    if (!dialog.open) openDialog(dialog);
    q('.online-check-actions [data-check="cancel"]').focus();
    current.expire = () => {
      stopNative(current.id);
      finish(current, { ...(current.latest || {}), phase: "unknown" });
    };
    current.timer = setTimeout(current.expire, START_MS);
    invoke("CheckOnlineConnection", current.id).then(
      (data) => {
        const late = current.readyAt ? Date.now() - current.readyAt >= BUDGET_MS : Date.now() - current.started >= START_MS;
        if (late) {
          stopNative(current.id);
          finish(current, { ...(data || {}), phase: "unknown" });
        } else {
          finish(current, data);
        }
      },
      () => finish(current, { ...(current.latest || {}), phase: "unknown" }),
    );
  }

  on("online-check-progress", (p) => {
    if (!run || run.finished || !p || p.id !== run.id || !p.result) return;
    if (p.result.phase !== "measuring" && p.result.phase !== "diagnosing") return;
    run.latest = p.result;
    if (!run.readyAt) {
      // The probe is ready: the budget starts now.
      run.readyAt = Date.now();
      clearTimeout(run.timer);
      run.timer = setTimeout(run.expire, BUDGET_MS);
    }
    if (p.result.phase === "measuring" || probeStarted(p.result)) run.probed = true;
    paint(p.result, true);
  });
  on("app-exit-request", () => { if (run) cancel(); });

  function cancel() {
    epoch++;
    settle(false);
  }

  dialog.addEventListener("click", (e) => {
    const action = e.target.closest("[data-check]")?.dataset.check;
    if (!action || !run) return;
    if (action === "cancel") cancel();
    else if (action === "continue" && run.finished && run.result?.phase !== "ready") settle(true);
    else if (action === "retry" && run.finished) {
      stopNative(run.id);
      start();
    }
  });
  dialog.addEventListener("cancel", (e) => {
    e.preventDefault();
    if (run) cancel();
  });
  dialog.addEventListener("close", () => { if (run) cancel(); });

  return {
    confirm() {
      if (run) return Promise.resolve(false);
      return new Promise((resolve) => {
        resolver = resolve;
        start();
      });
    },
    cancel() { if (run) cancel(); },
  };
}
