// A game whose files an uninstall is deleting: its card and its page say so
// and offer nothing that would work in its folder meanwhile (Play, Roll
// back, Verify and repair, the folder, the runtime's installer, Uninstall).
// Against a scripted back end that shows the snapshot the test stages.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { stageSnapshot, openStaged } from "./snapshots.mjs";
import { startShell } from "./webdriver.mjs";

// Each button of the game page's hero and menu: its action and whether it takes presses.
const BUTTONS = `return [...document.querySelectorAll('.hero button[data-action]:not(.back), .info button[data-action], .notice button[data-action]')]
  .map((b) => b.dataset.action + (b.disabled ? " (off)" : ""))`;

describe("a game being uninstalled", () => {
  let shell;
  let base;

  const stage = (snapshot, drawn) => stageSnapshot(shell, snapshot, drawn);

  before(async () => {
    shell = await startShell({ scenario: "staged" });
    base = await openStaged(shell);
  });
  after(() => shell?.close());

  test("shows Uninstalling, with no Play or Roll back and nothing else to start", async () => {
    await shell.setWindowSize(1280, 800);
    const snapshot = structuredClone(base);
    snapshot.games = [snapshot.games[0]];
    const game = snapshot.games[0];
    const id = game.entry.id;
    Object.assign(game, { status: "installed", job: null, running: false, prereqMissing: "Runtime" });
    game.installed.previous = { buildId: 11, channel: game.channel, version: "1.1" };
    await stage(snapshot, "return document.querySelectorAll('#app .card').length === 1");
    await shell.open(`index.html?view=detail:${id}`);
    await shell.waitFor("return !!document.querySelector('.info .menu-actions')");
    const before = await shell.script(BUTTONS);
    for (const action of ["play", "rollback", "verify", "open-folder", "uninstall", "prereqs"]) {
      assert.ok(before.includes(action), `${action} offered before: ${before}`);
    }

    game.status = "uninstalling";
    await stage(snapshot, "return document.querySelector('.hero .chip')?.textContent === 'Uninstalling'");
    const during = await shell.script(BUTTONS);
    assert.deepEqual(during.filter((b) => !b.endsWith("(off)")).sort(), [], `buttons that take presses: ${during}`);
    for (const action of ["play", "rollback", "prereqs"]) {
      assert.ok(!during.some((b) => b.startsWith(action)), `${action} shown during: ${during}`);
    }
    assert.equal(await shell.script("return document.querySelector('.hero .btn.primary').textContent"), "Uninstalling");
    await shell.screenshot("uninstalling-game-page");

    await shell.open("index.html");
    await shell.waitFor("return !!document.querySelector('#app .card')");
    assert.equal(await shell.script("return document.querySelector('#app .card .btn.primary').textContent"), "Uninstalling");
    assert.equal(await shell.script("return document.querySelector('#app .card .btn.primary').disabled"), true);
    await shell.screenshot("uninstalling-library");
  });
});
