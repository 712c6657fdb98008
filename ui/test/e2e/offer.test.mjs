// A new player's first run on the launcher's own command layer
// (vlt-e2e-shell), with the engine's compositing on as in the launcher's own
// window: the first-run screen answered with a real press on Continue, the
// catalogue checked, Discover drawn with the pointer moved onto Add to
// library, and the tour's first offer coming up over it (its panel lies over
// Add to library). A real press on Add to library in the offer's passive
// second opens the install dialog, whether the launcher hears it at once or,
// busy as the offer came up, only after that second has passed.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { startShell, xdotool } from "../engine/webdriver.mjs";
import { pause, PRESSABLE } from "./support.mjs";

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

// One first run, up to the press aimed `at` ms after the offer's first frame;
// with `late`, the launcher's process is held stopped from before the press
// until the offer's second has passed, so the page hears the press only then.
async function firstRun(size, at, late) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "vlt-offer-"));
  const shell = await startShell({ args: [`--root=${root}`, "--composited"] });
  let pid = 0;
  try {
    await shell.setWindowSize(...size);
    await shell.open("index.html");
    const window = shell.xWindow();
    pid = Number.parseInt(fs.readFileSync(path.join(root, "shell.pid"), "utf8"), 10);
    assert.ok(pid > 1, "the shell wrote its process id");
    const pointAt = async (css) => {
      const point = await shell.waitFor(PRESSABLE, css);
      assert.equal(point.ratio, 1);
      xdotool("mousemove", "--window", window, point.x, point.y);
    };
    const press = () => xdotool("mousedown", "1", "sleep", HOLD_MS / 1000, "mouseup", "1");

    await shell.waitFor("return !!document.querySelector('#consent [data-consent=accept]')");
    await pointAt("#consent [data-consent=accept]");
    press();
    await shell.waitFor("return !document.getElementById('consent')");
    assert.equal(JSON.parse(fs.readFileSync(path.join(root, "data", "settings.json"), "utf8")).consent.acceptedVersion, 1);
    // The launcher checks once the player has agreed; this program runs no
    // background loop, so the test asks for that check.
    assert.equal(await shell.asyncScript(`window.__vlt.invoke("refresh", {}).then(arguments[0], (e) => arguments[0](String(e)))`), null);
    await shell.script(WATCH);
    await pointAt(ADD);
    await shell.waitFor("return window.__seen.painted !== null");

    // The offer's second ends (page clock) this many ms from now.
    const left = await shell.script("return window.__seen.painted + arguments[0] - performance.now()", SETTLE_MS);
    const secondEnds = Date.now() + left;
    await pause(left - SETTLE_MS + at);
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
    if (pid > 1) try { process.kill(pid, "SIGCONT"); } catch { /* gone */ }
    await shell.close().catch(() => {});
    if (root.startsWith(os.tmpdir() + path.sep)) fs.rmSync(root, { recursive: true, force: true });
  }
}

const SIZES = [[1280, 800], [1000, 700]];
// xdotool's own delay (70 ms quiet, 250 ms on a loaded machine) lands the
// last of these 0.8 to 0.95 s after the offer's first frame.
const PRESSES_MS = [200, 450, 700];
for (const size of SIZES) {
  for (const late of [false, true]) {
    test(`first run at ${size.join("×")}: presses on Add to library in the offer's passive second, heard ${late ? "after it" : "at once"}, open the install dialog`,
      { timeout: 600_000 }, async () => {
        const results = [];
        for (const at of PRESSES_MS) {
          // A loaded machine may press outside the moment aimed at: tried again.
          const onTime = (tried) => tried && tried.made >= at - 50 && tried.made <= Math.min(at + 250, SETTLE_MS - 20)
            && (!late || tried.heard >= SETTLE_MS);
          let tried;
          for (let tries = 0; tries < 5 && !onTime(tried); tries++) {
            tried = await firstRun(size, at, late);
            console.log(`${size.join("×")}, a press aimed ${at} ms after the offer, heard ${late ? "late" : "at once"}:`, JSON.stringify(tried));
          }
          assert.ok(onTime(tried), `the press aimed ${at} ms after the offer was made ${tried?.made} ms and heard ${tried?.heard} ms after it`);
          results.push({ at, opened: tried.opened, tour: tried.tour });
        }
        // The dialog is on top; the offer gave way to it.
        assert.deepEqual(results, PRESSES_MS.map((at) => ({ at, opened: true, tour: null })));
      });
  }
}
