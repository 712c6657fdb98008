import type { GameView } from "./types";

// A game belongs to the library when it is installed, has an unfinished job
// or can be resumed.
export function inLibrary(game: GameView): boolean {
  return !!game.installed || (!!game.job && !game.job.finished) || game.resumable;
}
