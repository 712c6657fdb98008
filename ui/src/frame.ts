// The frame every view is drawn in: header, banners, the current view and
// the download dock, rebuilt from the last snapshot on every render. Dialogs,
// toasts, the consent screen and the tour live outside #app and survive it.
import { type Child, el } from "./dom";
import { barWidth, formatEta, formatRate, percentText } from "./format";
import { gamePage } from "./game";
import { inLibrary, unfinished } from "./library";
import { extensions, navigate, runAction, setRenderer } from "./control";
import { errorText } from "./errors";
import type { View } from "./params";
import { type PageState, page } from "./state";
import { uiText } from "./texts";
import { showToast } from "./toast";
import type { GameView, Snapshot } from "./types";
import { discoverView, downloadsView, jobStateText, libraryView } from "./views";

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

function downloadDock(snapshot: Snapshot): HTMLElement {
  const games = activeJobs(snapshot);
  return el("footer", { class: "dock", "data-tour": "dock", "aria-live": "polite" },
    games.length === 0
      ? el("span", { class: "muted" }, uiText("dock.idle"))
      : games.map((game) => {
        const job = game.job!;
        const id = game.entry.id;
        return el("div", { class: "job", "data-game": id },
          el("span", { class: "name" }, game.entry.displayName),
          el("span", { class: "phase" }, jobStateText(job)),
          el("div", { class: "progress", "data-dock": id }, el("i", { style: { width: barWidth(job.progress) } })),
          el("span", { class: "phase" }, dockFigures(game)),
          job.paused
            ? el("button", { class: "btn small", onclick: () => void runAction(() => page.api.resume(id)) }, uiText("action.resume"))
            : el("button", { class: "btn small", onclick: () => void runAction(() => page.api.pause(id)) }, uiText("action.pause")));
      }));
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
  document.addEventListener("keydown", (e) => {
    if (e.key !== "F1") return;
    e.preventDefault();
    extensions.openTourPrompt?.();
  });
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
  // A frame callback runs before that frame is painted; a task it queues runs after.
  requestAnimationFrame(() => setTimeout(() => performance.mark(LIBRARY_DRAWN_MARK), 0));
}

// A control's identity across redraws: its own key where it has one, else
// its game, its kind and its label.
function controlKey(node: HTMLElement): string {
  if (node.dataset.key) return node.dataset.key;
  const game = node.closest<HTMLElement>("[data-game]")?.dataset.game ?? "";
  return `${game}|${node.tagName}|${node.getAttribute("aria-label") ?? node.textContent ?? ""}`;
}

const FOCUSABLE = "button, input, select, textarea, a[tabindex], [tabindex]";

interface FocusedControl {
  key: string;
  // Among the controls of the same key, in document order.
  index: number;
}

const controlsOf = (app: HTMLElement, key: string) =>
  [...app.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((node) => controlKey(node) === key);

function focusedControl(app: HTMLElement): FocusedControl | null {
  const active = document.activeElement;
  if (!(active instanceof HTMLElement) || !app.contains(active)) return null;
  const key = controlKey(active);
  return { key, index: controlsOf(app, key).indexOf(active) };
}

function restoreFocus(app: HTMLElement, focused: FocusedControl): void {
  const same = controlsOf(app, focused.key);
  (same[focused.index] ?? same[0])?.focus({ preventScroll: true });
}

const viewKey = (view: View) => `${view.name}:${view.id ?? ""}`;
// The view the frame shows now; the focus is kept only within one view.
let drawnView = "";

export function render(): void {
  const app = document.getElementById("app");
  const state = page.state;
  const snapshot = state.snapshot;
  if (!app || !snapshot) return;
  bindKeys();
  const scroll = document.getElementById("main")?.scrollTop ?? 0;
  // Every render rebuilds the frame; the keyboard focus goes back to the same
  // control, so a download's progress does not take it away.
  const focused = drawnView === viewKey(state.view) ? focusedControl(app) : null;
  const content = viewContent(state.view);
  const main = el("main", { id: "main" }, content);
  app.replaceChildren(pageHeader(snapshot), bannerStrip(snapshot), main, downloadDock(snapshot));
  main.scrollTop = scroll;
  drawnView = viewKey(state.view);
  if (focused) restoreFocus(app, focused);
  if (!libraryDrawnMarked && showsLibraryGames(state, snapshot)) markLibraryDrawn();

  // A consent screen already shown is kept, so choices not yet accepted
  // survive the refreshes underneath it.
  const consent = document.getElementById("consent");
  if (snapshot.consentRequired || state.consentScreenForced) {
    if (!consent && extensions.consentScreen) document.body.appendChild(extensions.consentScreen());
  } else {
    consent?.remove();
  }
  extensions.offerTour?.(snapshot.settings.tourSeen);
  for (const text of newToasts(snapshot, state.shownToasts)) showToast(text);
}

setRenderer(render);
