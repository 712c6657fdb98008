// Every Cancel the player presses holds the spots of that game's controls
// for the controls of other games that slide there, whatever the job's
// state, not only a job the page drew as running: Ironmarch's first install
// failed (Resume and Cancel, the job ended with an error) or Ironmarch was
// left paused by an earlier run (no job at all), while Scrapwell updates
// beside it. Cancel on Ironmarch takes its card or Downloads row away and
// brings Scrapwell's in its place; a player pressing twice, a second after
// or more, must neither cancel Scrapwell's update nor open its page. Real
// presses (WebDriver's pointer) against the scripted back end "staged",
// which notes each command it is asked.
import assert from "node:assert/strict";
import { after, before, describe } from "node:test";
import { CLOSE_MS, SET_UP_MS, bounded, startStaged } from "./setup.mjs";
import { gameLike, job, progress, stageSnapshot, stagedCalls } from "./snapshots.mjs";
import { MADE_AT, PRESSABLE, pause, until } from "./webdriver.mjs";

// Each test's bound: beyond a wait's own (90 s) and a request's (120 s), and
// ample for the longest, about 30 s on 8 cores beside other work.
const test = bounded(300_000);

// How long at most the spot of a job's control is held after its end.
const LATE_PRESS_MS = 3000;
const SIZES = [[1280, 800], [1000, 700]];

// Where Ironmarch's Resume and Cancel stand: its card and its Downloads row.
const PLACES = [
  { name: "card", view: "library", of: (id) => `.card[data-game=${id}]` },
  { name: "Downloads row", view: "downloads", of: (id) => `.dl-row[data-game=${id}]` },
];

// Ironmarch as it offers Resume and Cancel with no job running.
const STATES = [
  {
    name: "failed first install",
    ironmarch: {
      job: {
        kind: "installing", progress: { ...progress(31 * 1024 * 1024), rateBps: 0 }, paused: false, finished: true, message: null,
        error: { kind: "http", message: "The server answered 404 for a chunk.", detail: "", retryable: true },
      },
    },
  },
  { name: "paused with no job", ironmarch: { job: null } },
];

// When the second press comes after the first frame that shows Scrapwell in
// Ironmarch's place: a person pressing twice, past the settle second and
// within the hold. Each is made within 50 ms before its time and 400 ms
// after (else tried again), so all stay past the settle second and within
// the hold.
const SECOND_MS = [1100, 1600, 2300];
const made = (press, ms) => press.made >= ms - 50 && press.made < ms + 400;
// A press past the hold, the pointer still resting there: the player's.
const LATE_MS = LATE_PRESS_MS + 500;

describe("a press after Cancel on a game with no job running", () => {
  let shell;
  let base;

  before(async () => {
    ({ shell, base } = await startStaged());
  }, { timeout: SET_UP_MS });
  after(() => shell?.close(), { timeout: CLOSE_MS });

  const games = (ironmarch) => ({ ...base, games: [
    gameLike(base, "irm", "Ironmarch", { installed: null, ...ironmarch }),
    gameLike(base, "scrapwell", "Scrapwell", { status: "updating", job: job("updating") }),
  ] });
  const offered = (state) => games({ status: "paused", resumable: true, ...state.ironmarch });
  const cancelled = () => games({ status: "notInstalled", resumable: false, job: null });
  const stage = (snapshot, drawn) => stageSnapshot(shell, snapshot, drawn);

  // The commands the page asked, in order. The game page asks for its news
  // as it opens, so a press that opens it shows as "get_news".
  const ran = [];
  const collect = async () => {
    ran.push(...(await stagedCalls(shell)).map((c) => `${c.name} ${c.args.gameId ?? ""}`.trim()));
    return ran;
  };
  const waited = (what, body, ...args) => until(() => shell.script(body, ...args), what, { ms: 30_000 });
  const settled = (css) => `return !!document.querySelector(${JSON.stringify(css)}) && !document.querySelector("#app .settling")`;
  // What a press at the point meets: the action and game of its control.
  const under = (x, y) => shell.script(`const c = document.elementFromPoint(arguments[0], arguments[1])?.closest("[data-action]");
    return c ? c.dataset.action + " " + (c.closest("[data-game]")?.dataset.game ?? "") : "nothing"`, x, y);
  const view = () => shell.script(`return document.getElementById("main")?.dataset.key ?? ""`);

  // Notes the time of the first painted frame without `gone`, and the time
  // each click was made.
  const watchGone = (gone) => shell.script(`window.__vltSeen = { painted: null, clicks: [] };
    new MutationObserver((_, observer) => {
      if (document.querySelector(arguments[0])) return;
      observer.disconnect();
      requestAnimationFrame(() => setTimeout(() => { window.__vltSeen.painted = performance.now(); }, 0));
    }).observe(document.getElementById("app"), { childList: true, subtree: true });
    window.addEventListener("click", (e) => window.__vltSeen.clicks.push(${MADE_AT}), true);`, gone);
  // A press at the point `ms` after that frame; gives what lay there just
  // before (a card under the pointer lifts a little as it comes), when the
  // press was made (after that frame), the commands it ran and the view
  // then. The page sends a press's command as it handles the click, so the
  // commands asked after the click was seen include it.
  const pressAt = async (ms, { x, y }) => {
    const clicks = await shell.script("return window.__vltSeen.clicks.length");
    await pause(await shell.script("return window.__vltSeen.painted + arguments[0] - performance.now()", ms - 20));
    const met = await under(x, y);
    await shell.clickAt(x, y);
    await waited(`the press ${ms} ms after the slide`, "return window.__vltSeen.clicks.length > arguments[0]", clicks);
    const made = await shell.script("return window.__vltSeen.clicks.at(-1) - window.__vltSeen.painted");
    ran.length = 0;
    return { met, made: Math.round(made), commands: [...await collect()], view: await view() };
  };

  // Ironmarch offers Resume and Cancel in `place`; the player presses its
  // Cancel, and Scrapwell's card or row takes its place. Gives the point
  // pressed.
  async function cancelIronmarch(place, state) {
    await stage(offered(state), "return true");
    await shell.open(`index.html?view=${place.view}`);
    const cancel = `${place.of("irm")} [data-action=cancel]`;
    await waited(`Ironmarch's Cancel on its ${place.name}, settled`, settled(cancel));
    const point = await shell.waitFor(PRESSABLE, cancel);
    await stagedCalls(shell);
    ran.length = 0;
    await watchGone(place.of("irm"));
    await shell.clickAt(point.x, point.y);
    await until(async () => (await collect()).includes("cancel irm"), "the back end asked to cancel Ironmarch's job", { ms: 30_000 });
    assert.deepEqual(ran, ["cancel irm"], "the press on Ironmarch's Cancel");
    await stage(cancelled(), "return window.__vltSeen.painted !== null");
    return point;
  }

  for (const size of SIZES) {
    for (const place of PLACES) {
      for (const state of STATES) {
        test(`${place.name} at ${size.join("×")}, ${state.name}: a second press 1.1 to 2.3 s after Cancel, where Scrapwell's controls slid, does nothing`, async () => {
          await shell.setWindowSize(...size);
          const startView = `view:${place.view}:`;
          const results = [];
          const expected = [];
          for (const ms of SECOND_MS) {
            let tried;
            for (let tries = 0; tries < 5 && !(tried && made(tried.second, ms)); tries++) {
              const point = await cancelIronmarch(place, state);
              const second = await pressAt(ms, point);
              const late = await pressAt(LATE_MS, point);
              tried = { second, late };
            }
            const { second, late } = tried;
            assert.ok(made(second, ms), `a second press ${ms} ms after the slide was made at ${second.made} ms`);
            for (const press of [second, late]) assert.match(press.met, / scrapwell$/, "Scrapwell's card or its control lies where Ironmarch's Cancel stood");
            const [action] = late.met.split(" ");
            console.log(`${size.join("×")}, ${place.name}, ${state.name}: at ${second.made} ms on ${second.met}: ran ${second.commands.join(", ") || "nothing"}, `
              + `view ${second.view}; at ${late.made} ms on ${late.met}: ran ${late.commands.join(", ") || "nothing"}, view ${late.view}`);
            results.push(`${ms} ms: ran ${second.commands.join(", ") || "nothing"}, view ${second.view}`);
            expected.push(`${ms} ms: ran nothing, view ${startView}`);
            // Past the hold the press is the player's: it acts on Scrapwell's
            // card or control lying there.
            results.push(`${ms} ms, then ${LATE_MS} ms on ${late.met}: ran ${late.commands.join(", ") || "nothing"}`);
            expected.push(`${ms} ms, then ${LATE_MS} ms on ${late.met}: ran ${action === "open" ? "get_news scrapwell" : `${action} scrapwell`}`);
          }
          // What the player sees right after the Cancel.
          await cancelIronmarch(place, state);
          await shell.screenshot(`cancel-holds-${place.view}-${state.name.replaceAll(" ", "-")}-${size[0]}`);
          assert.deepEqual(results, expected, "what the second press, and one past the hold, ran");
        });
      }
    }
  }
});
