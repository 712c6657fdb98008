// Snapshots the engine tests stage, built from the scripted back end's own.

// A copy of the scripted snapshot's one game under another id and name.
export function gameLike(base, id, name, changes = {}) {
  const game = structuredClone(base.games[0]);
  game.entry.id = id;
  game.entry.displayName = name;
  game.installDir = `/home/player/Games/${id}`;
  if (game.installed) game.installed.gameId = id;
  return Object.assign(game, changes);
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
