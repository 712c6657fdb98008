// The page in the product's engine: embedded assets, policy, bridge, themes,
// fonts, failures, through the shell's test executable.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { startShell } from "./webdriver.mjs";

const consoleErrors = "return window.__vltConsoleErrors.slice()";

describe("shell with a scripted back end", () => {
  let shell;
  before(async () => {
    shell = await startShell({ scenario: "basic" });
    await shell.open("index.html");
    await shell.waitFor("return !!document.querySelector('#app .topbar')");
  });
  after(() => shell?.close());

  test("boots from the embedded files under the policy without console errors", async () => {
    assert.equal(await shell.script("return document.title"), "Veltrane");
    assert.equal(await shell.script("return location.href"), "vlt://app/index.html");
    assert.equal(await shell.script("return document.querySelector('.card h2').textContent"), "Iron Meridian");
    assert.deepEqual(await shell.script(consoleErrors), []);
    assert.equal(await shell.script("return getComputedStyle(document.body).backgroundColor"), "rgb(7, 8, 12)");
    await shell.screenshot("theme-dark");
  });

  test("the language comes from the locale and Intl works", async () => {
    const language = await shell.script("return navigator.language");
    assert.match(language, /^[a-z]{2,3}(-[A-Z]{2})?$/);
    assert.equal(await shell.script("return new Intl.DateTimeFormat().resolvedOptions().locale.length > 0"), true);
  });

  test("a command's value and failure come back through the bridge", async () => {
    const echoed = await shell.asyncScript(
      "window.__vlt.invoke('free_space', {path: '/games'}).then(arguments[0], (e) => arguments[0]({failed: e}))");
    assert.deepEqual(echoed, { echo: { path: "/games" } });
    const refused = await shell.asyncScript(
      "window.__vlt.invoke('install_prereqs', {gameId: 'irm'}).then(() => arguments[0]('resolved'), arguments[0])");
    assert.equal(refused.kind, "busy");
    const unknown = await shell.asyncScript(
      "window.__vlt.invoke('format_disk', {}).then(() => arguments[0]('resolved'), arguments[0])");
    assert.equal(unknown, "Command format_disk not found");
  });

  test("events emitted from another thread reach the listeners; others do not", async () => {
    const events = await shell.asyncScript(`
      const done = arguments[0];
      const seen = [];
      window.__vlt.listen("progress", (p) => seen.push(["progress", p.gameId, p.progress.bytesDone]));
      window.__vlt.listen("state-changed", (p) => { seen.push(["state-changed", p]); done(seen); });
      window.__vlt.invoke("refresh");`);
    assert.deepEqual(events, [["progress", "irm", 512], ["state-changed", null]]);
    const refusedListen = await shell.script(
      "try { window.__vlt.listen('not-an-event', () => {}); return 'accepted'; } catch (e) { return 'refused'; }");
    assert.equal(refusedListen, "refused");
  });

  test("the page cannot leave its origin", async () => {
    await shell.script("location.href = 'https://example.invalid/'");
    await shell.script("return 1");
    assert.equal(await shell.script("return location.origin + location.pathname"), "vlt://app/index.html");
  });

  test("fonts load from the embedded files", async () => {
    const loaded = await shell.asyncScript(`
      const done = arguments[0];
      Promise.all([
        document.fonts.load('700 16px "Chakra Petch"'),
        document.fonts.load('400 16px "Inter Variable"'),
        document.fonts.load('400 16px "Share Tech Mono"'),
        document.fonts.load('400 16px "Saira Stencil One"'),
      ]).then(() => done([...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family).sort()),
              (e) => done(String(e)));`);
    for (const family of ['"Chakra Petch"', '"Inter Variable"', '"Share Tech Mono"', '"Saira Stencil One"']) {
      assert.ok(loaded.some((f) => f.replaceAll('"', "") === family.replaceAll('"', "")), `${family} in ${loaded}`);
    }
  });
});

describe("themes", () => {
  test("light: the body background follows the theme", async () => {
    const shell = await startShell({ scenario: "light" });
    try {
      await shell.open("index.html");
      await shell.waitFor("return !!document.querySelector('#app .topbar')");
      assert.equal(await shell.script("return getComputedStyle(document.body).backgroundColor"), "rgb(244, 242, 236)");
      await shell.screenshot("theme-light");
    } finally {
      await shell.close();
    }
  });
});

describe("texts from the back end stay text", () => {
  test("a failed first snapshot shows only the failure line", async () => {
    const shell = await startShell({ scenario: "boot-failure" });
    try {
      await shell.open("index.html");
      const text = await shell.waitFor("return document.getElementById('app').textContent");
      assert.equal(text, "The launcher UI failed to start: Already working on this game.");
      assert.equal(await shell.script("return document.getElementById('app').children.length"), 0);
    } finally {
      await shell.close();
    }
  });
});
