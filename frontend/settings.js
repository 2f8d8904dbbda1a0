// The settings dialog: text size, theme, data folder and the version.
import { html } from "./format.js";

export const THEMES = ["light", "dark", "kestrova"];
export const DEFAULT_TEXT_SIZE = 14;
const THEME_NAMES = { light: "Светлая", dark: "Тёмная", kestrova: "Kestrova" };

export function textSizeOf(value) {
  const n = Number(value);
  return Number.isInteger(n) && n >= 12 && n <= 18 ? n : DEFAULT_TEXT_SIZE;
}

function store(key, value) {
  try { localStorage.setItem(key, value); } catch { /* a page without storage still shows the look */ }
}

export function applyTheme(theme) {
  if (!THEMES.includes(theme)) return;
  const root = document.documentElement;
  root.setAttribute("data-ks-theme", theme);
  root.setAttribute("data-theme", theme === "dark" ? "dark" : "light");
  store("ks-theme", theme);
}

export function applyTextSize(value) {
  const size = textSizeOf(value);
  const root = document.documentElement;
  root.style.setProperty("--ks-text-size", size + "px");
  root.dataset.ksFontSize = String(size);
  store("ks-font-size", String(size));
  return size;
}

export function createSettings({ getState, invoke, modal, closeModal, modalKind, toast, failure, applyState, versionText }) {
  const $ = (id) => document.getElementById(id);
  const settings = () => (getState() && getState().settings) || {};

  function render() {
    const s = settings();
    const size = textSizeOf(s.fontSize);
    const sizes = [12, 13, 14, 15, 16, 17, 18].map((n) => html`<option value="${n}" ${n === size ? "selected" : ""}>${n} px${n === DEFAULT_TEXT_SIZE ? " · по умолчанию" : ""}</option>`);
    const themes = THEMES.map((t) => html`<button type="button" class="theme-choice${t === s.theme ? " is-current" : ""}" data-theme-choice="${t}" aria-pressed="${t === s.theme ? "true" : "false"}"><span class="theme-swatch theme-swatch-${t}" aria-hidden="true"></span><span>${THEME_NAMES[t]}</span></button>`);
    const cloud = getState() && getState().cloudPath
      ? html`<p class="settings-notice"><i class="ri-cloud-line" aria-hidden="true"></i> Выбранная папка может синхронизироваться с облаком. Учитывайте конфиденциальность медицинских файлов.</p>`
      : "";
    modal("Настройки", html`<div class="settings">
      <div class="settings-row">
        <label for="settings-font-size">Размер текста</label>
        <div class="settings-size">
          <select id="settings-font-size" class="ks-input">${sizes}</select>
          <span class="settings-preview" aria-hidden="true">Аа</span>
        </div>
        <p class="settings-note">Высота строк подстраивается под текст. Размеры значков и высота строк файлов в карточке сохранены.</p>
      </div>
      <div class="settings-row">
        <span class="settings-label">Тема</span>
        <div class="theme-choices">${themes}</div>
      </div>
      <div class="settings-row">
        <label for="settings-data-dir">Папка КТ и версий Viewer</label>
        <div class="settings-folder">
          <input id="settings-data-dir" class="ks-input" type="text" value="${s.dataDir || ""}" spellcheck="false">
          <button type="button" class="ks-button" data-action="choose-folder" aria-label="Выбрать папку">…</button>
        </div>
        ${cloud}
        <p class="settings-note">Новый путь применяется к следующим загрузкам. Уже сохранённые файлы не перемещаются.</p>
      </div>
      <div class="dialog-actions"><button type="button" class="ks-button ks-button-primary" data-action="save-settings">Сохранить</button></div>
      <p class="settings-version">${versionText()}</p>
    </div>`, "settings");
    $("settings-font-size").addEventListener("change", onSize);
  }

  async function onSize(ev) {
    const select = ev.target;
    const hadFocus = document.activeElement === select;
    const previous = textSizeOf(settings().fontSize);
    const size = applyTextSize(select.value);
    select.disabled = true;
    try {
      await invoke("SetFontSize", size);
      if (getState() && getState().settings) getState().settings.fontSize = size;
    } catch (err) {
      applyTextSize(previous);
      select.value = String(textSizeOf(settings().fontSize));
      failure(err);
    } finally {
      select.disabled = false;
      if (hadFocus) select.focus();
    }
  }

  return {
    open: render,
    async chooseTheme(theme) {
      if (!THEMES.includes(theme)) return;
      const next = await invoke("SaveSettings", { ...settings(), theme });
      if (next) applyState(next);
      if (modalKind() === "settings") render();
    },
    async chooseFolder() {
      const path = await invoke("ChooseDataDir");
      const field = $("settings-data-dir");
      if (path && field) field.value = path;
    },
    async save() {
      const s = settings();
      const field = $("settings-data-dir");
      const dataDir = field ? field.value.trim() : s.dataDir || "";
      const next = await invoke("SaveSettings", {
        ...s,
        dataDir,
        explicitDataDir: Boolean(s.explicitDataDir) || dataDir !== (s.dataDir || ""),
      });
      if (next) applyState(next);
      closeModal();
      toast("Настройки сохранены");
    },
  };
}
