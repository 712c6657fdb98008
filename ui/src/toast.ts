// Short notes, each gone after a while, shown whole: they wrap onto as many
// lines as they need. While any show, they have a room of their own at the
// foot of the view, above the banners and the dock: the view's scroll area
// ends higher, so nothing that stands anywhere moves, and a toast covers no
// control or text of the frame. Presses pass through them. Their strip lies
// outside the frame, in front of a dialog and the first-run screen, so a
// dialog, which makes the frame inert, leaves them heard by screen readers;
// while a dialog is open they stand at the window's foot, where no dialog
// reaches, and the first-run screen ends above them as the view does.
//
// The room hides the band of the view it takes. So that no control a player
// points at goes, even in part, the strip waits, hidden and with no room,
// while the pointer is in that band or rests on a control any part of which
// lies there (a player whose hand comes there after it opened gets the band
// back as the pointer arrives), or the keyboard's focus is on such a
// control; it shows as soon as they leave. A toast's time counts only while
// it shows.
import { PRESSABLE, el } from "./dom";

export const TOAST_MS = 3500;

// The scroll areas a room at their foot shortens: the view and the
// first-run screen.
const SCROLLERS = ["#main", "#consent"];

let watched: Element[] = [];
let room = 0;
let keep = 0;
let over = "";
// The band the strip takes (or would take) while it holds toasts, in the
// window's pixels, and whether a dialog is open (the strip then stands where
// no dialog reaches, and never waits).
let band: { top: number; bottom: number } | null = null;
let overDialog = false;
// Where the pointer was last seen in the window; none once it left.
let pointer: { x: number; y: number } | null = null;
let waiting = false;
// Whether the player last used the keys (else the pointer, or nothing yet):
// only then is the focus the keyboard's.
let byKeys = false;
// Whether a control with the keyboard's focus lies in the band, as last placed.
let focusHolds = false;
// Each toast's time still to show, and since when it shows.
const toasts = new Map<Element, { left: number; since: number; timer?: ReturnType<typeof setTimeout> }>();
const watcher = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => placeToasts());
// A dialog or the first-run screen that opens or closes moves the strip.
const layers = typeof MutationObserver === "undefined" ? null : new MutationObserver(() => placeToasts());

function toastStrip(): HTMLElement {
  let strip = document.getElementById("toasts");
  if (!strip) {
    strip = el("div", { id: "toasts", "aria-live": "polite" });
    document.body.appendChild(strip);
    layers?.observe(document.body, { childList: true });
    addEventListener("resize", () => placeToasts());
    // A player scrolling away from the end lets the kept space go (an
    // element's scroll reaches the window only on the way down).
    addEventListener("scroll", () => placeToasts(), { capture: true, passive: true });
    // The move that brings the pointer into the band gives the band back,
    // so a press there reaches what stands there.
    for (const type of ["mousemove", "mouseover", "mousedown"]) {
      addEventListener(type, (e) => {
        pointer = { x: (e as MouseEvent).clientX, y: (e as MouseEvent).clientY };
        if (type === "mousedown") byKeys = false;
        if (holdsBand() !== waiting) placeToasts();
      }, { capture: true, passive: true });
    }
    addEventListener("keydown", () => {
      byKeys = true;
    }, { capture: true, passive: true });
    // Out of the window: nothing of the band is pointed at.
    addEventListener("mouseout", (e) => {
      if (e.relatedTarget) return;
      pointer = null;
      if (waiting) placeToasts();
    }, true);
    addEventListener("focusin", () => placeToasts());
    addEventListener("focusout", () => placeToasts());
  }
  return strip;
}

const inBand = (top: number, bottom: number) => !!band && bottom > band.top && top < band.bottom;

// What a player points at as a control: whatever acts on a press, and the
// fields and labels of a form.
const CONTROLS = `${PRESSABLE}, button, input, select, textarea, summary, a[href], label`;

// Whether the control the pointer rests on reaches into the band: the room
// would cover the part of it there, under the player's hand.
function pointedInBand(): boolean {
  if (!pointer) return false;
  const control = document.elementFromPoint(pointer.x, pointer.y)?.closest(CONTROLS);
  if (!control) return false;
  const box = control.getBoundingClientRect();
  return inBand(box.top, box.bottom);
}

// Whether a control the keyboard's focus is on lies in the band.
function focusInBand(): boolean {
  const focused = document.activeElement;
  if (!band || !byKeys || !focused || focused === document.body || SCROLLERS.some((css) => focused.matches(css))) return false;
  const box = focused.getBoundingClientRect();
  return box.height > 0 && inBand(box.top, box.bottom);
}

// Whether the strip must wait: the pointer lies in the band it takes, or
// the control the pointer rests on or the keyboard's focus is on reaches
// into it.
function holdsBand(): boolean {
  if (!band || overDialog) return false;
  return focusHolds || (!!pointer && (inBand(pointer.y, pointer.y + 1) || pointedInBand()));
}

// Runs the shown toasts' clocks, or stops them while the strip waits.
function runClocks(): void {
  const now = performance.now();
  for (const [toast, clock] of toasts) {
    if (waiting && clock.timer !== undefined) {
      clearTimeout(clock.timer);
      clock.timer = undefined;
      clock.left -= now - clock.since;
    } else if (!waiting && clock.timer === undefined) {
      clock.since = now;
      clock.timer = setTimeout(() => {
        toasts.delete(toast);
        toast.remove();
        placeToasts();
      }, Math.max(0, clock.left));
    }
  }
}

// The space kept at the end of the scroll areas so that none of them scrolls
// back when it grows by `grown` pixels: an area scrolled to its end would
// otherwise move its content down under the pointer as the room closes.
// Kept space no longer needed (its area scrolled up, or a view anew) goes.
function keptSpace(grown: number): number {
  let needed = 0;
  for (const css of SCROLLERS) {
    const box = document.querySelector(css);
    if (!box || box.clientHeight === 0) continue;
    const slack = box.scrollHeight - box.scrollTop - box.clientHeight;
    needed = Math.max(needed, keep + grown - slack);
  }
  return Math.max(0, Math.ceil(needed));
}

// Sets the strip above the frame's foot (the banners and the dock) and gives
// it its room, unless it waits. The frame calls it after each redraw;
// changes of the foot's or the strip's size (a toast that comes or goes, a
// banner, the window), of the focus, and the pointer coming into or leaving
// the strip's band call it too.
export function placeToasts(): void {
  const strip = toastStrip();
  const foot = [...document.querySelectorAll("#app > .banners, #app > .dock")];
  if (watcher && (foot.length !== watched.length - 1 || foot.some((e, i) => watched[i] !== e))) {
    watcher.disconnect();
    watched = [...foot, strip];
    for (const e of watched) watcher.observe(e);
  }
  // Over a dialog or the first-run screen the strip stands at the window's
  // foot (`data-over`), the frame's foot is then no matter.
  const layer = document.querySelector("body > #consent, body > .modal-back");
  const nextOver = layer ? (layer.id === "consent" ? "consent" : "dialog") : "";
  if (nextOver !== over) {
    over = nextOver;
    strip.setAttribute("data-over", over);
  }
  overDialog = over === "dialog";
  const top = foot.length ? Math.min(...foot.map((e) => e.getBoundingClientRect().top)) : window.innerHeight;
  strip.style.setProperty("--toast-foot", `${layer ? 0 : Math.max(0, window.innerHeight - top)}px`);
  // A waiting strip is laid out where it would show, only not drawn.
  const box = strip.childElementCount ? strip.getBoundingClientRect() : null;
  band = box ? { top: box.top, bottom: box.bottom } : null;
  focusHolds = focusInBand();
  const nextWaiting = holdsBand();
  if (nextWaiting !== waiting) {
    waiting = nextWaiting;
    strip.toggleAttribute("data-waiting", waiting);
  }
  runClocks();
  const wanted = box && !waiting ? Math.ceil(box.height) : 0;
  const nextKeep = keptSpace(room - wanted);
  if (wanted === room && nextKeep === keep) return;
  room = wanted;
  keep = nextKeep;
  const root = document.documentElement.style;
  root.setProperty("--toast-room", `${room}px`);
  root.setProperty("--toast-keep", `${keep}px`);
}

export function showToast(text: string): void {
  const toast = el("div", { class: "toast", role: "status" }, text);
  const strip = toastStrip();
  strip.appendChild(toast);
  toasts.set(toast, { left: TOAST_MS, since: 0 });
  placeToasts();
}
