// A game whose files an uninstall is deleting: its card and its page say so
// and offer nothing that would work in its folder meanwhile (Play, Roll
// back, Verify and repair, the folder, the runtime's installer, Uninstall);
// the page keeps those it showed in their places, unavailable, also once
// the launcher's snapshot has lost the installed build's records.
// Against a scripted back end that shows the snapshot the test stages.
import assert from "node:assert/strict";
import { after, before, describe } from "node:test";
import { CLOSE_MS, SET_UP_MS, bounded, startStaged } from "./setup.mjs";
import { stageSnapshot } from "./snapshots.mjs";

// Each test's bound: beyond a wait's own (90 s) and a request's (120 s), and
// ample for the longest, 1 s on 8 cores beside other work.
const test = bounded(180_000);

// Each button of the game page's hero and menu: its action and whether it takes presses.
const BUTTONS = `return [...document.querySelectorAll('.hero button[data-action]:not(.back), .info button[data-action], .notice button[data-action]')]
  .map((b) => b.dataset.action + (b.disabled ? " (off)" : ""))`;

describe("a game being uninstalled", () => {
  let shell;
  let base;

  const stage = (snapshot, drawn) => stageSnapshot(shell, snapshot, drawn);

  before(async () => {
    ({ shell, base } = await startStaged());
  }, { timeout: SET_UP_MS });
  after(() => shell?.close(), { timeout: CLOSE_MS });

  test("shows Uninstalling, with no Play and nothing else to start, every button in its place", async () => {
    await shell.setWindowSize(1280, 800);
    const snapshot = structuredClone(base);
    snapshot.games = [snapshot.games[0]];
    const game = snapshot.games[0];
    const id = game.entry.id;
    Object.assign(game, { status: "installed", job: null, running: false, prereqMissing: "Runtime" });
    game.installed.previous = { buildId: 11, channel: game.channel, version: "1.1" };
    game.releaseNotes = ["Faster loading."];
    game.entry.links = { discord: "https://discord.example/veltrane", website: "https://veltrane.example/" };
    await stage(snapshot, "return document.querySelectorAll('#app .card').length === 1");
    await shell.open(`index.html?view=detail:${id}`);
    await shell.waitFor("return !!document.querySelector('.info .menu-actions')");
    const before = await shell.script(BUTTONS);
    for (const action of ["play", "rollback", "verify", "open-folder", "uninstall", "prereqs"]) {
      assert.ok(before.includes(action), `${action} offered before: ${before}`);
    }
    // Where each control of the page stands.
    const PLACES = `return [...document.querySelectorAll('.detail [data-action]:not(.hero [data-action])')].map((b) => {
      const r = b.getBoundingClientRect();
      return b.dataset.action + " " + [r.left, r.top, r.width, r.height].map(Math.round).join(",");
    })`;
    const placed = await shell.script(PLACES);

    game.status = "uninstalling";
    await stage(snapshot, "return document.querySelector('.hero .chip')?.textContent === 'Uninstalling'");
    const during = await shell.script(BUTTONS);
    assert.deepEqual(during.filter((b) => !b.endsWith("(off)")).sort(), [], `buttons that take presses: ${during}`);
    assert.ok(!during.some((b) => b.startsWith("play")), `Play shown during: ${during}`);
    assert.equal(await shell.script("return document.querySelector('.hero .btn.primary').textContent"), "Uninstalling");
    assert.deepEqual(await shell.script(PLACES), placed, "the controls' places once the uninstall began");
    await shell.screenshot("uninstalling-game-page");

    // The records in the game's folder are gone: the launcher's snapshot
    // knows nothing more of the installed build.
    Object.assign(game, { installed: null, prereqMissing: null, releaseNotes: [] });
    game.entry.tagline = "Hold the line, gone.";
    await stage(snapshot, "return document.querySelector('.hero .tag')?.textContent === 'Hold the line, gone.'");
    assert.deepEqual((await shell.script(BUTTONS)).filter((b) => !b.endsWith("(off)")), [], "buttons that take presses once the records went");
    assert.deepEqual(await shell.script(PLACES), placed, "the controls' places once the records went");

    await shell.open("index.html");
    await shell.waitFor("return !!document.querySelector('#app .card')");
    assert.equal(await shell.script("return document.querySelector('#app .card .btn.primary').textContent"), "Uninstalling");
    assert.equal(await shell.script("return document.querySelector('#app .card .btn.primary').disabled"), true);
    await shell.screenshot("uninstalling-library");
  });
});
