// The library stays painted while an update starts with the pointer resting
// on the game's card, seen as a player sees it: the pixels the X server shows
// (vlt-frame-grab), not a WebDriver screenshot, which may draw the page
// afresh, and with the engine's compositing on, as in the launcher's own
// window. The page redraws the card on every progress event; a card redrawn
// under the pointer must be painted each time.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { startShell } from "../engine/webdriver.mjs";
import { control, endWaits, invoke, keptAt, pastFirstRun, pause, PRESSABLE, read, shellPid, until } from "./support.mjs";

const GRAB = process.env.VLT_FRAME_GRAB;
const SCREENSHOTS = process.env.VLT_SCREENSHOTS;

// One P6 frame as written by vlt-frame-grab.
function readPpm(file) {
  const data = fs.readFileSync(file);
  const header = data.subarray(0, 64).toString("latin1").match(/^P6\s+(\d+)\s+(\d+)\s+255\s/);
  assert.ok(header, `${file} is a frame`);
  return { width: Number(header[1]), height: Number(header[2]), pixels: data.subarray(header[0].length) };
}

// The share of a rectangle's pixels that differ from the page's background:
// a painted card (its panel, art and text) covers most of it, a card left
// unpainted none.
function paintedShare(frame, rect, background) {
  let painted = 0;
  for (let y = rect.y; y < rect.y + rect.height; y++) {
    for (let x = rect.x; x < rect.x + rect.width; x++) {
      const i = (y * frame.width + x) * 3;
      const distance = Math.abs(frame.pixels[i] - background[0]) + Math.abs(frame.pixels[i + 1] - background[1])
        + Math.abs(frame.pixels[i + 2] - background[2]);
      if (distance > 6) painted++;
    }
  }
  return painted / (rect.width * rect.height);
}

let shell;
let root;
let grabber;
let failed = false;

// Every hook and test is bounded, so that the file ends, reporting, within
// its CTest limit (tests/e2e/CMakeLists.txt: these bounds in sum, and room).
before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), "vlt-paint-"));
  shell = await startShell({ args: [`--root=${root}`, "--composited"] });
  await shell.setWindowSize(1280, 800);
  await shell.open("index.html");
}, { timeout: 300_000 });
after(async () => {
  endWaits();
  grabber?.kill("SIGTERM");
  await shell?.close().catch(() => {});
  if (failed) console.log(`folder kept: ${keptAt(root)}`);
  else if (root) fs.rmSync(root, { recursive: true, force: true });
}, { timeout: 120_000 });

const installed = () => JSON.parse(read(path.join(root, "Games", "irm", ".vlt", "installed.json")) ?? "null");

// Frames to judge before the card counts as kept painted: on a loaded
// machine the grabber gets fewer frames per update, so updates follow each
// other until this many have been judged, for as long as the time for rounds
// lasts.
const FRAMES_NEEDED = 24;
const ROUNDS_MS = 450_000;

// One large update started from the library with the pointer on the card's
// Update button; gives the frames grabbed while the job was downloading, with
// the share of the card painted in each.
async function updateUnderPointer(round) {
  await control(root, "publish large");
  assert.equal(await invoke(shell, "refresh"), null);
  await shell.click(".nav button:first-child");
  await shell.waitFor("return document.querySelector('.card[data-game=irm] .foot .btn.primary')?.textContent === 'Update' "
    + "&& document.querySelector('.dock')?.textContent === 'No downloads' && !document.querySelector('.toast')");
  const build = installed().buildId;

  // Where the card and its Update button lie in the window (CSS pixels are
  // the window's pixels here).
  const { card, button, ratio } = await shell.script(`const box = (e) => { const r = e.getBoundingClientRect();
      return { x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) }; };
    const card = document.querySelector('.card[data-game=irm]');
    return { card: box(card), button: box(card.querySelector('.foot .btn.primary')), ratio: devicePixelRatio };`);
  assert.equal(ratio, 1);
  const pid = String(shellPid(root));
  const window = execFileSync("xdotool", ["search", "--onlyvisible", "--pid", pid], { encoding: "utf8" }).trim().split("\n")[0];
  assert.ok(window, "the launcher's window is on the screen");

  // Every progress event's arrival in the page, with its phase.
  await shell.script(`window.__phases = [];
    if (!window.__phasesHeard) window.__vlt.listen("progress", (p) => window.__phases.push([Date.now(), p.progress?.phase]));
    window.__phasesHeard = true;`);
  // The pointer rests on the card, then clicks Update, as a player would.
  // The last round's update ended under the pointer, and the page holds the
  // spot for whatever came to stand there (drawn quieter) until the pointer
  // leaves it: the player comes from beside the card, once Update takes
  // presses.
  const pointX = button.x + Math.round(button.width / 2);
  const pointY = button.y + Math.round(button.height / 2);
  execFileSync("xdotool", ["mousemove", "--window", window, String(card.x - 8), String(pointY)]);
  await shell.waitFor(PRESSABLE, ".card[data-game=irm] .foot .btn.primary");
  execFileSync("xdotool", ["mousemove", "--window", window, String(pointX), String(pointY)]);
  await pause(500);
  assert.ok(await shell.script(PRESSABLE, ".card[data-game=irm] .foot .btn.primary"), "Update takes the press under the pointer");

  // The grab covers the card with a margin of background around it.
  const margin = 16;
  const grab = { x: card.x - margin, y: card.y - margin, width: card.width + 2 * margin, height: card.height + 2 * margin };
  const prefix = path.join(root, `round${round}`);
  grabber = spawn(GRAB, [window, grab.x, grab.y, grab.width, grab.height, 600, 50, prefix].map(String),
    { stdio: ["ignore", "pipe", "inherit"] });
  let listed = "";
  grabber.stdout.on("data", (chunk) => { listed += chunk; });
  const grabberEnded = new Promise((resolve) => grabber.on("exit", resolve));
  // A grabber slow to start on a loaded machine would miss the phase.
  await until(() => listed.length > 0, `the grabber's first frame of round ${round}`, { seen: () => listed });
  execFileSync("xdotool", ["click", "1"]);
  // The download phase is over once a later phase shows, or the update has
  // ended.
  const phasesSeen = () => shell.script("return window.__phases.map((p) => p[1])");
  await until(async () => installed()?.buildId > build
    || await shell.script(`return window.__phases.some((p) => !["preparing", "downloading"].includes(p[1]))`),
  `update ${round} to pass its download phase`, { seen: async () => ({ installed: installed(), phases: [...new Set(await phasesSeen())] }) });
  grabber.kill("SIGTERM");
  await grabberEnded;
  grabber = null;
  const phases = await shell.script("return window.__phases");
  await until(() => installed()?.buildId > build, `update ${round} to install a build above ${build}`, { seen: installed });

  // Judged: the frames taken while the job was downloading, from its first
  // progress event in that phase to its last.
  const downloading = phases.filter((p) => p[1] === "downloading").map((p) => p[0]);
  const from = Math.min(...downloading);
  const to = Math.max(...downloading);
  const inside = { x: margin + 4, y: margin + 4, width: card.width - 8, height: card.height - 8 };
  const frames = listed.trim().split("\n").map((line) => line.split(" ")).map(([n, at]) => ({ file: `${prefix}-${n}.ppm`, at: Number(at) }))
    .filter((f) => f.at >= from && f.at <= to)
    .map((f) => {
      const frame = readPpm(f.file);
      // The background as the frame shows it, just left of the card.
      const i = ((margin + 20) * frame.width + 2) * 3;
      return { ...f, share: paintedShare(frame, inside, [frame.pixels[i], frame.pixels[i + 1], frame.pixels[i + 2]]) };
    });
  console.log(`update ${round}: download phase ${to - from} ms, ${frames.length} frames judged`);
  return frames;
}

test("the library keeps the game's card painted while an update starts under the pointer", { timeout: 840_000 }, async () => {
  failed = true;
  assert.ok(GRAB, "VLT_FRAME_GRAB names the frame grabber");
  // An installed game in the library.
  await pastFirstRun(shell);
  assert.equal((await invoke(shell, "install", { args: { gameId: "irm", libraryDir: path.join(root, "Games") } }))?.failed, undefined);
  await control(root, "release");
  await until(() => installed()?.buildId === 1, "the install of build 1", { seen: installed });

  const judged = [];
  const roundsEnd = Date.now() + ROUNDS_MS;
  let rounds = 0;
  while (Date.now() < roundsEnd && judged.length < FRAMES_NEEDED && !judged.some((f) => f.share < 0.5)) {
    judged.push(...await updateUnderPointer(++rounds));
  }
  // A blank frame if there is one, else the last one judged, to look at.
  const blank = judged.filter((f) => f.share < 0.5);
  const shown = blank[0] ?? judged.at(-1);
  if (SCREENSHOTS && shown) {
    fs.mkdirSync(SCREENSHOTS, { recursive: true });
    execFileSync("convert", [shown.file, path.join(SCREENSHOTS, "paint-card-while-updating.png")]);
  }
  assert.deepEqual(blank.map((f) => path.basename(f.file)), [], "frames where the card was not painted");
  assert.ok(judged.length >= FRAMES_NEEDED, `only ${judged.length} frames fell in the download phases of ${rounds} updates in ${ROUNDS_MS / 1000} s`);
  failed = false;
});
