// Real presses, as a player makes them (the pointer moved onto a button, the
// button held down and let go; Space held on a focused button), sent through
// the X server with xdotool while downloads raise progress events. WebDriver's
// own click is one step, so it cannot show a press that lands on one element
// and is let go on another. Against the scripted back end "staged", which
// notes each command it is asked.
import assert from "node:assert/strict";
import { after, before, describe } from "node:test";
import { CLOSE_MS, SET_UP_MS, bounded, startStaged } from "./setup.mjs";
import { centreOf, gameLike, job, progress, stageSnapshot, stagedCalls, twoDownloads } from "./snapshots.mjs";
import { MADE_AT, xdotool } from "./webdriver.mjs";

// Each test's bound: beyond a wait's own (90 s) and a request's (120 s), and
// ample for the longest, 15 s on 8 cores beside other work.
const test = bounded(300_000);

const MB = 1024 * 1024;
const PRESSES = 20;
const HOLD_S = "0.1";
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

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

// How long a control that changed under the pointer takes no press.
const SETTLE_MS = 1000;
const press = () => xdotool("mousedown", "1", "sleep", HOLD_S, "mouseup", "1");
const finished = (kind, message) => ({ kind, progress: null, paused: false, error: null, finished: true, message });

// The lists that close up when a game leaves them: the snapshot before and
// after, the control pressed first and the command it runs, and what comes
// to lie under the pointer.
const CLOSING = [
  {
    name: "downloads list",
    size: [1000, 700],
    view: "downloads",
    before: (base) => ({ ...base, games: [
      gameLike(base, "irm", "Ironmarch", { job: finished("updating", "Updated") }),
      gameLike(base, "scrapwell", "Scrapwell", { installed: null, status: "installing", job: job("installing") }),
      gameLike(base, "fathomline", "Fathomline", { installed: null, status: "paused", job: null, resumable: true }),
    ] }),
    drawn: "return document.querySelectorAll('.dock .job').length === 1",
    pressed: ".dl-row[data-game=scrapwell] .row .btn:nth-child(2)",
    first: "cancel scrapwell",
    after: (base) => ({ ...base, games: [
      gameLike(base, "irm", "Ironmarch", { job: finished("updating", "Updated") }),
      gameLike(base, "scrapwell", "Scrapwell", { installed: null, status: "notInstalled", job: null }),
      gameLike(base, "fathomline", "Fathomline", { installed: null, status: "paused", job: null, resumable: true }),
    ] }),
    closed: "return document.querySelectorAll('.dl-row').length === 2",
    slid: ["fathomline", "cancel"],
  },
  {
    name: "compact dock",
    size: [1280, 800],
    view: "library",
    before: (base) => ({ ...base, games: ["Ironmarch", "Scrapwell", "Fathomline", "Tidewright", "Emberfall"].map((name) =>
      gameLike(base, name.toLowerCase(), name, { status: "updating", job: job("updating") })) }),
    drawn: "return document.querySelectorAll('.dock .job').length === 3 && !!document.querySelector('.dock .more')",
    pressed: ".dock .job[data-game=scrapwell] button",
    first: "pause scrapwell",
    after: (base) => ({ ...base, games: ["Ironmarch", "Scrapwell", "Fathomline", "Tidewright", "Emberfall"].map((name, i) =>
      gameLike(base, name.toLowerCase(), name, i === 0 ? { job: finished("updating", "Updated") } : { status: "updating", job: job("updating") })) }),
    closed: "return document.querySelector('.dock .job')?.dataset.game === 'scrapwell'",
    slid: ["fathomline", "pause"],
    screenshot: "presses-dock-five-jobs",
  },
  {
    name: "library cards",
    size: [1280, 800],
    view: "library",
    before: (base) => ({ ...base, games: [
      gameLike(base, "irm", "Ironmarch"),
      gameLike(base, "scrapwell", "Scrapwell", { installed: null, status: "installing", job: job("installing") }),
      gameLike(base, "fathomline", "Fathomline", { status: "updating", job: job("updating") }),
    ] }),
    drawn: "return !!document.querySelector('.dock .job[data-game=fathomline]')",
    pressed: ".card[data-game=scrapwell] .foot .btn:nth-child(2)",
    first: "cancel scrapwell",
    after: (base) => ({ ...base, games: [
      gameLike(base, "irm", "Ironmarch"),
      gameLike(base, "scrapwell", "Scrapwell", { installed: null, status: "notInstalled", job: null }),
      gameLike(base, "fathomline", "Fathomline", { status: "updating", job: job("updating") }),
    ] }),
    closed: "return document.querySelectorAll('#app .card').length === 2",
    slid: ["fathomline", "cancel"],
  },
  // An update cancelled on its card beside a card as tall as before: the
  // card loses its progress line and its buttons move up, so the card itself
  // (which opens the game page) comes under the pointer where Cancel stood.
  {
    name: "library card of an update",
    size: [1280, 800],
    view: "library",
    before: (base) => ({ ...base, games: [
      gameLike(base, "irm", "Ironmarch"),
      gameLike(base, "scrapwell", "Scrapwell", { installed: null, status: "installing", job: job("installing") }),
      gameLike(base, "tidewright", "Tidewright", { status: "updating", job: job("updating") }),
    ] }),
    drawn: "return !!document.querySelector('.dock .job[data-game=tidewright]')",
    pressed: ".card[data-game=tidewright] [data-action=cancel]",
    first: "cancel tidewright",
    after: (base) => ({ ...base, games: [
      gameLike(base, "irm", "Ironmarch"),
      gameLike(base, "scrapwell", "Scrapwell", { installed: null, status: "installing", job: job("installing") }),
      gameLike(base, "tidewright", "Tidewright", { status: "updateAvailable", job: null }),
    ] }),
    closed: "return !document.querySelector('.card[data-game=tidewright] [data-action=cancel]')",
    slid: ["tidewright", "open"],
  },
];

// The window sizes every case below is tried at.
const SIZES = [[1280, 800], [1000, 700]];

// Ironmarch installed; Scrapwell (installing when `adding`) and Fathomline
// not installed, so discover lists Fathomline after Scrapwell until
// Scrapwell goes to the library.
function discoverGames(base, adding) {
  return { ...base, games: [
    gameLike(base, "irm", "Ironmarch"),
    gameLike(base, "scrapwell", "Scrapwell", adding
      ? { installed: null, status: "installing", job: job("installing") }
      : { installed: null, status: "notInstalled" }),
    gameLike(base, "fathomline", "Fathomline", { installed: null, status: "notInstalled" }),
  ] };
}

// Controls of every kind that another game's control, or another control,
// comes to replace under a still pointer: the snapshots before and after,
// the control pointed at, the one that slides there, and what a press on
// it would show.
const SLID = [
  {
    name: "discover, Add to library",
    view: "discover",
    before: (base) => discoverGames(base, false),
    pressed: ".feature[data-game=scrapwell] .foot .btn:nth-child(1)",
    after: (base) => discoverGames(base, true),
    closed: "return !document.querySelector('.feature[data-game=scrapwell]')",
    slid: ".feature[data-game=fathomline] .foot .btn:nth-child(1)",
    acted: "return !!document.querySelector('.modal-back')",
  },
  {
    name: "discover, More info",
    view: "discover",
    before: (base) => discoverGames(base, false),
    pressed: ".feature[data-game=scrapwell] .foot .btn:nth-child(2)",
    after: (base) => discoverGames(base, true),
    closed: "return !document.querySelector('.feature[data-game=scrapwell]')",
    slid: ".feature[data-game=fathomline] .foot .btn:nth-child(2)",
    acted: "return !!document.querySelector('.detail')",
  },
  {
    name: "library, a card's picture",
    view: "library",
    before: (base) => ({ ...base, games: [
      gameLike(base, "irm", "Ironmarch"),
      gameLike(base, "scrapwell", "Scrapwell", { installed: null, status: "installing", job: job("installing") }),
      gameLike(base, "fathomline", "Fathomline", { status: "updating", job: job("updating") }),
    ] }),
    pressed: ".card[data-game=scrapwell] .art",
    after: (base) => ({ ...base, games: [
      gameLike(base, "irm", "Ironmarch"),
      gameLike(base, "scrapwell", "Scrapwell", { installed: null, status: "notInstalled", job: null }),
      gameLike(base, "fathomline", "Fathomline", { status: "updating", job: job("updating") }),
    ] }),
    closed: "return !document.querySelector('.card[data-game=scrapwell]')",
    slid: ".card[data-game=fathomline]",
    acted: "return !!document.querySelector('.detail')",
  },
  {
    name: "game page, Try again come in",
    view: "detail:irm",
    before: (base) => ({ ...base, games: [gameLike(base, "irm", "Ironmarch")] }),
    // The update failed: its notice, with Try again, comes in above About.
    pressed: ".detail .panel.about",
    meet: true,
    after: (base) => ({ ...base, games: [gameLike(base, "irm", "Ironmarch", {
      job: { ...finished("updating", null), error: { kind: "other", message: "The disk is full.", detail: "", retryable: true } },
    })] }),
    closed: "return !!document.querySelector('.detail .notice .retry')",
    slid: ".detail .notice .retry",
    acted: "return !!document.querySelector('.modal-back')",
  },
];

// The update of Tidewright ends while the pointer rests on its Cancel, in
// each place a Cancel stands.
const CANCEL_AT = [
  { view: "downloads", css: ".dl-row[data-game=tidewright] .row .btn:nth-child(2)" },
  { view: "library", css: ".card[data-game=tidewright] .foot .btn:nth-child(2)" },
  { view: "detail:tidewright", css: ".hero .actionbox .row .btn:nth-child(2)" },
];
const ENDINGS = [
  { name: "updated", changes: { status: "installed", job: finished("updating", "Updated") } },
  {
    name: "update failed",
    changes: {
      status: "updateAvailable",
      job: { ...finished("updating", null), error: { kind: "other", message: "The disk is full.", detail: "", retryable: true } },
    },
  },
];

// A download ends on its own while the pointer rests on its Pause, in each
// place a Pause stands: the game (or the job) whose control comes to stand
// there, and what a press on that control runs.
function endOf(base, id) {
  const snapshot = twoDownloads(base);
  const at = snapshot.games.findIndex((game) => game.entry.id === id);
  const kind = snapshot.games[at].job.kind;
  snapshot.games[at] = gameLike(base, id, snapshot.games[at].entry.displayName,
    { job: finished(kind, kind === "installing" ? "Installed" : "Updated") });
  return snapshot;
}
const PAUSE_AT = [
  { name: "downloads row", view: "downloads", css: ".dl-row[data-game=tidewright] .row .btn:nth-child(1)", ends: "tidewright",
    now: ".dl-row[data-game=tidewright] [data-action=play]", runs: "play tidewright" },
  // In the narrower window the card's Play does not come to the spot: the card does.
  { name: "card", view: "library", css: ".card[data-game=tidewright] .foot .btn:nth-child(1)", ends: "tidewright",
    now: ".card[data-game=tidewright] [data-action=play]", runs: "play tidewright" },
  { name: "game page", view: "detail:tidewright", css: ".hero .actionbox .row .btn:nth-child(1)", ends: "tidewright",
    now: ".hero .actionbox [data-action=play]", runs: "play tidewright" },
  // The dock closes up: the other download's Pause comes to the spot.
  { name: "dock", view: "library", css: ".dock .job[data-game=scrapwell] button", ends: "scrapwell",
    now: ".dock .job[data-game=tidewright] [data-action=pause]", runs: "pause tidewright" },
];
// When the late presses come after the first frame that shows the end.
const LATE_PRESSES_MS = [1400, 2000];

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

  const calls = () => stagedCalls(shell);
  const acted = (list, { command, gameId }) => list.filter((c) => c.name === command && c.args.gameId === gameId).length;

  const stage = (snapshot, drawn) => stageSnapshot(shell, snapshot, drawn);

  const centre = (css) => centreOf(shell, css);

  // Notes when a control of the action (and of the game, when given) came
  // under the point, and when each click reached the page.
  function watchPoint(x, y, action, game = null) {
    return shell.script(`window.__vltSeen = { changed: null, clicks: [] };
      const [x, y, action, game] = arguments;
      new MutationObserver(() => {
        const under = document.elementFromPoint(x, y)?.closest("[data-action]");
        if (window.__vltSeen.changed === null && under?.dataset.action === action
          && (game === null || under.closest("[data-game]")?.dataset.game === game)) window.__vltSeen.changed = performance.now();
      }).observe(document.getElementById("app"), { attributes: true, childList: true, subtree: true, characterData: true });
      window.addEventListener("click", (e) => window.__vltSeen.clicks.push(${MADE_AT}), true);`, x, y, action, game);
  }

  // Notes when an element matching `css` came under the point (the
  // element there or one it lies in), when the page first drew a frame
  // after `shownFrom` was asked for, and when each click reached the page.
  function watchSpot(x, y, css) {
    return shell.script(`window.__vltSeen = { changed: null, clicks: [] };
      const [x, y, css] = arguments;
      new MutationObserver(() => {
        if (window.__vltSeen.changed === null && document.elementFromPoint(x, y)?.closest(css)) window.__vltSeen.changed = performance.now();
      }).observe(document.body, { attributes: true, childList: true, subtree: true, characterData: true });
      window.addEventListener("click", (e) => window.__vltSeen.clicks.push(${MADE_AT}), true);`, x, y, css);
  }

  const commandsRun = async () => (await calls()).map((c) => `${c.name} ${c.args.gameId ?? ""}`.trim());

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

  // Where each test starts: the window's usual size and two downloads in the dock.
  async function backToTwoDownloads() {
    await shell.setWindowSize(1280, 800);
    await stage(twoDownloads(base), "return true");
    await shell.open("index.html");
    await shell.waitFor("return document.querySelectorAll('.dock .job').length === 2");
  }

  before(async () => {
    ({ shell, base, window } = await startStaged({ window: true }));
    await stage(twoDownloads(base), "return document.querySelectorAll('.dock .job').length === 2");
  }, { timeout: SET_UP_MS });
  after(() => shell?.close(), { timeout: CLOSE_MS });

  test("a button that took another's action under a still pointer shows it and takes a press only after a second", async () => {
    const row = ".dl-row[data-game=tidewright] .row";
    // The update ends: Pause becomes Play where Pause stood, and Cancel goes.
    const done = twoDownloads(base);
    Object.assign(done.games[2], {
      status: "installed",
      job: { kind: "updating", progress: null, paused: false, error: null, finished: true, message: "Updated" },
    });
    // A download's Pause with the pointer resting on it, the job's end, a
    // press 700 ms later, as a person's click already aimed: how long after
    // the change the click came, what it did, and how the button looked.
    async function pressAfterChange() {
      await stage(twoDownloads(base), "return document.querySelectorAll('.dock .job').length === 2");
      await shell.open("index.html?view=downloads");
      await shell.waitFor(`return document.querySelector(${JSON.stringify(row)})?.textContent === 'PauseCancel'`);
      const { x, y } = await centre(`${row} .btn:nth-child(1)`);
      xdotool("mousemove", "--window", window, x, y);
      await watchPoint(x, y, "play");
      await calls();
      await stage(done, "return window.__vltSeen.changed !== null");
      await shell.waitFor("return performance.now() - window.__vltSeen.changed >= 700");
      const settling = await shell.script("return document.elementFromPoint(arguments[0], arguments[1]).classList.contains('settling')", x, y);
      press();
      await shell.waitFor("return window.__vltSeen.clicks.length === 1");
      const seen = await shell.script("return window.__vltSeen");
      await pause(300);
      return { x, y, after: seen.clicks[0] - seen.changed, settling, plays: acted(await calls(), { command: "play", gameId: "tidewright" }) };
    }

    // A loaded machine may press later than that: it is tried again, a few times.
    let early;
    for (let tries = 0; tries < 5 && !(early?.after < SETTLE_MS); tries++) early = await pressAfterChange();
    assert.ok(early.after < SETTLE_MS, `the press came ${Math.round(early.after)} ms after the change`);
    assert.equal(early.plays, 0, "a press 700 ms after the change");
    assert.equal(early.settling, true, "the button shows it takes no press yet");
    const { x, y } = early;
    // The hold counts from the first frame that shows the change, and the
    // quieter look ends with it. The download ended on its own, so the spot
    // where its Pause stood is held besides until the pointer leaves it: the
    // player points away and back at Play.
    await pause(Math.max(0, SETTLE_MS - early.after));
    xdotool("mousemove", "--window", window, x, y - 60);
    xdotool("mousemove", "--window", window, x, y);
    await shell.waitFor("return document.querySelector('[data-action=play].settling') === null");
    press();
    await shell.waitFor("return window.__vltSeen.clicks.length === 2");
    await pause(300);
    assert.equal(acted(await calls(), { command: "play", gameId: "tidewright" }), 1, "a press once the button has settled");
    await stage(twoDownloads(base), "return document.querySelectorAll('.dock .job').length === 2");
  });

  test("Enter on a card's Pause just drawn acts; Enter on a control whose action changed under the focus waits a second", async () => {
    const pauseButton = ".card[data-game=scrapwell] [data-action=pause]";
    const onlyIrm = { ...twoDownloads(base), games: [gameLike(base, "irm", "Ironmarch")] };
    // The card comes into the library; its Pause is focused and Enter
    // pressed at once: how long after the card was drawn, and what it did.
    async function enterOnNewCard() {
      await shell.open("index.html");
      await stage(onlyIrm, "return document.querySelectorAll('#app .card').length === 1");
      await shell.script(`window.__vltSeen = { drawn: null, clicks: [] };
        new MutationObserver(() => {
          const button = document.querySelector(arguments[0]);
          if (button && window.__vltSeen.drawn === null) {
            window.__vltSeen.drawn = performance.now();
            button.focus();
          }
        }).observe(document.getElementById("app"), { childList: true, subtree: true });
        window.addEventListener("click", (e) => window.__vltSeen.clicks.push(${MADE_AT}), true);`, pauseButton);
      await calls();
      await stage(twoDownloads(base), "return window.__vltSeen.drawn !== null");
      xdotool("key", "Return");
      await shell.waitFor("return window.__vltSeen.clicks.length === 1");
      const seen = await shell.script("return window.__vltSeen");
      await pause(300);
      return { after: seen.clicks[0] - seen.drawn, pauses: acted(await calls(), { command: "pause", gameId: "scrapwell" }) };
    }
    let early;
    for (let tries = 0; tries < 5 && !(early?.after < 500); tries++) early = await enterOnNewCard();
    assert.ok(early.after < 500, `Enter came ${Math.round(early.after)} ms after the card was drawn`);
    assert.equal(early.pauses, 1, "Enter on the new card's Pause");

    // Tidewright's update ends while its Pause has the focus: Pause becomes Play.
    const tidewright = ".card[data-game=tidewright] .foot .btn:nth-child(1)";
    await shell.script("document.querySelector(arguments[0]).focus()", tidewright);
    const done = twoDownloads(base);
    Object.assign(done.games[2], {
      status: "installed",
      job: { kind: "updating", progress: null, paused: false, error: null, finished: true, message: "Updated" },
    });
    await calls();
    const changed = Date.now();
    await stage(done, `return document.activeElement?.matches(${JSON.stringify(`${tidewright}[data-action=play]`)})`);
    xdotool("key", "Return");
    const pressedAfter = Date.now() - changed;
    await pause(300);
    if (pressedAfter < SETTLE_MS) assert.equal(acted(await calls(), { command: "play", gameId: "tidewright" }), 0, "Enter just after the change");
    await pause(SETTLE_MS);
    xdotool("key", "Return");
    await pause(300);
    assert.equal(acted(await calls(), { command: "play", gameId: "tidewright" }), 1, "Enter once the button has settled");
    await stage(twoDownloads(base), "return document.querySelectorAll('.dock .job').length === 2");
  });

  // A press on a control, the list closing up under the still pointer (the
  // snapshot `after`), and two presses more at the same spot 300 and 700 ms
  // after the first: none of them may act for the game that slid there.
  for (const place of CLOSING) {
    test(`${place.name}: presses at the spot of a control whose row went act for no other game`, async () => {
      await shell.setWindowSize(...place.size);
      // One try: the three presses, how long after the close-up the last
      // two reached the page, and the commands they ran.
      async function attempt() {
        await stage(place.before(base), place.drawn);
        await shell.open(`index.html?view=${place.view}`);
        await shell.waitFor(`return !!document.querySelector(${JSON.stringify(place.pressed)})`);
        const { x, y } = await centre(place.pressed);
        xdotool("mousemove", "--window", window, x, y);
        await watchPoint(x, y, place.slid[1], place.slid[0]);
        await calls();
        press();
        const pressed = Date.now();
        await stage(place.after(base), place.closed);
        assert.notEqual(await shell.script("return window.__vltSeen.changed"), null, `${place.slid.join(" ")} slid under the pointer`);
        for (const at of [300, 700]) {
          await pause(Math.max(0, pressed + at - Date.now()));
          press();
        }
        await shell.waitFor("return window.__vltSeen.clicks.length === 3");
        const seen = await shell.script("return window.__vltSeen");
        await pause(300);
        const commands = (await calls()).map((c) => `${c.name} ${c.args.gameId}`);
        return { after: Math.max(...seen.clicks.slice(1).map((t) => t - seen.changed)), commands };
      }
      try {
        // A loaded machine may press later than a second after the close-up:
        // it is tried again, a few times.
        let tried;
        for (let tries = 0; tries < 5 && !(tried?.after < SETTLE_MS); tries++) tried = await attempt();
        assert.ok(tried.after < SETTLE_MS, `the last press came ${Math.round(tried.after)} ms after the close-up`);
        assert.deepEqual(tried.commands, [place.first], "commands run by the three presses");
        if (place.screenshot) await shell.screenshot(place.screenshot);
      } finally {
        await shell.setWindowSize(1280, 800);
        await stage(twoDownloads(base), "return document.querySelectorAll('.dock .job').length === 2");
      }
    });
  }

  // A change under the still pointer, and presses at the spot 300 and 700 ms
  // later: none may act for what slid there.
  for (const place of SLID) {
    for (const size of SIZES) {
      test(`${place.name} at ${size.join("×")}: presses at its spot after another control slid there do nothing`, async () => {
        await shell.setWindowSize(...size);
        async function attempt() {
          await stage(place.before(base), "return true");
          await shell.open(`index.html?view=${place.view}`);
          await shell.waitFor(`return !!document.querySelector(${JSON.stringify(place.pressed)})`);
          let { x, y } = await centre(place.pressed);
          if (place.meet) {
            const box = (css) => shell.script("const r = document.querySelector(arguments[0]).getBoundingClientRect(); return { top: r.top, bottom: r.bottom, left: r.left, right: r.right }", css);
            const was = await box(place.pressed);
            await stage(place.after(base), place.closed);
            const now = await box(place.slid);
            const meet = { left: Math.max(was.left, now.left), right: Math.min(was.right, now.right), top: Math.max(was.top, now.top), bottom: Math.min(was.bottom, now.bottom) };
            assert.ok(meet.right - meet.left >= 4 && meet.bottom - meet.top >= 4, `${place.slid} comes to stand where ${place.pressed} stood`);
            await shell.waitFor(`return !document.querySelector(${JSON.stringify(place.slid)}).classList.contains("settling")`);
            x = Math.round((meet.left + meet.right) / 2);
            y = Math.round((meet.top + meet.bottom) / 2);
            await stage(place.before(base), `return !!document.querySelector(${JSON.stringify(place.pressed)})`);
            await shell.waitFor(`return !document.querySelector(${JSON.stringify(place.slid)})?.classList.contains("settling")`);
          }
          xdotool("mousemove", "--window", window, x, y);
          await watchSpot(x, y, place.slid);
          await calls();
          const changed = Date.now();
          await stage(place.after(base), place.closed);
          assert.notEqual(await shell.script("return window.__vltSeen.changed"), null, `${place.slid} slid under the pointer`);
          for (const at of [300, 700]) {
            await pause(Math.max(0, changed + at - Date.now()));
            press();
          }
          await shell.waitFor("return window.__vltSeen.clicks.length === 2");
          const seen = await shell.script("return window.__vltSeen");
          await pause(300);
          return {
            after: Math.max(...seen.clicks.map((t) => t - seen.changed)),
            commands: await commandsRun(),
            acted: await shell.script(place.acted),
          };
        }
        try {
          let tried;
          for (let tries = 0; tries < 5 && !(tried?.after < SETTLE_MS); tries++) tried = await attempt();
          assert.ok(tried.after < SETTLE_MS, `the last press came ${Math.round(tried.after)} ms after the change`);
          assert.deepEqual(tried.commands, [], "commands run by the presses");
          assert.equal(tried.acted, false, "what a press on the control that slid there shows");
        } finally {
          await shell.setWindowSize(1280, 800);
          await shell.open("index.html");
          await stage(twoDownloads(base), "return document.querySelectorAll('.dock .job').length === 2");
        }
      });
    }
  }

  // A control that only moved with its own row (a notice came into the row)
  // still does the same for the same game: the first press on it acts.
  for (const size of SIZES) {
    test(`downloads row at ${size.join("×")}: a Cancel that moved with its own row takes the first press`, async () => {
      const cancel = ".dl-row[data-game=scrapwell] .row .btn:nth-child(2)";
      const noticed = () => {
        const snapshot = twoDownloads(base);
        snapshot.games[1].job.error = { kind: "other", message: "Connection lost; trying again.", detail: "", retryable: true };
        return snapshot;
      };
      const box = () => shell.script("const r = document.querySelector(arguments[0]).getBoundingClientRect(); return { top: r.top, bottom: r.bottom, left: r.left, right: r.right }", cancel);
      const withNotice = `return !!document.querySelector('.dl-row[data-game=scrapwell] .notice')`;
      await shell.setWindowSize(...size);
      try {
        await stage(twoDownloads(base), "return document.querySelectorAll('.dock .job').length === 2");
        await shell.open("index.html?view=downloads");
        await shell.waitFor(`return document.querySelector(${JSON.stringify(cancel)})?.textContent === 'Cancel'`);
        const before = await box();
        await stage(noticed(), withNotice);
        const after = await box();
        assert.ok(Math.abs(after.top - before.top) >= 2, `the Cancel moved ${after.top - before.top} px`);
        // A point on the Cancel both before and after the move.
        const top = Math.max(before.top, after.top);
        const bottom = Math.min(before.bottom, after.bottom);
        assert.ok(bottom - top >= 4, "the Cancel before and after the move overlap");
        const x = Math.round((before.left + before.right) / 2);
        const y = Math.round((top + bottom) / 2);
        async function attempt() {
          await stage(twoDownloads(base), `return !(${withNotice.slice(7)})`);
          await shell.waitFor(`return !document.querySelector(${JSON.stringify(cancel)}).classList.contains("settling")`);
          xdotool("mousemove", "--window", window, x, y);
          await shell.script(`window.__vltSeen = { changed: null, clicks: [] };
            window.addEventListener("click", (e) => window.__vltSeen.clicks.push(${MADE_AT}), true);`);
          await calls();
          const changed = Date.now();
          await stage(noticed(), withNotice);
          await shell.script("window.__vltSeen.changed = performance.now()");
          await pause(Math.max(0, changed + 300 - Date.now()));
          const settling = await shell.script(`return document.querySelector(${JSON.stringify(cancel)}).classList.contains("settling")`);
          press();
          await shell.waitFor("return window.__vltSeen.clicks.length === 1");
          const seen = await shell.script("return window.__vltSeen");
          await pause(300);
          return { after: seen.clicks[0] - seen.changed, settling, commands: await commandsRun() };
        }
        let tried;
        for (let tries = 0; tries < 5 && !(tried?.after < SETTLE_MS); tries++) tried = await attempt();
        assert.ok(tried.after < SETTLE_MS, `the press came ${Math.round(tried.after)} ms after the move`);
        assert.equal(tried.settling, false, "the Cancel is drawn as ready");
        assert.deepEqual(tried.commands, ["cancel scrapwell"], "the first press");
      } finally {
        await shell.setWindowSize(1280, 800);
        await stage(twoDownloads(base), "return document.querySelectorAll('.dock .job').length === 2");
      }
    });
  }

  // The change is made while the window is not on the screen; the window
  // comes back and the player presses at once, as after bringing the
  // launcher up from the tray: the second counts from the frame shown.
  test("a button whose action changed while the window was hidden takes no press in its first second on screen", async () => {
    // The dock's Pause becomes Resume where it stood: the job was paused.
    const spot = ".dock .job[data-game=scrapwell] button";
    const done = twoDownloads(base);
    Object.assign(done.games[1], { status: "paused", job: { ...job("installing"), paused: true } });
    async function attempt() {
      await stage(twoDownloads(base), "return document.querySelectorAll('.dock .job').length === 2");
      await shell.open("index.html");
      await shell.waitFor(`return document.querySelector(${JSON.stringify(spot)})?.textContent === 'Pause'`);
      const { x, y } = await centre(spot);
      xdotool("mousemove", "--window", window, x, y);
      await calls();
      xdotool("windowunmap", "--sync", window);
      try {
        await stage(done, `return document.querySelector(${JSON.stringify(spot)})?.textContent === 'Resume'`);
        await pause(SETTLE_MS + 500);
        // The first frame drawn from now on is the first the player sees.
        await shell.script(`window.__vltSeen = { shown: null, clicks: [], on: [] };
          requestAnimationFrame(() => { window.__vltSeen.shown = performance.now(); });
          window.addEventListener("click", (e) => {
            window.__vltSeen.clicks.push(${MADE_AT});
            window.__vltSeen.on.push(e.target.closest("[data-game]")?.dataset.game + " " + e.target.textContent);
          }, true);`);
      } finally {
        xdotool("windowmap", "--sync", window);
      }
      xdotool("mousemove", "--window", window, x, y);
      await shell.waitFor("return window.__vltSeen.shown !== null");
      press();
      await shell.waitFor("return window.__vltSeen.clicks.length === 1");
      const seen = await shell.script("return window.__vltSeen");
      await pause(300);
      return { after: seen.clicks[0] - seen.shown, on: seen.on[0], commands: await commandsRun() };
    }
    try {
      let tried;
      for (let tries = 0; tries < 5 && !(tried?.after < SETTLE_MS); tries++) tried = await attempt();
      assert.ok(tried.after < SETTLE_MS, `the press came ${Math.round(tried.after)} ms after the window was shown`);
      assert.equal(tried.on, "scrapwell Resume", "the press landed on");
      assert.deepEqual(tried.commands, [], "a press in the first second on screen");
    } finally {
      await stage(twoDownloads(base), "return document.querySelectorAll('.dock .job').length === 2");
    }
  });

  // A player who decides late to pause presses where Pause stood, the pointer
  // not moved, 1.4 s and 2 s after the download ended: neither press acts.
  // A player who then points at the control now there and presses it gets
  // what it says at once.
  for (const size of SIZES) {
    for (const place of PAUSE_AT) {
      test(`${place.name} at ${size.join("×")}: late presses where Pause stood act for nothing until the pointer moves onto the spot`, async () => {
        await shell.setWindowSize(...size);
        async function attempt() {
          await stage(twoDownloads(base), "return document.querySelectorAll('.dock .job').length === 2");
          await shell.open(`index.html?view=${place.view}`);
          await shell.waitFor(`return document.querySelector(${JSON.stringify(place.css)})?.textContent === 'Pause'`);
          // A card may stand below the fold of the narrower window.
          await shell.script("document.querySelector(arguments[0]).scrollIntoView({ block: 'center' })", place.css);
          const { x, y } = await centre(place.css);
          xdotool("mousemove", "--window", window, x, y);
          // The first frame painted with another control under the point.
          await shell.script(`window.__vltSeen = { changed: null, painted: null, clicks: [] };
            const [x, y] = arguments;
            const identity = () => {
              const control = document.elementFromPoint(x, y)?.closest("[data-action]");
              return control ? control.dataset.action + " " + (control.closest("[data-game]")?.dataset.game ?? "") : "";
            };
            const was = identity();
            new MutationObserver((_, observer) => {
              if (identity() === was) return;
              observer.disconnect();
              window.__vltSeen.changed = identity();
              requestAnimationFrame(() => setTimeout(() => { window.__vltSeen.painted = performance.now(); }, 0));
            }).observe(document.body, { attributes: true, childList: true, subtree: true, characterData: true });
            window.addEventListener("click", (e) => window.__vltSeen.clicks.push(${MADE_AT}), true);`, x, y);
          await calls();
          await stage(endOf(base, place.ends), "return window.__vltSeen.painted !== null");
          for (const at of LATE_PRESSES_MS) {
            await pause(await shell.script("return window.__vltSeen.painted + arguments[0] - performance.now()", at));
            press();
          }
          await shell.waitFor(`return window.__vltSeen.clicks.length === ${LATE_PRESSES_MS.length}`);
          const seen = await shell.script("return window.__vltSeen");
          await shell.screenshot(`presses-late-pause-${place.name.replace(" ", "-")}-${size[0]}`);
          await pause(300);
          return { x, y, changed: seen.changed, after: seen.clicks.map((t) => Math.round(t - seen.painted)), commands: await commandsRun() };
        }
        // The late presses must fall where they are aimed: within 300 ms after
        // it, and before 3 s. A loaded machine may miss: tried again.
        const onTime = (tried) => tried.after.every((ms, i) => ms >= LATE_PRESSES_MS[i] - 50 && ms <= Math.min(LATE_PRESSES_MS[i] + 300, 2950));
        try {
          let tried;
          for (let tries = 0; tries < 5 && !(tried && onTime(tried)); tries++) tried = await attempt();
          assert.ok(onTime(tried), `the presses came ${tried.after.join(" and ")} ms after the end`);
          console.log(`${place.name} at ${size.join("×")}: ${tried.changed} came to Pause's spot`);
          assert.deepEqual(tried.commands, [], "commands run by the late presses");
          // The player points elsewhere, then at the control now there, and presses it.
          const away = await centre(".topbar .brand");
          xdotool("mousemove", "--window", window, away.x, away.y);
          const now = await centre(place.now);
          xdotool("mousemove", "--window", window, now.x + 3, now.y + 1);
          await shell.waitFor(`return !document.querySelector(arguments[0]).classList.contains("settling")`, place.now);
          press();
          await shell.waitFor("return window.__vltSeen.clicks.length === 3");
          await pause(300);
          assert.deepEqual(await commandsRun(), [place.runs], "a press after pointing at the control");
        } finally {
          await shell.setWindowSize(1280, 800);
          await shell.open("index.html");
          await stage(twoDownloads(base), "return document.querySelectorAll('.dock .job').length === 2");
        }
      });
    }
  }

  // A player who decides late to cancel presses where Cancel stood after
  // the job has ended: no control that starts the game stands there.
  for (const size of SIZES) {
    for (const place of CANCEL_AT) {
      for (const ending of ENDINGS) {
        test(`${place.view} at ${size.join("×")}, ${ending.name}: a late press at Cancel's spot starts no game`, async () => {
          await shell.setWindowSize(...size);
          const ended = twoDownloads(base);
          Object.assign(ended.games[2], ending.changes);
          try {
            await stage(twoDownloads(base), "return document.querySelectorAll('.dock .job').length === 2");
            await shell.open(`index.html?view=${place.view}`);
            await shell.waitFor(`return document.querySelector(${JSON.stringify(place.css)})?.textContent === 'Cancel'`);
            const { x, y } = await centre(place.css);
            xdotool("mousemove", "--window", window, x, y);
            await calls();
            await stage(ended, "return !document.querySelector('[data-game=tidewright] .btn[data-action=cancel]')");
            await pause(SETTLE_MS + 500);
            const under = await shell.script("const e = document.elementFromPoint(arguments[0], arguments[1]); return e && e.outerHTML.slice(0, 80)", x, y);
            if (ending.name === "update failed") await shell.screenshot(`presses-ended-${place.view.replace(":", "-")}-${size[0]}`);
            press();
            await pause(500);
            const commands = await commandsRun();
            assert.deepEqual(commands.filter((c) => c.startsWith("play")), [], `a press on ${under}`);
          } finally {
            await shell.setWindowSize(1280, 800);
            await shell.open("index.html");
            await stage(twoDownloads(base), "return document.querySelectorAll('.dock .job').length === 2");
          }
        });
      }
    }
  }

  // The tour's offer comes up 750 ms after the first drawing, later on a
  // loaded machine; a press the player aimed at Add to library just then
  // reaches Add to library.
  for (const size of SIZES) {
    test(`tour offer at ${size.join("×")}: a press on Add to library as the offer comes up reaches the button`, async () => {
      const fresh = discoverGames(base, false);
      fresh.settings = { ...fresh.settings, tourSeen: false };
      const add = ".feature[data-game=scrapwell] .foot .btn:nth-child(1)";
      const offer = "return !!document.querySelector('.tour-panel.prompt.offer')";
      await shell.setWindowSize(...size);
      async function attempt() {
        await stage(fresh, "return true");
        await shell.open("index.html?view=discover");
        await shell.waitFor(`return !!document.querySelector(${JSON.stringify(add)})`);
        const { x, y } = await centre(add);
        xdotool("mousemove", "--window", window, x, y);
        const early = await shell.script(`const early = !!document.querySelector(".tour");
          window.__vltSeen = { shown: null, clicks: [] };
          new MutationObserver(() => {
            if (window.__vltSeen.shown === null && document.querySelector(".tour-panel.prompt.offer")) window.__vltSeen.shown = performance.now();
          }).observe(document.body, { attributes: true, childList: true, subtree: true });
          window.addEventListener("click", (e) => window.__vltSeen.clicks.push(${MADE_AT}), true);
          return early;`);
        await calls();
        if (early) return null;
        await shell.waitFor("return window.__vltSeen.shown !== null");
        press();
        await shell.waitFor("return window.__vltSeen.clicks.length === 1");
        const seen = await shell.script("return window.__vltSeen");
        await pause(500);
        return {
          after: seen.clicks[0] - seen.shown,
          dialog: await shell.script("return !!document.querySelector('.modal-back')"),
          commands: await commandsRun(),
        };
      }
      try {
        let tried;
        for (let tries = 0; tries < 5 && !(tried?.after < SETTLE_MS); tries++) tried = await attempt();
        assert.ok(tried, "the offer came after the page was drawn");
        assert.ok(tried.after < SETTLE_MS, `the press came ${Math.round(tried.after)} ms after the offer`);
        assert.equal(tried.dialog, true, "the install dialog opened");
        assert.deepEqual(tried.commands.filter((c) => c === "drives"), ["drives"], "commands run by the press");
        await shell.screenshot(`presses-offer-gave-way-${size[0]}`);
        // Once the dialog is closed the offer is made again, and after its
        // second on the screen it takes a press.
        const cancel = await centre(".modal .actions .btn:not(.primary)");
        xdotool("mousemove", "--window", window, cancel.x, cancel.y);
        press();
        await shell.waitFor(`return !document.querySelector('.modal-back') && (() => { ${offer} })()`);
        await shell.screenshot(`presses-offer-${size[0]}`);
        await pause(SETTLE_MS + 300);
        const no = await centre(".tour-panel .tour-btn:not(.primary)");
        xdotool("mousemove", "--window", window, no.x, no.y);
        press();
        await shell.waitFor("return !document.querySelector('.tour')");
      } finally {
        await backToTwoDownloads();
      }
    });
  }

  // The offer is passive in its first second on the screen: a press on Add
  // to library at any moment of it, counted from the first frame painted
  // with the offer, opens the install dialog.
  const PASSIVE_PRESSES_MS = [200, 450, 700, 850];
  for (const size of SIZES) {
    test(`tour offer at ${size.join("×")}: presses on Add to library in the offer's passive second open the install dialog`, async () => {
      const fresh = discoverGames(base, false);
      fresh.settings = { ...fresh.settings, tourSeen: false };
      const toured = { ...fresh, settings: { ...fresh.settings, tourSeen: true } };
      const add = ".feature[data-game=scrapwell] .foot .btn:nth-child(1)";
      await shell.setWindowSize(...size);
      async function attempt(at) {
        await stage(fresh, "return true");
        await shell.open("index.html?view=discover");
        await shell.waitFor(`return !!document.querySelector(${JSON.stringify(add)})`);
        const { x, y } = await centre(add);
        xdotool("mousemove", "--window", window, x, y);
        const early = await shell.script(`const early = !!document.querySelector(".tour");
          window.__vltSeen = { painted: null, downs: [], clicks: [] };
          new MutationObserver((_, observer) => {
            if (!document.querySelector(".tour.passive .tour-panel.prompt.offer")) return;
            observer.disconnect();
            requestAnimationFrame(() => setTimeout(() => { window.__vltSeen.painted = performance.now(); }, 0));
          }).observe(document.body, { attributes: true, childList: true, subtree: true });
          window.addEventListener("pointerdown", (e) => window.__vltSeen.downs.push(${MADE_AT}), true);
          window.addEventListener("click", (e) => window.__vltSeen.clicks.push(e.target.closest("[data-action]")?.dataset.action ?? e.target.className), true);
          return early;`);
        await calls();
        if (early) return null;
        // The launcher tells the page its state changed once the offer has
        // saved the tour as seen.
        await shell.waitFor("return window.__vltSeen.painted !== null");
        await shell.asyncScript("window.__vlt.invoke('free_space', { path: '@stage', snapshot: arguments[0] }).then(arguments[1])", toured);
        await pause(await shell.script("return window.__vltSeen.painted + arguments[0] - performance.now()", at));
        press();
        await shell.waitFor("return window.__vltSeen.downs.length === 1");
        let opened = false;
        for (const end = Date.now() + 3000; !opened && Date.now() < end; await pause(100)) {
          opened = await shell.script("return !!document.querySelector('.modal .target')");
        }
        const seen = await shell.script("return window.__vltSeen");
        if (opened && at === 700) await shell.screenshot(`presses-offer-passive-${at}-${size[0]}`);
        return {
          after: Math.round(seen.downs[0] - seen.painted),
          clicks: seen.clicks,
          opened,
          commands: (await commandsRun()).filter((c) => c === "drives"),
        };
      }
      try {
        const results = [];
        for (const at of PASSIVE_PRESSES_MS) {
          // A loaded machine may press outside the moment aimed at: tried again.
          const onTime = (tried) => tried && tried.after >= at - 50 && tried.after <= Math.min(at + 250, SETTLE_MS - 20);
          let tried;
          for (let tries = 0; tries < 5 && !onTime(tried); tries++) {
            tried = await attempt(at);
            console.log(`offer at ${size.join("×")}, a press aimed ${at} ms after it:`, JSON.stringify(tried));
          }
          assert.ok(onTime(tried), `the press aimed ${at} ms after the offer came ${tried?.after} ms after it`);
          results.push({ at, opened: tried.opened, clicks: tried.clicks, commands: tried.commands });
        }
        assert.deepEqual(results, PASSIVE_PRESSES_MS.map((at) => ({ at, opened: true, clicks: ["add"], commands: ["drives"] })),
          "what each press reached and opened");
      } finally {
        await backToTwoDownloads();
      }
    });
  }

  // A new player on the first run: the first-run screen goes and Discover
  // is drawn with the pointer already on Add to library; the player presses
  // it a moment later. The press reaches the button whenever the offer comes,
  // and the dialog it opens is the layer on top, with the focus.
  for (const size of SIZES) {
    for (const at of [1000, 1600, 2200]) {
      test(`first view at ${size.join("×")}: a press on Add to library ${at} ms after the view is drawn reaches the button`, async () => {
        const fresh = discoverGames(base, false);
        fresh.settings = { ...fresh.settings, tourSeen: false };
        const add = ".feature[data-game=scrapwell] .foot .btn:nth-child(1)";
        await shell.setWindowSize(...size);
        async function attempt() {
          await stage({ ...fresh, consentRequired: true }, "return true");
          await shell.open("index.html?view=discover");
          await shell.waitFor(`return !!document.getElementById('consent') && !!document.querySelector(${JSON.stringify(add)})`);
          const { x, y } = await centre(add);
          xdotool("mousemove", "--window", window, x, y);
          // The first frame without the first-run screen is the first the
          // player sees of the view.
          await shell.script(`window.__vltSeen = { drawn: null, downs: [] };
            new MutationObserver((_, observer) => {
              if (document.getElementById("consent")) return;
              observer.disconnect();
              requestAnimationFrame(() => { window.__vltSeen.drawn = performance.now(); });
            }).observe(document.body, { childList: true });
            window.addEventListener("pointerdown", (e) => window.__vltSeen.downs.push(${MADE_AT}), true);`);
          await calls();
          // The launcher has the player's consent.
          await stage(fresh, "return window.__vltSeen.drawn !== null");
          await pause(await shell.script("return window.__vltSeen.drawn + arguments[0] - performance.now()", at));
          press();
          await shell.waitFor("return window.__vltSeen.downs.length === 1");
          const seen = await shell.script("return window.__vltSeen");
          let opened = false;
          for (const end = Date.now() + 3000; !opened && Date.now() < end; await pause(100)) {
            opened = await shell.script("return !!document.querySelector('.modal .target')");
          }
          // A dialog over the view is what the player sees at once; the offer
          // may come later, once the player has rested.
          const layer = await shell.script(`return { tour: !!document.querySelector(".tour:not(.passive)"),
            focus: !!document.querySelector(".modal-back")?.contains(document.activeElement) }`);
          if (opened) await shell.screenshot(`presses-first-view-${at}-${size[0]}`);
          return { after: seen.downs[0] - seen.drawn, opened, layer, commands: await commandsRun() };
        }
        try {
          // A loaded machine may press outside the moment aimed at: tried again.
          let tried;
          for (let tries = 0; tries < 5 && !(tried?.after >= at - 100 && tried?.after <= 2500); tries++) tried = await attempt();
          assert.ok(tried.after >= at - 100 && tried.after <= 2500, `the press came ${Math.round(tried.after)} ms after the view was drawn`);
          assert.deepEqual(tried.commands.filter((c) => c === "drives"), ["drives"], "commands run by the press");
          assert.equal(tried.opened, true, "the install dialog opened");
          assert.deepEqual(tried.layer, { tour: false, focus: true }, "the dialog is the layer on top, with the focus");
        } finally {
          await backToTwoDownloads();
        }
      });
    }
  }

  // The press on Add to library goes through the offer in its first second,
  // and the launcher answers the dialog's requests only after the offer has
  // begun to take presses: the dialog that opens then is on top, focused,
  // and takes a press; the offer is made again once it is gone.
  for (const size of SIZES) {
    test(`tour offer at ${size.join("×")}: an install dialog that opens after the offer took presses is on top and takes them`, async () => {
      const fresh = discoverGames(base, false);
      fresh.settings = { ...fresh.settings, tourSeen: false };
      const add = ".feature[data-game=scrapwell] .foot .btn:nth-child(1)";
      const hold = (command) => shell.asyncScript("window.__vlt.invoke('free_space', { path: '@hold', command: arguments[0] }).then(arguments[1])", command);
      const release = () => shell.asyncScript("window.__vlt.invoke('free_space', { path: '@release' }).then(arguments[0])");
      await shell.setWindowSize(...size);
      async function attempt() {
        await release();
        await stage(fresh, "return true");
        await shell.open("index.html?view=discover");
        await shell.waitFor(`return !!document.querySelector(${JSON.stringify(add)})`);
        const { x, y } = await centre(add);
        xdotool("mousemove", "--window", window, x, y);
        await shell.script(`window.__vltSeen = { taking: null, downs: [] };
          new MutationObserver(() => {
            if (window.__vltSeen.taking === null && document.querySelector(".tour:not(.passive) .tour-panel.prompt.offer")) window.__vltSeen.taking = performance.now();
          }).observe(document.body, { attributes: true, childList: true, subtree: true });
          window.addEventListener("pointerdown", (e) => window.__vltSeen.downs.push(${MADE_AT}), true);`);
        await hold("drives");
        await calls();
        await shell.waitFor("return !!document.querySelector('.tour.passive .tour-panel.prompt.offer')");
        press();
        await shell.waitFor("return window.__vltSeen.downs.length === 1");
        // The offer takes presses a while after the press.
        await shell.waitFor("return window.__vltSeen.taking !== null");
        const seen = await shell.script("return window.__vltSeen");
        const asked = (await commandsRun()).filter((c) => c === "drives").length;
        return { throughOffer: seen.downs[0] < seen.taking, asked };
      }
      try {
        let tried;
        for (let tries = 0; tries < 5 && !(tried?.throughOffer && tried.asked === 1); tries++) tried = await attempt();
        assert.equal(tried.throughOffer, true, "the press came while the offer let presses through");
        assert.equal(tried.asked, 1, "the press asked for the drives");
        await release();
        await shell.waitFor("return !!document.querySelector('.modal .target')");
        await pause(300);
        await shell.screenshot(`presses-offer-late-dialog-${size[0]}`);
        const layer = await shell.script(`return { tour: !!document.querySelector(".tour"),
          dialogInert: !!document.querySelector(".modal-back")?.inert,
          focus: !!document.querySelector(".modal-back")?.contains(document.activeElement) }`);
        assert.deepEqual(layer, { tour: false, dialogInert: false, focus: true }, "the dialog that opened late");
        const cancel = await centre(".modal .actions .btn:not(.primary)");
        xdotool("mousemove", "--window", window, cancel.x, cancel.y);
        press();
        let closed = false;
        for (const end = Date.now() + 3000; !closed && Date.now() < end; await pause(100)) {
          closed = await shell.script("return !document.querySelector('.modal-back')");
        }
        assert.equal(closed, true, "a press on Cancel closed the dialog");
        // The offer is made again once the player has rested, and answered.
        await shell.waitFor("return !!document.querySelector('.tour:not(.passive) .tour-panel.prompt.offer')");
        const no = await centre(".tour-panel .tour-btn:not(.primary)");
        xdotool("mousemove", "--window", window, no.x, no.y);
        press();
        await shell.waitFor("return !document.querySelector('.tour')");
      } finally {
        await release();
        await backToTwoDownloads();
      }
    });
  }

  test("dock: Pause and Resume pressed at one spot alternate, 10 presses of 10", async () => {
    await shell.setWindowSize(1280, 800);
    // Downloading, its figures are a rate and a time; paused, a percentage.
    const states = [false, true].map((paused) => {
      const snapshot = twoDownloads(base);
      const scrapwell = snapshot.games[1];
      scrapwell.job.progress = { ...progress(2.3 * MB), bytesTotal: 6.7 * MB, rateBps: 353 * 1024 };
      scrapwell.job.paused = paused;
      scrapwell.status = paused ? "paused" : "installing";
      return snapshot;
    });
    const entry = ".dock .job[data-game=scrapwell] button";
    try {
      await stage(states[0], `return document.querySelector(${JSON.stringify(entry)})?.textContent === 'Pause'`);
      await shell.open("index.html");
      await shell.waitFor(`return document.querySelector(${JSON.stringify(entry)})?.textContent === 'Pause'`);
      const { x, y } = await centre(entry);
      xdotool("mousemove", "--window", window, x, y);
      await calls();
      const commands = [];
      for (let i = 0; i < 10; i++) {
        press();
        await pause(300);
        commands.push(...(await calls()).map((c) => `${c.name} ${c.args.gameId}`));
        // The back end's answer: the job paused or going again.
        const paused = i % 2 === 0;
        await stage(states[paused ? 1 : 0], `return document.querySelector(${JSON.stringify(entry)})?.textContent === ${JSON.stringify(paused ? "Resume" : "Pause")}`);
        if (i === 0) await shell.screenshot("presses-dock-paused");
        await pause(SETTLE_MS);
        await shell.waitFor(`return !document.querySelector(${JSON.stringify(entry)}).classList.contains("settling")`);
      }
      assert.deepEqual(commands, Array.from({ length: 10 }, (_, i) => (i % 2 === 0 ? "pause scrapwell" : "resume scrapwell")));
    } finally {
      await stage(twoDownloads(base), "return document.querySelectorAll('.dock .job').length === 2");
    }
  });

  test("install dialog: one press after typing in the folder field closes it, or installs", async () => {
    const field = ".modal input[type=text]";
    const cases = [
      [".modal .actions .btn:not(.primary)", "return !document.querySelector('.modal-back')"],
      [".modal .actions .btn.primary", "return !document.querySelector('.modal-back') && !!document.querySelector('.dock .job[data-game=scrapwell]')"],
    ];
    try {
      for (const [button, done] of cases) {
        // The development back end, whose free space lets Install go.
        await shell.open("index.html?mock=library&view=detail:scrapwell&open=install");
        await shell.waitFor("return !!document.querySelector('.modal .target')");
        const at = await centre(field);
        xdotool("mousemove", "--window", window, at.x, at.y);
        press();
        await shell.waitFor(`return document.activeElement === document.querySelector(${JSON.stringify(field)})`);
        xdotool("key", "ctrl+a");
        xdotool("type", "--delay", "40", "/mnt/games/lib");
        await shell.waitFor(`return document.querySelector(${JSON.stringify(field)}).value === '/mnt/games/lib'`);
        const { x, y } = await centre(button);
        xdotool("mousemove", "--window", window, x, y);
        press();
        // A press lost leaves the dialog open: a few seconds tell it from a slow answer.
        let acted = false;
        for (const end = Date.now() + 5000; !acted && Date.now() < end; await pause(100)) acted = await shell.script(done);
        assert.equal(acted, true, `one press on ${button}`);
      }
    } finally {
      // Back to the scripted back end the other tests stage.
      await shell.open("index.html");
    }
  });

  // A player going down the settings turns on a switch, and "Saved" comes up
  // as the next switch, at the very bottom of the view above the launcher's
  // update banner, is pressed: the press reaches that switch.
  for (const size of SIZES) {
    test(`settings at ${size.join("×")}: a press at the view's bottom edge just after "Saved" reaches its switch`, async () => {
      const switchOf = (label) => `label.switch:has(input[aria-label=${JSON.stringify(label)}])`;
      const above = switchOf("Start when I log in");
      const bottom = switchOf("Update games when the launcher is closed");
      await shell.setWindowSize(...size);
      try {
        await stage({ ...twoDownloads(base), launcherUpdate: { version: "0.3.0", notes: "", ready: true } },
          "return document.querySelectorAll('.banner').length === 1");
        await shell.open("index.html?view=settings");
        await shell.waitFor(`return !!document.querySelector(${JSON.stringify(bottom)}) && document.querySelectorAll('.banner').length === 1`);
        // The view scrolled so that the switch's foot is at the view's foot.
        const edge = await shell.script(`const main = document.getElementById("main");
          const box = document.querySelector(arguments[0]).getBoundingClientRect();
          main.scrollTop += box.bottom - (main.getBoundingClientRect().bottom - 4);
          return main.getBoundingClientRect().bottom - document.querySelector(arguments[0]).getBoundingClientRect().bottom`, bottom);
        assert.ok(edge >= 2 && edge <= 6, `the switch ends ${edge} px above the view's foot`);
        const target = await centre(bottom);
        const first = await centre(above);
        await calls();
        xdotool("mousemove", "--window", window, first.x, first.y);
        press();
        await shell.waitFor("return document.querySelector('.toast')?.textContent === 'Saved'");
        const under = await shell.script("const e = document.elementFromPoint(arguments[0], arguments[1]); return e && e.outerHTML.slice(0, 80)", target.x, target.y);
        await shell.screenshot(`presses-settings-saved-${size[0]}`);
        xdotool("mousemove", "--window", window, target.x, target.y);
        press();
        await pause(800);
        const saves = (await calls()).filter((c) => c.name === "save_settings").map((c) => c.args.settings);
        assert.deepEqual(saves.map((s) => s.updateWhenClosed), [false, true],
          `the switches saved, with ${under} under the pointer at the second press`);
      } finally {
        await shell.setWindowSize(1280, 800);
        await shell.open("index.html");
        await stage(twoDownloads(base), "return document.querySelectorAll('.dock .job').length === 2");
      }
    });
  }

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
      const count = await pressMany(control, async () => press());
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
