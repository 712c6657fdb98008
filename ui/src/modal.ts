// At most one dialog at a time, outside #app so renders keep it.
import { type Child, el } from "./dom";
import { page } from "./state";

export function closeModal(): void {
  page.state.modal?.remove();
  page.state.modal = null;
}

export function openModal(content: Child): HTMLElement {
  closeModal();
  const dialog = el("div", { class: "modal", role: "dialog", "aria-modal": "true" }, content);
  const backdrop = el("div", {
    class: "modal-back",
    onclick: (e: Event) => {
      if (e.target === backdrop) closeModal();
    },
  }, dialog);
  document.body.appendChild(backdrop);
  page.state.modal = backdrop;
  dialog.querySelector<HTMLElement>("button, select, input")?.focus();
  return backdrop;
}
