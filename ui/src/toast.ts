// Short notes, each gone after a while. They stand in their own strip above
// the dock (the frame's "toasts" element), so they hide no control; the
// newest on top.
import { el } from "./dom";

export const TOAST_MS = 3500;

export function showToast(text: string): void {
  const toast = el("div", { class: "toast", role: "status" }, text);
  (document.getElementById("toasts") ?? document.body).appendChild(toast);
  setTimeout(() => toast.remove(), TOAST_MS);
}
