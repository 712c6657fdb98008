// A game's buttons stand at the same places for the same state, whatever job
// ended before, and a press where a job's Cancel stood as that job ends
// neither starts the game nor an update, nor lands on another game's
// control that slid there: real presses (xdotool, the pointer held down and
// let go) against the scripted back end "staged", which notes each command
// it is asked.
import assert from "node:assert/strict";
import { after, before, describe } from "node:test";
import { CLOSE_MS, SET_UP_MS, bounded, startStaged } from "./setup.mjs";
import { gameLike, job, stageSnapshot, stagedCalls, twoDownloads } from "./snapshots.mjs";
import { MADE_AT, PRESSABLE, until, xdotool } from "./webdriver.mjs";

// Each test's bound: beyond a wait's own (90 s) and a request's (120 s), and
// ample for the longest, 15 s on 8 cores beside other work.
const test = bounded(300_000);

const HOLD_S = "0.1";
// How long a control that changed under the pointer takes no press, and how
// long at most the spot of a job's control is held after the job's end.
const SETTLE_MS = 1000;
const LATE_PRESS_MS = 3000;
const SIZES = [[1280, 800], [1000, 700]];
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const press = () => xdotool("mousedown", "1", "sleep", HOLD_S, "mouseup", "1");

const finished = (kind, message) => ({ kind, progress: null, paused: false, error: null, finished: true, message });
const failure = { kind: "other", message: "The disk is full.", detail: "", retryable: true };

// The places a game's buttons stand in.
const ROWS = [
  { name: "card", view: "library", row: (id) => `.card[data-game=${id}] .foot` },
  { name: "Downloads row", view: "downloads", row: (id) => `.dl-row[data-game=${id}] .row` },
  { name: "game page", view: (id) => `detail:${id}`, row: () => ".hero .actionbox .row" },
];
const viewOf = (place, id) => (typeof place.view === "function" ? place.view(id) : place.view);

// Each way Tidewright's update can end, what the player sees then, and the
// press that ends it (none: it ends on its own, the pointer resting on its
// Cancel). `soon`: the places where a press 1.5 s after the end, past the
// settle second, meets a spot still held and runs nothing: after a job's
// own end whatever stands where its controls stood (the card around
// Cancel's empty place); after the player's Cancel the controls of other
// games only (Fathomline's Downloads row rises into Tidewright's), and
// Tidewright's own card is the player's again after the settle second.
// `late`: what a press there 3.5 s after the end, past every hold, the
// pointer resting, runs in each place (nothing where not named): the card
// opens the game page, which asks for its news.
const ALL = ROWS.map((place) => place.name);
const OPENS = "get_news tidewright";
const ENDINGS = [
  { name: "done", by: null, changes: { status: "installed", job: finished("updating", "Updated") }, soon: ALL, late: { card: OPENS } },
  { name: "failed", by: null, changes: { status: "updateAvailable", job: { ...finished("updating", null), error: failure } }, soon: ALL,
    late: { card: OPENS } },
  { name: "cancelled", by: "cancel", changes: { status: "updateAvailable", job: null }, soon: ["Downloads row", "game page"],
    late: { card: OPENS, "Downloads row": "cancel fathomline" } },
  { name: "paused", by: "pause", changes: { status: "paused", job: { ...job("updating"), paused: true } }, soon: [],
    late: Object.fromEntries(ALL.map((name) => [name, "resume tidewright"])) },
];

describe("a game's buttons after a job's end", () => {
  let shell;
  let base;
  let window;

  const calls = () => stagedCalls(shell);
  // The commands the presses ran. The game page asks for its news as it
  // opens (once per game and page load), so a press that opens it shows as
  // "get_news".
  const commandsRun = async () => (await calls()).map((c) => `${c.name} ${c.args.gameId ?? ""}`.trim());
  const stage = (snapshot, drawn) => stageSnapshot(shell, snapshot, drawn);
  // Where a player presses the control: in sight (scrolled to, as a player
  // scrolls), ready and uncovered.
  const pressable = (css) => shell.waitFor(PRESSABLE, css);
  const waited = (what, body, ...args) => until(() => shell.script(body, ...args), what, { ms: 30_000 });

  // The buttons of a row, left to right: each one's action, where it
  // stands across (where a press is aimed) and how far down its card, row
  // or hero (which the view's scrolling and a card's lift under the
  // pointer move whole); null without the row.
  const buttonsOf = (css) => shell.script(`const row = document.querySelector(arguments[0]);
    const box = row?.closest(".card, .dl-row, .hero")?.getBoundingClientRect();
    return row && [...row.querySelectorAll("[data-action]")].map((b) => {
      const r = b.getBoundingClientRect();
      return { action: b.dataset.action, across: Math.round(r.left) + "–" + Math.round(r.right), top: Math.round(r.top - box.top) };
    });`, css);
  const across = (buttons) => buttons && buttons.map((b) => `${b.action} ${b.across}`);
  const settled = (css) => `return !!document.querySelector(${JSON.stringify(css)}) && !document.querySelector("#app .settling")`;
  // The action of what a press at the point meets.
  const under = (x, y) => shell.script("return document.elementFromPoint(arguments[0], arguments[1])?.closest('[data-action]')?.dataset.action ?? 'nothing'", x, y);

  // Notes the time of the first painted frame in which the page, as
  // `changed` (a script) tells, has changed, and the time of each click.
  const watchChange = (changed) => shell.script(`window.__vltSeen = { painted: null, clicks: [] };
    new MutationObserver((_, observer) => {
      if (!(() => { ${changed} })()) return;
      observer.disconnect();
      requestAnimationFrame(() => setTimeout(() => { window.__vltSeen.painted = performance.now(); }, 0));
    }).observe(document.getElementById("app"), { childList: true, subtree: true, characterData: true, attributes: true });
    window.addEventListener("click", (e) => window.__vltSeen.clicks.push(${MADE_AT}), true);`);
  // Waits until `ms` after the change was painted, less the press's hold,
  // so that the click comes then.
  const pressAt = async (ms) => {
    await pause(await shell.script("return window.__vltSeen.painted + arguments[0] - performance.now()", ms - Number(HOLD_S) * 1000));
    press();
  };
  // A press `ms` after the change was painted; gives when its click was
  // made (after that frame) and the commands it ran: the page sends a
  // press's command as it handles the click, so those asked once the click
  // was seen include it.
  const pressSeen = async (ms) => {
    const clicks = await shell.script("return window.__vltSeen.clicks.length");
    await pressAt(ms);
    await waited(`the press ${ms} ms after the change`, "return window.__vltSeen.clicks.length > arguments[0]", clicks);
    const made = await shell.script("return window.__vltSeen.clicks.at(-1) - window.__vltSeen.painted");
    return { made: Math.round(made), commands: await commandsRun() };
  };
  // Waits for the presses' commands to reach the back end.
  const commandsAfter = async (expected) => {
    const commands = [];
    for (const end = Date.now() + 5000; commands.length < expected && Date.now() < end; await pause(50)) commands.push(...await commandsRun());
    return commands;
  };

  before(async () => {
    ({ shell, base, window } = await startStaged({ window: true }));
  }, { timeout: SET_UP_MS });
  after(() => shell?.close(), { timeout: CLOSE_MS });

  async function backToStart() {
    await shell.setWindowSize(1280, 800);
    await stage(twoDownloads(base), "return true");
    await shell.open("index.html");
    await shell.waitFor("return document.querySelectorAll('.dock .job').length === 2");
  }

  // Scrapwell repaired earlier (the repair's end still shown) is offered an
  // update: Update, Cancel 2 s later, and a press where Play stood 3 s
  // after the cancel. The press plays the game; it never updates it.
  const PLAY_AFTER_CANCEL = [ROWS[0], ROWS[2]];
  for (const size of SIZES) {
    test(`update cancelled at ${size.join("×")}: a press where Play stood before the update plays, on the card and the game page`, async () => {
      const latest = { ...base.games[0].latest, latestBuild: 13 };
      const offered = (changes) => ({ ...base, games: [
        gameLike(base, "irm", "Ironmarch"),
        gameLike(base, "scrapwell", "Scrapwell", { status: "updateAvailable", latest, ...changes }),
      ] });
      const repaired = offered({ job: finished("verifying", "Repaired 1 damaged or missing file(s); downloaded 0.1 MB.") });
      const updating = offered({ status: "updating", job: job("updating") });
      const cancelled = offered({ job: null });
      const actions = (row, list) => `return [...document.querySelectorAll(${JSON.stringify(`${row} [data-action]`)})].map((b) => b.dataset.action).join() === ${JSON.stringify(list)}
        && !document.querySelector("#app .settling")`;
      await shell.setWindowSize(...size);
      try {
        for (const place of PLAY_AFTER_CANCEL) {
          const row = place.row("scrapwell");
          await stage(repaired, "return true");
          await shell.open(`index.html?view=${viewOf(place, "scrapwell")}`);
          await waited(`Update and Play on the ${place.name}, settled`, actions(row, "update,play"));
          const offeredAt = await buttonsOf(row);
          const play = await pressable(`${row} [data-action=play]`);
          const update = await pressable(`${row} [data-action=update]`);
          await calls();
          xdotool("mousemove", "--window", window, update.x, update.y);
          press();
          const updatePressed = Date.now();
          assert.deepEqual(await commandsAfter(1), ["update scrapwell"], "the press on Update");
          await stage(updating, actions(row, "pause,cancel"));
          const cancel = await pressable(`${row} [data-action=cancel]`);
          await pause(Math.max(0, updatePressed + 2000 - Date.now()));
          xdotool("mousemove", "--window", window, cancel.x, cancel.y);
          press();
          const cancelPressed = Date.now();
          assert.deepEqual(await commandsAfter(1), ["cancel scrapwell"], "the press on Cancel 2 s later");
          await stage(cancelled, actions(row, "update,play"));
          const cancelledAt = await buttonsOf(row);
          await shell.screenshot(`job-ends-update-cancelled-${place.name.replace(" ", "-")}-${size[0]}`);
          await pause(Math.max(0, cancelPressed + 3000 - Date.now()));
          xdotool("mousemove", "--window", window, play.x, play.y);
          const met = await under(play.x, play.y);
          press();
          await pause(500);
          const commands = await commandsRun();
          console.log(`${size.join("×")}, ${place.name}: Update and Play ${across(offeredAt).join(", ")} with the repair's end shown, `
            + `${across(cancelledAt).join(", ")} after the cancel; the press at ${play.x},${play.y} met ${met}, ran ${commands.join(", ") || "nothing"}`);
          assert.deepEqual(commands, ["play scrapwell"], `the press where Play stood, 3 s after the cancel, on the ${place.name}`);
          assert.deepEqual(across(cancelledAt), across(offeredAt), `Update and Play on the ${place.name} after the cancel stand where they stood`);
        }
      } finally {
        await backToStart();
      }
    });
  }

  // Tidewright's update ends each way, in each place its buttons stand,
  // Fathomline's update below it: the buttons stand then where they stand
  // for that state drawn fresh (the page opened on it, and, where the game
  // still shows there, with no job behind it); a press where Cancel (or the
  // Pause pressed) stood 1.5 s after the end runs nothing where the spot is
  // held, and one 3.5 s after, past every hold, neither starts the game nor
  // an update: it acts only on what stands there for that state.
  const SOON_MS = SETTLE_MS + 500;
  const LATE_MS = LATE_PRESS_MS + 500;
  for (const size of SIZES) {
    for (const place of ROWS) {
      test(`${place.name} at ${size.join("×")}: after each way a job ends, its buttons stand where that state puts them, a press at its spot 1.5 s after runs nothing where held, and a late one only what that state puts there`, async () => {
        const row = place.row("tidewright");
        const view = `index.html?view=${viewOf(place, "tidewright")}`;
        const withNext = (snapshot) => ({ ...snapshot, games: [...snapshot.games,
          gameLike(base, "fathomline", "Fathomline", { status: "updating", job: job("updating") })] });
        const ended = (changes) => {
          const snapshot = twoDownloads(base);
          snapshot.games[2] = gameLike(base, "tidewright", "Tidewright", { latest: { ...base.games[0].latest, latestBuild: 13 }, ...changes });
          return withNext(snapshot);
        };
        await shell.setWindowSize(...size);
        const results = [];
        const expected = [];
        try {
          for (const ending of ENDINGS) {
            await stage(withNext(twoDownloads(base)), "return true");
            await shell.open(view);
            await waited(`Pause and Cancel on the ${place.name}, settled`, settled(`${row} [data-action=cancel]`));
            const spot = await pressable(`${row} [data-action=${ending.by ?? "cancel"}]`);
            xdotool("mousemove", "--window", window, spot.x + 3, spot.y + 3);
            xdotool("mousemove", "--window", window, spot.x, spot.y);
            await calls();
            await watchChange(`return !document.querySelector(${JSON.stringify(`${row} [data-action=${ending.by ?? "pause"}]`)})`);
            const commands = [];
            if (ending.by) {
              press();
              commands.push(...await commandsAfter(1));
            }
            await stage(ended(ending.changes), "return window.__vltSeen.painted !== null");
            const seen = await buttonsOf(row);
            if (ending.soon.includes(place.name)) {
              const soon = await pressSeen(SOON_MS);
              assert.ok(soon.made < LATE_PRESS_MS - 200, `${ending.name}: the press 1.5 s after the end was made at ${soon.made} ms, within the hold`);
              commands.push(...soon.commands);
            }
            if (size[0] === 1000) await shell.screenshot(`job-ends-${ending.name}-${place.name.replace(" ", "-")}-${size[0]}`);
            commands.push(...(await pressSeen(LATE_MS)).commands);
            // The same state drawn fresh.
            await stage(ended(ending.changes), "return true");
            await shell.open(view);
            await waited(`the ${place.name} drawn fresh, settled`, `return !!document.querySelector("#main") && !document.querySelector("#app .settling")`);
            const fresh = await buttonsOf(row);
            const noJob = ended({ ...ending.changes, job: null });
            let bare = null;
            if (ending.changes.job) {
              await stage(noJob, "return true");
              await shell.open(view);
              await waited(`the ${place.name} without a job, settled`, `return !!document.querySelector("#main") && !document.querySelector("#app .settling")`);
              bare = await buttonsOf(row);
            }
            const line = (buttons) => (buttons ? across(buttons).join(", ") : "not shown");
            results.push(`${ending.name}: ${line(seen)}; ran ${commands.join(", ") || "nothing"}`);
            // Across as drawn fresh, and down too when the same snapshot is drawn fresh.
            const ran = [ending.by && `${ending.by} tidewright`, ending.late[place.name]].filter(Boolean);
            expected.push(`${ending.name}: ${line(fresh)}; ran ${ran.join(", ") || "nothing"}`);
            assert.deepEqual(seen?.map((b) => b.top) ?? null, fresh?.map((b) => b.top) ?? null, `${ending.name}: the buttons' tops as drawn fresh`);
            if (bare) console.log(`${size.join("×")}, ${place.name}, ${ending.name}: ${line(seen)}; with no job behind it ${line(bare)}`);
            if (bare && seen) results.push(`${ending.name}, no job behind it: ${line(bare)}`);
            if (bare && seen) expected.push(`${ending.name}, no job behind it: ${line(seen)}`);
          }
          assert.deepEqual(results, expected, "where the buttons stand after each end, and what the late press ran");
        } finally {
          await backToStart();
        }
      });
    }
  }

  // Cancel pressed on a first install's card while another game updates:
  // the install's card goes and the other game's card slides into its
  // place, its own Cancel under the resting pointer. A second press 1.5 s
  // later, as a player pressing twice, cancels nothing more; the spot is
  // held as after a job's own end, for at most 3 s.
  for (const size of SIZES) {
    test(`library at ${size.join("×")}: a press 1.5 s after Cancel on an install's card, where another game's Cancel slid, cancels nothing more`, async () => {
      const games = (scrapwell) => ({ ...base, games: [
        gameLike(base, "irm", "Ironmarch"),
        gameLike(base, "scrapwell", "Scrapwell", { installed: null, ...scrapwell }),
        gameLike(base, "fathomline", "Fathomline", { status: "updating", job: job("updating") }),
      ] });
      const slid = ".card[data-game=fathomline] [data-action=cancel]";
      await shell.setWindowSize(...size);
      async function attempt() {
        await stage(games({ status: "installing", job: job("installing") }), "return true");
        await shell.open("index.html");
        await waited("Scrapwell's Cancel, settled", settled(".card[data-game=scrapwell] [data-action=cancel]"));
        const { x, y } = await pressable(".card[data-game=scrapwell] [data-action=cancel]");
        xdotool("mousemove", "--window", window, x + 3, y + 3);
        xdotool("mousemove", "--window", window, x, y);
        await calls();
        await watchChange(`return document.elementFromPoint(${x}, ${y})?.closest("[data-action]") === document.querySelector(${JSON.stringify(slid)})`);
        press();
        const commands = await commandsAfter(1);
        await stage(games({ status: "notInstalled", job: null }), "return window.__vltSeen.painted !== null");
        const held = await shell.script(`return document.querySelector(${JSON.stringify(slid)}).classList.contains("settling")`);
        await pressAt(1500);
        await shell.waitFor("return window.__vltSeen.clicks.length === 2");
        await shell.screenshot(`job-ends-cancel-slid-${size[0]}`);
        await pause(500);
        commands.push(...await commandsRun());
        const second = await shell.script("return window.__vltSeen.clicks[1] - window.__vltSeen.painted");
        // Past the hold, the pointer still resting there: the press is the player's.
        await pressAt(LATE_MS);
        await pause(500);
        const late = await commandsRun();
        return { after: Math.round(second), held, commands, late };
      }
      try {
        let tried;
        for (let tries = 0; tries < 5 && !(tried?.after >= 1400 && tried.after < LATE_PRESS_MS - 200); tries++) tried = await attempt();
        assert.ok(tried.after >= 1400 && tried.after < LATE_PRESS_MS - 200, `the second press came ${tried.after} ms after Fathomline's Cancel slid there`);
        console.log(`${size.join("×")}: the second press ${tried.after} ms after the slide, Fathomline's Cancel drawn ${tried.held ? "held" : "ready"}: ran ${tried.commands.join(", ")}; 3.5 s after: ${tried.late.join(", ") || "nothing"}`);
        assert.deepEqual(tried.commands, ["cancel scrapwell"], "commands run by the press on Cancel and the one 1.5 s later");
        assert.equal(tried.held, true, "Fathomline's Cancel under the pointer is drawn held");
        assert.deepEqual(tried.late, ["cancel fathomline"], "a press past the hold, the pointer resting on Fathomline's Cancel");
      } finally {
        await backToStart();
      }
    });
  }
});
