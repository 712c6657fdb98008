// The layers over the frame that hold the keyboard and the pointer while they
// are open: a dialog, the first-run screen and the tour. Everything beneath
// the topmost one is inert, Tab goes round inside it, and when it closes the
// focus goes back to the control that had it when the layer opened.

// Topmost first, as they stack.
// A tour offer that takes no press yet (class passive) is none.
const LAYERS = [".tour:not(.passive)", "#consent", ".modal-back"];

const openers = new WeakMap<HTMLElement, Element | null>();

export function topLayer(): HTMLElement | null {
  for (const css of LAYERS) {
    const layer = document.body.querySelector<HTMLElement>(`:scope > ${css}`);
    if (layer) return layer;
  }
  return null;
}

// Toasts only tell; they take no clicks and never the focus, and stay heard
// by screen readers while a layer is open.
function syncInert(): void {
  const top = topLayer();
  for (const child of document.body.children) {
    if (!(child instanceof HTMLElement) || child.id === "toasts") continue;
    child.inert = top !== null && child !== top;
  }
}

const TAB_STOPS = "button, input, select, textarea, a[tabindex], [tabindex]:not([tabindex='-1'])";

// What Tab reaches: the one rule of the layers and of the frame's redraws,
// which pass the focus of a control gone to its neighbour.
export function isTabStop(node: Element): node is HTMLElement {
  return node instanceof HTMLElement && node.matches(TAB_STOPS) && !node.matches(":disabled")
    && node.getClientRects().length > 0 && !node.closest("[inert]");
}

function tabStops(layer: HTMLElement): HTMLElement[] {
  return [...layer.querySelectorAll(TAB_STOPS)].filter(isTabStop);
}

// Called once the layer is in the document; `focus` is where the focus goes
// when the layer is the topmost one.
export function openLayer(layer: HTMLElement, focus: HTMLElement | null = null): void {
  if (!openers.has(layer)) openers.set(layer, document.activeElement);
  syncInert();
  if (focus && topLayer() === layer) focus.focus({ preventScroll: true });
}

export function closeLayer(layer: HTMLElement): void {
  const hadFocus = layer.contains(document.activeElement);
  const opener = openers.get(layer);
  openers.delete(layer);
  layer.remove();
  syncInert();
  const top = topLayer();
  // With another layer still open, the focus goes back only within it.
  const reachable = (node: Element | null | undefined): node is HTMLElement =>
    node instanceof HTMLElement && node.isConnected && !node.closest("[inert]") && (!top || top.contains(node));
  if (reachable(opener)) opener.focus({ preventScroll: true });
  else if (hadFocus && top) (tabStops(top)[0] ?? top).focus({ preventScroll: true });
}

// A layer that is for a while no layer (the tour's offer given back its
// passive look): the page beneath is live again, and the focus goes back to
// where it was when the layer opened.
export function yieldLayer(layer: HTMLElement): void {
  const hadFocus = layer.contains(document.activeElement);
  const opener = openers.get(layer);
  openers.delete(layer);
  syncInert();
  if (hadFocus && opener instanceof HTMLElement && opener.isConnected && !opener.closest("[inert]")) {
    opener.focus({ preventScroll: true });
  } else if (hadFocus) {
    (document.activeElement as HTMLElement | null)?.blur();
  }
}

// Tab however the keyboard reports it: under X, Shift+Tab arrives as
// ISO_Left_Tab, which the engine names "Unidentified"; its key and key code
// are still Tab's.
export function isTabKey(e: KeyboardEvent): boolean {
  return e.key === "Tab" || e.code === "Tab" || e.keyCode === 9;
}

// Whether `later` comes after `earlier` in document order (inside it counts).
function follows(earlier: Node, later: Node): boolean {
  return (earlier.compareDocumentPosition(later) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
}

let bound = false;

// Tab and Shift+Tab go round the topmost layer's controls. The engine moves
// the focus itself while a control of the layer lies that way; from the
// last stop forward, from the first back, and from anything of the layer
// that is no stop (the dialog's box, which has the focus when the dialog
// opens) with no stop that way, the focus goes round.
export function bindLayerKeys(): void {
  if (bound) return;
  bound = true;
  document.addEventListener("keydown", (e) => {
    if (!isTabKey(e)) return;
    const top = topLayer();
    if (!top) return;
    const stops = tabStops(top);
    const active = document.activeElement;
    const first = stops[0];
    const last = stops[stops.length - 1];
    let next: HTMLElement | undefined;
    if (!first || !last) next = top;
    else if (!(active instanceof HTMLElement) || !top.contains(active) || active === top) next = e.shiftKey ? last : first;
    else if (e.shiftKey && !stops.some((stop) => stop !== active && follows(stop, active))) next = last;
    else if (!e.shiftKey && !stops.some((stop) => stop !== active && follows(active, stop))) next = first;
    if (!next) return;
    e.preventDefault();
    // Scrolled into view as the engine's own Tab would: the last control of
    // the first-run screen lies below the fold.
    next.focus();
  }, true);
}
