// The keyboard in the launcher window: the first-run screen, a dialog and the
// tour hold the focus while they are open and give it back when they close;
// a control keeps the focus when its label changes. Keys are sent through
// WebDriver's input actions, as real key presses of the engine, and through
// the X server (xdotool), which reports Shift+Tab as a key of its own.
import assert from "node:assert/strict";
import { after, before, describe } from "node:test";
import { CLOSE_MS, SET_UP_MS, bounded, startStaged } from "./setup.mjs";
import { gameLike } from "./snapshots.mjs";
import { startShell, xdotool } from "./webdriver.mjs";

// Each test's bound: beyond a wait's own (90 s) and a request's (120 s), and
// ample for the longest, 2 s on 8 cores beside other work.
const test = bounded(180_000);

const TAB = "\uE004";
const SHIFT = "\uE008";
const ENTER = "\uE007";
const SPACE = "\uE00D";
const DOWN = "\uE015";
const ESCAPE = "\uE00C";
const F1 = "\uE031";

// The focused element, described, and whether it lies in the layer `css`.
const focusIn = (css) => `const a = document.activeElement;
  return { inside: !!document.querySelector(${JSON.stringify(css)})?.contains(a),
    what: a === document.body ? "body" : a.tagName + " " + (a.getAttribute("aria-label") || a.textContent.slice(0, 30)) };`;

async function shiftTab(shell) {
  await shell.post("/actions", {
    actions: [{ type: "key", id: "keyboard", actions: [
      { type: "keyDown", value: SHIFT }, { type: "keyDown", value: TAB }, { type: "keyUp", value: TAB }, { type: "keyUp", value: SHIFT }] }],
  });
  return shell.driver.request("DELETE", `/session/${shell.id}/actions`);
}

// Tabs `count` times forward, then as many back, noting each focused element.
async function tabRound(shell, layer, count) {
  const stops = [];
  for (let i = 0; i < 2 * count; i++) {
    if (i < count) await shell.press(TAB);
    else await shiftTab(shell);
    stops.push(await shell.script(focusIn(layer)));
  }
  return stops;
}

// Puts the focus on the control `opener` (an expression) and presses `key`,
// as a player opening a layer from the keyboard; waits until `opened` holds.
async function pressOn(shell, opener, key, opened) {
  await shell.script(`${opener}.focus()`);
  await shell.press(key);
  await shell.waitFor(opened);
}

function assertAllInside(stops, what) {
  const outside = stops.filter((s) => !s.inside).map((s) => s.what);
  assert.deepEqual(outside, [], `${what}: Tab stops outside the layer`);
}

describe("layers hold the keyboard (development back end)", () => {
  let shell;
  before(async () => {
    shell = await startShell({ scenario: "basic" });
  }, { timeout: SET_UP_MS });
  after(() => shell?.close(), { timeout: CLOSE_MS });

  test("first-run screen over the library: every Tab stop is on the screen; nothing beneath takes a press", async () => {
    await shell.setWindowSize(1000, 700);
    await shell.open("index.html?mock=consent");
    await shell.waitFor("return !!document.getElementById('consent') && !!document.querySelector('#app .card')");
    assert.equal(await shell.script("return document.activeElement.id"), "consent");
    assert.equal(await shell.script("return document.getElementById('app').inert"), true);
    await shell.screenshot("layers-first-run-over-library-1000");
    assertAllInside(await tabRound(shell, "#consent", 16), "first-run screen");
    // The pointer cannot reach the library either.
    const hit = await shell.script(`const b = document.querySelector('#app .card .btn').getBoundingClientRect();
      return document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2)?.closest('#consent') !== null`);
    assert.equal(hit, true);
  });

  test("first-run screen opened again from Settings by keyboard: keys inside change nothing beneath; the focus comes back", async () => {
    await shell.setWindowSize(1000, 700);
    await shell.open("index.html?mock=library&view=settings");
    await shell.waitFor("return !!document.querySelector('.settings')");
    const again = "[...document.querySelectorAll('.settings button')].find((b) => b.textContent === 'Show the first-run screen again')";
    await pressOn(shell, again, ENTER, "return !!document.getElementById('consent')");
    assert.equal((await shell.script(focusIn("#consent"))).inside, true);
    await shell.press(TAB);
    for (let i = 0; i < 3; i++) await shell.press(DOWN);
    await shell.press(SPACE);
    // The first Tab stop is a choice of the screen: Space ticked it, not a setting.
    assert.equal((await shell.script(focusIn("#consent"))).what, "INPUT ");
    assert.equal(await shell.script("return document.querySelector('.settings select[aria-label=\"Log detail\"]').value"), "info");
    await shell.script("return new Promise((r) => setTimeout(r, 400))");
    assert.equal(await shell.script("return document.querySelectorAll('.toast').length"), 0);
    // Continue, reached backwards from the first stop, closes the screen.
    await shiftTab(shell);
    assert.equal((await shell.script(focusIn("#consent"))).what, "BUTTON Continue");
    await shell.press(ENTER);
    await shell.waitFor("return !document.getElementById('consent')");
    assert.equal(await shell.script("return document.activeElement.textContent"), "Show the first-run screen again");
    assert.equal(await shell.script("return document.getElementById('app').inert"), false);
  });

  test("install dialog: the dialog takes the focus, Tab stays inside, Cancel gives it back to Add to library", async () => {
    await shell.setWindowSize(1000, 700);
    await shell.open("index.html?mock=library&view=discover");
    await shell.waitFor("return !!document.querySelector('.feature .btn.primary')");
    await pressOn(shell, "document.querySelector('.feature .btn.primary')", ENTER, "return !!document.querySelector('.modal .actions')");
    assert.equal(await shell.script("return document.activeElement === document.querySelector('.modal')"), true);
    await shell.screenshot("layers-install-dialog-1000");
    await shell.press(TAB);
    assert.equal((await shell.script(focusIn(".modal"))).what, "INPUT Library folder");
    await shiftTab(shell);
    assertAllInside(await tabRound(shell, ".modal", 8), "install dialog");
    await shell.script("[...document.querySelectorAll('.modal .actions .btn')].find((b) => b.textContent === 'Cancel').focus()");
    await shell.press(ENTER);
    await shell.waitFor("return !document.querySelector('.modal-back')");
    assert.equal(await shell.script("return document.activeElement.textContent"), "Add to library");
  });

  test("tour: the prompt and the steps keep the focus; Escape gives it back", async () => {
    const discover = "document.querySelector('.nav [data-key=\"nav:discover\"]')";
    const prompt = "return !!document.querySelector('.tour-panel.prompt')";
    await shell.setWindowSize(1280, 800);
    await shell.open("index.html?mock=library");
    await shell.waitFor("return !!document.querySelector('#app .card')");
    await pressOn(shell, discover, F1, prompt);
    assert.equal((await shell.script(focusIn(".tour"))).what, "BUTTON YesENTER");
    assertAllInside(await tabRound(shell, ".tour", 4), "tour prompt");
    await shell.press(ESCAPE);
    await shell.waitFor("return !document.querySelector('.tour')");
    assert.equal(await shell.script("return document.activeElement.dataset.key"), "nav:discover");
    await pressOn(shell, discover, F1, prompt);
    await shell.press(ENTER);
    await shell.waitFor("return !!document.querySelector('.tour-panel:not(.prompt)')");
    assertAllInside(await tabRound(shell, ".tour", 5), "tour step");
    assert.equal(await shell.script("return document.getElementById('app').inert"), true);
    await shell.press(ESCAPE);
    await shell.waitFor("return !document.querySelector('.tour')");
    assert.equal(await shell.script("return document.getElementById('app').inert"), false);
  });
});

const PROGRESS = { phase: "downloading", bytesDone: 1, bytesTotal: 4, chunksDone: 1, chunksTotal: 4, filesDone: 0, filesTotal: 1, rateBps: 1024 };
const job = (kind, paused = false) => ({ kind, progress: PROGRESS, paused, error: null, finished: false, message: null });

// [case, Scrapwell before, Scrapwell after, the control focused before, the focus after]
const LABEL_CASES = [
  ["card Pause becomes Resume", { status: "installing", job: job("installing") }, { status: "paused", job: job("installing", true) },
    ".card[data-game=scrapwell] .foot .btn:nth-child(1)", { same: true, text: "Resume", next: "Cancel" }],
  ["card Update becomes Pause", { status: "updateAvailable" }, { status: "updating", job: job("updating") },
    ".card[data-game=scrapwell] .foot .btn:nth-child(1)", { same: true, text: "Pause", next: "Cancel" }],
  ["dock Pause becomes Resume", { status: "installing", job: job("installing") }, { status: "paused", job: job("installing", true) },
    ".dock .job[data-game=scrapwell] button", { same: true, text: "Resume" }],
  ["a disabled Running passes the focus to its neighbour", { status: "updateAvailable" }, { status: "running", running: true },
    ".card[data-game=scrapwell] .foot .btn:nth-child(1)", { same: false, text: "Update when the game closes" }],
  ["a disabled Running alone passes the focus to its card", { status: "installed", latest: null }, { status: "running", running: true, latest: null },
    ".card[data-game=scrapwell] .foot .btn:nth-child(1)", { same: false, card: "scrapwell" }],
];

describe("the focus survives a label change (scripted back end)", () => {
  let shell;
  let base;

  // Shows the snapshot with Scrapwell changed; each staging has its own
  // version, so the header tells when the page has drawn it.
  let stagings = 0;
  async function stage(scrapwell) {
    const snapshot = structuredClone(base);
    const newer = { ...base.games[0].latest, latestBuild: 13 };
    snapshot.version = `9.0.${++stagings}`;
    snapshot.games = [gameLike(base, "irm", "Ironmarch"), gameLike(base, "scrapwell", "Scrapwell", { latest: newer, ...scrapwell })];
    await shell.asyncScript("window.__vlt.invoke('free_space', { path: '@stage', snapshot: arguments[0] }).then(arguments[1])", snapshot);
    await shell.waitFor(`return document.querySelector('.topbar .version').textContent === 'v${snapshot.version}'`);
  }

  before(async () => {
    ({ shell, base } = await startStaged({ size: [1280, 800] }));
  }, { timeout: SET_UP_MS });
  after(() => shell?.close(), { timeout: CLOSE_MS });

  for (const [name, before, changed, css, expected] of LABEL_CASES) {
    test(name, async () => {
      await stage(before);
      await shell.script(`window.__vltFocused = document.querySelector(${JSON.stringify(css)}); window.__vltFocused.focus();`);
      await stage(changed);
      const focus = await shell.script(`const a = document.activeElement;
        return { same: a === window.__vltFocused, text: a.textContent, card: a.matches('.card') ? a.dataset.game : null }`);
      assert.equal(focus.same, expected.same);
      if (expected.card) assert.equal(focus.card, expected.card);
      else assert.equal(focus.text, expected.text);
      if (expected.next) {
        await shell.press(TAB);
        assert.equal(await shell.script("return document.activeElement.textContent"), expected.next);
      }
    });
  }
});

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// The focused element as the player sees it: its layer, whether it is that
// layer's first or last Tab stop (the layers' own rule of what Tab reaches),
// and whether its focus ring shows, in view and not covered.
const layerFocus = (css) => `const layer = document.querySelector(${JSON.stringify(css)});
  const a = document.activeElement;
  const stops = layer ? [...layer.querySelectorAll("button, input, select, textarea, a[tabindex], [tabindex]:not([tabindex='-1'])")]
    .filter((e) => !e.matches(":disabled") && e.getClientRects().length > 0 && !e.closest("[inert]")) : [];
  return { open: !!layer, inside: !!layer?.contains(a), first: a === stops[0], last: a === stops[stops.length - 1],
    ring: a.matches(":focus-visible") && getComputedStyle(a).outlineStyle !== "none",
    seen: (() => {
      const r = a.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return r.top >= 0 && r.bottom <= innerHeight && !!hit && a.contains(hit);
    })(),
    what: a === document.body ? "body" : a.tagName + " " + (a.getAttribute("aria-label") || a.textContent.slice(0, 30)) };`;

// [layer, the page that shows it, what shows it is ready, keys that open it (or none), its element]
const REAL_TAB_CASES = [
  ["install dialog", "index.html?mock=library&view=detail:scrapwell&open=install", "return !!document.querySelector('.modal .target')", null, ".modal-back"],
  ["first-run screen", "index.html?mock=consent", "return !!document.getElementById('consent') && !!document.querySelector('#app .card')", null, "#consent"],
  ["tour prompt", "index.html?mock=library", "return !!document.querySelector('#app .card')", "F1", ".tour"],
];

// Under X, Shift+Tab reaches the page as a key named "Unidentified" whose
// code is Tab's. Left to the engine, a move back from the first control of
// the page leaves the page for the window (no control has the focus, and
// Return does nothing); only a window under automation, as in these tests,
// wraps round to the page's last control instead. So the layer must take the
// key itself: each Tab key that reached the page is noted with whether the
// page took it.
const NOTE_TAB_KEYS = `window.__vltTabKeys = [];
  window.addEventListener("keydown", (e) => {
    if (e.code === "Tab" || e.keyCode === 9) window.__vltTabKeys.push({ key: e.key, shift: e.shiftKey, taken: e.defaultPrevented });
  });`;

describe("layers with the X server's own keys", () => {
  let shell;
  let window;
  // Each key is held a moment and let go, as a person types.
  const key = (keys) => xdotool("keydown", keys, "sleep", "0.1", "keyup", keys);
  // The layer's focus once its `end` ("first" or "last") control has it; the
  // focus moves within a frame or two, a loaded machine takes longer.
  const focusAt = async (css, end) => {
    let focus;
    for (const until = Date.now() + 20_000; Date.now() < until; await pause(100)) {
      focus = await shell.script(layerFocus(css));
      if (focus[end]) break;
    }
    return focus;
  };

  before(async () => {
    shell = await startShell({ scenario: "basic" });
    window = shell.xWindow();
    assert.ok(window, "the shell's window is on the screen");
  }, { timeout: SET_UP_MS });
  after(() => shell?.close(), { timeout: CLOSE_MS });

  for (const [width, height] of [[1280, 800], [1000, 700]]) {
    for (const [name, address, ready, opener, css] of REAL_TAB_CASES) {
      test(`${name}, ${width} px: Shift+Tab from the first control goes round to the last`, async () => {
        await shell.setWindowSize(width, height);
        await shell.open(address);
        await shell.waitFor(ready);
        xdotool("windowfocus", "--sync", window);
        if (opener) key(opener);
        await shell.waitFor(`return !!document.querySelector(${JSON.stringify(css)})?.contains(document.activeElement)`);
        // Tab, as the player would, until the first control has the focus.
        for (let tries = 0; tries < 30 && !(await shell.script(layerFocus(css))).first; tries++) {
          key("Tab");
          await pause(150);
        }
        assert.equal((await shell.script(layerFocus(css))).first, true, "Tab reached the first control");
        await shell.script(NOTE_TAB_KEYS);
        key("shift+Tab");
        const focus = await focusAt(css, "last");
        await shell.screenshot(`layers-real-shift-tab-${name.replaceAll(" ", "-")}-${width}`);
        assert.deepEqual(focus, { ...focus, inside: true, last: true, ring: true, seen: true }, `after Shift+Tab: ${focus.what}`);
        assert.deepEqual(await shell.script("return window.__vltTabKeys.map((k) => k.shift && k.taken)"), [true], "the layer took Shift+Tab");
        if (css === "#consent") {
          // Continue, reached backwards, takes Return.
          key("Return");
          let closed = false;
          for (const end = Date.now() + 20_000; !closed && Date.now() < end; await pause(100)) {
            closed = await shell.script("return !document.getElementById('consent')");
          }
          assert.equal(closed, true, "Return on Continue closed the first-run screen");
        }
      });
    }

    // The install dialog opens empty and its box takes the focus; the box
    // comes before every control of the dialog.
    test(`install dialog, ${width} px: Shift+Tab from the dialog's box goes round to its last control`, async () => {
      const css = ".modal-back";
      await shell.setWindowSize(width, height);
      await shell.open("index.html?mock=library&view=detail:scrapwell&open=install");
      await shell.waitFor("return !!document.querySelector('.modal .target') && document.activeElement === document.querySelector('.modal')");
      xdotool("windowfocus", "--sync", window);
      await shell.script(NOTE_TAB_KEYS);
      key("shift+Tab");
      let focus = await focusAt(css, "last");
      await shell.screenshot(`layers-real-shift-tab-dialog-box-${width}`);
      assert.deepEqual(focus, { ...focus, inside: true, last: true, ring: true, seen: true }, `after Shift+Tab: ${focus.what}`);
      assert.deepEqual(await shell.script("return window.__vltTabKeys.map((k) => k.shift && k.taken)"), [true], "the layer took Shift+Tab");
      // Tab from there goes round to the first control, still in the dialog.
      key("Tab");
      focus = await focusAt(css, "first");
      assert.deepEqual(focus, { ...focus, inside: true, first: true }, `after Tab: ${focus.what}`);
    });
  }
});
