// Network states as the page shows them: the status bar, the connection page and the guard that
// every action needing the service asks first.
import { html } from "./format.js";

const STATES = {
  online: { status: "● В сети" },
  offline: { status: "● Нет сети", title: "Нет сети", text: "Данные будут загружены после восстановления связи." },
  service_unavailable: {
    status: "● Сервис недоступен",
    title: "Сервис временно недоступен",
    text: "Данные будут загружены после восстановления связи.",
  },
  auth_required: { status: "● Войдите заново", title: "Требуется вход", text: "Войдите заново, чтобы открыть раздел." },
  checking: { status: "Подключение…", title: "Проверяем подключение…" },
};

export function networkStatusText(network) {
  return (STATES[network] || { status: "Нет сети" }).status;
}

export function networkClass(network) {
  return STATES[network] ? "network-" + network.replace("_", "-") : "network-offline";
}

export function connectionPage(network) {
  const entry = network !== "online" && STATES[network] ? STATES[network] : STATES.checking;
  return html`<section class="connection-page" data-network="${STATES[network] ? network : "checking"}">
    <i class="${network === "checking" || !STATES[network] ? "ri-loader-4-line connection-spin" : "ri-wifi-off-line"} connection-icon" aria-hidden="true"></i>
    <h2 class="connection-title">${entry.title}</h2>
    ${entry.text ? html`<p class="connection-text">${entry.text}</p>` : ""}
    ${network === "auth_required" ? html`<button type="button" class="ks-button ks-button-primary" data-action="relogin"><i class="ri-logout-box-r-line" aria-hidden="true"></i><span>Выйти и войти заново</span></button>` : ""}
    <button type="button" class="ks-button" data-action="local"><i class="ri-hard-drive-2-line" aria-hidden="true"></i><span>Открыть загруженные КТ</span></button>
  </section>`;
}

export function guardMessage(network) {
  if (network === "online") return "";
  if (network === "auth_required") {
    return "Сохранённый вход истёк или доступ изменён. Нажмите кнопку выхода рядом с настройками и войдите заново. Локальная библиотека остаётся доступна.";
  }
  if (network === "service_unavailable") return "Сервис временно недоступен. Локальные КТ можно открывать.";
  return "Нет сети. Вы можете открыть КТ, сохранённые на этом компьютере.";
}

export function errorPage(message) {
  return html`<section class="connection-page error-page">
    <i class="ri-error-warning-line connection-icon" aria-hidden="true"></i>
    <p class="connection-text">${message}</p>
    <button type="button" class="ks-button" data-action="reload"><i class="ri-refresh-line" aria-hidden="true"></i><span>Повторить</span></button>
  </section>`;
}
