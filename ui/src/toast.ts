// Short notes, each gone after a while. They stand in the header's free
// space, between the navigation and the version, the newest to the left:
// they take no room, so nothing moves when one comes or goes, they cover no
// control of the header, the banners, the dock or the view, and presses pass
// through them. Their strip lies outside the frame, in front of a dialog and
// the first-run screen, so a dialog, which makes the frame inert, leaves
// them heard by screen readers.
import { el } from "./dom";

export const TOAST_MS = 3500;

let watched: Element | null = null;
const watcher = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => placeToasts());

function toastStrip(): HTMLElement {
  let strip = document.getElementById("toasts");
  if (!strip) {
    strip = el("div", { id: "toasts", "aria-live": "polite" });
    document.body.appendChild(strip);
    addEventListener("resize", () => placeToasts());
  }
  return strip;
}

// Lays the strip over the header's free space. The frame calls it after
// each redraw; the header's own changes of size (a longer label, the fonts
// arriving, the window) move it too.
export function placeToasts(): void {
  const strip = toastStrip();
  const space = document.querySelector(".topbar .spacer");
  const bar = space?.parentElement;
  if (!space || !bar) return;
  if (watcher && watched !== space) {
    watcher.disconnect();
    watcher.observe(space);
    watcher.observe(bar);
    watched = space;
  }
  const free = space.getBoundingClientRect();
  const header = bar.getBoundingClientRect();
  Object.assign(strip.style, {
    left: `${free.left}px`,
    width: `${free.width}px`,
    top: `${header.top}px`,
    height: `${header.height}px`,
  });
}

export function showToast(text: string): void {
  const toast = el("div", { class: "toast", role: "status" }, el("span", null, text));
  const strip = toastStrip();
  // How many share the space: each keeps at least its share of it.
  const count = () => strip.style.setProperty("--toasts", String(strip.childElementCount || 1));
  strip.appendChild(toast);
  count();
  placeToasts();
  setTimeout(() => {
    toast.remove();
    count();
  }, TOAST_MS);
}
