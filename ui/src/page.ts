// Boot, the refresh loop and progress events: the top of the page, above
// the frame.
import { applyTheme, extensions, refreshForChange, reloadSnapshot } from "./control";
import { openInstallDialog } from "./dialogs";
import { failureText, showError } from "./errors";
import { barWidth } from "./format";
import { render } from "./frame";
import { inLibrary } from "./library";
import { keepViewInAddress } from "./params";
import { page } from "./state";
import { uiText } from "./texts";
import { showToast } from "./toast";
import type { JobProgress } from "./types";

export const REFRESH_INTERVAL_MS = 5000;
export const BOOT_FAILURE = "The launcher UI failed to start: ";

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
      keepViewInAddress(state.view);
    }
    window.matchMedia("(prefers-color-scheme: dark)").addEventListener("change", applyTheme);
    render();
    // Back after the page's web process ended: the player saw it vanish.
    if (params.reloaded) {
      showToast(uiText("app.reloaded"));
      keepViewInAddress(state.view);
    }
    if (params.open === "install" && state.view.name === "detail") {
      const game = snapshot.games.find((g) => g.entry.id === state.view.id);
      if (game) void openInstallDialog(game);
    }
    if (params.tour !== null && params.tour !== "offer") extensions.startTour?.(params.tour);
    transport.on("state-changed", () => {
      refreshForChange().catch(() => {});
    });
    transport.on("progress", (payload: { gameId: string; progress: JobProgress }) => {
      onProgress(payload.gameId, payload.progress);
    });
    // Opening a folder or a link that failed after the command had answered
    // (the opener's verdict came late): told as a failed command is.
    transport.on("open-failed", (failure: unknown) => showError(failure));
  } catch (failure) {
    showBootFailure(failure);
    return;
  }
  await refreshLoop(sleep);
}
