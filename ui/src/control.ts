// What every view may ask of the page, below the views: the snapshot kept
// current, a redraw, a move to another view, a command run with its failure
// shown. The frame (frame.ts) registers how a redraw is drawn and alone
// decides which view that draws.
import type { Child } from "./dom";
import { showError } from "./errors";
import { keepViewInAddress, type View } from "./params";
import { settingsForSave } from "./settings_record";
import { page } from "./state";
import type { Snapshot } from "./types";

// Screens that other parts of the page plug in; the frame and boot call them
// when present.
export const extensions: {
  // The first-run screen, an element with the id "consent"; shown by render
  // while consent is required or the player asked to see it again.
  consentScreen?: () => HTMLElement;
  // The settings form, drawn as the view "settings".
  settingsView?: () => Child;
  // Called on every render with the settings' tourSeen.
  offerTour?: (tourSeen: boolean) => void;
  // The help button and F1.
  openTourPrompt?: () => void;
  startTour?: (step: string) => void;
} = {};

let renderer: () => void = () => {};

// Called once by the frame with its render.
export function setRenderer(render: () => void): void {
  renderer = render;
}

// Rebuilds the frame from the page's state.
export function requestRender(): void {
  renderer();
}

export function navigate(view: View): void {
  page.state.view = view;
  keepViewInAddress(view);
  requestRender();
  const main = document.getElementById("main");
  if (main) main.scrollTop = 0;
}

export function prefersDark(): boolean {
  return window.matchMedia("(prefers-color-scheme: dark)").matches;
}

export function applyTheme(): void {
  const theme = page.state.snapshot?.settings?.theme;
  const dark = theme === "dark" || (theme === "system" && prefersDark());
  const root = document.documentElement;
  root.dataset.theme = dark ? "dark" : "light";
  // The shell gives GTK's own parts (a select's pop-up list) the player's
  // choice, and leaves them the system's when the player follows it.
  root.dataset.themeChoice = theme === "dark" || theme === "light" ? theme : "system";
}

const NOT_TEXT = new Set(["checkbox", "radio", "button", "submit", "reset", "range", "color", "file", "image"]);

// A text field or a select: what the player may be in the middle of editing.
export function editingField(node: Element | null): boolean {
  if (!node) return false;
  if (node.tagName === "SELECT" || node.tagName === "TEXTAREA") return true;
  return node.tagName === "INPUT" && !NOT_TEXT.has((node as HTMLInputElement).type);
}

// A game whose uninstall the player confirmed shows as being uninstalled
// from the press until the launcher answers, as the launcher's own snapshot
// shows it meanwhile: nothing is offered that would work in its folder, even
// by a snapshot taken before the launcher took the game.
export function showUninstallsAsked(snapshot: Snapshot | null): void {
  for (const game of snapshot?.games ?? []) {
    if (!page.state.uninstallsAsked.has(game.entry.id)) continue;
    game.status = "uninstalling";
    game.job = null;
  }
}

export async function reloadSnapshot(): Promise<void> {
  const state = page.state;
  if (state.refreshing) return;
  state.refreshing = true;
  try {
    const edits = state.settingsEdits;
    const reply = await page.api.snapshot();
    // Settings changed on the page since it was asked for, or still to be
    // saved, are newer than the reply's; a form redrawn from the reply would
    // show the old values and the next save would store them again.
    if (state.snapshot && (state.settingsSaving || state.settingsEdits !== edits)) {
      reply.settings = settingsForSave(state.snapshot.settings, reply.settings);
    }
    showUninstallsAsked(reply);
    state.snapshot = reply;
    applyTheme();
    // A redraw would take a field out from under the player's typing or an
    // open list; a focused button or switch is put back by the render.
    const editing = state.view.name === "settings" && editingField(document.activeElement);
    if (!editing) requestRender();
  } finally {
    state.refreshing = false;
    if (state.changedDuringRefresh) {
      state.changedDuringRefresh = false;
      reloadSnapshot().catch(() => {});
    }
  }
}

// The launcher's "state-changed": a snapshot already on its way may have been
// taken before the change, so one more is asked for once it is in.
export function refreshForChange(): Promise<void> {
  if (page.state.refreshing) {
    page.state.changedDuringRefresh = true;
    return Promise.resolve();
  }
  return reloadSnapshot();
}

export async function runAction(action: () => unknown): Promise<void> {
  try {
    await action();
  } catch (failure) {
    showError(failure);
  }
  try {
    await reloadSnapshot();
  } catch {
    // The page keeps its last snapshot; the next refresh tries again.
  }
}

