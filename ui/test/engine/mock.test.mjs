// The development back end inside the launcher window: chosen by `mock`,
// drawn, and its downloads moving.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { startShell } from "./webdriver.mjs";

describe("development back end in the shell", () => {
  let shell;
  before(async () => {
    shell = await startShell({ scenario: "basic" });
  });
  after(() => shell?.close());

  for (const scenario of ["downloads", "error"]) {
    test(`mock=${scenario} draws the simulated launcher`, async () => {
      await shell.open(`index.html?mock=${scenario}`);
      await shell.waitFor("return document.querySelectorAll('#app .game-title').length === 3");
      assert.equal(await shell.script("return document.querySelector('.version').textContent"), "v0.1.0");
      assert.deepEqual(await shell.script("return window.__vltConsoleErrors.slice()"), []);
      await shell.screenshot(`mock-${scenario}`);
    });
  }

  test("the simulated download moves its bar", async () => {
    await shell.open("index.html?mock=installing");
    const bar = "return document.querySelector('[data-progress=scrapwell] .progress > i')?.style.width";
    const first = await shell.waitFor(bar);
    assert.match(first, /^\d+(\.\d)?%$/);
    const moved = await shell.waitFor(`const w = (() => { ${bar} })(); return w !== arguments[0] && w;`, first);
    assert.match(moved, /^\d+(\.\d)?%$/);
  });

  test("the fragment works like the query string; pseudo=long lengthens texts", async () => {
    await shell.open("index.html#mock=library&pseudo=long&theme=light");
    await shell.waitFor("return document.querySelectorAll('#app .game-title').length === 3");
    assert.equal(await shell.script("return document.documentElement.dataset.theme"), "light");
    assert.match(await shell.script("return document.querySelector('.brand span').textContent"), /^⟦Veltrane Veltr⟧$/);
  });
});
