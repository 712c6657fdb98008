// Toasts and what a player points at: a toast's room at the view's foot
// hides the band of the view it takes, so it waits while the pointer rests
// there, or the keyboard's focus is on a control there, and shows whole once
// they leave. Real pointer moves, presses and keys through the X server
// (xdotool), against the scripted back end "staged".
import assert from "node:assert/strict";
import { after, before, describe } from "node:test";
import { CLOSE_MS, SET_UP_MS, bounded, startStaged } from "./setup.mjs";
import { centreOf, gameLike, stageSnapshot, stagedCalls } from "./snapshots.mjs";
import { until, xdotool } from "./webdriver.mjs";

// Each test's bound: beyond a wait's own (90 s) and a request's (120 s), and
// ample for the longest, 13 s on 8 cores beside other work.
const test = bounded(300_000);

const HOLD_S = "0.1";
const press = () => xdotool("mousedown", "1", "sleep", HOLD_S, "mouseup", "1");
// How long a toast shows (the page's own figure).
const TOAST_MS = 3500;
const SIZES = [[1280, 800], [1000, 700]];

const switchOf = (label) => `label.switch:has(input[aria-label=${JSON.stringify(label)}])`;
// A switch of the settings' Background panel, brought to the view's foot,
// and the panel's heading, where a press reaches no control.
const BOTTOM = switchOf("Start when I log in");
const HEADING = "section.panel:has(input[aria-label='Start when I log in']) h2";
// The longest message a repair gives.
const REPAIRED = "Repaired 1284 damaged or missing file(s); downloaded 40962.5 MB.";

// Whether the switch shows whole in the view and a press at its centre
// reaches it, and how each toast stands: drawn or not, cut, and inside the
// toasts' room (below the view, above the banners).
const LOOK = `const [css, x, y] = arguments;
  const main = document.getElementById('main').getBoundingClientRect();
  const control = document.querySelector(css);
  const box = control.getBoundingClientRect();
  const foot = Math.min(...[...document.querySelectorAll('#app > .banners, #app > .dock')].map((e) => e.getBoundingClientRect().top));
  const toasts = [...document.querySelectorAll('.toast')].map((t) => {
    const r = t.getBoundingClientRect();
    const range = document.createRange();
    range.selectNodeContents(t);
    const text = range.getBoundingClientRect();
    return { text: t.textContent, drawn: getComputedStyle(t).visibility === 'visible',
      whole: t.scrollHeight <= t.clientHeight + 1 && t.scrollWidth <= t.clientWidth + 1
        && text.left >= r.left - 1 && text.right <= r.right + 1 && text.top >= r.top - 1 && text.bottom <= r.bottom + 1,
      inRoom: r.top >= main.bottom - 0.5 && r.bottom <= foot + 0.5 && r.left >= 0 && r.right <= innerWidth };
  });
  return { shown: box.top >= main.top && box.bottom <= main.bottom, reached: control.contains(document.elementFromPoint(x, y)),
    toasts, since: performance.now() - (window.__vltToastAt ?? performance.now()) };`;

describe("toasts wait for the pointer and the focus to leave the band they take", () => {
  let shell;
  let base;
  let window;

  const stage = (snapshot, drawn) => stageSnapshot(shell, snapshot, drawn);
  const calls = () => stagedCalls(shell);

  const look = (x, y) => shell.script(LOOK, BOTTOM, x, y);

  const centre = (css) => centreOf(shell, css);

  // Moves the pointer to a point of the window and waits for the page to see it there.
  async function pointAt({ x, y }) {
    await shell.script(`window.__vltPointer = null;
      if (!window.__vltWatching) {
        window.__vltWatching = true;
        addEventListener('mousemove', (e) => { window.__vltPointer = [e.clientX, e.clientY]; }, true);
      }`);
    xdotool("mousemove", "--window", window, x, y);
    await until(() => shell.script("return window.__vltPointer"), `the page to see the pointer at ${x}, ${y}`)
      .then((at) => assert.deepEqual(at, [x, y]));
  }

  // The settings with the launcher's update banner, the view scrolled so
  // that "Start when I log in" ends 4 px above the view's foot; gives the
  // snapshot shown and one with a repair's end to toast.
  async function settingsAtFoot(size) {
    await shell.setWindowSize(...size);
    const quiet = { ...structuredClone(base), launcherUpdate: { version: "0.3.0", notes: "", ready: true },
      games: [gameLike(base, "irm", "Ironmarch"), gameLike(base, "scrapwell", "Scrapwell")] };
    quiet.settings.startWithWindows = false;
    const toasted = structuredClone(quiet);
    toasted.games[1].job = { kind: "verifying", progress: null, paused: false, error: null, finished: true, message: REPAIRED };
    await shell.open("index.html");
    await stage(quiet, "return document.querySelectorAll('.banner').length === 1");
    await shell.open("index.html?view=settings");
    await shell.waitFor(`return !!document.querySelector(${JSON.stringify(BOTTOM)}) && document.querySelectorAll('.banner').length === 1
      && !document.querySelector('.toast')`);
    const edge = await shell.script(`const main = document.getElementById("main");
      const box = document.querySelector(arguments[0]).getBoundingClientRect();
      main.scrollTop += box.bottom - (main.getBoundingClientRect().bottom - 4);
      return main.getBoundingClientRect().bottom - document.querySelector(arguments[0]).getBoundingClientRect().bottom`, BOTTOM);
    assert.ok(edge >= 2 && edge <= 6, `the switch ends ${edge} px above the view's foot`);
    await calls();
    return toasted;
  }

  // Stages the repair's end and gives how things look in the one script
  // that first sees its toast.
  async function toastComes(toasted, at) {
    await stage(toasted, "return true");
    return until(() => shell.script(`if (!document.querySelector('.toast')) return null;
      window.__vltToastAt = performance.now();
      ${LOOK}`, BOTTOM, at.x, at.y), "the repair's toast");
  }

  // The switch's saves: each value it was saved with, once one came.
  async function saved() {
    const values = [];
    await until(async () => {
      values.push(...(await calls()).filter((c) => c.name === "save_settings").map((c) => c.args.settings.startWithWindows));
      return values.length > 0;
    }, "the switch's save");
    return values;
  }

  // Once the strip shows: both toasts drawn whole in their room.
  async function shownWhole(at, name) {
    const shown = await until(async () => {
      const now = await look(at.x, at.y);
      return now.toasts.length === 2 && now.toasts.every((t) => t.drawn) ? now : null;
    }, "both toasts drawn");
    assert.deepEqual(shown.toasts.map((t) => ({ ...t, text: t.text.slice(0, 9) })),
      [{ text: "Scrapwell", drawn: true, whole: true, inRoom: true }, { text: "Saved", drawn: true, whole: true, inRoom: true }],
      JSON.stringify(shown.toasts));
    await shell.screenshot(name);
    // Their time runs from then: they go.
    await until(() => shell.script("return !document.querySelector('.toast')"), "the toasts to go");
  }

  before(async () => {
    ({ shell, base, window } = await startStaged({ window: true }));
  }, { timeout: SET_UP_MS });
  after(() => shell?.close(), { timeout: CLOSE_MS });

  // Where the pointer goes when the player has pressed the switch.
  const LEAVES = [
    { name: "up into the view", to: async () => centre(HEADING) },
    { name: "out of the window", to: null },
  ];
  for (const size of SIZES) {
    for (const leave of LEAVES) {
      test(`${size.join("×")}: a toast that comes while the pointer rests on the switch at the view's foot waits; the switch takes a press; the toast shows whole once the pointer goes ${leave.name}`, async () => {
        try {
          const toasted = await settingsAtFoot(size);
          const target = await centre(BOTTOM);
          await pointAt(target);
          const came = await toastComes(toasted, target);
          assert.deepEqual({ shown: came.shown, reached: came.reached, drawn: came.toasts.map((t) => t.drawn) },
            { shown: true, reached: true, drawn: [false] }, "as the toast came");
          press();
          assert.deepEqual(await saved(), [true]);
          // Longer than a toast shows: the pointer still there, the switch
          // still shows, and the toasts (the repair's and "Saved") wait.
          const later = await until(async () => {
            const now = await look(target.x, target.y);
            return now.since > TOAST_MS + 500 ? now : null;
          }, "a toast's time to pass");
          assert.deepEqual({ shown: later.shown, reached: later.reached, drawn: later.toasts.map((t) => t.drawn) },
            { shown: true, reached: true, drawn: [false, false] }, "with the pointer still on the switch");
          await shell.screenshot(`toasts-waiting-${size[0]}`);
          if (leave.to) {
            await pointAt(await leave.to());
          } else {
            const g = Object.fromEntries(xdotool("getwindowgeometry", "--shell", window).split("\n").map((l) => l.split("=")));
            const x = Number(g.X) + Number(g.WIDTH) + 40, y = Number(g.Y) + Number(g.HEIGHT) + 40;
            assert.ok(x < 1600 && y < 1000, `a point of the screen outside the window ${JSON.stringify(g)}`);
            xdotool("mousemove", x, y);
          }
          await shownWhole(target, `toasts-shown-${leave.to ? "pointer-up" : "pointer-out"}-${size[0]}`);
        } finally {
          await shell.setWindowSize(1280, 800);
          await shell.open("index.html");
          await stage(base, "return !document.querySelector('.banner')");
        }
      });
    }

    // The pointer rests on the upper half of Copy diagnostics, whose lower
    // half the room would take; a switch changed by keyboard brings "Saved".
    test(`${size.join("×")}: a toast whose room would cover part of the control the pointer rests on waits, its time stopped, and shows once the pointer goes`, async () => {
      const COPY = "#main button[data-action='Copy diagnostics']";
      const SWITCH = `${switchOf("Send crash reports (not sent in this version)")} input`;
      // The heading of Copy diagnostics' panel, above the band, where a press reaches no control.
      const ABOVE = "section.panel:has(button[data-action='Copy diagnostics']) h2";
      // The control's box and the view's and the toasts' strip's, as the toast comes.
      const boxes = `const box = (e) => { if (!e) return null; const r = e.getBoundingClientRect(); return { top: r.top, bottom: r.bottom }; };
        const strip = document.getElementById('toasts');
        return { control: box(document.querySelector(arguments[0])), main: box(document.getElementById('main')),
          strip: strip?.childElementCount ? box(strip) : null, drawn: [...document.querySelectorAll('.toast')].map((t) => getComputedStyle(t).visibility === 'visible'),
          since: performance.now() - (window.__vltToastAt ?? performance.now()) };`;
      // Changes the switch by keyboard: focused, then Space.
      const changeSwitch = async () => {
        await shell.script("document.querySelector(arguments[0]).focus({ preventScroll: true })", SWITCH);
        await calls();
        xdotool("key", "space");
        return saved();
      };
      try {
        await shell.setWindowSize(...size);
        await shell.open("index.html?view=settings");
        await shell.waitFor(`return !!document.querySelector(${JSON.stringify(COPY)}) && !!document.querySelector(${JSON.stringify(SWITCH)})`);
        await shell.script("const main = document.getElementById('main'); main.scrollTop = main.scrollHeight");
        // The band "Saved" takes: shown once with the pointer far above it.
        await pointAt(await centre(ABOVE));
        await changeSwitch();
        const band = (await until(async () => {
          const now = await shell.script(boxes, COPY);
          return now.strip && now.drawn[0] ? now : null;
        }, "the first \"Saved\" shown")).strip;
        await until(() => shell.script("return !document.querySelector('.toast')"), "the first \"Saved\" to go");
        // The view scrolled so that the band would take Copy diagnostics'
        // lower half, the pointer on its upper half, above the band.
        const copy = await shell.script(`const main = document.getElementById("main");
          const box = document.querySelector(arguments[0]).getBoundingClientRect();
          main.scrollTop += box.top + box.height / 2 - 2 - arguments[1];
          const r = document.querySelector(arguments[0]).getBoundingClientRect();
          return { top: r.top, bottom: r.bottom, x: Math.round((r.left + r.right) / 2), y: Math.floor(r.top + r.height / 4) };`, COPY, band.top);
        assert.ok(copy.top < band.top && copy.bottom > band.top + 4 && copy.y + 1 < band.top,
          `Copy diagnostics ${JSON.stringify(copy)} across the band's top ${band.top}, the pointer's point above it`);
        await pointAt(copy);
        await changeSwitch();
        const came = await until(() => shell.script(`if (!document.querySelector('.toast')) return null;
          window.__vltToastAt = performance.now();
          ${boxes}`, COPY), "\"Saved\"");
        assert.deepEqual({ drawn: came.drawn, covered: came.control.bottom > came.main.bottom + 0.5 }, { drawn: [false], covered: false },
          `as "Saved" came: the control ${JSON.stringify(came.control)}, the view ${JSON.stringify(came.main)}`);
        // Longer than a toast shows, the pointer still there: it still waits.
        const later = await until(async () => {
          const now = await shell.script(boxes, COPY);
          return now.since > TOAST_MS + 500 ? now : null;
        }, "a toast's time to pass");
        assert.deepEqual({ drawn: later.drawn, covered: later.control.bottom > later.main.bottom + 0.5 }, { drawn: [false], covered: false },
          "with the pointer still on Copy diagnostics");
        await shell.screenshot(`toasts-waiting-control-${size[0]}`);
        await pointAt(await centre(ABOVE));
        const shown = await until(async () => {
          const now = await shell.script(boxes, COPY);
          return now.drawn[0] ? now : null;
        }, "\"Saved\" shown once the pointer left");
        assert.ok(shown.main.bottom <= band.top + 0.5, `the view ends at ${shown.main.bottom}, above the band's top ${band.top}`);
        await shell.screenshot(`toasts-shown-control-left-${size[0]}`);
        await until(() => shell.script("return !document.querySelector('.toast')"), "\"Saved\" to go");
      } finally {
        await shell.setWindowSize(1280, 800);
        await shell.open("index.html");
        await stage(base, "return !document.querySelector('.banner')");
      }
    });

    test(`${size.join("×")}: a toast that comes while the keyboard's focus is on the switch at the view's foot waits; Space reaches the switch; the toast shows once the focus goes`, async () => {
      try {
        const toasted = await settingsAtFoot(size);
        const target = await centre(BOTTOM);
        // The pointer rests on the panel's heading, above the band.
        const heading = await centre(HEADING);
        await pointAt(heading);
        await shell.script("document.querySelector(arguments[0]).focus()", `${switchOf("Keep running in the system tray")} input`);
        xdotool("key", "Tab");
        await until(() => shell.script(`const a = document.activeElement;
          return a === document.querySelector(arguments[0]) && a.matches(':focus-visible')`, `${BOTTOM} input`), "the focus on the switch at the view's foot");
        const came = await toastComes(toasted, target);
        assert.deepEqual({ shown: came.shown, drawn: came.toasts.map((t) => t.drawn) }, { shown: true, drawn: [false] }, "as the toast came");
        xdotool("key", "space");
        assert.deepEqual(await saved(), [true]);
        const still = await look(target.x, target.y);
        assert.deepEqual({ shown: still.shown, drawn: still.toasts.map((t) => t.drawn) }, { shown: true, drawn: [false, false] },
          "with the focus still on the switch");
        // A press on the heading takes the focus from the switch.
        press();
        await until(() => shell.script("return document.activeElement === document.body"), "the focus to leave the switch");
        await shownWhole(target, `toasts-shown-focus-left-${size[0]}`);
      } finally {
        await shell.setWindowSize(1280, 800);
        await shell.open("index.html");
        await stage(base, "return !document.querySelector('.banner')");
      }
    });
  }
});
