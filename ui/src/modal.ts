// At most one dialog at a time, outside #app so renders keep it.
import { type Child, el } from "./dom";
import { closeLayer, openLayer } from "./layers";
import { page } from "./state";

export function closeModal(): void {
  const modal = page.state.modal;
  page.state.modal = null;
  if (modal) closeLayer(modal);
}

// What stands above dialogs and gives way to one about to open (the tour).
let beforeOpen: () => void = () => {};
export function onModalOpening(giveWay: () => void): void {
  beforeOpen = giveWay;
}

export function openModal(content: Child): HTMLElement {
  closeModal();
  beforeOpen();
  // The dialog itself takes the focus when it has no control yet.
  const dialog = el("div", { class: "modal", role: "dialog", "aria-modal": "true", tabindex: -1 }, content);
  const backdrop = el("div", {
    class: "modal-back",
    onclick: (e: Event) => {
      if (e.target === backdrop) closeModal();
    },
  }, dialog);
  document.body.appendChild(backdrop);
  page.state.modal = backdrop;
  openLayer(backdrop, dialog.querySelector<HTMLElement>("button, select, input") ?? dialog);
  return backdrop;
}
