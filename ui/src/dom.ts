// The element builder every part of the page draws with. Texts always enter
// the page as text nodes or attribute values, never as markup.
import morphdom from "morphdom";

// The handlers el() gives an element, one per event type. They are kept apart
// from the element so that a redraw that keeps a live element can hand it
// the handlers of the element drawn in its place (adoptHandlers).
const handlers = new WeakMap<EventTarget, Map<string, EventListener>>();

function dispatch(event: Event): void {
  const target = event.currentTarget;
  if (target) handlers.get(target)?.get(event.type)?.call(target, event);
}

// The live element `kept` takes the handlers of `drawn`, which stands for it
// in a new frame; handlers `drawn` lacks are dropped.
export function adoptHandlers(kept: Element, drawn: Element): void {
  const next = handlers.get(drawn);
  if (!next) {
    handlers.delete(kept);
    return;
  }
  handlers.set(kept, next);
  for (const type of next.keys()) kept.addEventListener(type, dispatch);
}

// Elements are matched by their `data-key` where they have one, else by their id.
const nodeKey = (node: Node): string | undefined =>
  node instanceof HTMLElement ? node.dataset.key ?? (node.id || undefined) : undefined;

// Gives the live element `live` the children of `drawn` by changing only what
// differs: every element of unchanged identity stays (matched by key, else by
// its place) with its handlers renewed, so a press that began on a button
// ends on the same button, the focus stays where it is, and an open
// disclosure stays open. `leave` names live elements kept as they are.
export function morphChildren(live: HTMLElement, drawn: HTMLElement, leave: (node: Element) => boolean = () => false): void {
  morphdom(live, drawn, {
    childrenOnly: true,
    getNodeKey: nodeKey,
    onBeforeElUpdated: (kept, next) => {
      if (leave(kept)) return false;
      adoptHandlers(kept, next);
      if (kept instanceof HTMLDetailsElement && next instanceof HTMLDetailsElement) next.open = kept.open;
      return true;
    },
  });
}

// The mark of every element that acts on a press, set by el() on each one
// it gives a click handler (a checkbox acts on its change): the settle rule
// (frame.ts) holds exactly these. Its value names what a press does, so a
// control taken over by another shows; el() gives "press" where the caller
// names nothing.
export const PRESS_MARK = "data-action";
export const PRESSABLE = `[${PRESS_MARK}]`;

function actsOnPress(node: HTMLElement): boolean {
  const own = handlers.get(node);
  if (!own) return false;
  if (own.has("click")) return true;
  return node instanceof HTMLInputElement && (node.type === "checkbox" || node.type === "radio") && own.has("change");
}

export type Child = Node | string | number | null | undefined | false | Child[];
export type Attrs = Record<string, unknown>;

export function el<K extends keyof HTMLElementTagNameMap>(tag: K, attrs?: Attrs | null, ...children: Child[]): HTMLElementTagNameMap[K];
export function el(tag: string, attrs?: Attrs | null, ...children: Child[]): HTMLElement;
export function el(tag: string, attrs?: Attrs | null, ...children: Child[]): HTMLElement {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs ?? {})) {
    if (value === null || value === undefined || value === false) continue;
    if (name.startsWith("on")) {
      // Only functions become handlers; a text never becomes an on… attribute.
      if (typeof value === "function") {
        const type = name.slice(2).toLowerCase();
        const own = handlers.get(node) ?? new Map<string, EventListener>();
        own.set(type, value as EventListener);
        handlers.set(node, own);
        node.addEventListener(type, dispatch);
      }
      continue;
    }
    if (name === "class") node.className = String(value);
    else if (name === "style" && typeof value === "object") Object.assign(node.style, value);
    else if (value === true) node.setAttribute(name, "");
    else node.setAttribute(name, String(value));
  }
  if (actsOnPress(node) && !node.hasAttribute(PRESS_MARK)) node.setAttribute(PRESS_MARK, "press");
  append(node, children);
  return node;
}

function append(node: HTMLElement, children: Child[]): void {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(node, child);
    else if (child instanceof Node) node.appendChild(child);
    else node.appendChild(document.createTextNode(String(child)));
  }
}

// A CSS url() for an address, quoted and escaped, for style properties.
export function cssUrl(address: string): string {
  return `url("${address.replace(/["\\\n\r\f]/g, (c) => `\\${c.charCodeAt(0).toString(16)} `)}")`;
}
