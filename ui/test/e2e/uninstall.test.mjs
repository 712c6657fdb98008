// An uninstall of a large game on the launcher's own command layer
// (vlt-e2e-shell): from the player's real press on the dialog's Uninstall,
// the game page says "Uninstalling" and offers nothing that would work in the
// folder (Play, Verify and repair, Open install folder, Uninstall) at once,
// not only once the files have gone.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { startShell, xdotool } from "../engine/webdriver.mjs";
import { control, endWaits, invoke, keptAt, pastFirstRun, PRESSABLE, read, pause, until } from "./support.mjs";

const FOLDERS = 300;
const FILES_PER_FOLDER = 300;  // 90,000 files in all
// From the press to the frame that shows the game being uninstalled.
const SHOWN_WITHIN_MS = 300;

// Every frame from the press on is judged: the first one that shows the game
// being uninstalled, with no control taking presses that would work in its
// folder, is noted with its time after the press (on the click the press
// makes); a control of the installed game offered again after it is noted
// too. The judging goes on while the page lives.
const WATCH = `window.__uninstallSeen = null;
  window.__uninstallPressed = null;
  window.__uninstallOfferedAgain = null;
  document.addEventListener("click", (e) => {
    if (window.__uninstallPressed === null && e.target.closest?.(".modal .actions .btn.primary")) window.__uninstallPressed = performance.now();
  }, true);
  const offered = () => [...document.querySelectorAll('.hero button[data-action]:not(.back), .info button[data-action], .notice button[data-action]')]
    .filter((b) => !b.disabled).map((b) => b.dataset.action);
  const judge = (at) => {
    if (window.__uninstallPressed === null) return requestAnimationFrame(judge);
    const chip = document.querySelector('.hero .chip')?.textContent;
    const primary = document.querySelector('.hero .btn.primary')?.textContent;
    if (window.__uninstallSeen === null && chip === 'Uninstalling' && primary === 'Uninstalling' && offered().length === 0) {
      window.__uninstallSeen = { after: at - window.__uninstallPressed };
    } else if (window.__uninstallSeen !== null) {
      // Shown once, none of them comes back: the game is then not installed.
      const again = offered().filter((a) => ["play", "verify", "open-folder", "uninstall", "rollback", "prereqs"].includes(a));
      if (again.length > 0) window.__uninstallOfferedAgain ??= again;
    }
    requestAnimationFrame(judge);
  };
  requestAnimationFrame(judge);`;

describe("an uninstall of 90,000 files on the real command layer", () => {
  let shell;
  let root;
  let failed = false;
  const game = () => path.join(root, "Games", "irm");
  const installed = () => JSON.parse(read(path.join(game(), ".vlt", "installed.json")) ?? "null");
  // Every hook and test is bounded, so that the file ends, reporting, within
  // its CTest limit (tests/e2e/CMakeLists.txt: these bounds in sum, and room).
  before(async () => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), "vlt-uninstall-"));
    shell = await startShell({ args: [`--root=${root}`] });
    await shell.open("index.html");
    await pastFirstRun(shell);
  }, { timeout: 300_000 });
  after(async () => {
    endWaits();
    await shell?.close().catch(() => {});
    if (failed) console.log(`folder kept: ${keptAt(root)}`);
    else if (root) fs.rmSync(root, { recursive: true, force: true });
  }, { timeout: 120_000 });

  const SIZES = [[1280, 800], [1000, 700]];
  for (const [round, [width, height]] of SIZES.entries()) {
    test(`${width}×${height}: "Uninstalling" and nothing to start within ${SHOWN_WITHIN_MS} ms of the press`, { timeout: 600_000 }, async () => {
      failed = true;
      await shell.setWindowSize(width, height);
      // The game installed, with 90,000 small files of the player's in its folder.
      assert.equal((await invoke(shell, "install", { args: { gameId: "irm", libraryDir: path.join(root, "Games") } }))?.failed, undefined);
      if (round === 0) await control(root, "release");
      await until(() => installed()?.buildId === 1, "build 1 installed", { seen: installed });
      const many = path.join(game(), "saves", "cache");
      assert.ok(many.startsWith(root + path.sep));
      for (let d = 0; d < FOLDERS; d++) {
        const folder = path.join(many, String(d));
        fs.mkdirSync(folder, { recursive: true });
        for (let f = 0; f < FILES_PER_FOLDER; f++) fs.closeSync(fs.openSync(path.join(folder, String(f)), "w"));
      }

      await shell.open("index.html?view=detail:irm");
      await shell.waitFor("return document.querySelector('.dock')?.textContent === 'No downloads' && "
        + "document.querySelector('.hero .btn.primary')?.textContent === 'Play'");
      await shell.click(".menu-actions .danger");
      await shell.waitFor("return !!document.querySelector('.modal input[type=checkbox]')");
      await shell.click(".modal input[type=checkbox]");
      await shell.waitFor("return document.querySelector('.modal input[type=checkbox]').checked");
      await shell.script(WATCH);

      // The player moves onto Uninstall and presses it.
      const point = await shell.waitFor(PRESSABLE, ".modal .actions .btn.primary");
      const window = shell.xWindow();
      xdotool("mousemove", "--window", window, point.x, point.y);
      await pause(150);
      xdotool("mousedown", "1", "sleep", "0.1", "mouseup", "1");
      const pressed = Date.now();

      const seen = await until(async () => {
        const seen = await shell.script("return window.__uninstallSeen");
        if (seen || !fs.existsSync(game())) return seen ?? { after: null };
        return null;
      }, "the page to show the uninstall, or the folder to go");
      if (seen.after !== null && fs.existsSync(game())) await shell.screenshot(`uninstall-at-once-${width}x${height}`);
      // Gone, the page shows the game as not installed.
      await until(() => !fs.existsSync(game()), "the game folder removed", { ms: 300_000 });
      console.log(`${width}×${height}: shown ${seen.after === null ? "never" : `${Math.round(seen.after)} ms`} after the press; `
        + `the folder gone ${Date.now() - pressed} ms after it`);
      await shell.waitFor("return document.querySelector('.hero .btn.primary')?.textContent === 'Install'");
      await shell.screenshot(`uninstall-done-${width}x${height}`);
      assert.notEqual(await shell.script("return window.__uninstallPressed"), null, "the press reached Uninstall");
      assert.notEqual(seen.after, null, "the page never showed the game being uninstalled before its files had gone");
      assert.ok(seen.after <= SHOWN_WITHIN_MS, `shown ${Math.round(seen.after)} ms after the press`);
      assert.equal(await shell.script("return window.__uninstallOfferedAgain"), null);
      assert.equal(await shell.script("return document.querySelector('.modal-back')"), null);
      failed = false;
    });
  }
});
