// Which games the library holds and where their art comes from.
import { page } from "./state";
import type { GameView, Job } from "./types";

// A job counts until it has finished; a paused job is still unfinished.
export function unfinished(job: Job | null | undefined): job is Job {
  return !!job && !job.finished;
}

// A game belongs to the library when it is installed, has an unfinished job
// or can be resumed; one being uninstalled stays until the uninstall ends
// (the launcher's snapshot may lose its installed build before), so its
// card does not leave the other cards to close up under the player meanwhile.
export function inLibrary(game: GameView): boolean {
  return !!game.installed || unfinished(game.job) || game.resumable || game.status === "uninstalling";
}

export const BUILT_IN_GAMES: readonly string[] = ["irm", "scrapwell", "fathomline"];

export type ArtKind = "cover" | "hero" | "shot-1" | "shot-2" | "shot-3";

// The built-in games use the page's own pictures; any other game takes its
// cover and hero from the update service, and has no screenshots.
export function artUrl(game: GameView, kind: ArtKind, baseUrl = page?.state.snapshot?.baseUrl ?? ""): string | null {
  const id = game.entry.id;
  if (BUILT_IN_GAMES.includes(id)) return `art/${id}-${kind}.jpg`;
  if (kind !== "cover" && kind !== "hero") return null;
  const path = game.entry.art?.[kind];
  if (typeof path !== "string" || path === "") return null;
  // One separator between the address and the path, however either is written.
  return `${baseUrl.replace(/\/+$/, "")}/${path.replace(/^\/+/, "")}`;
}
