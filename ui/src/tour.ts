// The guided tour: offered once per installation, replayed from the help
// button or F1. A full-window canvas dims the page, cuts holes around the
// elements a step talks about, frames them in pulsing gold and points at the
// first with an arrow from the step's panel.
import { el } from "./dom";
import { navigate } from "./control";
import { closeLayer, isTabKey, openLayer, yieldLayer } from "./layers";
import { onModalOpening } from "./modal";
import { SETTLE_MS, afterPaint } from "./settle";
import type { View } from "./params";
import { page } from "./state";
import { uiText } from "./texts";
import type { Snapshot } from "./types";

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface Point {
  x: number;
  y: number;
}

export interface TourStep {
  id: string;
  text: string;
  view: () => void;
  anchors: string[];
  available: () => boolean;
}

export interface TourHost {
  t: typeof uiText;
  steps: () => TourStep[];
  blocked: () => boolean;
  saveView: () => () => void;
  markSeen: () => void;
}

export const BOX_MARGIN = 6;
export const PANEL_GAP = 34 + 56;
export const EDGE_MARGIN = 12;
export const OFFER_DELAY_MS = 750;
// The first offer waits for a player at work on the view: it comes only once
// the pointer and the keys have rested this long, counted from the frame
// that shows the view at the earliest.
export const OFFER_REST_MS = 2000;
export const NO_BOX_MS = 1000;
export const CLICK_GUARD_MS = 200;
const SCALE = 0.8;
const STEP_DIM = 0.6;
const PROMPT_DIM = 0.6 * 0.6;
const PULSE_HZ = 2.4;
// Frames the engine may take to bring a painted frame to the screen: its
// compositor hands a frame to the window a frame or two after painting it
// (a few hundred ms on a loaded machine), and begins a frame only once the
// one before has been handed on. The tour redraws every frame, so frames
// keep coming while it is shown.
const FRAMES_TO_SCREEN = 3;

// ---- geometry (pure) ----

export function overlapArea(a: Box, b: Box): number {
  const w = Math.min(a.x + a.w, b.x + b.w) - Math.max(a.x, b.x);
  const h = Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

export function intersect(a: Box, b: Box): Box | null {
  const x = Math.max(a.x, b.x);
  const y = Math.max(a.y, b.y);
  const w = Math.min(a.x + a.w, b.x + b.w) - x;
  const h = Math.min(a.y + a.h, b.y + b.h) - y;
  return w >= 1 && h >= 1 ? { x, y, w, h } : null;
}

export function grow(box: Box, by: number): Box {
  return { x: box.x - by, y: box.y - by, w: box.w + 2 * by, h: box.h + 2 * by };
}

// An element's rectangle cut to the window and, for an element inside the
// main area, to that area; none when less than a pixel remains.
export function visibleBox(rect: Box, window: Box, main: Box | null): Box | null {
  const inWindow = intersect(rect, window);
  if (!inWindow || !main) return inWindow;
  return intersect(inWindow, main);
}

export function clampPanel(x: number, y: number, w: number, h: number, W: number, H: number): Point {
  return {
    x: Math.min(Math.max(x, EDGE_MARGIN), Math.max(EDGE_MARGIN, W - w - EDGE_MARGIN)),
    y: Math.min(Math.max(y, EDGE_MARGIN), Math.max(EDGE_MARGIN, H - h - EDGE_MARGIN)),
  };
}

// Below, above, right, left of the first box: the first candidate that fits
// in the window and covers no box wins; otherwise the least covering one.
export function placeStepPanel(boxes: Box[], w: number, h: number, W: number, H: number): Point {
  const b = boxes[0]!;
  const cx = b.x + b.w / 2;
  const cy = b.y + b.h / 2;
  const candidates: Point[] = [
    { x: cx - w / 2, y: b.y + b.h + PANEL_GAP },
    { x: cx - w / 2, y: b.y - PANEL_GAP - h },
    { x: b.x + b.w + PANEL_GAP, y: cy - h / 2 },
    { x: b.x - PANEL_GAP - w, y: cy - h / 2 },
  ];
  let choice = clampPanel((W - w) / 2, (H - h) / 2, w, h, W, H);
  let best = Infinity;
  for (const c of candidates) {
    const fits = c.x >= EDGE_MARGIN && c.y >= EDGE_MARGIN && c.x + w <= W - EDGE_MARGIN && c.y + h <= H - EDGE_MARGIN;
    const at = clampPanel(c.x, c.y, w, h, W, H);
    const panel = { x: at.x, y: at.y, w, h };
    const cost = boxes.reduce((sum, box) => sum + overlapArea(panel, box), 0) + (fits ? 0 : 1_000_000);
    if (cost < best) {
      best = cost;
      choice = at;
      if (cost === 0) break;
    }
  }
  return { x: Math.round(choice.x), y: Math.round(choice.y) };
}

// The offer in the middle; the replay prompt under the help button, its
// right edge on the button's.
export function placePrompt(kind: "offer" | "replay", help: Box | null, w: number, h: number, W: number, H: number): Point {
  if (kind === "offer") return { x: Math.round((W - w) / 2), y: Math.round((H - h) / 2) };
  const right = help ? help.x + help.w : W - 18;
  const x = clampPanel(right - w, 0, w, h, W, H).x;
  return { x: Math.round(x), y: Math.round(help ? help.y + help.h + 10 : 62) };
}

export interface Arrow {
  tail: Point;
  tip: Point;
  head: [Point, Point];
}

// From the panel toward the first box, stopping short of the box's edge by
// (14 + bob) scaled pixels.
export function arrowGeometry(box: Box, panel: Box, bob: number): Arrow {
  const c = { x: box.x + box.w / 2, y: box.y + box.h / 2 };
  const dx0 = panel.x + panel.w / 2 - c.x;
  const dy0 = panel.y + panel.h / 2 - c.y;
  const len = Math.hypot(dx0, dy0) || 1;
  const dx = dx0 / len;
  const dy = dy0 / len;
  const e = Math.min(dx === 0 ? Infinity : box.w / 2 / Math.abs(dx), dy === 0 ? Infinity : box.h / 2 / Math.abs(dy));
  const reach = (e === Infinity ? 0 : e) + (14 + bob) * SCALE;
  const tip = { x: c.x + dx * reach, y: c.y + dy * reach };
  const tail = { x: tip.x + dx * 56 * SCALE, y: tip.y + dy * 56 * SCALE };
  const hl = 26 * SCALE;
  const nx = -dy;
  const ny = dx;
  return {
    tail,
    tip,
    head: [
      { x: tip.x + dx * hl + nx * hl * 0.77, y: tip.y + dy * hl + ny * hl * 0.77 },
      { x: tip.x + dx * hl - nx * hl * 0.77, y: tip.y + dy * hl - ny * hl * 0.77 },
    ],
  };
}

export function pulse(t: number, reduced: boolean): number {
  return reduced ? 1 : 0.5 + 0.5 * Math.sin(2 * Math.PI * PULSE_HZ * t);
}

const mix = (a: number, b: number, p: number) => a + (b - a) * p;

// Runs `then` once the frame that shows the page as it is now has reached the
// screen: at the start of the FRAMES_TO_SCREEN-th frame after it. A window
// not on the screen draws no frame, and `then` waits for it.
function onScreen(then: () => void): void {
  let frames = FRAMES_TO_SCREEN;
  const frame = () => {
    if (frames-- > 0) requestAnimationFrame(frame);
    else then();
  };
  requestAnimationFrame(frame);
}

// ---- the steps and the host ----

// The game the updates step shows: "irm" when present, else the first by order.
export function updatesGame(snapshot: Snapshot): string | null {
  if (snapshot.games.some((g) => g.entry.id === "irm")) return "irm";
  const sorted = [...snapshot.games].sort((a, b) => a.entry.order - b.entry.order);
  return sorted[0]?.entry.id ?? null;
}

export function tourSteps(snapshot: () => Snapshot | null, show: (view: View) => void): TourStep[] {
  const hasIrm = () => !!snapshot()?.games.some((g) => g.entry.id === "irm");
  return [
    { id: "download", text: "tour.stepDownload", view: () => show({ name: "discover" }), anchors: ["add", "nav-discover", "dock"], available: () => true },
    {
      id: "updates", text: "tour.stepUpdates",
      view: () => show({ name: "detail", id: updatesGame(snapshot()!) ?? "" }),
      anchors: ["update-mode"], available: () => (snapshot()?.games.length ?? 0) > 0,
    },
    { id: "lite", text: "tour.stepLite", view: () => show({ name: "detail", id: "irm" }), anchors: ["version", "download-size"], available: hasIrm },
    { id: "multiplayer", text: "tour.stepMultiplayer", view: () => show({ name: "detail", id: "irm" }), anchors: ["play"], available: hasIrm },
  ];
}

export function pageHost(): TourHost {
  const state = () => page.state;
  return {
    t: uiText,
    steps: () => tourSteps(() => state().snapshot, navigate),
    blocked: () => {
      const s = state();
      return !!s.modal || !s.snapshot || s.snapshot.consentRequired || s.consentScreenForced;
    },
    saveView: () => {
      const view = state().view;
      return () => {
        const games = state().snapshot?.games ?? [];
        if (view.name === "detail" && !games.some((g) => g.entry.id === view.id)) navigate({ name: "library" });
        else navigate(view);
      };
    },
    markSeen: () => {
      const snapshot = state().snapshot;
      if (!snapshot) return;
      snapshot.settings.tourSeen = true;
      page.api.saveSettings({ ...snapshot.settings, tourSeen: true }).then((reply) => {
        state().snapshot = reply;
      }, () => {});
    },
  };
}

// ---- the running tour ----

type Mode = "none" | "offer" | "replay";

export interface TourReport {
  step: string;
  index: number;
  count: number;
  boxes: Box[];
  panel: Box;
}

declare global {
  interface Window {
    __tour: TourReport | null;
  }
}

export class Tour {
  mode: Mode = "none";
  steps: TourStep[] = [];
  index = -1;
  shownAt = 0;
  returnView: (() => void) | null = null;
  overlay: HTMLElement | null = null;
  offerScheduled = false;
  // The first offer takes no press for its first second on the screen, nor
  // within a second of the player's last press: a press aimed at the view as
  // it came up reaches the view.
  passive = false;
  // When the offer last took presses (page clock), and whether a press the
  // player made before that, heard only after it, was given back to the view.
  private takenAt = Infinity;
  private givenBack = false;
  // When the offer's first frame reached the screen (page clock).
  private offerOnScreen = 0;
  // An offer that gave way to a dialog before it was answered is made again.
  private offerWithdrawn = false;
  private offersShown = 0;
  // When the player last moved the pointer, pressed or typed, and last
  // pressed a button or a key (page clock).
  private lastInput = -Infinity;
  private lastPress = -Infinity;
  private pointerAt = "";
  private canvas: HTMLCanvasElement | null = null;
  private panel: HTMLElement | null = null;
  private frameId = 0;
  private readonly motion = window.matchMedia("(prefers-reduced-motion: reduce)");

  constructor(private readonly host: TourHost) {}

  active(): boolean {
    return this.index >= 0 || this.mode !== "none";
  }

  // The player's input, seen before any handler of the page. A pointer that
  // did not move (the engine's own moves after a redraw) is no input.
  noteInput(e: Event): void {
    const now = performance.now();
    if (e instanceof MouseEvent && (e.type === "pointermove" || e.type === "mousemove")) {
      const at = `${e.screenX},${e.screenY}`;
      if (at === this.pointerAt) return;
      this.pointerAt = at;
    } else if (e.type !== "wheel") {
      this.lastPress = now;
    }
    this.lastInput = now;
  }

  offer(tourSeen: boolean): void {
    if ((tourSeen && !this.offerWithdrawn) || this.offerScheduled || this.active()) return;
    // The render that shows the view unblocked schedules it (the one after
    // the first-run screen has gone), so the wait counts from that view.
    if (this.host.blocked()) return;
    this.offerScheduled = true;
    // Counted from the frame that shows the view; a window not on the
    // screen shows none, and the offer waits for it.
    afterPaint(() => {
      const drawn = performance.now();
      const attempt = () => {
        if (this.host.blocked() || this.active()) {
          this.offerScheduled = false;
          return;
        }
        const wait = Math.max(drawn + OFFER_REST_MS, this.lastInput + OFFER_REST_MS) - performance.now();
        if (wait > 0) setTimeout(attempt, wait);
        else this.showOffer();
      };
      setTimeout(attempt, OFFER_DELAY_MS);
    });
  }

  private showOffer(): void {
    this.mode = "offer";
    this.offerWithdrawn = false;
    this.host.markSeen();
    this.passive = true;
    this.takenAt = Infinity;
    this.showPrompt();
    const shown = ++this.offersShown;
    // Counted from the screen, not from the frame painted: the player sees
    // the offer only when it gets there.
    onScreen(() => {
      this.offerOnScreen = performance.now();
      this.settleOffer(shown);
    });
  }

  private settleOffer(shown: number): void {
    if (!this.passive || !this.overlay || shown !== this.offersShown) return;
    this.drawTaking(false);
    const wait = Math.max(this.offerOnScreen, this.lastPress) + SETTLE_MS - performance.now();
    if (wait > 0) {
      setTimeout(() => this.settleOffer(shown), wait);
      return;
    }
    // The look of an offer that takes presses goes to the screen first,
    // while presses still reach the view: a press made while the player
    // still sees the passive look is the view's.
    this.drawTaking(true);
    onScreen(() => {
      if (!this.passive || !this.overlay || shown !== this.offersShown) return;
      if (this.lastPress + SETTLE_MS > performance.now()) this.settleOffer(shown);
      else this.takePresses();
    });
  }

  // The passive offer's buttons drawn as they are when it takes presses, or
  // quieter again (`.tour.passive`).
  private drawTaking(taking: boolean): void {
    for (const button of this.panel?.querySelectorAll<HTMLElement>(".tour-btn") ?? []) {
      if (taking) button.style.opacity = "1";
      else button.style.removeProperty("opacity");
    }
  }

  // The offer has been on the screen its second, no press came for one, and
  // its look of taking presses is on the screen: it becomes the layer that
  // holds the pointer and the keys, with the focus on Yes.
  private takePresses(): void {
    if (!this.overlay) return;
    this.passive = false;
    this.takenAt = performance.now();
    this.drawTaking(false);
    this.overlay.classList.remove("passive");
    openLayer(this.overlay);
    this.panel?.querySelector<HTMLElement>(".tour-btn.primary")?.focus();
  }

  // A press is judged by when the player made it, not by when the page hears
  // it: a launcher busy as the offer came up (its window not redrawn, its
  // input not read) hands the page a press made in the offer's passive
  // second only after the offer took presses. Such a press on the offer is
  // the view's: the offer is passive again (its second counted anew from
  // this press), and the click the press makes goes to what lies beneath.
  notePress(e: PointerEvent): void {
    if (!e.isTrusted) return;
    this.givenBack = false;
    const overlay = this.overlay;
    if (this.mode !== "offer" || this.passive || !overlay || e.timeStamp >= this.takenAt) return;
    if (!(e.target instanceof Node) || !overlay.contains(e.target)) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    this.passive = true;
    overlay.classList.add("passive");
    yieldLayer(overlay);
    this.givenBack = true;
    this.settleOffer(this.offersShown);
  }

  // The click of a press given back reaches the page around where it began
  // (the offer) and ended: it is made again on what lies beneath the pointer.
  noteClick(e: MouseEvent): void {
    if (!e.isTrusted || !this.givenBack) return;
    this.givenBack = false;
    e.preventDefault();
    e.stopImmediatePropagation();
    const under = document.elementFromPoint(e.clientX, e.clientY);
    if (!under || this.overlay?.contains(under)) return;
    under.dispatchEvent(new MouseEvent("click", {
      bubbles: true, cancelable: true, composed: true, view: window, detail: Math.max(e.detail, 1),
      clientX: e.clientX, clientY: e.clientY, screenX: e.screenX, screenY: e.screenY, button: e.button, buttons: e.buttons,
      ctrlKey: e.ctrlKey, shiftKey: e.shiftKey, altKey: e.altKey, metaKey: e.metaKey,
    }));
  }

  // A dialog about to open: nothing of the tour stays above it. An offer
  // not answered yet goes and is made again by a later render.
  giveWay(): void {
    if (this.mode === "offer") this.withdrawOffer();
    else if (this.mode === "replay") this.answer(false);
    else if (this.index >= 0) this.end();
  }

  private withdrawOffer(): void {
    this.passive = false;
    this.mode = "none";
    this.offerScheduled = false;
    this.offerWithdrawn = true;
    this.closeOverlay();
  }

  toggleReplayPrompt(): void {
    if (this.index >= 0 || this.mode === "offer") return;
    if (this.mode === "replay") return this.answer(false);
    if (this.host.blocked()) return;
    this.mode = "replay";
    this.showPrompt();
  }

  start(stepId?: string): void {
    const steps = this.host.steps().filter((s) => s.available());
    if (steps.length === 0) return;
    this.returnView ??= this.host.saveView();
    this.steps = steps;
    const at = stepId === undefined ? -1 : steps.findIndex((s) => s.id === stepId);
    this.index = Math.max(at, 0);
    this.mode = "none";
    this.ensureOverlay();
    this.showStep();
  }

  next(): void {
    if (this.index < 0) return;
    this.index += 1;
    if (this.index >= this.steps.length) this.end();
    else this.showStep();
  }

  end(): void {
    this.index = -1;
    this.steps = [];
    this.closeOverlay();
    const back = this.returnView;
    this.returnView = null;
    back?.();
  }

  private answer(yes: boolean): void {
    this.passive = false;
    this.mode = "none";
    if (yes) this.start();
    else this.closeOverlay();
  }

  private ensureOverlay(): void {
    if (this.overlay) {
      this.overlay.classList.toggle("reduced", this.motion.matches);
      if (!this.passive) {
        this.overlay.classList.remove("passive");
        openLayer(this.overlay);
      }
      return;
    }
    this.canvas = el("canvas", { class: "tour-dim" });
    this.panel = el("div", { class: "tour-panel" });
    this.overlay = el("div", { class: "tour", role: "dialog", "aria-modal": "true" }, this.canvas, this.panel);
    this.overlay.classList.toggle("reduced", this.motion.matches);
    this.overlay.classList.toggle("passive", this.passive);
    this.overlay.addEventListener("click", (e) => {
      if (this.panel?.contains(e.target as Node)) return;
      if (this.index >= 0 && performance.now() - this.shownAt >= CLICK_GUARD_MS) this.next();
    });
    document.body.appendChild(this.overlay);
    // The prompt or step panel drawn next takes the focus; a passive offer
    // is no layer yet (layers.ts passes it over).
    if (!this.passive) openLayer(this.overlay);
    const loop = (time: number) => {
      if (!this.overlay) return;
      this.drawFrame(time / 1000);
      if (this.overlay) this.frameId = requestAnimationFrame(loop);
    };
    this.frameId = requestAnimationFrame(loop);
  }

  private closeOverlay(): void {
    this.passive = false;
    this.takenAt = Infinity;
    cancelAnimationFrame(this.frameId);
    window.__tour = null;
    if (this.overlay) closeLayer(this.overlay);
    this.overlay = this.canvas = this.panel = null;
  }

  private button(text: string, hint: string, primary: boolean, onclick: () => void): HTMLButtonElement {
    return el("button", { class: primary ? "btn small tour-btn primary" : "btn small tour-btn", onclick },
      text, el("span", { class: "tour-key" }, hint));
  }

  private showPrompt(): void {
    this.ensureOverlay();
    const offer = this.mode === "offer";
    const t = this.host.t;
    const yes = this.button(t("tour.yes"), t("tour.keyNext"), true, () => this.answer(true));
    this.overlay!.removeAttribute("aria-describedby");
    this.panel!.className = `tour-panel prompt ${offer ? "offer" : "replay"}`;
    this.panel!.replaceChildren(
      el("div", { class: "tour-question" }, t(offer ? "tour.offer" : "tour.replay")),
      el("div", { class: "tour-buttons" },
        yes,
        this.button(t(offer ? "tour.noThanks" : "tour.no"), t("tour.keySkip"), false, () => this.answer(false))));
    if (!this.passive) yes.focus();
  }

  private anchors(step: TourStep): HTMLElement[] {
    return [...document.querySelectorAll<HTMLElement>("[data-tour]")].filter((e) => step.anchors.includes(e.dataset.tour!));
  }

  private showStep(): void {
    while (this.index < this.steps.length) {
      const step = this.steps[this.index]!;
      step.view();
      const found = this.anchors(step);
      if (found.length > 0) {
        scrollIntoMain(found[0]!);
        this.shownAt = performance.now();
        this.drawStepPanel(step);
        return;
      }
      this.steps.splice(this.index, 1);
    }
    this.end();
  }

  private drawStepPanel(step: TourStep): void {
    const t = this.host.t;
    const last = this.index === this.steps.length - 1;
    const primary = this.button(t(last ? "tour.done" : "tour.next"), t("tour.keyNext"), true, () => this.next());
    this.overlay!.setAttribute("aria-describedby", "tour-text");
    this.panel!.className = "tour-panel";
    this.panel!.replaceChildren(
      el("button", { class: "tour-x", "aria-label": t("tour.close"), onclick: () => this.end() }, "✕"),
      el("p", { class: "tour-text", id: "tour-text" }, t(step.text)),
      el("div", { class: "tour-buttons" },
        el("div", { class: "tour-dots", role: "img", "aria-label": t("tour.stepOf", { n: this.index + 1, total: this.steps.length }) },
          this.steps.map((_, i) => el("i", { class: i === this.index ? "now" : i < this.index ? "done" : null }))),
        el("span", { class: "grow" }),
        this.button(t("tour.skip"), t("tour.keySkip"), false, () => this.end()),
        primary));
    primary.focus({ preventScroll: true });
  }

  // Keys while the tour is active never reach the page; F1 never does.
  onKey(e: KeyboardEvent): void {
    const swallow = () => {
      e.preventDefault();
      e.stopImmediatePropagation();
    };
    if (e.key === "F1") {
      swallow();
      if (this.mode === "replay") this.answer(false);
      else if (!this.active()) this.toggleReplayPrompt();
      return;
    }
    if (!this.active() || isTabKey(e)) return;
    // Enter and Space on the view's focused control are the view's while the
    // offer takes no press; its own keys answer it at once.
    if (this.passive && (e.key === "Enter" || e.key === " ")) return;
    swallow();
    if (this.mode !== "none") {
      if (e.key === "Enter" || e.key === " " || e.key === "y" || e.key === "Y") this.answer(true);
      else if (e.key === "Escape" || e.key === "n" || e.key === "N") this.answer(false);
      return;
    }
    if (e.key === "Enter" || e.key === " " || e.key === "ArrowRight") this.next();
    else if (e.key === "Escape") this.end();
  }

  private drawFrame(t: number): void {
    if (this.index >= 0 && this.host.blocked()) return this.end();
    if (this.mode === "offer" && this.host.blocked()) return this.withdrawOffer();
    const canvas = this.canvas!;
    const W = window.innerWidth;
    const H = window.innerHeight;
    const dpr = window.devicePixelRatio || 1;
    const cw = Math.round(W * dpr);
    const ch = Math.round(H * dpr);
    if (canvas.width !== cw || canvas.height !== ch) {
      canvas.width = cw;
      canvas.height = ch;
    }
    const g = canvas.getContext("2d")!;
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.clearRect(0, 0, W, H);
    const panel = this.panel!;
    const pw = panel.offsetWidth;
    const ph = panel.offsetHeight;
    const place = (at: Point) => {
      panel.style.left = `${at.x}px`;
      panel.style.top = `${at.y}px`;
    };
    if (this.mode !== "none") {
      g.fillStyle = `rgba(0,0,0,${PROMPT_DIM})`;
      g.fillRect(0, 0, W, H);
      const helpEl = document.querySelector<HTMLElement>('[data-tour="help"]');
      const help = helpEl ? boxOf(helpEl) : null;
      if (this.mode === "replay" && help) {
        const ring = grow(help, 2);
        g.clearRect(ring.x, ring.y, ring.w, ring.h);
        g.strokeStyle = "rgb(63,224,240)";
        g.lineWidth = 1.5;
        g.strokeRect(ring.x, ring.y, ring.w, ring.h);
      }
      place(placePrompt(this.mode, this.mode === "replay" ? help : null, pw, ph, W, H));
      return;
    }
    if (this.index < 0) return;
    const step = this.steps[this.index]!;
    const found = this.anchors(step);
    if (found[0]) scrollIntoMain(found[0]);
    const boxes = found.map(boxOf).filter((b): b is Box => b !== null).map((b) => grow(b, BOX_MARGIN));
    if (boxes.length === 0) {
      if (performance.now() - this.shownAt > NO_BOX_MS) this.next();
      return;
    }
    g.fillStyle = `rgba(0,0,0,${STEP_DIM})`;
    g.fillRect(0, 0, W, H);
    for (const b of boxes) g.clearRect(b.x, b.y, b.w, b.h);
    const reduced = this.motion.matches;
    this.overlay!.classList.toggle("reduced", reduced);
    const p = pulse(t, reduced);
    g.lineJoin = "round";
    g.lineWidth = (3 + 1.5 * p) * SCALE;
    g.strokeStyle = `rgba(255,${mix(214, 242, p)},${mix(89, 178, p)},${mix(0.45, 1, p)})`;
    const screen = { x: 0, y: 0, w: W, h: H };
    for (const b of boxes) {
      const cut = intersect(b, screen);
      if (cut) g.strokeRect(cut.x, cut.y, cut.w, cut.h);
    }
    const at = placeStepPanel(boxes, pw, ph, W, H);
    place(at);
    const panelBox = { x: at.x, y: at.y, w: pw, h: ph };
    window.__tour = { step: step.id, index: this.index, count: this.steps.length, boxes, panel: panelBox };
    const bob = reduced ? 0 : 10 * (0.5 + 0.5 * Math.sin(6 * t));
    const arrow = arrowGeometry(boxes[0]!, panelBox, bob);
    const q = 0.6 * p;
    g.lineCap = "round";
    g.lineWidth = 7 * SCALE;
    g.strokeStyle = `rgb(255,${mix(214, 255, q)},${mix(89, 255, q)})`;
    g.beginPath();
    g.moveTo(arrow.tail.x, arrow.tail.y);
    g.lineTo(arrow.tip.x, arrow.tip.y);
    g.moveTo(arrow.head[0].x, arrow.head[0].y);
    g.lineTo(arrow.tip.x, arrow.tip.y);
    g.lineTo(arrow.head[1].x, arrow.head[1].y);
    g.stroke();
  }
}

function mainElement(): HTMLElement | null {
  return document.querySelector("main");
}

function boxOf(element: HTMLElement): Box | null {
  const r = element.getBoundingClientRect();
  const main = mainElement();
  const m = main && main.contains(element) ? main.getBoundingClientRect() : null;
  return visibleBox({ x: r.left, y: r.top, w: r.width, h: r.height },
    { x: 0, y: 0, w: window.innerWidth, h: window.innerHeight },
    m ? { x: m.left, y: m.top, w: m.width, h: m.height } : null);
}

// Only anchors inside the main area are scrolled, and only when they come
// within 6 px of its top or bottom.
function scrollIntoMain(element: HTMLElement): void {
  const main = mainElement();
  if (!main || !main.contains(element)) return;
  const r = element.getBoundingClientRect();
  const m = main.getBoundingClientRect();
  if (r.top - m.top >= BOX_MARGIN && m.bottom - r.bottom >= BOX_MARGIN) return;
  element.scrollIntoView({ block: r.height > m.height - 24 ? "start" : "center" });
}

let tour: Tour | null = null;

// Once when the script loads: the tour and its key handler, ahead of every
// other handler of the page.
export function installTour(host: TourHost = pageHost()): Tour {
  tour = new Tour(host);
  window.__tour = null;
  for (const type of ["pointermove", "mousemove", "pointerdown", "mousedown", "keydown", "wheel"]) {
    window.addEventListener(type, (e) => tour!.noteInput(e), { capture: true, passive: true });
  }
  window.addEventListener("pointerdown", (e) => tour!.notePress(e), true);
  window.addEventListener("click", (e) => tour!.noteClick(e), true);
  window.addEventListener("keydown", (e) => tour!.onKey(e), true);
  onModalOpening(() => tour!.giveWay());
  return tour;
}

export const offerTour = (tourSeen: boolean) => tour?.offer(tourSeen);
export const toggleReplayPrompt = () => tour?.toggleReplayPrompt();
export const startTour = (step?: string) => tour?.start(step);
export const nextTourStep = () => tour?.next();
export const endTour = () => tour?.end();
