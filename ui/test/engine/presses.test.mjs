// Real presses, as a player makes them (the pointer moved onto a button, the
// button held down and let go; Space held on a focused button), sent through
// the X server with xdotool while downloads raise progress events. WebDriver's
// own click is one step, so it cannot show a press that lands on one element
// and is let go on another. Against the scripted back end "staged", which
// notes each command it is asked.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { after, before, describe, test } from "node:test";
import { gameLike } from "./snapshots.mjs";
import { startShell } from "./webdriver.mjs";

const MB = 1024 * 1024;
const PRESSES = 20;
const HOLD_S = "0.1";
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const xdotool = (...args) => execFileSync("xdotool", args.map(String), { encoding: "utf8" }).trim();

function progress(done) {
  return { phase: "downloading", bytesDone: done, bytesTotal: 780 * MB, chunksDone: 2, chunksTotal: 40, filesDone: 0, filesTotal: 3, rateBps: 9.6 * MB };
}

function job(kind) {
  return { kind, progress: progress(31 * MB), paused: false, error: null, finished: false, message: null };
}

// One installed game and two downloads.
function twoDownloads(base) {
  return {
    ...base,
    games: [
      gameLike(base, "irm", "Ironmarch"),
      gameLike(base, "scrapwell", "Scrapwell", { installed: null, status: "installing", job: job("installing") }),
      gameLike(base, "tidewright", "Tidewright", { status: "updating", job: job("updating") }),
    ],
  };
}

// The page asks the back end for a progress event of each download in turn,
// so each raises one every 200 ms.
const START_PROGRESS = `if (!window.__vltTicker) {
  let n = 0;
  window.__vltTicker = setInterval(() => {
    n += 1;
    const gameId = n % 2 ? "scrapwell" : "tidewright";
    const payload = { gameId, progress: { phase: "downloading", bytesDone: (31 + n) * ${MB}, bytesTotal: ${780 * MB},
      chunksDone: 2 + (n % 30), chunksTotal: 40, filesDone: 0, filesTotal: 3, rateBps: (9 + (n % 7)) * ${MB} } };
    window.__vlt.invoke("free_space", { path: "@progress", payload });
  }, 100);
}`;
const STOP_PROGRESS = "clearInterval(window.__vltTicker); window.__vltTicker = undefined;";

// The controls pressed: where they are and the command each runs.
const CONTROLS = [
  { name: "card Play", view: "library", css: ".card[data-game=irm] .foot .btn", command: "play", gameId: "irm" },
  { name: "dock Pause", view: "library", css: ".dock .job[data-game=scrapwell] button", command: "pause", gameId: "scrapwell" },
  { name: "game page Pause", view: "detail:scrapwell", css: ".hero .actionbox .btn", command: "pause", gameId: "scrapwell" },
  { name: "downloads row Cancel", view: "downloads", css: ".dl-row[data-game=scrapwell] .row .btn:nth-child(2)", command: "cancel", gameId: "scrapwell" },
];

// The layers over a view with controls of the downloads beneath: how each is
// opened (the staged snapshot's changes, then a script) and the layer's element.
const LAYERS = [
  { name: "uninstall dialog", view: "detail:irm", changes: {}, open: "document.querySelector('.btn.danger').click()", css: ".modal-back" },
  { name: "first-run screen", view: "library", changes: { consentRequired: true }, open: null, css: "#consent" },
];

describe("real presses while two downloads raise progress", () => {
  let shell;
  let base;
  let window;

  const calls = () => shell.asyncScript("window.__vlt.invoke('free_space', { path: '@calls' }).then(arguments[0])");
  const acted = (list, { command, gameId }) => list.filter((c) => c.name === command && c.args.gameId === gameId).length;

  async function stage(snapshot, drawn) {
    await shell.asyncScript("window.__vlt.invoke('free_space', { path: '@stage', snapshot: arguments[0] }).then(arguments[1])", snapshot);
    await shell.waitFor(drawn);
  }

  // The centre of the control in the window's pixels.
  async function centre(css) {
    const point = await shell.script(`const r = document.querySelector(arguments[0]).getBoundingClientRect();
      return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2), ratio: devicePixelRatio }`, css);
    assert.equal(point.ratio, 1);
    return point;
  }

  // Shows the control's view, starts the progress events, presses 20 times,
  // and gives how many presses ran the control's command.
  async function pressMany(control, press) {
    await shell.open(`index.html?view=${control.view}`);
    await shell.waitFor(`return !!document.querySelector(${JSON.stringify(control.css)})`);
    const { x, y } = await centre(control.css);
    xdotool("mousemove", "--window", window, x, y);
    await calls();
    await shell.script(START_PROGRESS);
    try {
      for (let i = 0; i < PRESSES; i++) {
        await press(control);
        // Presses fall at varied moments of the 100 ms between redraws.
        await pause(150 + ((i * 37) % 100));
      }
    } finally {
      await shell.script(STOP_PROGRESS);
    }
    // Each command's reply is followed by a snapshot; one more round trip
    // after the last press lets the page send all of them.
    await pause(300);
    return acted(await calls(), control);
  }

  before(async () => {
    shell = await startShell({ scenario: "staged" });
    await shell.open("index.html");
    await shell.waitFor("return !!document.querySelector('#app .card')");
    base = await shell.asyncScript("window.__vlt.invoke('get_snapshot', {}).then(arguments[0])");
    await stage(twoDownloads(base), "return document.querySelectorAll('.dock .job').length === 2");
    // The shell is the driver's child; its window is found by its process.
    const shellPid = execFileSync("pgrep", ["-P", String(shell.driver.child.pid)], { encoding: "utf8" }).trim().split("\n")[0];
    window = xdotool("search", "--onlyvisible", "--pid", shellPid).split("\n")[0];
    assert.ok(window, "the shell's window is on the screen");
  });
  after(() => shell?.close());

  test("a button that took another's action under a still pointer lets a press through only after 500 ms", async () => {
    const row = ".dl-row[data-game=tidewright] .row";
    // The update ends: Pause becomes Play and Cancel goes; Play comes to
    // lie where Cancel was.
    const done = twoDownloads(base);
    Object.assign(done.games[2], {
      status: "installed",
      job: { kind: "updating", progress: null, paused: false, error: null, finished: true, message: "Updated" },
    });
    // A download's Cancel with the pointer resting on it, the job's end, a
    // press: how long after the change the click came, and what it did.
    async function pressAfterChange() {
      await stage(twoDownloads(base), "return document.querySelectorAll('.dock .job').length === 2");
      await shell.open("index.html?view=downloads");
      await shell.waitFor(`return document.querySelector(${JSON.stringify(row)})?.textContent === 'PauseCancel'`);
      const { x, y } = await centre(`${row} .btn:nth-child(2)`);
      xdotool("mousemove", "--window", window, x, y);
      // When a Play button came under the pointer, and when each click reached the page.
      await shell.script(`window.__vltSeen = { changed: null, clicks: [] };
        const [x, y] = arguments;
        new MutationObserver(() => {
          const under = document.elementFromPoint(x, y);
          if (window.__vltSeen.changed === null && under?.dataset.action === "play") window.__vltSeen.changed = performance.now();
        }).observe(document.getElementById("app"), { attributes: true, childList: true, subtree: true, characterData: true });
        window.addEventListener("click", (e) => window.__vltSeen.clicks.push(e.timeStamp), true);`, x, y);
      await calls();
      await stage(done, "return window.__vltSeen.changed !== null");
      xdotool("mousedown", "1", "sleep", HOLD_S, "mouseup", "1");
      await shell.waitFor("return window.__vltSeen.clicks.length === 1");
      const seen = await shell.script("return window.__vltSeen");
      await pause(300);
      return { after: seen.clicks[0] - seen.changed, plays: acted(await calls(), { command: "play", gameId: "tidewright" }) };
    }

    // A loaded machine may press later than that: it is tried again, a few times.
    let early;
    for (let tries = 0; tries < 3 && !(early?.after < 500); tries++) early = await pressAfterChange();
    assert.ok(early.after < 500, `the press came ${Math.round(early.after)} ms after the change`);
    assert.equal(early.plays, 0, "a press just after the change");
    await pause(Math.max(0, 600 - early.after));
    xdotool("mousedown", "1", "sleep", HOLD_S, "mouseup", "1");
    await shell.waitFor("return window.__vltSeen.clicks.length === 2");
    await pause(300);
    assert.equal(acted(await calls(), { command: "play", gameId: "tidewright" }), 1, "a press once the button has settled");
    await stage(twoDownloads(base), "return document.querySelectorAll('.dock .job').length === 2");
  });

  for (const layer of LAYERS) {
    test(`${layer.name}: ${PRESSES} presses of Tab, and Space on its choices, reach nothing beneath`, async () => {
      await stage({ ...twoDownloads(base), ...layer.changes }, "return document.querySelectorAll('.dock .job').length === 2");
      try {
        await shell.open(`index.html?view=${layer.view}`);
        if (layer.open) {
          await shell.waitFor("return !!document.querySelector('.btn.danger')");
          await shell.script(layer.open);
        }
        const inLayer = `return !!document.querySelector(${JSON.stringify(layer.css)})?.contains(document.activeElement)`;
        await shell.waitFor(inLayer);
        await calls();
        await shell.script(START_PROGRESS);
        const outside = [];
        let ticked = 0;
        try {
          for (let i = 0; i < PRESSES; i++) {
            xdotool("keydown", "Tab", "sleep", HOLD_S, "keyup", "Tab");
            await pause(150 + ((i * 37) % 100));
            const focus = await shell.script(`const a = document.activeElement;
              return { inside: document.querySelector(arguments[0])?.contains(a) ?? false,
                what: a.tagName + " " + a.textContent.slice(0, 30), checkbox: a.type === "checkbox" }`, layer.css);
            if (!focus.inside) outside.push(focus.what);
            if (focus.checkbox) {
              // Space on a choice of the layer changes that choice and nothing else.
              xdotool("keydown", "space", "sleep", HOLD_S, "keyup", "space");
              ticked += 1;
              await pause(150);
            }
          }
        } finally {
          await shell.script(STOP_PROGRESS);
        }
        await pause(300);
        assert.deepEqual(outside, [], "Tab stops outside the layer");
        assert.ok(ticked > 0, "Tab reached a choice of the layer");
        assert.deepEqual((await calls()).map((c) => c.name), [], "commands run by the presses");
      } finally {
        await stage(twoDownloads(base), "return document.querySelectorAll('.dock .job').length === 2");
      }
    });
  }

  for (const control of CONTROLS) {
    test(`${control.name}: each of ${PRESSES} pointer presses acts once`, async () => {
      const count = await pressMany(control, async () => {
        xdotool("mousedown", "1", "sleep", HOLD_S, "mouseup", "1");
      });
      console.log(`${control.name}, pointer: ${count} of ${PRESSES}`);
      assert.equal(count, PRESSES);
    });

    test(`${control.name}: each of ${PRESSES} presses of Space acts once`, async () => {
      const count = await pressMany(control, async ({ css }) => {
        // The focus is put back on the control before each press, as a
        // player's Tab would.
        await shell.script("document.querySelector(arguments[0]).focus()", css);
        xdotool("keydown", "space", "sleep", HOLD_S, "keyup", "space");
      });
      console.log(`${control.name}, Space: ${count} of ${PRESSES}`);
      assert.equal(count, PRESSES);
    });
  }
});
