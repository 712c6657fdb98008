// The frame every view is drawn in: header, the current view, banners and the
// download dock, drawn from the last snapshot on every render and morphed
// into the live frame. Dialogs, the consent screen, the toasts and the tour
// live outside #app.
import { type Child, PRESSABLE, el, morphChildren } from "./dom";
import { barWidth, formatEta, formatRate, percentText } from "./format";
import { gamePage } from "./game";
import { inLibrary, unfinished } from "./library";
import { extensions, navigate, runAction, setRenderer } from "./control";
import { errorText } from "./errors";
import { bindLayerKeys, closeLayer, isTabStop, openLayer } from "./layers";
import type { View } from "./params";
import { type PageState, page } from "./state";
import { uiText } from "./texts";
import { SETTLE_MS, afterPaint } from "./settle";
import { placeToasts, showToast } from "./toast";
import type { GameView, Snapshot } from "./types";
import { buttonRows, discoverView, downloadsView, forGame, jobStateText, libraryView } from "./views";

// The games whose job is not finished (paused ones included), in snapshot order.
export function activeJobs(snapshot: Snapshot): GameView[] {
  return snapshot.games.filter((game) => unfinished(game.job));
}

export function wantsUpdatePrompt(game: GameView): boolean {
  return !game.autoUpdate && !!game.installed && !game.updateDismissed && !unfinished(game.job)
    && (game.status === "updateAvailable" || game.status === "mustUpdate" || game.status === "withdrawn");
}

export type BannerCommand = "applyLauncherUpdate" | "refresh" | "update" | "dismissUpdate";

export interface Banner {
  tone: "info" | "warn" | "error";
  text: string;
  notes?: string;
  buttons: { key: string; primary: boolean; command: BannerCommand; gameId?: string }[];
}

// The launcher-wide conditions, in the order they are shown.
export function banners(snapshot: Snapshot): Banner[] {
  const list: Banner[] = [];
  if (snapshot.checking) list.push({ tone: "info", text: uiText("banner.checking"), buttons: [] });
  const update = snapshot.launcherUpdate;
  if (update) {
    list.push({
      tone: "info",
      text: uiText(update.ready ? "banner.launcherUpdate" : "banner.launcherDownloading", { version: update.version }),
      notes: update.notes || undefined,
      buttons: update.ready ? [{ key: "action.restartToUpdate", primary: true, command: "applyLauncherUpdate" }] : [],
    });
  }
  const error = snapshot.catalogError;
  if (error && !snapshot.checking) {
    const message = errorText(error);
    list.push({
      tone: error.kind === "tampered" ? "error" : "warn",
      text: snapshot.catalogLoaded ? message : uiText("banner.offlineCached", { message }),
      buttons: error.kind === "offlineMode" ? [] : [{ key: "action.retry", primary: false, command: "refresh" }],
    });
  }
  for (const game of snapshot.games) {
    if (!wantsUpdatePrompt(game)) continue;
    const id = game.entry.id;
    list.push({
      tone: "info",
      text: uiText("prompt.available", { game: game.entry.displayName, version: game.latest?.version ?? "" }),
      buttons: [
        { key: "prompt.download", primary: true, command: "update", gameId: id },
        { key: "prompt.later", primary: false, command: "dismissUpdate", gameId: id },
      ],
    });
  }
  if (snapshot.metered && snapshot.settings.pauseOnMetered) {
    list.push({ tone: "warn", text: uiText("banner.metered"), buttons: [] });
  }
  return list;
}

function bannerAction(command: BannerCommand, gameId = ""): () => unknown {
  const api = page.api;
  switch (command) {
    case "applyLauncherUpdate":
      return () => api.applyLauncherUpdate();
    case "refresh":
      return () => api.refresh();
    case "update":
      return () => api.update(gameId);
    case "dismissUpdate":
      return () => api.dismissUpdate(gameId);
  }
}

function bannerStrip(snapshot: Snapshot): HTMLElement {
  return el("div", { class: "banners" },
    banners(snapshot).map((banner) =>
      el("div", { class: `banner ${banner.tone}` },
        el("span", { class: "grow" }, banner.text, banner.notes ? el("span", { class: "muted" }, ` — ${banner.notes}`) : null),
        banner.buttons.map((b) =>
          el("button", {
            class: b.primary ? "btn small primary" : "btn small",
            "data-action": `${b.command}:${b.gameId ?? ""}`,
            onclick: () => void runAction(bannerAction(b.command, b.gameId)),
          }, uiText(b.key))))));
}

export function downloadsLabel(snapshot: Snapshot): string {
  const count = activeJobs(snapshot).length;
  return count > 0 ? `${uiText("nav.downloads")} (${count})` : uiText("nav.downloads");
}

function pageHeader(snapshot: Snapshot): HTMLElement {
  const current = page.state.view.name === "detail" ? "library" : page.state.view.name;
  const navButton = (name: View["name"], label: string, tour?: string) =>
    el("button", {
      "aria-current": current === name ? "page" : null,
      "data-key": `nav:${name}`,
      "data-action": `nav:${name}`,
      "data-tour": tour,
      onclick: () => navigate({ name }),
    }, label);
  return el("header", { class: "topbar" },
    el("div", { class: "brand" }, el("img", { src: "art/emblem-small.png", alt: "" }), uiText("app.title")),
    el("nav", { class: "nav", "aria-label": "Main" },
      navButton("library", uiText("nav.library")),
      navButton("discover", uiText("nav.discover"), "nav-discover"),
      navButton("downloads", downloadsLabel(snapshot)),
      navButton("settings", uiText("nav.settings"))),
    el("div", { class: "spacer" }),
    snapshot.unsigned ? el("span", { class: "badge", title: uiText("badge.unsignedTip") }, uiText("badge.unsigned")) : null,
    el("span", { class: "muted mono version", style: { fontSize: "12px" } }, `v${snapshot.version}`),
    el("button", {
      class: "help-btn",
      "data-action": "help",
      "data-tour": "help",
      "aria-label": uiText("tour.helpTip"),
      "data-tip": `${uiText("tour.helpTip")}  (F1)`,
      onclick: () => extensions.openTourPrompt?.(),
    }, "?"));
}

export function dockFigures(game: GameView): string {
  const job = game.job!;
  const p = job.progress;
  if (p && p.rateBps > 0 && !job.paused) return `${formatRate(p.rateBps)} ${formatEta(p)}`.trimEnd();
  return percentText(p);
}

// Up to this many jobs the dock shows each in full; more are shown compact
// (the percentage for the figures, a shorter bar), this many of them, and a
// button that opens Downloads for the rest, so the dock keeps to two rows at
// the narrowest window.
export const DOCK_FULL_JOBS = 3;

export function dockEntries(count: number): { shown: number; more: number; compact: boolean } {
  if (count <= DOCK_FULL_JOBS) return { shown: count, more: 0, compact: false };
  return { shown: DOCK_FULL_JOBS, more: count - DOCK_FULL_JOBS, compact: true };
}

function downloadDock(snapshot: Snapshot): HTMLElement {
  const games = activeJobs(snapshot);
  const { shown, more, compact } = dockEntries(games.length);
  return el("footer", { class: compact ? "dock compact" : "dock", "data-tour": "dock", "aria-live": "polite" },
    games.length === 0
      ? el("span", { class: "muted" }, uiText("dock.idle"))
      : games.slice(0, shown).map((game) => {
        const job = game.job!;
        const id = game.entry.id;
        return el("div", { class: "job", "data-key": `dock:${id}`, "data-game": id },
          el("span", { class: "name", title: game.entry.displayName }, game.entry.displayName),
          el("span", { class: "phase state" }, jobStateText(job)),
          el("div", { class: "progress", "data-dock": id }, el("i", { style: { width: barWidth(job.progress) } })),
          el("span", { class: "phase figures" }, compact ? percentText(job.progress) : dockFigures(game)),
          job.paused
            ? el("button", { class: "btn small", "data-action": "resume", "aria-label": forGame(game, uiText("action.resume")),
              onclick: () => void runAction(() => page.api.resume(id)) }, uiText("action.resume"))
            : el("button", { class: "btn small", "data-action": "pause", "aria-label": forGame(game, uiText("action.pause")),
              onclick: () => void runAction(() => page.api.pause(id)) }, uiText("action.pause")));
      }),
    more > 0
      ? el("button", { class: "btn small ghost more", "data-key": "dock-more", "data-action": "more-jobs", onclick: () => navigate({ name: "downloads" }) },
        uiText("dock.more", { count: more }))
      : null);
}

// Finished jobs announced once per page load, per game and message.
export function newToasts(snapshot: Snapshot, shown: Set<string>): string[] {
  const texts: string[] = [];
  for (const game of snapshot.games) {
    const job = game.job;
    if (!job || !job.finished || job.error || !job.message) continue;
    const key = `${game.entry.id}:${job.message}`;
    if (shown.has(key)) continue;
    shown.add(key);
    texts.push(`${game.entry.displayName}: ${job.message}`);
  }
  return texts;
}

function viewContent(view: View): Child {
  switch (view.name) {
    case "detail":
      return gamePage(view.id);
    case "downloads":
      return downloadsView();
    case "discover":
      return discoverView();
    case "settings":
      return extensions.settingsView?.() ?? el("div", { class: "page-title" }, el("h1", null, uiText("nav.settings")));
    default:
      return libraryView();
  }
}

let keysBound = false;

function bindKeys(): void {
  if (keysBound) return;
  keysBound = true;
  bindLayerKeys();
  document.addEventListener("keydown", (e) => {
    if (e.key !== "F1") return;
    e.preventDefault();
    extensions.openTourPrompt?.();
  });
  // Before any handler of the page: a click on a control that has only just
  // changed under the player goes nowhere.
  document.addEventListener("click", (e) => {
    const control = e.target instanceof Element ? e.target.closest(PRESSABLE) : null;
    if (!control) return;
    if (clickIgnored(control, performance.now(), e.detail === 0, { x: e.clientX, y: e.clientY })) {
      e.stopImmediatePropagation();
      e.preventDefault();
    } else if (actionOf(control) === "cancel") {
      cancelPressed.add(ownerOf(control));
    }
  }, true);
  for (const type of ["pointermove", "mousemove", "pointerdown"]) {
    window.addEventListener(type, (e) => notePointer(e as MouseEvent), { capture: true, passive: true });
  }
}

// Set once per page load, after the first frame that shows the player's
// games in the library has been painted: how long the launcher takes to
// show its library is read from it.
export const LIBRARY_DRAWN_MARK = "library-drawn";
let libraryDrawnMarked = false;

// The library view with at least one of the player's games, not covered by
// the first-run screen.
export function showsLibraryGames(state: PageState, snapshot: Snapshot): boolean {
  return state.view.name === "library" && !snapshot.consentRequired && !state.consentScreenForced
    && snapshot.games.some(inLibrary);
}

function markLibraryDrawn(): void {
  libraryDrawnMarked = true;
  afterPaint(() => performance.mark(LIBRARY_DRAWN_MARK));
}

// The settle rule. A control held takes no pointer press, and is drawn
// quieter, for a second from the first frame that shows it: a person needs
// that long to see a button change and hold back a click already aimed at
// what stood there. A control is held when a press on it would now do
// something else than a press at its place did before the redraw: its own
// action or game changed, it came to cover a control of another action or
// game (a list closed up under the pointer), or it appeared in the view
// shown. One that only moved with its own row, still acting for the same
// game, is not held. One held that came to stand under the resting pointer
// is held over its whole box, edges included, whatever the pointer's point
// meets first. Places are judged by the pointer's whole pixels, as the
// engine gives presses. A key press on the focused control is held back only
// when the control's action changed under the focus, or the focus was
// passed to it by a redraw. Every element that acts on a press carries the
// mark el() gives it (`PRESSABLE`); this rule holds exactly those.
export { SETTLE_MS };
// Since when each held control is held: not yet painted (Infinity), then
// the time of the first frame that showed the change; released once the
// frame without its quieter look is painted.
const pointerSince = new Map<Element, number>();
// The held controls that still do what they did and only came over the
// places of others (a label grown by a count, a shift of a few pixels):
// held only over those places, where the press was aimed at another
// control. Anywhere else a press on them is the one the player aimed,
// unless they came under the resting pointer (then held whole).
const heldParts = new Map<Element, DOMRect[]>();
const keySince = new WeakMap<Element, number>();
// Controls held since a change not painted yet.
const unpainted = new Set<Element>();
let settleTimer: ReturnType<typeof setTimeout> | undefined;

// A job that ends on its own puts the game's Play (or, in the dock, the
// next job's Pause) where its Pause stood, at any moment, under a pointer
// aimed at Pause; a player who decided late to pause presses a second or two
// later still. So the spots where a job's own controls stood stay held until
// the pointer leaves them (a player who then points at what stands there
// means it), and for at most this long from the first frame that shows the
// end. A game's Cancel the player pressed gets the settle second alone,
// but for another game's controls: a card that closes up brings the next
// game's card, its own Cancel under the pointer of a player who may press
// twice, so the spots of the game's Pause, Resume and Cancel under the
// pointer are held, by the same rule, for the controls of other games that
// come there. So whatever the game's job was: running, paused, ended with
// an error (a failed first install offers Resume and Cancel), or none (a
// game left paused by an earlier run).
// An uninstall's end likewise closes up the game's page where its
// maintenance buttons stood (unavailable, in their places, while it ran)
// and takes its card out of the library: the spots of the game's controls
// that went are held by the same rule.
export const LATE_PRESS_MS = 3000;
const JOB_CONTROLS = new Set(["pause", "resume", "cancel"]);
interface LateSpot {
  box: DOMRect;
  // The controls that came to stand there.
  controls: Element[];
  // The first frame that showed them (Infinity until painted).
  since: number;
}
const lateSpots = new Set<LateSpot>();
// The games with a job not finished, as last drawn.
let drawnJobs = new Set<string>();
// The games being uninstalled, as last drawn.
let drawnUninstalls = new Set<string>();
// The games whose Cancel the player pressed, until they no longer offer
// it: the end of their job, if they have one, is the player's.
const cancelPressed = new Set<string>();
const offersCancel = (game: GameView, snapshot: Snapshot) =>
  buttonRows(game, snapshot.settings).some((row) => row.command === "cancel");
// Where the pointer was last seen in the window; unknown until it moves.
let pointerAt: { x: number; y: number } | null = null;

const actionOf = (node: Element) => node.getAttribute("data-action");
const ownerOf = (node: Element) => node.closest<HTMLElement>("[data-game]")?.dataset.game ?? "";
// What a press on the control does.
const identityOf = (node: Element) => `${actionOf(node)}\u0000${ownerOf(node)}`;

// Whether a box reaches into the pixel of the pointer's point. The engine
// gives a press to whatever box reaches into its pixel, however little: a
// link whose box begins at 447.5 takes a press at 447, the pointer's whole
// pixels. So held places, and the pointer's place in them, are judged by
// pixels, as the engine judges where the press lands.
const meetsPixel = (box: DOMRect, x: number, y: number) => {
  const px = Math.floor(x);
  const py = Math.floor(y);
  return px + 1 > box.left && px < box.right && py + 1 > box.top && py < box.bottom;
};

// A click from the keyboard (Enter, Space) has no pointer count; one from
// the pointer is judged where it landed (`at`, in the window).
export function clickIgnored(control: Element, now: number, fromKeyboard = false, at: { x: number; y: number } | null = null): boolean {
  if (!fromKeyboard) {
    if ([...lateSpots].some((spot) => spot.controls.includes(control))) return true;
    if (!pointerSince.has(control)) return false;
    const parts = heldParts.get(control);
    return !parts || !at || parts.some((part) => meetsPixel(part, at.x, at.y));
  }
  const since = keySince.get(control);
  return since !== undefined && now - since < SETTLE_MS;
}

// A pointer that leaves a held spot lets it go. The engine's own moves
// after a redraw keep the pointer where it was, so they let nothing go.
function notePointer(e: MouseEvent): void {
  pointerAt = { x: e.clientX, y: e.clientY };
  let left = false;
  for (const spot of lateSpots) {
    if (spot.since === -Infinity || meetsPixel(spot.box, e.clientX, e.clientY)) continue;
    spot.since = -Infinity;
    left = true;
  }
  const app = document.getElementById("app");
  // A control held over part of it looks ready while the pointer is on the rest.
  if ((left || heldParts.size > 0) && app) showSettling(app);
}

interface DrawnControl {
  identity: string;
  action: string | null;
  owner: string;
  // Where a press reaches it: its box cut to the main area for one inside
  // it, none when nothing of it is on the screen.
  box: DOMRect | null;
  inMain: boolean;
}

function pressableBox(node: Element, main: DOMRect | null): DOMRect | null {
  const r = node.getBoundingClientRect();
  const clip = main && node.closest("main") ? main : null;
  const left = Math.max(r.left, clip?.left ?? -Infinity);
  const top = Math.max(r.top, clip?.top ?? -Infinity);
  const right = Math.min(r.right, clip?.right ?? Infinity);
  const bottom = Math.min(r.bottom, clip?.bottom ?? Infinity);
  return right - left >= 1 && bottom - top >= 1 ? new DOMRect(left, top, right - left, bottom - top) : null;
}

function drawnControls(app: HTMLElement): Map<Element, DrawnControl> {
  const drawn = new Map<Element, DrawnControl>();
  const main = app.querySelector("main")?.getBoundingClientRect() ?? null;
  for (const node of app.querySelectorAll(PRESSABLE)) {
    drawn.set(node, {
      identity: identityOf(node),
      action: actionOf(node),
      owner: ownerOf(node),
      box: pressableBox(node, main),
      inMain: !!node.closest("main"),
    });
  }
  return drawn;
}

// Where two boxes meet, when they do.
function meeting(a: DOMRect, b: DOMRect): DOMRect | null {
  const left = Math.max(a.left, b.left);
  const top = Math.max(a.top, b.top);
  const right = Math.min(a.right, b.right);
  const bottom = Math.min(a.bottom, b.bottom);
  return right - left >= 1 && bottom - top >= 1 ? new DOMRect(left, top, right - left, bottom - top) : null;
}
const overlap = (a: DOMRect, b: DOMRect) => meeting(a, b) !== null;

// Whether box `a` covers all of box `b`.
const covers = (a: DOMRect, b: DOMRect) => a.left <= b.left && a.top <= b.top && a.right >= b.right && a.bottom >= b.bottom;

// Where a press on `node` (drawn now as `now`, every control as `drawn`)
// would do something else than a press at its place did before: everywhere
// (true) when its own action or game changed or it appeared in the view
// shown; else the places of other controls it came over, and of controls
// inside it that left their places (a card's Cancel gone, its buttons moved
// up: a press there now opens the card); none: it takes every press.
function pressChanged(node: Element, now: DrawnControl, before: Map<Element, DrawnControl>, drawn: Map<Element, DrawnControl>,
  sameView: boolean): true | DOMRect[] {
  const was = before.get(node);
  if (!was) return sameView ? true : [];
  if (was.identity !== now.identity) return true;
  const box = now.box;
  const parts: DOMRect[] = [];
  if (!box) return parts;
  for (const [other, then] of before) {
    if (other === node || then.identity === now.identity || !then.box) continue;
    // A control it lies in was reached around it; one inside it still
    // standing at its place is reached there as before.
    if (other.contains(node)) continue;
    const still = drawn.get(other)?.box;
    if (node.contains(other) && still && covers(still, then.box)) continue;
    const part = meeting(then.box, box);
    if (part) parts.push(part);
  }
  return parts;
}

function hold(node: Element): void {
  pointerSince.set(node, Infinity);
  heldParts.delete(node);
  unpainted.add(node);
}

// Held over `parts` only; one held whole already stays so.
function holdParts(node: Element, parts: DOMRect[]): void {
  const held = heldParts.get(node);
  if (pointerSince.has(node) && !held) return;
  heldParts.set(node, [...(held ?? []), ...parts]);
  pointerSince.set(node, Infinity);
  unpainted.add(node);
}

// Holds the spots where the controls of the jobs that ended (`ended`)
// stood, and those of the games whose uninstall ended (`uninstalled`) that
// went with it, under the pointer (or where the pointer is not known), each
// for the controls that now stand there and act otherwise: the card around
// an empty Cancel's place too, which would open the game page; a link of
// the game page risen into the place of its maintenance buttons. The spots
// of the games whose Cancel the player pressed (`cancelled`) are held only
// under the pointer, for the controls of other games. Gives the spots held.
function holdLateSpots(drawn: Map<Element, DrawnControl>, before: Map<Element, DrawnControl>, ended: Set<string>,
  uninstalled: Set<string>, cancelled: Set<string>, sameView: boolean): LateSpot[] {
  const spots: LateSpot[] = [];
  const jobControl = (was: DrawnControl) => JOB_CONTROLS.has(was.action ?? "");
  const went = (node: Element, was: DrawnControl) =>
    (jobControl(was) && ended.has(was.owner))
    || (jobControl(was) && cancelled.has(was.owner) && pointerAt !== null)
    || (uninstalled.has(was.owner) && drawn.get(node)?.identity !== was.identity);
  for (const [node, was] of before) {
    const box = was.box;
    if (!box || !went(node, was)) continue;
    // Another view replaced the whole content: nothing of it stands where it was.
    if (!sameView && was.inMain) continue;
    if (pointerAt && !meetsPixel(box, pointerAt.x, pointerAt.y)) continue;
    const byPlayer = cancelled.has(was.owner) && !uninstalled.has(was.owner);
    const controls: Element[] = [];
    for (const [node, now] of drawn) {
      if (byPlayer && now.owner === was.owner) continue;
      if (now.box && now.identity !== was.identity && overlap(now.box, box)) controls.push(node);
    }
    if (controls.length === 0) continue;
    const spot = { box, controls, since: Infinity };
    lateSpots.add(spot);
    spots.push(spot);
  }
  return spots;
}

// Whether a control now reaches into the pixel of the resting pointer and
// did not before. One held that came there is held over its whole box for
// the settle second, not only over the places of the controls it came over
// or while the pointer stays in a late spot: the press about to come lands
// on it wherever on it the pointer rests, at an edge or corner beside those
// places too.
function cameUnderPointer(now: DrawnControl, was: DrawnControl | undefined): boolean {
  if (!pointerAt || !now.box || !meetsPixel(now.box, pointerAt.x, pointerAt.y)) return false;
  return !was?.box || !meetsPixel(was.box, pointerAt.x, pointerAt.y);
}

// Marks the controls a redraw changed under the player (`before`: the
// controls as they were drawn, `focused`: the control that had the focus,
// `ended`: the games whose job ended on its own, `uninstalled`: those whose
// uninstall ended, `cancelled`: those whose Cancel the player pressed).
function markChanged(app: HTMLElement, before: Map<Element, DrawnControl>, focused: Element | null, sameView: boolean,
  ended: Set<string>, uninstalled: Set<string>, cancelled: Set<string>): void {
  const drawn = drawnControls(app);
  const spots = ended.size + uninstalled.size + cancelled.size > 0
    ? holdLateSpots(drawn, before, ended, uninstalled, cancelled, sameView) : [];
  const inSpots = new Set(spots.flatMap((spot) => spot.controls));
  for (const [node, now] of drawn) {
    const changed = pressChanged(node, now, before, drawn, sameView);
    // Held in part, or by a late spot, and come under the resting pointer: held whole.
    const whole = changed === true || ((changed.length > 0 || inSpots.has(node)) && cameUnderPointer(now, before.get(node)));
    if (whole) hold(node);
    else if (changed.length > 0) holdParts(node, changed);
    // For keys: its action changed under the focus, or the redraw passed the
    // focus on to it (the player did not choose it).
    const was = before.get(node);
    if (focused && node === document.activeElement && (node !== focused || was?.action !== now.action)) {
      keySince.set(node, Infinity);
      unpainted.add(node);
    }
  }
  if (unpainted.size > 0 || spots.length > 0) {
    const marked = [...unpainted];
    unpainted.clear();
    afterPaint(() => {
      const shown = performance.now();
      for (const node of marked) {
        if (pointerSince.get(node) === Infinity) pointerSince.set(node, shown);
        if (keySince.get(node) === Infinity) keySince.set(node, shown);
      }
      // A spot the pointer left before the frame was painted stays let go.
      for (const spot of spots) if (spot.since === Infinity) spot.since = shown;
      showSettling(app);
    });
  }
  showSettling(app);
}

// Whether the pointer lies on the control where it takes presses though
// held over other parts: it is drawn as ready there, so a player pointing at
// it sees that a press acts; anywhere else it looks held.
function onFreePart(node: Element, parts: DOMRect[]): boolean {
  if (!pointerAt) return false;
  const { x, y } = pointerAt;
  return meetsPixel(node.getBoundingClientRect(), x, y) && !parts.some((part) => meetsPixel(part, x, y));
}

// Held controls are drawn quieter; a control is let go only once the frame
// without that look has been painted, so the look never outlasts the hold.
function showSettling(app: HTMLElement): void {
  const now = performance.now();
  let next = Infinity;
  const settled: Element[] = [];
  const settledSpots: LateSpot[] = [];
  const drawnHeld = new Set<Element>();
  const quiet = new Set<Element>();
  const present = (node: Element) => node.isConnected && app.contains(node);
  for (const [node, since] of pointerSince) {
    if (!present(node)) {
      pointerSince.delete(node);
      heldParts.delete(node);
      continue;
    }
    drawnHeld.add(node);
    const left = since + SETTLE_MS - now;
    if (left > 0) {
      const parts = heldParts.get(node);
      if (!parts || !onFreePart(node, parts)) quiet.add(node);
      next = Math.min(next, left);
    } else {
      settled.push(node);
    }
  }
  for (const spot of lateSpots) {
    spot.controls = spot.controls.filter(present);
    if (spot.controls.length === 0) {
      lateSpots.delete(spot);
      continue;
    }
    for (const node of spot.controls) drawnHeld.add(node);
    const left = spot.since + LATE_PRESS_MS - now;
    if (left > 0) {
      for (const node of spot.controls) quiet.add(node);
      next = Math.min(next, left);
    } else {
      settledSpots.push(spot);
    }
  }
  for (const node of drawnHeld) node.classList.toggle("settling", quiet.has(node));
  if (settled.length > 0 || settledSpots.length > 0) {
    afterPaint(() => {
      const at = performance.now();
      for (const node of settled) {
        const since = pointerSince.get(node);
        if (since === undefined || since + SETTLE_MS > at) continue;
        pointerSince.delete(node);
        heldParts.delete(node);
      }
      for (const spot of settledSpots) if (spot.since + LATE_PRESS_MS <= at) lateSpots.delete(spot);
    });
  }
  clearTimeout(settleTimer);
  if (next !== Infinity) settleTimer = setTimeout(() => showSettling(app), next + 1);
}

// Where the focus was before a redraw: the control, its group and its place there.
interface FocusedControl {
  node: HTMLElement;
  group: HTMLElement | null;
  index: number;
}

function focusedControl(app: HTMLElement): FocusedControl | null {
  const active = document.activeElement;
  if (!(active instanceof HTMLElement) || !app.contains(active) || active === app) return null;
  const group = active.parentElement;
  const index = group ? [...group.children].indexOf(active) : -1;
  return { node: active, group, index };
}

// The focus stays on its control whatever its label became; a control gone
// or disabled passes it to its nearest neighbour in the same group (the next
// one, else the one before), else to the nearest focusable container.
function keepFocus(focused: FocusedControl): void {
  const { node, group, index } = focused;
  if (node.isConnected && isTabStop(node)) {
    if (document.activeElement !== node) node.focus({ preventScroll: true });
    return;
  }
  if (!group?.isConnected) return;
  const items = [...group.children];
  // A control still in its group is passed over; one gone left its place to the next.
  const after = items.slice(node.parentElement === group ? index + 1 : index).find(isTabStop);
  const before = items.slice(0, index).reverse().find(isTabStop);
  let next: HTMLElement | null | undefined = after ?? before;
  for (let up: HTMLElement | null = group; !next && up; up = up.parentElement) {
    if (up.id === "app") break;
    if (isTabStop(up)) next = up;
  }
  next?.focus({ preventScroll: true });
}

const viewKey = (view: View) => `${view.name}:${view.id ?? ""}`;
// The view the frame shows now.
let drawnView = "";

export function render(): void {
  const app = document.getElementById("app");
  const state = page.state;
  const snapshot = state.snapshot;
  if (!app || !snapshot) return;
  bindKeys();
  const view = viewKey(state.view);
  const sameView = drawnView === view;
  const focused = focusedControl(app);
  const before = drawnControls(app);
  // The jobs that ended since the last frame on their own.
  const running = new Set(activeJobs(snapshot).map((game) => game.entry.id));
  const ended = new Set([...drawnJobs].filter((id) => !running.has(id) && !cancelPressed.has(id)));
  drawnJobs = running;
  // The games whose Cancel the player pressed that no longer offer it,
  // whatever their job was: running, paused, ended with an error (a failed
  // first install offers Resume and Cancel), or none (a game left paused).
  const cancelled = new Set([...cancelPressed].filter((id) => {
    const game = snapshot.games.find((g) => g.entry.id === id);
    return !game || !offersCancel(game, snapshot);
  }));
  for (const id of cancelled) cancelPressed.delete(id);
  // The uninstalls that ended since the last frame: the game's page closes
  // up where its maintenance buttons stood, a library card goes.
  const uninstalling = new Set(snapshot.games.filter((game) => game.status === "uninstalling").map((game) => game.entry.id));
  const uninstalled = new Set([...drawnUninstalls].filter((id) => !uninstalling.has(id)));
  drawnUninstalls = uninstalling;
  // The view's content is keyed by the view: another view replaces it whole.
  const main = el("main", { id: "main", "data-key": `view:${view}` }, viewContent(state.view));
  // Banners stand below the view: one that comes or goes moves nothing the
  // player may be pointing at (the view keeps its top).
  const frame = el("div", null, pageHeader(snapshot), main, bannerStrip(snapshot), downloadDock(snapshot));
  morphChildren(app, frame);
  // The toasts' room follows the frame (its banners and dock) as it is redrawn.
  placeToasts();
  drawnView = view;
  if (focused) keepFocus(focused);
  markChanged(app, before, focused?.node ?? null, sameView, ended, uninstalled, cancelled);
  if (!libraryDrawnMarked && showsLibraryGames(state, snapshot)) markLibraryDrawn();

  // A consent screen already shown is kept, so choices not yet accepted
  // survive the refreshes underneath it.
  const consent = document.getElementById("consent");
  if (snapshot.consentRequired || state.consentScreenForced) {
    if (!consent && extensions.consentScreen) {
      const screen = extensions.consentScreen();
      document.body.appendChild(screen);
      openLayer(screen, screen);
    }
  } else if (consent) {
    closeLayer(consent);
  }
  extensions.offerTour?.(snapshot.settings.tourSeen);
  for (const text of newToasts(snapshot, state.shownToasts)) showToast(text);
}

setRenderer(render);
