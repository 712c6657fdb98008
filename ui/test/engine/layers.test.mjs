// The keyboard in the launcher window: the first-run screen, a dialog and the
// tour hold the focus while they are open and give it back when they close;
// a control keeps the focus when its label changes. Keys are sent through
// WebDriver's input actions, as real key presses of the engine.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { gameLike } from "./snapshots.mjs";
import { startShell } from "./webdriver.mjs";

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
  });
  after(() => shell?.close());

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
    shell = await startShell({ scenario: "staged" });
    await shell.setWindowSize(1280, 800);
    await shell.open("index.html");
    await shell.waitFor("return !!document.querySelector('#app .card')");
    base = await shell.asyncScript("window.__vlt.invoke('get_snapshot', {}).then(arguments[0])");
  });
  after(() => shell?.close());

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
