// The game a player starts comes in front of the launcher's window, as a
// program started from the desktop's own menu does, under a window manager
// that keeps a new window from taking the focus unless the start was the
// player's (openbox): real presses on Play in the launcher window on its own
// command layer (vlt-e2e-shell), the demo game program as the game.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { startedHere, startShell, xdotool } from "../engine/webdriver.mjs";
import { control, endStarted, endWaits, invoke, keptAt, pastFirstRun, pause, PRESSABLE, read, until } from "./support.mjs";

const ROUNDS = 10;
const PLAY = ".card[data-game=irm] .foot .btn.primary";
const TITLE = "Ironmarch — Build 1";
const HOLD_S = "0.1";
// A person's double click: presses this far apart, each held this long.
const APART_MS = [90, 250];
const DOUBLE_HOLD_MS = 45;
// How long a player's hand rests on a button before pressing it.
const REST_MS = 300;
// The window manager decides the focus as it maps the window; this bound only
// covers a slow machine handing the decision over.
const FOCUS_MS = 10_000;

// xdotool ends with 1 when nothing matches.
const orNull = (body) => { try { return body() || null; } catch { return null; } };
const gameWindows = () => orNull(() => xdotool("search", "--onlyvisible", "--name", `^${TITLE}$`).split("\n")) ?? [];
const gameWindow = () => gameWindows()[0] ?? null;
const activeWindow = () => orNull(() => xdotool("getactivewindow"));
const activeName = () => orNull(() => xdotool("getactivewindow", "getwindowname"));

// The window manager's account of a new window, from what its log gained
// since the press: the time of the start it was told of (0 when it was told
// of none).
function launchedAt(log, window) {
  const hex = `0x${Number(window).toString(16)}`;
  const asked = [...log.matchAll(/Want to focus window (0x[0-9a-f]+) at time \d+ launched at (\d+) /g)].find((m) => m[1] === hex);
  return asked ? Number(asked[2]) : null;
}

describe("the game's window comes in front under a window manager that prevents focus stealing", () => {
  let shell;
  let root;
  let wm;
  // The tests not passed (so far): the folder is kept when one is left.
  const failed = new Set();
  // A folder name a shell would split or quote.
  const library = () => path.join(root, "Player's Games");
  const installed = () => JSON.parse(read(path.join(library(), "irm", ".vlt", "installed.json")) ?? "null");
  const wmLog = () => read(path.join(root, "wm", "openbox", "openbox.log")) ?? "";

  // Every hook and test is bounded, so that the file ends, reporting, within
  // its CTest limit (tests/e2e/CMakeLists.txt: these bounds in sum, and room).
  before(async () => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), "vlt-front-"));
    // Its account of each focus decision goes to its log in the test's folder.
    wm = spawn("openbox", ["--sm-disable", "--debug", "--debug-focus"],
      { stdio: "ignore", env: { ...process.env, XDG_CACHE_HOME: path.join(root, "wm") } });
  }, { timeout: 60_000 });
  after(async () => {
    endWaits();
    // A game left open by a failed round ends first, as the shell waits for
    // its game before it ends: only a process that carries this test's mark
    // (a window's process id may be another's).
    const left = gameWindow();
    const pid = left ? Number(orNull(() => xdotool("getwindowpid", left))) : 0;
    if (pid > 1 && startedHere(pid)) orNull(() => process.kill(pid, "SIGTERM"));
    await shell?.close().catch(() => {});
    // And whatever else it started that is still there.
    await endStarted();
    wm?.kill("SIGTERM");
    if (failed.size > 0) console.log(`folder kept: ${keptAt(root)}`);
    else if (root) fs.rmSync(root, { recursive: true, force: true });
  }, { timeout: 120_000 });

  // The launcher with Ironmarch's build 1 installed and its library shown,
  // the active window under openbox (made once, for both tests).
  let launcher;
  async function ready() {
    if (launcher) return launcher;
    shell = await startShell({ args: [`--root=${root}`] });
    await shell.setWindowSize(1280, 800);
    await shell.open("index.html");
    await pastFirstRun(shell);
    assert.equal((await invoke(shell, "install", { args: { gameId: "irm", libraryDir: library() } }))?.failed, undefined);
    await control(root, "release");
    await until(() => installed()?.buildId === 1, "build 1 installed", { seen: installed });
    await shell.click(".nav button:first-child");  // the library
    const window = shell.xWindow();
    await until(() => activeWindow() === window, "openbox to manage the display, the launcher's window the active one",
      { ms: 30_000, seen: () => ({ openbox: wm.exitCode ?? wm.signalCode ?? "running", active: activeName() }) });
    launcher = window;
    return launcher;
  }

  // One round: the player's presses on Play (`press`), then the game's one
  // window is the active one, let in as the start the window manager was
  // told of; closed again as a player does.
  let lastLaunched = 0;
  async function round(what, press, shot = null) {
    await shell.waitFor(`return document.querySelector(arguments[0])?.textContent === 'Play'`, PLAY);
    const { x, y } = await shell.waitFor(PRESSABLE, PLAY);
    const logged = wmLog().length;
    xdotool("mousemove", "--window", launcher, x, y);
    await pause(REST_MS);
    press();
    const game = await until(gameWindow, `${what}: the game's window on the screen`,
      { seen: () => ({ active: activeName() }) });
    await until(() => activeWindow() === game, `${what}: the game's window to be the active one`,
      { ms: FOCUS_MS, seen: () => ({ active: activeName(), games: gameWindows().length }) });
    assert.equal(gameWindows().length, 1, `${what}: the game started once`);
    // It was let in as a start the player made, dated by the press, not as
    // a window of unknown origin that the window manager let pass.
    const launched = launchedAt(wmLog().slice(logged), game);
    assert.ok(launched > lastLaunched,
      `${what}: the window manager was told of this press's start (it says launched at ${launched}; the round before at ${lastLaunched})`);
    lastLaunched = launched;
    if (shot) screenshot(shot);
    // Closed as a player does: a click in its window.
    xdotool("mousemove", "--window", game, 200, 150);
    await pause(REST_MS);
    xdotool("mousedown", "1", "sleep", HOLD_S, "mouseup", "1");
    await until(() => !gameWindow(), `${what}: the game's window to close`);
    return game;
  }

  // The whole screen, as the player sees it.
  const screenshot = (name) => {
    if (!process.env.VLT_SCREENSHOTS) return;
    fs.mkdirSync(process.env.VLT_SCREENSHOTS, { recursive: true });
    execFileSync("import", ["-window", "root", path.join(process.env.VLT_SCREENSHOTS, name)]);
  };

  test(`a real press on Play, ${ROUNDS} times: the game's window is the active one`, { timeout: 600_000 }, async () => {
    failed.add("press");
    await ready();
    for (let n = 1; n <= ROUNDS; n++)
      await round(`press ${n}`, () => xdotool("mousedown", "1", "sleep", HOLD_S, "mouseup", "1"),
        n === 1 ? "game-in-front.png" : null);
    await shell.waitFor(`return document.querySelector(arguments[0])?.textContent === 'Play'`, PLAY);
    failed.delete("press");
  });

  // A double click on Play: its second press reaches the launcher after the
  // start was dated by the first, and must not keep the game behind it.
  test(`a real double click on Play, ${ROUNDS} times, its presses ${APART_MS[0]}–${APART_MS[1]} ms apart: the game's window is the active one`,
    { timeout: 600_000 }, async () => {
      failed.add("double click");
      await ready();
      for (let n = 1; n <= ROUNDS; n++) {
        const apart = APART_MS[0] + Math.round(((APART_MS[1] - APART_MS[0]) * (n - 1)) / (ROUNDS - 1));
        await round(`double click ${n} (${apart} ms apart)`, () => xdotool(
          "mousedown", "1", "sleep", DOUBLE_HOLD_MS / 1000, "mouseup", "1",
          "sleep", (apart - DOUBLE_HOLD_MS) / 1000, "mousedown", "1", "sleep", DOUBLE_HOLD_MS / 1000, "mouseup", "1"),
        n === 1 ? "game-in-front-double-click.png" : null);
      }
      await shell.waitFor(`return document.querySelector(arguments[0])?.textContent === 'Play'`, PLAY);
      failed.delete("double click");
    });
});
