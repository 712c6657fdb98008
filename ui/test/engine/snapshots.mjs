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
