// Short notes at the bottom right, each gone after a while.
import { el } from "./dom";

export const TOAST_MS = 3500;
const TOAST_BOTTOM = 70;
const TOAST_GAP = 8;

// Toasts shown together stand one above the other from the usual place,
// each as high as its text makes it, the newest on top.
function stackToasts(): void {
  let bottom = TOAST_BOTTOM;
  for (const toast of document.querySelectorAll<HTMLElement>(".toast")) {
    toast.style.bottom = `${bottom}px`;
    bottom += toast.offsetHeight + TOAST_GAP;
  }
}

export function showToast(text: string): void {
  const toast = el("div", { class: "toast", role: "status" }, text);
  document.body.appendChild(toast);
  stackToasts();
  setTimeout(() => {
    toast.remove();
    stackToasts();
  }, TOAST_MS);
}
