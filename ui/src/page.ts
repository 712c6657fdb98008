// Boot, refresh, actions and errors: how the page keeps the shown snapshot
// current and turns failures into the error dialog.
import { type Child, el } from "./dom";
import { openInstallDialog } from "./dialogs";
import { barWidth } from "./format";
import { render } from "./frame";
import { inLibrary } from "./library";
import { closeModal, openModal } from "./modal";
import { settingsForSave } from "./settings_record";
import { page } from "./state";
import { UiTexts, uiText } from "./texts";
import type { ErrorRecord, JobProgress } from "./types";

export const REFRESH_INTERVAL_MS = 5000;
export const BOOT_FAILURE = "The launcher UI failed to start: ";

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

function isErrorRecord(value: unknown): value is ErrorRecord {
  return typeof value === "object" && value !== null && "kind" in value;
}

export function errorText(record: ErrorRecord | string | null | undefined): string {
  if (record === null || record === undefined) return "";
  if (typeof record === "string") return record;
  const key = `err.${record.kind}`;
  if (Object.prototype.hasOwnProperty.call(UiTexts, key)) return UiTexts[key]!;
  if (record.message !== undefined && record.message !== null) return String(record.message);
  return UiTexts["err.generic"]!;
}

export function toErrorRecord(failure: unknown): ErrorRecord {
  if (isErrorRecord(failure)) return failure;
  return { kind: "other", message: String(failure), detail: "" };
}

// The failure as one line of text: an error record by its text, never as
// "[object Object]".
export function failureText(failure: unknown): string {
  if (isErrorRecord(failure)) return errorText(failure) || String(failure.message ?? "");
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

export function showError(failure: unknown): void {
  const record = toErrorRecord(failure);
  const detail = record.detail ? String(record.detail) : "";
  openModal([
    el("h2", null, uiText("err.generic")),
    el("p", null, errorText(record) || String(record.message ?? "")),
    detail ? el("details", null, el("summary", null, uiText("err.details")), el("pre", null, detail)) : null,
    el("div", { class: "actions" }, el("button", { class: "btn primary", onclick: closeModal }, uiText("action.close"))),
  ]);
}

export function prefersDark(): boolean {
  return window.matchMedia("(prefers-color-scheme: dark)").matches;
}

export function applyTheme(): void {
  const theme = page.state.snapshot?.settings?.theme;
  const dark = theme === "dark" || (theme === "system" && prefersDark());
  document.documentElement.dataset.theme = dark ? "dark" : "light";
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
    state.snapshot = reply;
    applyTheme();
    const focused = document.activeElement;
    const editing = state.view.name === "settings" && focused !== null && focused !== document.body;
    if (!editing) render();
  } finally {
    state.refreshing = false;
  }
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

export function onProgress(gameId: string, progress: JobProgress): void {
  const state = page.state;
  const game = state.snapshot?.games.find((g) => g.entry.id === gameId);
  if (game?.job) game.job.progress = progress;
  const width = barWidth(progress);
  // Matched through dataset, so no selector is ever built from a game id.
  for (const line of document.querySelectorAll<HTMLElement>("[data-progress]")) {
    if (line.dataset.progress !== gameId) continue;
    for (const bar of line.querySelectorAll<HTMLElement>(".progress > i")) bar.style.width = width;
  }
  for (const dock of document.querySelectorAll<HTMLElement>("[data-dock]")) {
    if (dock.dataset.dock !== gameId) continue;
    for (const bar of dock.querySelectorAll<HTMLElement>(":scope > i")) bar.style.width = width;
  }
  if (state.view.name !== "settings" && !state.modal) render();
}

export function showBootFailure(failure: unknown): void {
  const app = document.getElementById("app");
  if (app) app.replaceChildren(document.createTextNode(BOOT_FAILURE + failureText(failure)));
}

// The refresh loop outlives a failed snapshot: the page keeps the last one.
export async function refreshLoop(sleep: (ms: number) => Promise<void>, alive: () => boolean = () => true): Promise<void> {
  while (alive()) {
    await sleep(REFRESH_INTERVAL_MS);
    if (page.state.modal) continue;
    try {
      await reloadSnapshot();
    } catch {
      // keep the last snapshot and try again at the next tick
    }
  }
}

export async function boot(sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms))): Promise<void> {
  const { state, params, transport } = page;
  try {
    state.snapshot = await page.api.snapshot();
    applyTheme();
    const snapshot = state.snapshot;
    if (state.view.name === "library" && params.view === null && !snapshot.games.some(inLibrary)) {
      state.view = { name: "discover" };
    }
    window.matchMedia("(prefers-color-scheme: dark)").addEventListener("change", applyTheme);
    render();
    if (params.open === "install" && state.view.name === "detail") {
      const game = snapshot.games.find((g) => g.entry.id === state.view.id);
      if (game) void openInstallDialog(game);
    }
    if (params.tour !== null && params.tour !== "offer") extensions.startTour?.(params.tour);
    transport.on("state-changed", () => {
      reloadSnapshot().catch(() => {});
    });
    transport.on("progress", (payload: { gameId: string; progress: JobProgress }) => {
      onProgress(payload.gameId, payload.progress);
    });
  } catch (failure) {
    showBootFailure(failure);
    return;
  }
  await refreshLoop(sleep);
}
