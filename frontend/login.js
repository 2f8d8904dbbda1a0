// The sign-in form with its overlay, and the sign-out dialog.
import { html } from "./format.js";

const KIND_TEXT = "Выберите «Личный кабинет» или «Клиника».";
const SUBTITLES = { "": "Вход в кабинет", doctor: "Личный кабинет", clinic: "Кабинет клиники" };
const ICONS = { "": "ri-building-line", doctor: "ri-user-3-line", clinic: "ri-hospital-line" };

// Content behind an open modal dialog is inert; focus it once the dialog has closed.
function focusWhenFree(el) {
  const open = document.querySelector("dialog[open]");
  if (open) open.addEventListener("close", () => el.focus(), { once: true });
  else el.focus();
}

export function createSignIn({ getState, invoke, applyState, toast, clearToasts, history, settingsButton }) {
  const $ = (id) => document.getElementById(id);
  const form = $("login-form");
  const kind = $("account-kind");
  const kindIcon = $("account-kind-icon");
  const login = $("login");
  const password = $("password");
  const eye = $("password-eye");
  const remember = $("login-remember");
  const submit = $("login-submit");
  const subtitle = $("login-subtitle");
  const overlay = $("login-overlay");
  const errorLine = $("login-error");
  let rememberDirty = false;
  let busy = false;

  const settingsRemember = () => {
    const s = getState();
    return !(s && s.settings && s.settings.remember === false);
  };

  function hidePassword() {
    password.type = "password";
    eye.setAttribute("aria-pressed", "false");
    eye.setAttribute("aria-label", "Показать пароль");
    eye.firstElementChild.className = "ri-eye-line";
  }

  // A failed sign-in stays written above the button until the user changes what is typed, so
  // it cannot be missed the way a passing notification can.
  function showError(text) {
    errorLine.textContent = text;
    errorLine.hidden = !text;
    const fields = [kind, login, password];
    for (const el of fields) {
      if (text) el.setAttribute("aria-describedby", "login-error");
      else el.removeAttribute("aria-describedby");
    }
    form.classList.toggle("has-error", Boolean(text));
  }

  function applyKind() {
    history().close();
    kind.setCustomValidity("");
    const value = Object.hasOwn(SUBTITLES, kind.value) ? kind.value : "";
    subtitle.textContent = SUBTITLES[value];
    kindIcon.className = ICONS[value] + " field-icon";
    password.value = "";
    hidePassword();
  }

  function setBusy(on) {
    busy = on;
    form.classList.toggle("is-busy", on);
    form.setAttribute("aria-busy", on ? "true" : "false");
    for (const el of form.querySelectorAll("input, select, button")) el.disabled = on;
    settingsButton.disabled = on;
    overlay.hidden = !on;
    document.body.classList.toggle("login-overlay-visible", on);
    if (on) {
      submit.replaceChildren();
      submit.insertAdjacentHTML("beforeend", String(html`<span class="spinner-border spinner-border-sm" aria-hidden="true"></span> <span>Вход…</span>`));
    } else {
      submit.textContent = "Войти";
    }
  }

  async function onSubmit(ev) {
    ev.preventDefault();
    if (submit.disabled || busy) return;
    const chosen = kind.value;
    if (chosen !== "doctor" && chosen !== "clinic") {
      kind.setCustomValidity(KIND_TEXT);
      kind.reportValidity();
      return;
    }
    const name = login.value;
    const secret = password.value;
    const keep = remember.checked;
    history().close();
    showError("");
    setBusy(true);
    let failed = false;
    try {
      if (keep !== settingsRemember()) await invoke("SetRemember", keep);
      rememberDirty = false;
      const next = await invoke("Login", chosen, name, secret);
      clearToasts();
      if (next && next.signInNotice) toast(next.signInNotice, false, "Авторизация");
      if (keep) history().remember(chosen, name);
      applyState(next);
    } catch (err) {
      failed = true;
      const message = err && err.message ? err.message : "Не удалось выполнить действие";
      toast(message, true, "Авторизация");
      showError(message);
    } finally {
      password.value = "";
      hidePassword();
      setBusy(false);
      if (failed) password.focus();
    }
  }

  eye.addEventListener("click", () => {
    const show = password.type === "password";
    password.type = show ? "text" : "password";
    eye.setAttribute("aria-pressed", show ? "true" : "false");
    eye.setAttribute("aria-label", show ? "Скрыть пароль" : "Показать пароль");
    eye.firstElementChild.className = show ? "ri-eye-off-line" : "ri-eye-line";
  });
  kind.addEventListener("change", () => { showError(""); applyKind(); });
  login.addEventListener("input", () => showError(""));
  kind.addEventListener("invalid", () => kind.setCustomValidity(kind.value ? "" : KIND_TEXT));
  remember.addEventListener("change", () => { rememberDirty = true; });
  form.addEventListener("submit", onSubmit);

  return {
    busy: () => busy,
    reset() {
      form.reset();
      rememberDirty = false;
      remember.checked = settingsRemember();
      kind.value = "";
      showError("");
      applyKind();
      focusWhenFree(kind);
    },
    // Every state applied while signed out follows the settings until the user touches the box.
    syncRemember() {
      if (!rememberDirty) remember.checked = settingsRemember();
    },
    selectLogin() {
      password.value = "";
      password.focus();
    },
  };
}

export function createSignOut({ invoke, modal, closeModal, modalKind, isSignedIn, onError = () => {} }) {
  let busy = false;
  const $ = (id) => document.getElementById(id);

  return {
    busy: () => busy,
    // "Выйти и войти заново": the user has already chosen to sign out, so nothing is asked.
    async now() {
      if (!isSignedIn() || busy) return;
      busy = true;
      try {
        await invoke("Logout");
      } catch (err) {
        onError(err && err.message && err.hasText !== false ? err : { message: "Не удалось выйти. Повторите попытку." });
        return;
      } finally {
        busy = false;
      }
      focusWhenFree($("account-kind"));
    },
    open() {
      if (!isSignedIn() || busy) return;
      modal("Выход из системы", html`<p class="logout-text">Вы уверены, что хотите выйти из системы?</p>
        <p id="logout-error" class="dialog-error" hidden></p>
        <div class="dialog-actions">
          <button type="button" class="ks-button" data-action="close-modal" id="logout-cancel">Отмена</button>
          <button type="button" class="ks-button ks-button-danger" data-action="confirm-logout" id="logout-confirm">Выйти</button>
        </div>`, "logout");
      $("logout-cancel").focus();
    },
    async confirm() {
      if (busy || modalKind() !== "logout" || !isSignedIn()) return;
      const confirmButton = $("logout-confirm");
      const cancel = $("logout-cancel");
      const error = $("logout-error");
      const dialog = $("modal");
      busy = true;
      dialog.classList.add("is-busy");
      confirmButton.disabled = true;
      cancel.disabled = true;
      $("modal-close").disabled = true;
      confirmButton.textContent = "Выход…";
      error.hidden = true;
      let ok = false;
      try {
        await invoke("Logout");
        ok = true;
      } catch (err) {
        error.textContent = err && err.message && err.hasText !== false ? err.message : "Не удалось выйти. Повторите попытку.";
        error.hidden = false;
      } finally {
        busy = false;
        dialog.classList.remove("is-busy");
        confirmButton.disabled = false;
        cancel.disabled = false;
        $("modal-close").disabled = false;
        confirmButton.textContent = "Выйти";
      }
      if (ok) {
        closeModal();
        focusWhenFree($("account-kind"));
      }
    },
  };
}
