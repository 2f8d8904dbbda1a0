// The exit dialog: the backend asks through app-exit-request and the answer goes back to
// RespondAppExit. At most one prompt is shown; a repeated request re-sends the same prompt.
import { html } from "./format.js";
import { openDialog, closeDialog } from "./motion.js";

const NOTE = "Есть открытый просмотр или загрузка. Загрузки будут приостановлены. Копирование с CD/DVD будет отменено; его можно начать заново.";

export function createAppExit({ invoke, on, failure }) {
  const dialog = document.getElementById("app-exit-dialog");
  if (!dialog) return {};
  dialog.classList.add("app-exit");
  dialog.setAttribute("aria-labelledby", "app-exit-title");
  dialog.replaceChildren();
  dialog.insertAdjacentHTML("beforeend", String(html`
    <div class="app-exit-head">
      <h2 id="app-exit-title">Выход из программы</h2>
      <button type="button" class="icon-button app-exit-x" data-exit="cancel" aria-label="Отмена"><i class="ri-close-line" aria-hidden="true"></i></button>
    </div>
    <div class="app-exit-body">
      <div class="app-exit-question">
        <span class="app-exit-icon" aria-hidden="true"><i class="ri-logout-box-r-line"></i></span>
        <p>Закрыть Kestrova?</p>
      </div>
      <div class="app-exit-active" hidden>
        <p class="app-exit-note">${NOTE}</p>
        <label class="form-check">
          <input type="checkbox" class="form-check-input app-exit-close-all">
          <span class="form-check-label">Закрыть также окна просмотра</span>
        </label>
      </div>
    </div>
    <div class="app-exit-actions">
      <button type="button" class="ks-button app-exit-cancel" data-exit="cancel">Отмена</button>
      <button type="button" class="ks-button ks-button-primary app-exit-confirm" data-exit="confirm">Выйти</button>
    </div>`));
  const activeBlock = dialog.querySelector(".app-exit-active");
  const closeAll = dialog.querySelector(".app-exit-close-all");
  const cancelButton = dialog.querySelector(".app-exit-cancel");
  const controls = () => dialog.querySelectorAll("button, input");

  let shown = null; // the prompt on screen
  let busy = false;

  function setBusy(on) {
    busy = on;
    dialog.setAttribute("aria-busy", on ? "true" : "false");
    for (const el of controls()) el.disabled = on;
  }

  function show(prompt) {
    if (!prompt || !prompt.id || (shown && shown.id === prompt.id)) return;
    shown = { id: String(prompt.id), active: prompt.active === true };
    setBusy(false);
    closeAll.checked = false;
    activeBlock.hidden = !shown.active;
    openDialog(dialog);
    cancelButton.focus();
  }

  async function answer(action) {
    if (!shown || busy) return;
    const prompt = shown;
    setBusy(true);
    await new Promise((resolve) => closeDialog(dialog, resolve));
    if (shown !== prompt) return; // another prompt arrived meanwhile
    shown = null;
    try {
      await invoke("RespondAppExit", prompt.id, action);
    } catch (err) {
      failure(err);
    } finally {
      if (!shown) setBusy(false);
    }
  }

  function confirmAction() {
    return shown && shown.active && closeAll.checked ? "close-all" : "exit";
  }

  dialog.addEventListener("click", (ev) => {
    const button = ev.target.closest("button[data-exit]");
    if (!button || button.disabled) return;
    ev.stopPropagation();
    answer(button.dataset.exit === "confirm" ? confirmAction() : "cancel");
  });
  // The dialog's own cancel (Escape) answers too, and never closes it behind our back.
  dialog.addEventListener("cancel", (ev) => {
    ev.preventDefault();
    answer("cancel");
  });

  on("app-exit-request", (prompt) => show(prompt));
  // A prompt made before the page was ready is not lost.
  Promise.resolve()
    .then(() => invoke("PendingAppExit"))
    .then((prompt) => show(prompt))
    .catch(() => {});

  return { show, answer };
}
