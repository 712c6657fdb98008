// Snapshots the engine tests stage, built from the scripted back end's own,
// and what the tests on the staged back end ask of it.
import assert from "node:assert/strict";

// A copy of the scripted snapshot's one game under another id and name.
export function gameLike(base, id, name, changes = {}) {
  const game = structuredClone(base.games[0]);
  game.entry.id = id;
  game.entry.displayName = name;
  game.installDir = `/home/player/Games/${id}`;
  if (game.installed) game.installed.gameId = id;
  return Object.assign(game, changes);
}

const MB = 1024 * 1024;

// A download's progress, `done` bytes of 780 MB.
export function progress(done) {
  return { phase: "downloading", bytesDone: done, bytesTotal: 780 * MB, chunksDone: 2, chunksTotal: 40, filesDone: 0, filesTotal: 3, rateBps: 9.6 * MB };
}

// A job of `kind` downloading.
export function job(kind) {
  return { kind, progress: progress(31 * MB), paused: false, error: null, finished: false, message: null };
}

// One installed game and two downloads.
export function twoDownloads(base) {
  return {
    ...base,
    games: [
      gameLike(base, "irm", "Ironmarch"),
      gameLike(base, "scrapwell", "Scrapwell", { installed: null, status: "installing", job: job("installing") }),
      gameLike(base, "tidewright", "Tidewright", { status: "updating", job: job("updating") }),
    ],
  };
}

// Has the scripted back end show `snapshot` and waits until the page has
// drawn it (`drawn`, a script that returns true then).
export async function stageSnapshot(shell, snapshot, drawn) {
  await shell.asyncScript("window.__vlt.invoke('free_space', { path: '@stage', snapshot: arguments[0] }).then(arguments[1])", snapshot);
  await shell.waitFor(drawn);
}

// Opens the page on the staged back end and gives the snapshot it starts from.
export async function openStaged(shell) {
  await shell.open("index.html");
  await shell.waitFor("return !!document.querySelector('#app .card')");
  return shell.asyncScript("window.__vlt.invoke('get_snapshot', {}).then(arguments[0])");
}

// The commands the page sent to the staged back end, in order.
export const stagedCalls = (shell) => shell.asyncScript("window.__vlt.invoke('free_space', { path: '@calls' }).then(arguments[0])");

// The centre of the control in the window's pixels (one CSS pixel each).
export async function centreOf(shell, css) {
  const point = await shell.script(`const r = document.querySelector(arguments[0]).getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2), ratio: devicePixelRatio }`, css);
  assert.equal(point.ratio, 1);
  return point;
}
