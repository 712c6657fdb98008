// A new player's first run on the launcher's own command layer
// (vlt-e2e-shell), with the engine's compositing on as in the launcher's own
// window: the first-run screen answered with a real press on Continue, the
// catalogue checked, Discover drawn with the pointer moved onto Add to
// library, and the tour's first offer coming up over it (its panel lies over
// Add to library). A real press on Add to library in the offer's passive
// second opens the install dialog, whether the launcher hears it at once or,
// busy as the offer came up, only after that second has passed; so do
// presses timed from the offer's first frame on the X screen, as the player
// sees it, up to the end of that second there.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { spawn } from "node:child_process";
import { test } from "node:test";
import { startedHere, startShell, xdotool } from "../engine/webdriver.mjs";
import { pause, PRESSABLE, shellPid } from "./support.mjs";

// The offer's passive second.
const SETTLE_MS = 1000;
const HOLD_MS = 100;
const ADD = ".feature[data-game=irm] [data-tour=add]";

// When the offer's first frame was painted, and each press's release: when
// the player made it (the event's time) and when the page heard it, both
// counted from that frame. The press's own start is the tour's to judge
// before anything else sees it.
const WATCH = `window.__seen = { painted: null, releases: [] };
  window.addEventListener("pointerup", (e) => {
    if (window.__seen.painted === null) return;
    window.__seen.releases.push({ made: e.timeStamp - window.__seen.painted, heard: performance.now() - window.__seen.painted });
  }, true);
  new MutationObserver((_, observer) => {
    if (!document.querySelector(".tour.passive .tour-panel.prompt.offer")) return;
    observer.disconnect();
    requestAnimationFrame(() => setTimeout(() => { window.__seen.painted = performance.now(); }, 0));
  }).observe(document.body, { attributes: true, childList: true, subtree: true });`;

// One first run, up to the press aimed `at` ms after the offer's first frame,
// sent `lead` ms before that; with `late`, the launcher's process is held
// stopped from before the press until the offer's second has passed, so the
// page hears the press only then.
async function firstRun(size, at, late, lead) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "vlt-offer-"));
  const shell = await startShell({ args: [`--root=${root}`, "--composited"] });
  let pid = 0;
  let hand = null;
  try {
    await shell.setWindowSize(...size);
    await shell.open("index.html");
    const window = shell.xWindow();
    pid = shellPid(root);
    const pointAt = async (css) => {
      const point = await shell.waitFor(PRESSABLE, css);
      assert.equal(point.ratio, 1);
      xdotool("mousemove", "--window", window, point.x, point.y);
    };
    const press = () => xdotool("mousedown", "1", "sleep", HOLD_MS / 1000, "mouseup", "1");

    await shell.waitFor("return !!document.querySelector('#consent [data-consent=accept]')");
    await pointAt("#consent [data-consent=accept]");
    press();
    // The offer comes on a page already watched (see restlessHand).
    hand = restlessHand();
    await shell.waitFor("return !document.getElementById('consent')");
    assert.equal(JSON.parse(fs.readFileSync(path.join(root, "data", "settings.json"), "utf8")).consent.acceptedVersion, 1);
    // The launcher checks once the player has agreed; this program runs no
    // background loop, so the test asks for that check.
    assert.equal(await shell.asyncScript(`window.__vlt.invoke("refresh", {}).then(arguments[0], (e) => arguments[0](String(e)))`), null);
    await shell.script(WATCH);
    await pointAt(ADD);
    hand.stop();
    await shell.waitFor("return window.__seen.painted !== null");

    // The offer's second ends (page clock) this many ms from now.
    const left = await shell.script("return window.__seen.painted + arguments[0] - performance.now()", SETTLE_MS);
    const secondEnds = Date.now() + left;
    await pause(left - SETTLE_MS + at - lead);
    if (late) process.kill(pid, "SIGSTOP");
    try {
      press();
      if (late) await pause(secondEnds + 200 - Date.now());
    } finally {
      if (late) process.kill(pid, "SIGCONT");
    }
    let opened = false;
    for (const end = Date.now() + 3000; !opened && Date.now() < end; await pause(100)) {
      opened = await shell.script("return !!document.querySelector('.modal .target')");
    }
    const release = (await shell.script("return window.__seen.releases"))[0];
    const tour = await shell.script("return document.querySelector('.tour')?.className ?? null");
    if (opened && at === 450) await shell.screenshot(`offer-first-run-${late ? "heard-late" : "heard-at-once"}-${size[0]}`);
    return { made: Math.round(release.made - HOLD_MS), heard: Math.round(release.heard - HOLD_MS), opened, tour };
  } finally {
    hand?.stop();
    // Only while it is still the shell this test started.
    if (pid > 1 && startedHere(pid)) try { process.kill(pid, "SIGCONT"); } catch { /* gone */ }
    await shell.close().catch(() => {});
    if (root.startsWith(os.tmpdir() + path.sep)) fs.rmSync(root, { recursive: true, force: true });
  }
}

const SIZES = [[1280, 800], [1000, 700]];
// xdotool's own delay (70 ms quiet, 250 ms on a loaded machine) lands the
// last of these 0.8 to 0.95 s after the offer's first frame.
const PRESSES_MS = [200, 450, 700];
// The time for each press's tries, each a first run in a new window. The
// file's tests are bounded (these bounds and SCREEN_ROUNDS_MS's below), so
// that it ends, reporting, within its CTest limit (tests/e2e/CMakeLists.txt:
// the tests' bounds in sum, and room).
const TRIES_MS = 120_000;
for (const size of SIZES) {
  for (const late of [false, true]) {
    test(`first run at ${size.join("×")}: presses on Add to library in the offer's passive second, heard ${late ? "after it" : "at once"}, open the install dialog`,
      { timeout: PRESSES_MS.length * TRIES_MS + 120_000 }, async () => {
        const results = [];
        for (const at of PRESSES_MS) {
          // A busy machine may press outside the moment aimed at: tried
          // again, sent earlier by how late the last try came.
          const onTime = (tried) => tried && tried.made >= at - 50 && tried.made <= Math.min(at + 250, SETTLE_MS - 20)
            && (!late || tried.heard >= SETTLE_MS);
          let tried;
          let lead = 0;
          for (const until = Date.now() + TRIES_MS; !onTime(tried) && Date.now() < until;) {
            if (tried) lead = Math.min(at, Math.max(0, lead + tried.made - (at + 50)));
            tried = await firstRun(size, at, late, lead);
            console.log(`${size.join("×")}, a press aimed ${at} ms after the offer, heard ${late ? "late" : "at once"}:`, JSON.stringify(tried));
          }
          assert.ok(onTime(tried), `in ${TRIES_MS / 1000} s of tries, the press aimed ${at} ms after the offer was last made ${tried?.made} ms and heard ${tried?.heard} ms after it`);
          results.push({ at, opened: tried.opened, tour: tried.tour });
        }
        // The dialog is on top; the offer gave way to it.
        assert.deepEqual(results, PRESSES_MS.map((at) => ({ at, opened: true, tour: null })));
      });
  }
}

// The same presses timed from what the player sees: the offer's first frame
// on the X screen (vlt-frame-grab), which comes later than the frame the
// page believes painted, by up to a few hundred ms on a loaded machine.
const GRAB = process.env.VLT_FRAME_GRAB;
const GRAB_EVERY_MS = 5;
// How long the offer may take to come once the pointer rests on Add to
// library (2 s of rest, then the page's own frames).
const OFFER_BOUND_MS = 20_000;

// One P6 frame as vlt-frame-grab writes it.
function readPpm(file) {
  const data = fs.readFileSync(file);
  const header = data.subarray(0, 64).toString("latin1").match(/^P6\s+(\d+)\s+(\d+)\s+255\s/);
  assert.ok(header, `${file} is a frame`);
  return { width: Number(header[1]), height: Number(header[2]), pixels: data.subarray(header[0].length) };
}

// The share of pixels that differ between two frames of one rectangle: the
// offer's dimming darkens the whole window at once.
function changedShare(a, b) {
  let changed = 0;
  for (let i = 0; i < a.pixels.length; i += 3) {
    const distance = Math.abs(a.pixels[i] - b.pixels[i]) + Math.abs(a.pixels[i + 1] - b.pixels[i + 1])
      + Math.abs(a.pixels[i + 2] - b.pixels[i + 2]);
    if (distance > 30) changed++;
  }
  return changed / (a.pixels.length / 3);
}

// Grabs a strip across the window's middle every few ms from now on, and
// gives the Unix times (ms) of the first grab and of the first in which most
// of the strip changed: the offer's first frame on the screen. `grabbing`
// settles with the first grab; `stop` ends the grabber.
function watchScreen(window, size, prefix) {
  const y = Math.round(size[1] / 2);
  const grabber = spawn(GRAB, [window, 0, y, size[0], 2, Math.ceil(OFFER_BOUND_MS / GRAB_EVERY_MS), GRAB_EVERY_MS, prefix].map(String),
    { stdio: ["ignore", "pipe", "pipe"] });
  let errors = "";
  grabber.stderr.on("data", (chunk) => { errors += chunk; });
  const bound = setTimeout(() => grabber.kill("SIGTERM"), OFFER_BOUND_MS);
  let firstGrabbed;
  const grabbing = new Promise((resolve) => { firstGrabbed = resolve; });
  const shown = new Promise((resolve, reject) => {
    let first = null;
    let pending = "";
    let grabbed = 0;
    grabber.stdout.on("data", (chunk) => {
      pending += chunk;
      const lines = pending.split("\n");
      pending = lines.pop();
      for (const line of lines) {
        const [n, at] = line.split(" ");
        const file = `${prefix}-${n}.ppm`;
        const frame = readPpm(file);
        fs.rmSync(file);
        grabbed++;
        if (!first) {
          first = { ...frame, at: Number(at) };
          firstGrabbed();
        }
        else if (changedShare(first, frame) > 0.3) {
          resolve({ first: first.at, changed: Number(at) });
          grabber.kill("SIGTERM");
        }
      }
    });
    grabber.on("exit", () => clearTimeout(bound));
    grabber.on("exit", () => firstGrabbed());
    grabber.on("exit", () => reject(new Error(`the offer's first frame on the screen: none in ${grabbed} frames grabbed over ${OFFER_BOUND_MS} ms ${errors.trim()}`)));
  });
  shown.catch(() => {});
  return { shown, grabbing, stop: () => { if (grabber.exitCode === null) grabber.kill("SIGTERM"); } };
}

// When the page put the offer in (Unix time, ms) and when each press's
// release was made (the event's time).
const SCREEN_WATCH = `window.__seen = { offered: null, releases: [] };
  window.addEventListener("pointerup", (e) => window.__seen.releases.push(performance.timeOrigin + e.timeStamp), true);
  new MutationObserver((_, observer) => {
    if (!document.querySelector(".tour .tour-panel.prompt.offer")) return;
    observer.disconnect();
    window.__seen.offered = performance.timeOrigin + performance.now();
  }).observe(document.body, { attributes: true, childList: true, subtree: true });`;

// Once the press's release is heard and the install dialog has opened, or
// the time given (Unix ms) has passed without it: whether it opened, the
// offer's classes if it is still there, and when the release was made.
const OUTCOME = `return window.__seen.releases.length && (document.querySelector('.modal .target') || Date.now() > arguments[0])
  ? { opened: !!document.querySelector('.modal .target'), tour: document.querySelector('.tour')?.className ?? null,
      release: window.__seen.releases[0], offered: window.__seen.offered }
  : null`;

// A press a person makes: the button held this long.
const PRESS_HOLD_S = HOLD_MS / 1000;

// The offer comes once the pointer has rested 2 s. On a loaded machine the
// page's reload, the watch put into it and the grabber's start take seconds:
// meanwhile the player's hand, resting on the mouse, moves it a pixel now and
// then, and once more when it stops, so the offer comes on a screen already
// watched. Its moves stay on what the pointer rests on.
function restlessHand() {
  let step = 1;
  const move = () => {
    spawn("xdotool", ["mousemove_relative", "--", String(step), "0"], { stdio: "ignore" });
    step = -step;
  };
  const timer = setInterval(move, 250);
  let stopped = false;
  return {
    stop: () => {
      if (stopped) return;
      stopped = true;
      clearInterval(timer);
      try {
        xdotool("mousemove_relative", "--", step, 0);
      } catch { /* the display has gone: the round fails on its own */ }
    },
  };
}

// A window whose page's web process ends under the rounds (the engine's own
// crash: seen once beside a full load, an assertion in its compositor
// thread) takes them no further; a new window goes on with them.
const WINDOWS = 3;

// One shell per size and moment: the first offer after the first-run
// screen, then offers made anew on reloads of the page (the tour marked
// unseen again), each with the pointer resting on Add to library and one
// press `at` ms after the offer's first frame on the screen, until `tries`
// presses were made near that moment or the time for rounds is up. Gives
// each counted try's press (made, ms after that frame) and outcome.
async function screenTimedPresses(size, at, tries) {
  const results = [];
  const rounds = { made: 0, until: Date.now() + SCREEN_ROUNDS_MS };
  for (let shells = 1; results.length < tries; shells++) {
    try {
      await screenTimedRounds(size, at, tries, results, rounds);
    } catch (error) {
      if (!error.pageEnded || shells >= WINDOWS) throw error;
      console.log(`${size.join("×")}, presses aimed ${at} ms after the offer came on the screen: window ${shells}'s page ended (${error.message}); a new window goes on`);
    }
  }
  return results;
}

// The rounds of one shell, adding each counted try to `results` and each
// round to `rounds.made`, until `rounds.until` (Unix ms).
async function screenTimedRounds(size, at, tries, results, rounds) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "vlt-offer-screen-"));
  const shell = await startShell({ args: [`--root=${root}`, "--composited"] });
  let watch = null;
  let presser = null;
  let hand = null;
  let lead = 60;  // how long xdotool takes to start, learnt from each press
  try {
    await shell.setWindowSize(...size);
    await shell.open("index.html");
    const window = shell.xWindow();
    const pointAt = async (css) => {
      const point = await shell.waitFor(PRESSABLE, css);
      assert.equal(point.ratio, 1);
      xdotool("mousemove", "--window", window, point.x, point.y);
      return point;
    };
    await shell.waitFor("return !!document.querySelector('#consent [data-consent=accept]')");
    await pointAt("#consent [data-consent=accept]");
    xdotool("mousedown", "1", "sleep", PRESS_HOLD_S, "mouseup", "1");
    hand = restlessHand();
    await shell.waitFor("return !document.getElementById('consent')");
    assert.equal(await shell.asyncScript(`window.__vlt.invoke("refresh", {}).then(arguments[0], (e) => arguments[0](String(e)))`), null);
    // A press made outside the moment aimed at, or an offer that came on no
    // watched screen (a loaded machine), is not counted; the tries go on
    // until `tries` are counted.
    for (let round = 0; results.length < tries; round++, rounds.made++) {
      assert.ok(Date.now() < rounds.until, `only ${results.length} of ${rounds.made} presses were made near ${at} ms after the offer came on the screen `
        + `in ${SCREEN_ROUNDS_MS / 1000} s of rounds`);
      if (round > 0) {
        hand = restlessHand();
        assert.equal(await shell.asyncScript(`window.__vlt.invoke("get_snapshot", {})
          .then((s) => window.__vlt.invoke("save_settings", { settings: { ...s.settings, tourSeen: false } }))
          .then(() => arguments[0](null), (e) => arguments[0](String(e)))`), null);
        await shell.open("index.html");
      }
      await shell.script(SCREEN_WATCH);
      await pointAt(ADD);
      // The hover drawn before the strip's first frame is taken.
      await pause(400);
      watch = watchScreen(window, size, path.join(root, `round${round}`));
      await watch.grabbing;
      hand.stop();
      const { first, changed: shownAt } = await watch.shown;
      watch.stop();
      const wait = shownAt + at - lead - Date.now();
      presser = spawn("xdotool", ["sleep", Math.max(wait, 0) / 1000, "mousedown", "1", "sleep", PRESS_HOLD_S, "mouseup", "1"].map(String),
        { stdio: "ignore" });
      const outcome = await shell.waitWithin(at + 9000, OUTCOME, Date.now() + at + 5000);
      const made = Math.round(outcome.release - HOLD_MS - shownAt);
      lead += made - at;
      lead = Math.min(Math.max(lead, 0), 500);
      const tried = { round, made, offeredBeforeScreen: outcome.offered === null ? null : Math.round(shownAt - outcome.offered), opened: outcome.opened, tour: outcome.tour };
      console.log(`${size.join("×")}, a press aimed ${at} ms after the offer came on the screen:`, JSON.stringify(tried));
      // The offer put in while the strip was watched, and on the screen no
      // sooner than the page put it in: else what changed was not the offer.
      if (outcome.offered === null || outcome.offered < first || outcome.offered > shownAt + GRAB_EVERY_MS) continue;
      if (Math.abs(made - at) > (at === 900 ? 60 : 100)) continue;
      if (round === 0 && outcome.opened) {
        await shell.waitWithin(5000,
          "return document.querySelector('.modal-back')?.getAnimations({ subtree: true }).length === 0");
        await shell.screenshot(`offer-screen-timed-${at}-${size[0]}`);
      }
      results.push({ made, opened: outcome.opened, tour: outcome.tour });
    }
  } catch (error) {
    if (await shell.pageEnded()) error.pageEnded = true;
    throw error;
  } finally {
    watch?.stop();
    hand?.stop();
    if (presser?.exitCode === null) presser.kill("SIGTERM");
    await shell.close().catch(() => {});
    if (root.startsWith(os.tmpdir() + path.sep)) fs.rmSync(root, { recursive: true, force: true });
  }
}

const SCREEN_PRESSES_MS = [300, 600, 900];
const SCREEN_TRIES = 5;
// The time for each moment's rounds: 15 rounds take about 2 minutes beside
// a load of twice the cores.
const SCREEN_ROUNDS_MS = 240_000;
for (const size of SIZES) {
  test(`first offers at ${size.join("×")}: presses on Add to library 0.3, 0.6 and 0.9 s after the offer came on the screen open the install dialog`,
    { timeout: SCREEN_PRESSES_MS.length * SCREEN_ROUNDS_MS + 120_000 }, async () => {
      assert.ok(GRAB, "VLT_FRAME_GRAB names the frame grabber");
      const outcomes = [];
      for (const at of SCREEN_PRESSES_MS) {
        for (const tried of await screenTimedPresses(size, at, SCREEN_TRIES)) outcomes.push({ at, ...tried });
      }
      assert.deepEqual(outcomes.filter((o) => !o.opened || o.tour !== null), [], "presses that did not reach Add to library");
    });
}
