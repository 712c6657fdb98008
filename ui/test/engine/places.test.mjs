// Nothing moves into the place of a control a player may be pressing, and a
// control that still does what it did takes the press aimed at it: real
// presses (xdotool, the pointer held down and let go), timed after changes
// the launcher's snapshot brings, against the scripted back end "staged",
// which notes each command it is asked and, asked the free space of "@hold"
// with a command, keeps that command's answers back as a slow launcher does.
import assert from "node:assert/strict";
import { after, before, describe } from "node:test";
import { CLOSE_MS, SET_UP_MS, bounded, startStaged } from "./setup.mjs";
import { centreOf, gameLike, job, stageSnapshot, stagedCalls, twoDownloads } from "./snapshots.mjs";
import { MADE_AT, until, xdotool } from "./webdriver.mjs";

// Each test's bound: beyond a wait's own (90 s) and a request's (120 s), and
// ample for the longest, 16 s on 8 cores beside other work.
const test = bounded(300_000);

const HOLD_S = "0.1";
// How long a control that changed under the pointer takes no press.
const SETTLE_MS = 1000;
const SIZES = [[1280, 800], [1000, 700]];
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const press = () => xdotool("mousedown", "1", "sleep", HOLD_S, "mouseup", "1");

const finished = (kind, message) => ({ kind, progress: null, paused: false, error: null, finished: true, message });

describe("controls in their places under real presses", () => {
  let shell;
  let base;
  let window;

  const calls = () => stagedCalls(shell);
  const commandsRun = async () => (await calls()).map((c) => `${c.name} ${c.args.gameId ?? ""}`.trim());
  const stage = (snapshot, drawn) => stageSnapshot(shell, snapshot, drawn);

  const centre = (css) => centreOf(shell, css);

  // Polls the page's script until it gives a truthy value; fails naming
  // what it waited for and what it saw instead.
  const waited = (what, body, ...args) => until(() => shell.script(body, ...args), what, { ms: 30_000 });

  before(async () => {
    ({ shell, base, window } = await startStaged({ window: true }));
  }, { timeout: SET_UP_MS });
  after(() => shell?.close(), { timeout: CLOSE_MS });
  // The header's Downloads and Settings pressed where the player aimed them
  // as a job starts (Downloads becomes "Downloads (1)", wider, and Settings
  // shifts) or ends: a control that still does what it did and still lies
  // under the press takes it at once. The part of Downloads that came over
  // Settings' place is held, as any control that came to cover another.
  const NAV = (name) => `.topbar [data-action='nav:${name}']`;
  const withScrapwell = (base, changes) => ({ ...base, games: [
    gameLike(base, "irm", "Ironmarch"),
    gameLike(base, "scrapwell", "Scrapwell", changes),
  ] });
  const HEADER_CHANGES = [
    { name: "a job starts", label: ["Downloads", "Downloads (1)"],
      before: (base) => withScrapwell(base, { installed: null, status: "notInstalled", job: null }),
      after: (base) => withScrapwell(base, { installed: null, status: "installing", job: job("installing") }) },
    { name: "a job ends", label: ["Downloads (1)", "Downloads"],
      before: (base) => withScrapwell(base, { installed: null, status: "installing", job: job("installing") }),
      after: (base) => withScrapwell(base, { status: "installed", job: finished("installing", "Installed") }) },
  ];
  const HEADER_PRESSES_MS = [300, 800];
  for (const size of SIZES) {
    test(`header at ${size.join("×")}: Downloads and Settings pressed 0.3 s and 0.8 s after a job starts or ends open their views`, async () => {
      await shell.setWindowSize(...size);
      // Shows the game page as `change` stands before, the pointer on
      // `point` (or the centre of `css` before the change); the change, and
      // a press `at` ms after the first frame painted with it: when the
      // press came, and the view it left the page on.
      async function attempt(change, { css, point }, at) {
        await stage(change.before(base), "return true");
        await shell.open("index.html?view=detail:scrapwell");
        await waited(`"${change.label[0]}" in the header`, `return document.querySelector(${JSON.stringify(NAV("downloads"))})?.textContent === ${JSON.stringify(change.label[0])}
          && !document.querySelector("#app .settling")`);
        const { x, y } = point ?? await centre(css);
        xdotool("mousemove", "--window", window, x, y);
        await shell.script(`window.__vltSeen = { painted: null, clicks: [] };
          const [css, label] = arguments;
          new MutationObserver((_, observer) => {
            if (document.querySelector(css)?.textContent !== label) return;
            observer.disconnect();
            requestAnimationFrame(() => setTimeout(() => { window.__vltSeen.painted = performance.now(); }, 0));
          }).observe(document.getElementById("app"), { childList: true, subtree: true, characterData: true });
          window.addEventListener("click", (e) => window.__vltSeen.clicks.push(${MADE_AT}), true);`, NAV("downloads"), change.label[1]);
        await stage(change.after(base), "return window.__vltSeen.painted !== null");
        // The click comes as the button is let go, the press's hold after it is pressed.
        await pause(await shell.script("return window.__vltSeen.painted + arguments[0] - performance.now()", at - Number(HOLD_S) * 1000));
        // How the control under the pointer looks as the player presses.
        const settling = await shell.script("return document.elementFromPoint(arguments[0], arguments[1]).closest('[data-action]').classList.contains('settling')", x, y);
        press();
        await waited("the press's click", "return window.__vltSeen.clicks.length === 1");
        const seen = await shell.script("return window.__vltSeen");
        // A press that acts opens its view at once; a few hundred ms tell it.
        let view = null;
        for (const end = Date.now() + 1500; Date.now() < end; await pause(100)) {
          view = await shell.script("return document.getElementById('main')?.dataset.key");
          if (view !== "view:detail:scrapwell") break;
        }
        return { after: Math.round(seen.clicks[0] - seen.painted), view: `${view}${settling ? " (drawn held)" : ""}` };
      }
      const onTime = (tried, at) => tried && tried.after >= at - 50 && tried.after <= Math.min(at + 250, SETTLE_MS - 20);
      async function tryAt(change, target, at) {
        // A loaded machine may press outside the moment aimed at: tried again.
        let tried;
        for (let tries = 0; tries < 5 && !onTime(tried, at); tries++) tried = await attempt(change, target, at);
        assert.ok(onTime(tried, at), `the press aimed ${at} ms after ${change.name} came ${tried.after} ms after it`);
        return tried.view;
      }
      try {
        const results = [];
        for (const change of HEADER_CHANGES) {
          for (const name of ["downloads", "settings"]) {
            for (const at of HEADER_PRESSES_MS) {
              results.push(`${change.name}, ${name} at ${at} ms: ${await tryAt(change, { css: NAV(name) }, at)}`);
            }
          }
        }
        assert.deepEqual(results, HEADER_CHANGES.flatMap((change) => ["downloads", "settings"].flatMap((name) =>
          HEADER_PRESSES_MS.map((at) => `${change.name}, ${name} at ${at} ms: view:${name}:`))), "the view each press opened");

        // Where Downloads came over Settings' place as the job started.
        const [start] = HEADER_CHANGES;
        const box = (css) => shell.script("const r = document.querySelector(arguments[0]).getBoundingClientRect(); return { top: r.top, bottom: r.bottom, left: r.left, right: r.right }", css);
        await stage(start.before(base), "return true");
        await shell.open("index.html?view=detail:scrapwell");
        await waited("Downloads without a count", `return document.querySelector(${JSON.stringify(NAV("downloads"))})?.textContent === "Downloads"`);
        const settings = await box(NAV("settings"));
        await stage(start.after(base), `return document.querySelector(${JSON.stringify(NAV("downloads"))})?.textContent === "Downloads (1)"`);
        const downloads = await box(NAV("downloads"));
        assert.ok(downloads.right - settings.left >= 4, `Downloads reaches ${downloads.right - settings.left} px over Settings' place`);
        const point = { x: Math.round((settings.left + downloads.right) / 2), y: Math.round((downloads.top + downloads.bottom) / 2) };
        assert.equal(await tryAt(start, { point }, 300), "view:detail:scrapwell (drawn held)", "a press on Downloads where Settings stood");
        await shell.screenshot(`presses-header-downloads-${size[0]}`);
      } finally {
        await shell.setWindowSize(1280, 800);
        await shell.open("index.html");
        await stage(twoDownloads(base), "return document.querySelectorAll('.dock .job').length === 2");
      }
    });
  }

  // On the game page a paused download's text is shorter than a running
  // one's: Resume and Cancel stand where Pause and Cancel stood, and a
  // press at Pause's spot 1.5 s or 3 s after pausing never cancels.
  for (const size of SIZES) {
    test(`game page at ${size.join("×")}: Pause, then a press at its spot 1.5 s or 3 s later, cancels nothing`, async () => {
      const paused = twoDownloads(base);
      Object.assign(paused.games[1], { status: "paused", job: { ...job("installing"), paused: true } });
      const row = ".hero .actionbox .row";
      const boxes = () => shell.script(`return [...document.querySelectorAll(arguments[0])].map((b) => {
        const r = b.getBoundingClientRect();
        return b.textContent + " " + [r.left, r.top, r.right, r.bottom].map(Math.round).join(",");
      })`, `${row} .btn`);
      await shell.setWindowSize(...size);
      try {
        for (const at of [1500, 3000]) {
          await stage(twoDownloads(base), "return document.querySelectorAll('.dock .job').length === 2");
          await shell.open("index.html?view=detail:scrapwell");
          await waited("Pause and Cancel on the game page", `return document.querySelector(${JSON.stringify(row)})?.textContent === "PauseCancel" && !document.querySelector("#app .settling")`);
          const running = await boxes();
          const { x, y } = await centre(`${row} .btn:nth-child(1)`);
          xdotool("mousemove", "--window", window, x, y);
          await calls();
          press();
          const pressed = Date.now();
          // The launcher pauses the job once the press has reached it.
          const commands = [];
          for (const end = Date.now() + 5000; commands.length === 0 && Date.now() < end; await pause(50)) commands.push(...await commandsRun());
          assert.deepEqual(commands, ["pause scrapwell"], "the press on Pause");
          await stage(paused, `return document.querySelector(${JSON.stringify(row)})?.textContent === "ResumeCancel"`);
          const stopped = await boxes();
          if (at === 1500) await shell.screenshot(`presses-game-page-paused-${size[0]}`);
          await pause(Math.max(0, pressed + at - Date.now()));
          press();
          await pause(500);
          commands.push(...await commandsRun());
          console.log(`game page at ${size.join("×")}, a press ${at} ms after Pause: ${commands.join(", ")}`);
          assert.deepEqual(commands.filter((c) => c.startsWith("cancel")), [], `the press ${at} ms after Pause`);
          assert.deepEqual(stopped.map((b) => b.split(" ")[1]), running.map((b) => b.split(" ")[1]),
            `Resume and Cancel stand where Pause and Cancel stood: ${running.join("; ")} / ${stopped.join("; ")}`);
          if (at === 3000) assert.deepEqual(commands, ["pause scrapwell", "resume scrapwell"], "the press 3 s after Pause resumes");
        }
      } finally {
        await shell.setWindowSize(1280, 800);
        await shell.open("index.html");
        await stage(twoDownloads(base), "return document.querySelectorAll('.dock .job').length === 2");
      }
    });
  }


  // Ironmarch with a previous build kept, a runtime missing, release notes
  // and its three links, as its uninstall goes: installed; being uninstalled
  // once the records in its folder have gone (the snapshot then knows
  // nothing of the installed build); not installed.
  function uninstallOf(base, stage) {
    const game = gameLike(base, "irm", "Ironmarch");
    game.entry.links = { discord: "https://discord.example/veltrane", bugReport: "https://bugs.veltrane.example/", website: "https://veltrane.example/" };
    if (stage === "installed") {
      Object.assign(game, { prereqMissing: "Runtime", releaseNotes: ["Faster loading."] });
      game.installed.previous = { buildId: 11, channel: "stable", version: "1.1.0" };
      game.installed.firstLaunchOk = false;
    } else {
      Object.assign(game, { status: stage === "recordsGone" ? "uninstalling" : "notInstalled", installed: null, prereqMissing: null, releaseNotes: [] });
      // What the test sees of these snapshots drawn: the page draws the
      // rest as it was.
      game.entry.tagline = "Hold the line, uninstalled.";
    }
    return { ...base, games: [game] };
  }
  // When the presses come after the uninstall's confirming press, and the
  // button whose spot each is aimed at; then after its end, at the spot of
  // a button where a link comes to stand.
  const MAINTENANCE = ["open-folder", "verify", "rollback", "uninstall"];
  const UNINSTALL_PRESSES = [[600, "open-folder"], [1700, "verify"], [2600, "uninstall"], [3400, "open-folder"]];
  const UNINSTALLED_PRESSES_MS = [400, 1650];
  for (const size of SIZES) {
    test(`game page at ${size.join("×")}: presses where its maintenance buttons stood, during an uninstall and just after it, open nothing`, async () => {
      const hold = (command) => shell.asyncScript("window.__vlt.invoke('free_space', { path: '@hold', command: arguments[0] }).then(arguments[1])", command);
      const release = () => shell.asyncScript("window.__vlt.invoke('free_space', { path: '@release' }).then(arguments[0])");
      const commands = [];
      const noteCommands = async () => commands.push(...(await commandsRun()).filter((c) => c !== "get_news irm"));
      const linksTop = () => shell.script("return Math.round(document.querySelector('.panel.links').getBoundingClientRect().top)");
      await shell.setWindowSize(...size);
      try {
        await stage(uninstallOf(base, "installed"), "return true");
        await shell.open("index.html?view=detail:irm");
        await waited("the game page with Roll back", "return !!document.querySelector('.info [data-action=rollback]') && !document.querySelector('#app .settling')");
        const measure = async () => {
          await shell.script("document.querySelector('.info .menu-actions').scrollIntoView({ block: 'center' })");
          const spots = {};
          for (const action of MAINTENANCE) spots[action] = await centre(`.info [data-action=${action}]`);
          const boxes = await shell.script(`return arguments[0].map((action) => {
            const r = document.querySelector(".info [data-action=" + action + "]").getBoundingClientRect();
            return [action, { left: r.left, top: r.top, right: r.right, bottom: r.bottom }];
          })`, MAINTENANCE);
          return { spots, boxes };
        };
        const { spots, boxes } = await measure();
        // A point of a maintenance button's spot where a link comes to
        // stand once the game is gone (its centre when a link comes there).
        await stage(uninstallOf(base, "gone"), "return !document.querySelector('.info .menu-actions')");
        let end = await shell.script(`const link = (x, y) => !!document.elementFromPoint(x, y)?.closest("[data-action^=link]");
          for (const [action, box] of arguments[0]) {
            const x = Math.round((box.left + box.right) / 2);
            const y = Math.round((box.top + box.bottom) / 2);
            if (link(x, y)) return { action, x, y };
          }
          for (const [action, box] of arguments[0]) {
            for (let y = Math.ceil(box.top) + 3; y < box.bottom - 3; y += 4) {
              for (let x = Math.ceil(box.left) + 3; x < box.right - 3; x += 4) if (link(x, y)) return { action, x, y };
            }
          }
          return null;`, boxes);
        // In the narrower window the view, scrolled to its foot, closes up
        // from above: what stood over the buttons comes down to their spots.
        if (size[0] === 1280) assert.ok(end, "a link comes to stand where a maintenance button stood once the game is gone");
        end ??= { action: "open-folder", ...spots["open-folder"] };
        await stage(uninstallOf(base, "installed"), "return !!document.querySelector('.info .menu-actions')");
        await waited("the game page's buttons settled", "return !document.querySelector('#app .settling')");
        assert.deepEqual((await measure()).spots, spots, "the maintenance buttons' spots");
        const linksBefore = await linksTop();
        await hold("uninstall");
        await calls();
        // The player presses Uninstall, then the dialog's Uninstall.
        xdotool("mousemove", "--window", window, spots.uninstall.x, spots.uninstall.y);
        press();
        await waited("the uninstall dialog", "return !!document.querySelector('.modal .actions .btn.primary')");
        const go = await centre(".modal .actions .btn.primary");
        xdotool("mousemove", "--window", window, go.x, go.y);
        press();
        const confirmed = Date.now();
        await waited("the dialog closed", "return !document.querySelector('.modal-back')");
        // The records in the game's folder go first.
        await stage(uninstallOf(base, "recordsGone"), "return true");
        await waited("a snapshot without the installed build drawn", "return document.querySelector('.hero .tag')?.textContent === 'Hold the line, uninstalled.'");
        const during = [];
        for (const [at, action] of UNINSTALL_PRESSES) {
          const { x, y } = spots[action];
          await pause(Math.max(0, confirmed + at - 150 - Date.now()));
          xdotool("mousemove", "--window", window, x, y);
          await pause(Math.max(0, confirmed + at - Date.now()));
          during.push(`${Date.now() - confirmed} ms on ${await shell.script("return document.elementFromPoint(arguments[0], arguments[1])?.closest('[data-action]')?.outerHTML.slice(0, 90) ?? 'nothing'", x, y)}`);
          press();
        }
        await pause(500);
        const linksDuring = await linksTop();
        await shell.screenshot(`presses-uninstalling-${size[0]}`);
        await noteCommands();
        const dialogDuring = await shell.script("return !!document.querySelector('.modal-back')");

        // The uninstall ends with the pointer resting where a link will rise to.
        xdotool("mousemove", "--window", window, end.x, end.y);
        await shell.script(`window.__vltSeen = { painted: null };
          new MutationObserver((_, observer) => {
            if (document.querySelector(".info .menu-actions") || document.querySelector(".hero .chip")?.textContent === "Uninstalling") return;
            observer.disconnect();
            requestAnimationFrame(() => setTimeout(() => { window.__vltSeen.painted = performance.now(); }, 0));
          }).observe(document.getElementById("app"), { childList: true, subtree: true, characterData: true, attributes: true });`);
        await stage(uninstallOf(base, "gone"), "return true");
        await release();
        await waited("the frame without the maintenance buttons painted", "return window.__vltSeen.painted !== null");
        const { x, y } = end;
        const under = await shell.script("return document.elementFromPoint(arguments[0], arguments[1])?.closest('[data-action]')?.textContent ?? 'nothing'", x, y);
        const after = [];
        for (const at of UNINSTALLED_PRESSES_MS) {
          await pause(await shell.script("return window.__vltSeen.painted + arguments[0] - performance.now()", at));
          after.push(Math.round(await shell.script("return performance.now() - window.__vltSeen.painted")));
          press();
        }
        await pause(500);
        await shell.screenshot(`presses-uninstalled-${size[0]}`);
        await noteCommands();
        console.log(`${size.join("×")}: presses during the uninstall ${during.join("; ")}; after it, on ${under} where ${end.action} stood ${after.join(" and ")} ms after the end`);
        assert.deepEqual(commands, ["uninstall irm"], "commands run by the presses");
        assert.equal(dialogDuring, false, "a dialog opened during the uninstall");
        assert.equal(linksDuring, linksBefore, "the Links panel's top during the uninstall");
        assert.equal(await shell.script("return !!document.querySelector('.modal-back')"), false, "a dialog opened after the uninstall");
      } finally {
        await release();
        await shell.setWindowSize(1280, 800);
        await shell.open("index.html");
        await stage(twoDownloads(base), "return document.querySelectorAll('.dock .job').length === 2");
      }
    });
  }

  // Where the links of the Links panel come to stand as an uninstall ends,
  // over the places of the maintenance buttons, the engine gives a press to
  // a link at every pixel its box reaches into, its top row too when the
  // box begins a fraction of a pixel below the press. Two ways of pressing
  // there 0.25 s after the end, neither of which may open a link:
  // - "resting": the pointer rests on the pixel as the link rises under it
  //   (at the link's edges and corners, beside the button's place too: the
  //   link came to the pointer);
  // - "coming back": the pointer rests away from the buttons as the page
  //   closes up and comes back onto where a button stood, at the link's top
  //   or bottom row (the press aimed at the button).
  const EDGES = ["top", "bottom", "top-left", "top-right", "bottom-left", "bottom-right"];
  const EDGE_PRESS_MS = 250;
  for (const size of SIZES) {
    test(`game page at ${size.join("×")}: a press at an edge of a link risen where maintenance buttons stood, 0.25 s after an uninstall, opens nothing`, async () => {
      const maintenanceBoxes = () => shell.script(`return [...document.querySelectorAll(".info .menu-actions [data-action]")].map((b) => {
        const r = b.getBoundingClientRect();
        return { action: b.dataset.action, left: r.left, top: r.top, right: r.right, bottom: r.bottom };
      })`);
      // The installed game's page with its maintenance buttons in the middle of the view.
      const installedPage = async () => {
        await stage(uninstallOf(base, "installed"), "return true");
        await shell.open("index.html?view=detail:irm");
        await waited("the game page with Roll back, settled", "return !!document.querySelector('.info [data-action=rollback]') && !document.querySelector('#app .settling')");
        await shell.script("document.querySelector('.info .menu-actions').scrollIntoView({ block: 'center' })");
        return maintenanceBoxes();
      };
      const gone = "return !document.querySelector('.info .menu-actions') && document.querySelector('.hero .chip')?.textContent !== 'Uninstalling'";
      await shell.setWindowSize(...size);
      try {
        const maintenance = await installedPage();
        // The links that come over a maintenance button's place, and the
        // pixels of their edges: the outermost row and column of pixels
        // their box reaches into (a rounded corner looked for inwards along
        // its diagonal), and their top and bottom rows where those lie in
        // a button's place.
        await stage(uninstallOf(base, "gone"), gone);
        const { resting, comingBack, away } = await shell.script(`const [boxes, edges] = arguments;
          const meeting = (a, b) => {
            const m = { left: Math.max(a.left, b.left), top: Math.max(a.top, b.top), right: Math.min(a.right, b.right), bottom: Math.min(a.bottom, b.bottom) };
            return m.right > m.left && m.bottom > m.top ? m : null;
          };
          const resting = [], comingBack = [];
          for (const link of document.querySelectorAll(".panel.links [data-action]")) {
            const r = link.getBoundingClientRect();
            const parts = boxes.map((b) => meeting(r, b)).filter((m) => m);
            if (parts.length === 0) continue;
            const on = (x, y) => document.elementFromPoint(x, y)?.closest("[data-action]") === link;
            const point = (edge, x, y) => ({ link: link.dataset.action, edge, x, y, box: [r.left, r.top, r.right, r.bottom].map((v) => +v.toFixed(3)), meets: on(x, y) });
            const rows = { top: Math.floor(r.top), bottom: Math.ceil(r.bottom) - 1 };
            const cols = { left: Math.floor(r.left), right: Math.ceil(r.right) - 1 };
            for (const edge of edges) {
              const [row, col] = edge.split("-");
              let x = col ? cols[col] : Math.round((r.left + r.right) / 2);
              let y = rows[row];
              for (let i = 0; col && i < 12 && !on(x, y); i++) {
                x += col === "left" ? 1 : -1;
                y += row === "top" ? 1 : -1;
              }
              resting.push(point(edge, x, y));
            }
            for (const row of ["top", "bottom"]) {
              const part = parts.find((m) => m[row] === r[row]);
              if (part) comingBack.push(point(row, Math.round((part.left + part.right) / 2), rows[row]));
            }
          }
          // Away from the buttons and the links: the view's empty margin.
          const main = document.getElementById("main").getBoundingClientRect();
          const away = { x: Math.round(main.left) + 6, y: Math.round(main.top) + 6 };
          return { resting, comingBack, away: document.elementFromPoint(away.x, away.y)?.closest("[data-action]") ? null : away };`, maintenance, EDGES);
        assert.ok(resting.length > 0, "a link comes over the place of a maintenance button once the game is gone");
        assert.ok(comingBack.length > 0, "a link's top or bottom row lies where a maintenance button stood");
        assert.ok(away, "a point of the view away from every control");
        for (const point of [...resting, ...comingBack]) assert.ok(point.meets, `the engine gives a press at ${JSON.stringify(point)} to the link`);

        // The pointer rests on `from` as the uninstall ends and is on `to`
        // for a press EDGE_PRESS_MS after the first frame without the
        // maintenance buttons: when it came, what it met and the commands it ran.
        async function attempt(from, to, shot) {
          assert.deepEqual(await installedPage(), maintenance, "the maintenance buttons' places");
          await shell.script(`window.__vltSeen = { painted: null, clicks: [], moved: null };
            window.addEventListener("mousemove", (e) => { window.__vltSeen.moved = [e.clientX, e.clientY]; }, true);
            window.addEventListener("click", (e) => window.__vltSeen.clicks.push({ at: ${MADE_AT}, on: e.target.closest("[data-action]")?.dataset.action ?? null }), true);`);
          // From beside the point, so that the page sees the pointer come there.
          xdotool("mousemove", "--window", window, from.x + 3, from.y + 3);
          xdotool("mousemove", "--window", window, from.x, from.y);
          await waited(`the pointer seen at ${from.x},${from.y}`, "return JSON.stringify(window.__vltSeen.moved) === JSON.stringify(arguments[0])", [from.x, from.y]);
          await stage(uninstallOf(base, "recordsGone"), "return document.querySelector('.hero .tag')?.textContent === 'Hold the line, uninstalled.'");
          await shell.script(`new MutationObserver((_, observer) => {
              if (!(() => { ${gone} })()) return;
              observer.disconnect();
              requestAnimationFrame(() => setTimeout(() => { window.__vltSeen.painted = performance.now(); }, 0));
            }).observe(document.getElementById("app"), { childList: true, subtree: true, characterData: true, attributes: true });`);
          await calls();
          await stage(uninstallOf(base, "gone"), "return window.__vltSeen.painted !== null");
          const until = (ms) => shell.script("return window.__vltSeen.painted + arguments[0] - performance.now()", ms);
          if (to !== from) {
            await pause(await until(EDGE_PRESS_MS - 250));
            xdotool("mousemove", "--window", window, to.x, to.y);
          }
          await pause(await until(EDGE_PRESS_MS - Number(HOLD_S) * 1000));
          press();
          if (shot) await shell.screenshot(shot);
          await waited("the press's click", "return window.__vltSeen.clicks.length === 1");
          const seen = await shell.script("return window.__vltSeen");
          // A press that acts asks the launcher at once; a few hundred ms tell it.
          await pause(500);
          return { after: Math.round(seen.clicks[0].at - seen.painted), on: seen.clicks[0].on, commands: await commandsRun() };
        }
        const onTime = (tried) => tried && tried.after >= EDGE_PRESS_MS - 50 && tried.after <= SETTLE_MS - 200;
        const cases = [...resting.map((to) => ({ way: "resting", from: to, to })), ...comingBack.map((to) => ({ way: "coming back", from: away, to }))];
        const results = [];
        for (const { way, from, to } of cases) {
          // A loaded machine may press outside the moment aimed at: tried again.
          let tried;
          const shot = to === resting[0] ? `places-link-risen-${size[0]}` : null;
          for (let tries = 0; tries < 5 && !onTime(tried); tries++) tried = await attempt(from, to, shot);
          assert.ok(onTime(tried), `the press aimed ${EDGE_PRESS_MS} ms after the end came ${tried.after} ms after it`);
          const said = `${way}, ${to.link} ${to.edge} at ${to.x},${to.y}: ${tried.on}, ran ${tried.commands.join(", ") || "nothing"}`;
          console.log(`${size.join("×")}: ${said} (the link's box ${to.box.join(",")}, pressed ${tried.after} ms after the end)`);
          results.push(said);
        }
        assert.deepEqual(results, cases.map(({ way, to }) => `${way}, ${to.link} ${to.edge} at ${to.x},${to.y}: ${to.link}, ran nothing`),
          "what each press met and ran");
      } finally {
        await shell.setWindowSize(1280, 800);
        await shell.open("index.html");
        await stage(twoDownloads(base), "return document.querySelectorAll('.dock .job').length === 2");
      }
    });
  }
});
