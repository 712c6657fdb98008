// The development back end inside the launcher window: the three views, the
// game page at two widths, the install flow from the dialog to the dock and
// the library, and the dialogs' focus and closing rules.
import assert from "node:assert/strict";
import { after, before, describe } from "node:test";
import { CLOSE_MS, SET_UP_MS, bounded } from "./setup.mjs";
import { startShell, xdotool } from "./webdriver.mjs";

// Each test's bound: beyond a wait's own (90 s) and a request's (120 s), and
// ample for the longest, 13 s on 8 cores beside other work.
const test = bounded(240_000);

const ENTER = "\uE007";
const ESCAPE = "\uE00C";
const TAB = "\uE004";
const texts = (css) => `return [...document.querySelectorAll(${JSON.stringify(css)})].map((e) => e.textContent)`;
const noConsoleErrors = async (shell) => assert.deepEqual(await shell.script("return window.__vltConsoleErrors.slice()"), []);

describe("development back end in the shell", () => {
  let shell;
  before(async () => {
    shell = await startShell({ scenario: "basic" });
    await shell.setWindowSize(1280, 800);
  }, { timeout: SET_UP_MS });
  after(() => shell?.close(), { timeout: CLOSE_MS });

  test("library: one card per game of the library, header, dock idle", async () => {
    await shell.open("index.html?mock=library");
    await shell.waitFor("return document.querySelectorAll('#app .card').length === 1");
    assert.deepEqual(await shell.script(texts(".card h2")), ["Ironmarch"]);
    assert.deepEqual(await shell.script(texts(".nav button")), ["Library", "Discover", "Downloads", "Settings"]);
    assert.equal(await shell.script("return document.querySelector('.nav [aria-current=page]').textContent"), "Library");
    assert.equal(await shell.script("return document.querySelector('.topbar .badge').textContent"), "UNSIGNED DEV BUILD");
    assert.equal(await shell.script("return document.querySelector('.topbar .mono').textContent"), "v0.1.0");
    assert.deepEqual(await shell.script(texts(".dock")), ["No downloads"]);
    const checked = await shell.script("return document.querySelector('.page-title h1 .muted').textContent");
    assert.match(checked, /^· .*2026/);
    assert.deepEqual(await shell.script(texts(".card .foot button")), ["Update", "Play"]);
    await noConsoleErrors(shell);
    await shell.screenshot("view-library");
  });

  test("discover: the other games as feature rows; the library marks nothing current there", async () => {
    await shell.click(".nav button[data-tour=nav-discover]");
    await shell.waitFor("return document.querySelectorAll('.feature').length === 2");
    assert.deepEqual(await shell.script(texts(".feature h2")), ["Scrapwell", "Fathomline"]);
    assert.deepEqual(await shell.script(texts(".feature .foot button")), ["Add to library", "More info", "Add to library", "More info"]);
    assert.equal(await shell.script("return document.querySelector('.nav [aria-current=page]').textContent"), "Discover");
    await shell.screenshot("view-discover");
  });

  test("downloads: paused on a metered connection and a failed update", async () => {
    await shell.open("index.html?mock=error&view=downloads");
    await shell.waitFor("return document.querySelectorAll('.dl-row').length === 2");
    assert.equal(await shell.script("return document.querySelector('.nav button:nth-child(3)').textContent"), "Downloads (1)");
    const rows = await shell.script(texts(".dl-row .notice"));
    assert.equal(rows.length, 2);
    assert.match(rows[1], /metered/);
    assert.deepEqual(await shell.script(texts(".dock .job .phase")), ["Paused: metered connection", "14%"]);
    assert.deepEqual(await shell.script(texts(".dock .job button")), ["Resume"]);
    assert.deepEqual(await shell.script(texts(".banner .grow")), ["Metered connection: background downloads are paused."]);
    assert.equal(await shell.script("return document.querySelector('[data-progress=scrapwell] .progress').className"), "progress");
    await shell.screenshot("view-downloads-error");
  });

  test("downloads: two running jobs with their figures; a bar moves", async () => {
    await shell.open("index.html?mock=downloads&view=downloads");
    await shell.waitFor("return document.querySelectorAll('.dock .job').length === 2");
    assert.equal(await shell.script("return document.querySelector('.nav button:nth-child(3)').textContent"), "Downloads (2)");
    const stats = await shell.script(texts(".dl-row .stats"));
    assert.match(stats[0], /^\d+\/4 chunks · .* \/ 7\.8 MB · .*\/s$/);
    const bar = "return document.querySelector('[data-dock=scrapwell] > i')?.style.width";
    const first = await shell.waitFor(bar);
    assert.match(first, /^\d+(\.\d)?%$/);
    const moved = await shell.waitFor(`const w = (() => { ${bar} })(); return w !== arguments[0] && w;`, first);
    assert.match(moved, /^\d+(\.\d)?%$/);
    await shell.screenshot("view-downloads");
  });

  test("install flow: dialog, drive choice, dock, the game installed", async () => {
    await shell.open("index.html?mock=library&view=discover");
    await shell.waitFor("return document.querySelectorAll('.feature').length === 2");
    await shell.click(".feature[data-game=scrapwell] [data-tour=add]");
    await shell.waitFor("return !!document.querySelector('.modal select')");
    // The dialog opens empty and is filled later: none of its controls takes
    // the focus; the dialog itself holds it.
    assert.equal(await shell.script("return document.activeElement === document.querySelector('.modal')"), true);
    assert.equal(await shell.script("return document.querySelector('.modal select').value"), "/");
    assert.equal(await shell.script("return document.querySelector('.modal .target').textContent"),
      "/home/player/.local/share/Veltrane/Games/scrapwell");
    await shell.screenshot("dialog-install");
    await shell.script(`const s = document.querySelector('.modal select'); s.value = '/mnt/games';
      s.dispatchEvent(new Event('change'));`);
    await shell.waitFor("return document.querySelector('.modal .target')?.textContent === '/mnt/games/Veltrane/Games/scrapwell'");
    assert.equal(await shell.script("return document.querySelector('.modal select').value"), "/mnt/games");
    // A folder typed with trailing separators, confirmed with Enter.
    await shell.script("document.querySelector('.modal input').value = ''");
    await shell.type(".modal input", `/mnt/games/lib//${ENTER}`);
    await shell.waitFor("return document.querySelector('.modal .target')?.textContent === '/mnt/games/lib/scrapwell'");
    assert.deepEqual(await shell.script(texts(".modal .sr-install .kv dt")), ["Memory", "Graphics"]);
    await shell.click(".modal .actions .btn.primary");
    await shell.waitFor("return !document.querySelector('.modal-back') && document.querySelectorAll('.dock .job').length === 1");
    assert.equal(await shell.script("return document.querySelector('.dock .job .name').textContent"), "Scrapwell");
    await shell.screenshot("install-running");
    // The development back end drops the job at its end: the game is in the
    // library, and no finished job is left to announce.
    await shell.waitFor("return document.querySelector('.dock')?.textContent === 'No downloads'");
    assert.equal(await shell.script("return document.querySelectorAll('.feature').length"), 1);
    await shell.click(".nav button:nth-child(1)");
    await shell.waitFor("return !!document.querySelector('.card[data-game=scrapwell]')");
    assert.deepEqual(await shell.script(texts(".card[data-game=scrapwell] .foot button")), ["Play"]);
    assert.equal(await shell.script("return document.querySelectorAll('.toast').length"), 0);
    await shell.screenshot("install-finished");
  });

  test("a game's buttons in the lists and the dock name the game to screen readers; their texts stay", async () => {
    const games = { irm: "Ironmarch", scrapwell: "Scrapwell", fathomline: "Fathomline" };
    // Each button that acts for a game: its text, its accessible name, its game.
    const buttons = `return [...document.querySelectorAll('#app [data-game] button, .dock [data-game] button')]
      .map((b) => [b.textContent, b.getAttribute('aria-label') ?? b.textContent, b.closest('[data-game]').dataset.game])`;
    for (const [address, view, count] of [
      ["index.html?mock=downloads", "#app .card", 6], ["index.html?mock=downloads&view=downloads", ".dl-row", 6],
      ["index.html?mock=library&view=discover", ".feature", 4],
    ]) {
      await shell.open(address);
      await shell.waitFor(`return !!document.querySelector(${JSON.stringify(view)})`);
      const found = await shell.script(buttons);
      assert.equal(found.length, count, address);
      assert.deepEqual(found.map(([, name]) => name), found.map(([text, , game]) => `${text} ${games[game]}`), address);
    }
    assert.deepEqual(await shell.script(texts(".feature .foot button")), ["Add to library", "More info", "Add to library", "More info"]);
  });

  test("the game page's and the settings' controls for one game name the game to screen readers", async () => {
    // Each control: its accessible name (its label, else its text) and the game it acts for.
    const named = (css) => `return [...document.querySelectorAll(${JSON.stringify(css)})]
      .map((c) => [c.getAttribute('aria-label') ?? c.textContent, c.closest('[data-game]')?.dataset.game ?? c.closest('[data-key]').dataset.key])`;
    for (const [address, css, expected] of [
      ["index.html?mock=detail&view=detail:irm", ".detail .panel.info :is(button, select), .detail .panel.links button", [
        ["Channel Ironmarch", "irm"], ["When an update is out Ironmarch", "irm"], ["Verify and repair Ironmarch", "irm"],
        ["Open install folder Ironmarch", "irm"], ["Roll back to VS 1.2 (build 207) Ironmarch", "irm"], ["Uninstall Ironmarch", "irm"],
        ["Discord Ironmarch", "irm"], ["Report a bug Ironmarch", "irm"], ["Game page Ironmarch", "irm"]]],
      ["index.html?mock=library&view=settings", ".settings .game-setting select", ["irm:Ironmarch", "scrapwell:Scrapwell", "fathomline:Fathomline"]
        .flatMap((pair) => { const [id, name] = pair.split(":"); return [[`Channel ${name}`, `settings-game:${id}`], [`When an update is out ${name}`, `settings-game:${id}`]]; })],
    ]) {
      await shell.open(address);
      await shell.waitFor(`return document.querySelectorAll(${JSON.stringify(css)}).length === ${expected.length}`);
      assert.deepEqual(await shell.script(named(css)), expected, address);
    }
    // The visible texts stay as they were.
    await shell.open("index.html?mock=detail&view=detail:irm");
    await shell.waitFor("return !!document.querySelector('.detail .panel.links button')");
    assert.deepEqual(await shell.script(texts(".detail .panel.links button")), ["Discord ↗", "Report a bug ↗", "Game page ↗"]);
  });

  test("the install dialog and the game page agree on a game's requirements", async () => {
    const fathomline = ["Windows 10/11 (64-bit)", "DirectX 12 graphics card", "About 710 MB of disk space"];
    // The page's panel, then the dialog over it: the headings and lines each shows.
    const shown = (scope) => `const s = document.querySelector(${JSON.stringify(scope)});
      return [...s.querySelectorAll('.sr-legacy h4, .sr-legacy li, .sr-none, .sr-install-none, .sr-install > .sr-head h4')].map((e) => e.textContent)`;
    for (const [address, page, dialog] of [
      // A plain list only: both show it.
      ["index.html?mock=library&view=detail:fathomline&open=install", ["Basic requirements", ...fathomline], ["Basic requirements", ...fathomline]],
      // Neither a document nor a list: both say so.
      ["index.html?mock=new-player&req=old&view=detail:irm&open=install", ["Requirements not listed yet."], ["System requirements not listed yet."]],
      // A document: the page's table, the dialog's summary of its lowest tier.
      ["index.html?mock=library&view=detail:scrapwell&open=install", [], ["Minimum requirements"]],
    ]) {
      await shell.open(address);
      await shell.waitFor("return !!document.querySelector('.modal .target')");
      assert.deepEqual(await shell.script(shown("#sysreq")), page, `${address}: the page`);
      assert.deepEqual(await shell.script(shown(".modal")), dialog, `${address}: the dialog`);
      if (address.includes("fathomline")) await shell.screenshot("dialog-install-plain-requirements");
    }
  });

  test("install dialog with too little space keeps Install disabled", async () => {
    await shell.open("index.html?mock=library&free=1&view=detail:scrapwell&open=install");
    await shell.waitFor("return !!document.querySelector('.modal .notice.bad')");
    assert.equal(await shell.script("return document.querySelector('.modal .actions .btn.primary').disabled"), true);
    assert.equal(await shell.script("return document.querySelector('.modal .notice.bad').textContent"), "Not enough free space on this drive.");
  });

  for (const [width, columns] of [[1280, 2], [1000, 1]]) {
    test(`game page at ${width} px: ${columns} column(s), notices, news, requirements`, async () => {
      await shell.setWindowSize(width, 800);
      await shell.open("index.html?mock=detail&view=detail:irm");
      await shell.waitFor("return document.querySelectorAll('.news-item').length === 2");
      const cols = await shell.script("return getComputedStyle(document.querySelector('.cols')).gridTemplateColumns.split(' ').length");
      assert.equal(cols, columns);
      assert.equal(await shell.script("return document.querySelector('.nav [aria-current=page]').textContent"), "Library");
      assert.deepEqual(await shell.script(texts(".detail .notice")), ["Version VS 1.2 (build 207) is kept until you have played the new one once."]);
      assert.deepEqual(await shell.script(texts(".menu-actions button")),
        ["Verify and repair", "Open install folder", "Roll back to VS 1.2 (build 207)", "Uninstall"]);
      assert.equal(await shell.script("return document.querySelectorAll('.sysreq-grid > .sr-col').length"), 3);
      assert.equal(await shell.script("return document.querySelectorAll('.shots img').length"), 3);
      assert.equal(await shell.script("return document.querySelector('.news-item a').tabIndex"), 0);
      await noConsoleErrors(shell);
      await shell.screenshot(`game-page-${width}`);
      await shell.script("document.getElementById('sysreq').scrollIntoView()");
      // Only the main area scrolls: the header stays in place.
      assert.equal(await shell.script("return document.querySelector('.topbar').getBoundingClientRect().top"), 0);
      await shell.screenshot(`game-page-${width}-requirements`);
    });
  }

  test("requirements: two tiers with a gap, a refused document, the install dialog's low-space notice", async () => {
    await shell.open("index.html?mock=detail&req=partial&view=detail:irm");
    await shell.waitFor("return !!document.querySelector('#sysreq .sysreq-grid')");
    assert.equal(await shell.script("return document.querySelector('#sysreq .sysreq-grid').className"), "sysreq-grid cols-2");
    assert.deepEqual(await shell.script(texts("#sysreq .sr-col:first-child dt")), ["OS", "Graphics", "Memory"]);
    assert.deepEqual(await shell.script(texts("#sysreq .sr-missing")), ["—Not listed", "—Not listed"]);
    assert.deepEqual(await shell.script(texts("#sysreq .sr-foot")), ["Last updated for VS 1.3 (build 212)"]);
    // Without a document the page says the requirements are not listed only
    // when it has none to list; a plain list is shown under its own heading.
    const listed = { none: null, basic: "Basic requirements", lines: 4 };
    const cases = [["bad", listed], ["legacy", listed], ["old", { none: "Requirements not listed yet.", basic: null, lines: 0 }]];
    for (const [variant, expected] of cases) {
      await shell.open(`index.html?mock=detail&req=${variant}&view=detail:irm`);
      await shell.waitFor("return !!document.querySelector('#sysreq :is(.sr-none, .sr-legacy)')");
      assert.deepEqual(await shell.script(`const panel = document.getElementById('sysreq');
        return { none: panel.querySelector('.sr-none')?.textContent ?? null, basic: panel.querySelector('.sr-legacy h4')?.textContent ?? null,
          lines: panel.querySelectorAll('.sr-legacy li').length }`), expected, `req=${variant}`);
      await shell.script("document.getElementById('sysreq').scrollIntoView()");
      await shell.screenshot(`game-page-requirements-${variant}`);
    }
    await shell.setWindowSize(1280, 800);
    await shell.open("index.html?mock=detail&req=storage&free=20&view=detail:irm&open=install");
    await shell.waitFor("return !!document.querySelector('.modal .sr-install')");
    assert.deepEqual(await shell.script(texts(".modal .sr-install .notice.info")),
      ["This drive has less free space than the listed requirement (25 GB). You can still install; the requirement is a guide."]);
    assert.equal(await shell.script("return document.querySelector('.modal .actions .btn.primary').disabled"), false);
    await shell.script("document.querySelector('.modal .sr-more').open = true");
    // The requirements open make the dialog taller than the window: its buttons stay in view, not covered.
    assert.deepEqual(await shell.script(`return [...document.querySelectorAll('.modal .actions .btn')].map((b) => {
      const r = b.getBoundingClientRect();
      return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === b && r.bottom <= innerHeight;
    })`), [true, true]);
    await shell.screenshot("dialog-install-low-space");
  });

  test("uninstall dialog: checkbox first; Escape and clicks inside keep it; the backdrop closes it", async () => {
    await shell.setWindowSize(1280, 800);
    await shell.open("index.html?mock=detail&view=detail:irm");
    await shell.waitFor("return !!document.querySelector('.menu-actions .danger')");
    await shell.click(".menu-actions .danger");
    await shell.waitFor("return !!document.querySelector('.modal')");
    assert.equal(await shell.script("return document.activeElement.type"), "checkbox");
    await shell.press(ESCAPE);
    await shell.click(".modal p");
    assert.equal(await shell.script("return document.querySelectorAll('.modal-back').length"), 1);
    await shell.screenshot("dialog-uninstall");
    // That the saves stay is said only while they are kept.
    const text = "return document.querySelector('.modal p').innerText.trim()";
    const kept = "The game files are removed. Your saves and settings stay so you can pick up where you left off.";
    assert.equal(await shell.script(text), kept);
    const buttons = "return [...document.querySelectorAll('.modal .actions .btn')].map((b) => b.getBoundingClientRect().top)";
    const before = await shell.script(buttons);
    await shell.click(".modal input[type=checkbox]");
    assert.equal(await shell.script(text), "The game files are removed.");
    assert.deepEqual(await shell.script(buttons), before, "the buttons keep their place");
    await shell.screenshot("dialog-uninstall-remove-saves");
    await shell.click(".modal input[type=checkbox]");
    assert.equal(await shell.script(text), kept);
    await shell.clickAt(8, 8);
    await shell.waitFor("return !document.querySelector('.modal-back')");
  });

  test("channel dialog: Cancel first and resets the select; a backdrop close leaves it", async () => {
    const choose = `const s = document.querySelector('.info select'); s.value = 'stable'; s.dispatchEvent(new Event('change'));`;
    await shell.script(choose);
    await shell.waitFor("return !!document.querySelector('.modal')");
    assert.equal(await shell.script("return document.activeElement.textContent"), "Cancel");
    assert.equal(await shell.script("return document.querySelector('.modal h2').textContent"), "Switch Ironmarch to stable?");
    await shell.screenshot("dialog-channel");
    await shell.press(ENTER);
    await shell.waitFor("return !document.querySelector('.modal-back')");
    assert.equal(await shell.script("return document.querySelector('.info select').value"), "alpha");
    await shell.script(choose);
    await shell.waitFor("return !!document.querySelector('.modal')");
    await shell.clickAt(8, 8);
    await shell.waitFor("return !document.querySelector('.modal-back')");
    assert.equal(await shell.script("return document.querySelector('.info select').value"), "stable");
    // Choosing the channel the game already has opens nothing.
    await shell.script("const s = document.querySelector('.info select'); s.value = 'alpha'; s.dispatchEvent(new Event('change'));");
    assert.equal(await shell.script("return document.querySelectorAll('.modal-back').length"), 0);
  });

  test("Enter on a card opens its page; Enter on its button does not", async () => {
    await shell.open("index.html?mock=library");
    await shell.waitFor("return !!document.querySelector('.card .foot .btn')");
    await shell.script("document.querySelector('.card .foot .btn:not(.primary)').focus()");
    await shell.press(ENTER);
    assert.equal(await shell.script("return !!document.querySelector('.detail')"), false);
    await shell.script("document.querySelector('.card').focus()");
    await shell.press(ENTER);
    await shell.waitFor("return !!document.querySelector('.detail[data-game=irm]')");
  });

  test("the keyboard focus stays on a card's Play button across redraws during a download", async () => {
    await shell.setWindowSize(1280, 800);
    await shell.open("index.html?mock=installing");
    await shell.waitFor("return document.querySelectorAll('#app .card').length === 2 && !!document.querySelector('.dock .job')");
    const onPlay = `const a = document.activeElement;
      return a.textContent === 'Play' && a.closest('.card')?.dataset.game === 'irm'`;
    // Tabbed to, as a player would, in the window that has the keyboard: with
    // no window manager the X focus follows the pointer, which an earlier
    // test may have left off the window, and an unfocused page draws no ring.
    xdotool("windowfocus", "--sync", shell.xWindow());
    for (let i = 0; i < 30 && !(await shell.script(onPlay)); i++) await shell.press(TAB);
    assert.equal(await shell.script(onPlay), true);
    // Every redraw changes the frame's figures.
    await shell.script(`window.__redraws = 0;
      window.__frames = new MutationObserver(() => { window.__redraws += 1; });
      window.__frames.observe(document.getElementById('app'), { childList: true, subtree: true, characterData: true });`);
    for (let redraws = 0; redraws < 10;) {
      redraws = await shell.waitFor("return window.__redraws > arguments[0] && window.__redraws", redraws);
      assert.equal(await shell.script(onPlay), true, `after ${redraws} redraws`);
    }
    assert.equal(await shell.script("return document.activeElement.matches(':focus-visible')"), true);
    await shell.screenshot("focus-kept-on-play");
    await shell.script("window.__frames.disconnect()");
  });

  test("settings: Reset shows the new install id after the refresh", async () => {
    await shell.open("index.html?mock=library&view=settings");
    await shell.waitFor("return !!document.querySelector('.settings')");
    const idRow = `[...document.querySelectorAll('.settings .setting')].find((r) => r.querySelector('.label').firstChild.textContent === 'Install ID')`;
    const before = await shell.script(`return ${idRow}.querySelector('.help').textContent`);
    assert.match(before, /^[0-9a-f]{32}$/);
    const at = await shell.script(`const b = ${idRow}.querySelector('.btn'); b.scrollIntoView({ block: 'center' });
      const r = b.getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]`);
    await shell.clickAt(at[0], at[1]);
    const after = await shell.waitFor(`const id = ${idRow}.querySelector('.help').textContent; return id !== arguments[0] && id`, before);
    assert.match(after, /^[0-9a-f]{32}$/);
    // The button clicked keeps the focus through the redraw.
    assert.equal(await shell.script("return document.activeElement.textContent"), "Reset");
  });

  test("the fragment works like the query string; pseudo=long lengthens texts", async () => {
    await shell.open("index.html#mock=library&pseudo=long&theme=light");
    await shell.waitFor("return document.querySelectorAll('#app .card').length === 1");
    assert.equal(await shell.script("return document.documentElement.dataset.theme"), "light");
    assert.match(await shell.script("return document.querySelector('.brand').textContent"), /^⟦Veltrane Veltr⟧$/);
    await shell.screenshot("view-library-light-pseudo");
  });
});
