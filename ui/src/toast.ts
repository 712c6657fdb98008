// Short notes, each gone after a while. They float up from the frame's
// "toasts" line just above the dock, over the page: they take no room, so
// nothing moves when one comes or goes, and presses pass through them; the
// newest on top.
import { el } from "./dom";

export const TOAST_MS = 3500;

export function showToast(text: string): void {
  const toast = el("div", { class: "toast", role: "status" }, text);
  (document.getElementById("toasts") ?? document.body).appendChild(toast);
  setTimeout(() => toast.remove(), TOAST_MS);
}
