// The frame against a scripted back end whose every text holds markup, and
// whose commands fail in the three ways the error dialog shows, and as busy.
import assert from "node:assert/strict";
import { after, before, describe } from "node:test";
import { CLOSE_MS, SET_UP_MS, bounded } from "./setup.mjs";
import { startShell } from "./webdriver.mjs";

// Each test's bound: beyond a wait's own (90 s) and a request's (120 s), and
// ample for the longest, 1 s on 8 cores beside other work.
const test = bounded(180_000);

const ENTER = "\uE007";
const NAME = '<img src=x onerror="window.__pwned=1"><b>Bold</b>';
const texts = (css) => `return [...document.querySelectorAll(${JSON.stringify(css)})].map((e) => e.textContent)`;
// Elements the page never makes itself: any of them would come from parsed markup.
const parsed = "return document.querySelectorAll('img[src=x], b, s, u, em, script:not([src]), #app i:not(.progress > i)').length";

describe("frame with a scripted back end", () => {
  let shell;
  before(async () => {
    shell = await startShell({ scenario: "frame" });
    await shell.open("index.html");
    await shell.waitFor("return !!document.querySelector('#app .card')");
  }, { timeout: SET_UP_MS });
  after(() => shell?.close(), { timeout: CLOSE_MS });

  test("banners, cards and header keep every text as text", async () => {
    assert.deepEqual(await shell.script(texts(".banner .grow")), [
      "Launcher 0.3.0 is ready. — <em>notes</em>",
      "<u>catalogue</u> refused",
    ]);
    assert.deepEqual(await shell.script(texts(".banner button")), ["Restart to update", "Try again"]);
    assert.deepEqual(await shell.script(texts(".card h2")), [NAME, "Tidewright"]);
    // Tidewright has no art from the service: its name in capitals stands in.
    assert.equal(await shell.script("return document.querySelector('[data-game=tidewright] .placeholder-art').textContent"), "TIDEWRIGHT");
    assert.equal(await shell.script("return document.querySelector('[data-game=tidewright] .notice.bad').textContent"), "<b>disk</b> failed");
    assert.deepEqual(await shell.script(texts("[data-game=tidewright] .foot button")), ["Resume", "Cancel"]);
    // A last check time that does not parse shows nothing.
    assert.equal(await shell.script("return document.querySelector('.page-title h1').textContent"), "Library");
    assert.equal(await shell.script(parsed), 0);
    assert.equal(await shell.script("return window.__pwned === undefined"), true);
    await shell.screenshot("frame-markup-library");
  });

  test("the library-drawn mark: set once, after the library with the player's games was drawn", async () => {
    const marks = "performance.getEntriesByName('library-drawn', 'mark').length";
    await shell.waitFor(`return ${marks} > 0`);
    await shell.click(".nav button:nth-child(2)");
    await shell.waitFor("return !!document.querySelector('.discover')");
    await shell.click(".nav button:nth-child(1)");
    await shell.waitFor("return !!document.querySelector('#app .card')");
    // Past the paint of the library drawn again: a second mark would be set by now.
    await shell.asyncScript("requestAnimationFrame(() => setTimeout(arguments[0], 0))");
    assert.equal(await shell.script(`return ${marks}`), 1);
  });

  test("game page: notices, news, links and requirements keep markup as text", async () => {
    await shell.click(".card[data-game=irm] h2");
    await shell.waitFor("return document.querySelectorAll('.news-item').length > 0");
    assert.equal(await shell.script("return document.querySelector('.hero h1').textContent"), NAME);
    assert.equal(await shell.script("return document.querySelector('.about p').textContent"), "<script>window.__pwned=2</script><i>desc</i>");
    assert.deepEqual(await shell.script(texts(".detail .notice")), [
      "<b>runtime</b> is not installed. The game needs it; the system will ask for permission to install it. Install runtime",
      "Version 1.1.0 is kept until you have played the new one once.",
    ]);
    // Six of the items that are objects, each with only its text fields.
    assert.deepEqual(await shell.script(texts(".news-item a, .news-item strong")),
      ['<img src=x onerror="window.__pwned=3">one', "two", "three", "four", "five", "six"]);
    assert.equal(await shell.script("return document.querySelectorAll('.news-item a').length"), 1);
    assert.deepEqual(await shell.script(texts(".linklist button")), ["Game page ↗"]);
    assert.deepEqual(await shell.script(texts(".sr-row dd")), ["<b>os</b>", "8 GB"]);
    assert.equal(await shell.script("return document.querySelector('.sr-foot')"), null);
    assert.equal(await shell.script(parsed), 0);
    assert.equal(await shell.script("return window.__pwned === undefined"), true);
    await shell.screenshot("frame-markup-game-page");
    // The news title is reached and followed with the keyboard.
    await shell.script("document.querySelector('.news-item a').focus()");
    await shell.press(ENTER);
    const opened = await shell.asyncScript("window.__vlt.invoke('diagnostics', {}).then(arguments[0])");
    assert.deepEqual(opened, { url: "https://veltrane.example/1" });
  });

  const failures = [
    ["an error record of a kind", ".notice button[data-action=prereqs]",
      "Close the game first, or choose \"Update when the game closes\".", null],
    ["a record of kind other with markup", ".menu-actions button:nth-child(1)", "<b>verify</b> failed", "<i>at step 3</i>"],
    ["an argument error", ".menu-actions button:nth-child(2)",
      "invalid args `{}` for command `open_folder`: missing field `gameId`", null],
    ["a plain text", ".menu-actions button:nth-child(3)", "The folder could not be opened.", null],
  ];
  for (const [name, button, message, detail] of failures) {
    test(`error dialog: ${name}`, async () => {
      await shell.click(button);
      await shell.waitFor("return !!document.querySelector('.modal')");
      assert.equal(await shell.script("return document.querySelector('.modal h2').textContent"), "Something went wrong.");
      assert.equal(await shell.script("return document.querySelector('.modal p').textContent"), message);
      assert.equal(await shell.script("return document.querySelector('.modal pre')?.textContent ?? null"), detail);
      assert.equal(await shell.script("return document.querySelector('.modal details')?.open ?? false"), false);
      assert.equal(await shell.script("return document.activeElement.textContent"), "Close");
      assert.equal(await shell.script(parsed), 0);
      if (detail) await shell.screenshot("dialog-error");
      await shell.press(ENTER);
      await shell.waitFor("return !document.querySelector('.modal-back')");
    });
  }

  // Refused because the launcher already works on the game: what the game is
  // doing, as a note that goes by itself; nothing went wrong.
  test("a command refused as busy is a note, not the error dialog", async () => {
    await shell.script(`window.__notes = [];
      new MutationObserver((changes) => {
        for (const change of changes)
          for (const node of change.addedNodes) if (node.classList?.contains("toast")) window.__notes.push(node.textContent);
      }).observe(document.body, { childList: true, subtree: true });`);
    await shell.click(".hero .btn.primary");
    await shell.waitFor("return window.__notes.length > 0 || !!document.querySelector('.modal')");
    const dialog = await shell.script("return document.querySelector('.modal')?.textContent ?? null");
    if (dialog !== null) await shell.press(ENTER);
    assert.equal(dialog, null);
    assert.deepEqual(await shell.script("return window.__notes"), ["Already working on this game."]);
    assert.equal(await shell.script("return document.querySelector('.toast').getAttribute('role')"), "status");
    await shell.screenshot("note-busy");
  });

  test("an opener that fails after the command answered shows the error dialog", async () => {
    const message = "No file manager is installed. Install one to open folders.";
    await shell.script(`window.__vltEmit("open-failed", ${JSON.stringify(JSON.stringify({ detail: "", kind: "other", message }))})`);
    await shell.waitFor("return !!document.querySelector('.modal')");
    assert.equal(await shell.script("return document.querySelector('.modal h2').textContent"), "Something went wrong.");
    assert.equal(await shell.script("return document.querySelector('.modal p').textContent"), message);
    assert.equal(await shell.script("return document.activeElement.textContent"), "Close");
    await shell.screenshot("dialog-open-failed-late");
    await shell.press(ENTER);
    await shell.waitFor("return !document.querySelector('.modal-back')");
  });

  test("install dialog: a free-space answer that arrives after a newer one is dropped", async () => {
    await shell.open("index.html?view=detail:irm&open=install");
    await shell.waitFor("return !!document.querySelector('.modal input')");
    await shell.script("document.querySelector('.modal input').value = ''");
    await shell.type(".modal input", `/slow${ENTER}`);
    await shell.script("document.querySelector('.modal input').value = ''");
    await shell.type(".modal input", `/fast${ENTER}`);
    await shell.waitFor("return document.querySelector('.modal .target')?.textContent === '/fast/irm'");
    // One more round trip: the held answer for /slow has arrived by now.
    await shell.asyncScript("window.__vlt.invoke('drives', {}).then(() => arguments[0]())");
    assert.equal(await shell.script("return document.querySelector('.modal .target').textContent"), "/fast/irm");
    assert.equal(await shell.script("return document.querySelector('.modal input').value"), "/fast");
    // The figure shown is the one for /fast, so Install stays enabled.
    assert.equal(await shell.script("return document.querySelector('.modal .actions .btn.primary').disabled"), false);
    assert.equal(await shell.script("return document.querySelector('.modal .notice.bad')"), null);
  });
});
