// The page in the product's engine: embedded assets, policy, bridge, themes,
// fonts, failures, through the shell's test executable.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe } from "node:test";
import { CLOSE_MS, SET_UP_MS, bounded } from "./setup.mjs";
import { startShell, xdotool } from "./webdriver.mjs";

// Each test's bound: beyond a wait's own (90 s) and a request's (120 s), and
// ample for the longest, 3 s on 8 cores beside other work.
const test = bounded(180_000);

const consoleErrors = "return window.__vltConsoleErrors.slice()";

describe("shell with a scripted back end", () => {
  let shell;
  before(async () => {
    shell = await startShell({ scenario: "basic" });
    await shell.open("index.html");
    await shell.waitFor("return !!document.querySelector('#app .topbar')");
  }, { timeout: SET_UP_MS });
  after(() => shell?.close(), { timeout: CLOSE_MS });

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

// The pixels of a P6 frame as vlt-frame-grab writes them, three bytes each.
function framePixels(file) {
  const data = fs.readFileSync(file);
  const header = data.subarray(0, 64).toString("latin1").match(/^P6\s+(\d+)\s+(\d+)\s+255\s/);
  assert.ok(header, `${file} is a frame`);
  return data.subarray(header[0].length);
}

// The mean of a frame's brightest channel per pixel, 0 to 255.
function meanLevel(file) {
  const pixels = framePixels(file);
  let sum = 0;
  for (let i = 0; i < pixels.length; i += 3) sum += Math.max(pixels[i], pixels[i + 1], pixels[i + 2]);
  return sum / (pixels.length / 3);
}

// The share of a frame's pixels that are near black, as the dark theme's
// background is.
function darkShare(file) {
  const pixels = framePixels(file);
  let dark = 0;
  for (let i = 0; i < pixels.length; i += 3) {
    if (Math.max(pixels[i], pixels[i + 1], pixels[i + 2]) < 40) dark++;
  }
  return dark / (pixels.length / 3);
}

// The bridge asks for the first snapshot itself as each page starts; the
// page's first get_snapshot takes that answer only while it is current. The
// page here runs on its development back end, so only the test asks.
describe("the first snapshot, asked as the page starts", () => {
  let shell;
  before(async () => {
    shell = await startShell({ scenario: "forms" });
  }, { timeout: SET_UP_MS });
  after(() => shell?.close(), { timeout: CLOSE_MS });

  const load = async () => {
    await shell.open(`index.html?mock=library&load=${Math.random()}`);
    await shell.waitFor("return !!document.querySelector('#app .topbar')");
  };
  // How many snapshots the back end answered (counted over every load), and
  // the version each one carries: "0.1.<count>".
  const answered = async () =>
    (await shell.asyncScript("window.__vlt.invoke('free_space', { path: '@log' }).then(arguments[0])")).snapshots;
  const ask = () => shell.asyncScript("window.__vlt.invoke('get_snapshot').then((s) => arguments[0](s.version))");

  test("is asked before anyone asks", async () => {
    await load();
    const before = await answered();
    await load();
    assert.equal(await answered(), before + 1);
  });

  test("is what the first get_snapshot takes", async () => {
    await load();
    const before = await answered();
    await load();
    const version = await ask();
    const after = await answered();
    assert.equal(after, before + 1, "one snapshot for this load: the early one");
    assert.equal(version, `0.1.${after}`);
  });

  test("a state change before the page listened is told to its first listener only", async () => {
    await load();
    const told = await shell.asyncScript(`
      const done = arguments[0];
      const seen = [];
      window.__vltEmit("state-changed", "null");
      window.__vltEmit("progress", '{"gameId":"irm"}');
      window.__vlt.listen("progress", () => seen.push("progress"));
      window.__vlt.listen("state-changed", (p) => seen.push(["first", p]));
      window.__vlt.listen("state-changed", (p) => seen.push(["second", p]));
      setTimeout(() => done(seen), 100);`);
    assert.deepEqual(told, [["first", null]]);
  });

  const cases = [
    ["a state change since", "window.__vltEmit('state-changed', 'null')"],
    ["another command first", "window.__vlt.invoke('free_space', { path: '/games' })"],
  ];
  for (const [name, first] of cases) {
    test(`is asked again after ${name}`, async () => {
      await load();
      const before = await answered();
      await load();
      await shell.script(first);
      const version = await ask();
      const after = await answered();
      assert.equal(after, before + 2, "the early snapshot and a fresh one");
      assert.equal(version, `0.1.${after}`, "the fresh one");
    });
  }
});

describe("themes", () => {
  // What the X server shows from before the page loads until it has drawn
  // its library, while its first snapshot takes 800 ms to come.
  test("light: no dark frame before the page's first snapshot", { skip: !process.env.VLT_FRAME_GRAB }, async () => {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), "vlt-theme-"));
    const shell = await startShell({ scenario: "light" });
    try {
      await shell.setWindowSize(1280, 800);
      const window = shell.xWindow();
      // A stretch of the page's background right of the library's one card.
      const grabber = spawn(process.env.VLT_FRAME_GRAB, [window, 900, 120, 300, 200, 80, 25, path.join(folder, "f")].map(String),
        { stdio: ["ignore", "pipe", "inherit"] });
      let listed = "";
      grabber.stdout.on("data", (chunk) => { listed += chunk; });
      const ended = new Promise((resolve) => grabber.on("exit", resolve));
      await shell.open("index.html");
      await shell.waitFor("return !!document.querySelector('#app .card')");
      await ended;
      const frames = listed.trim().split("\n").map((line) => line.split(" ")[0]);
      assert.ok(frames.length >= 40, `${frames.length} frames grabbed`);
      const dark = frames.map((n) => [n, darkShare(path.join(folder, `f-${n}.ppm`))]).filter(([, share]) => share > 0.5);
      // The first frames, for people to look at.
      const shots = process.env.VLT_SCREENSHOTS;
      if (shots) {
        fs.mkdirSync(shots, { recursive: true });
        for (const n of frames.slice(0, 40).filter((_, i) => i % 8 === 0)) {
          execFileSync("convert", [path.join(folder, `f-${n}.ppm`), path.join(shots, `theme-light-first-frame-${n}.png`)]);
        }
      }
      assert.deepEqual(dark, [], "frames mostly dark");
    } finally {
      await shell.close();
      fs.rmSync(folder, { recursive: true, force: true });
    }
  });


  // GTK draws a select's list in a window of its own over the page.
  test("dark: a select's pop-up list is dark as the page is", { skip: !process.env.VLT_FRAME_GRAB }, async () => {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), "vlt-theme-"));
    const shell = await startShell({ scenario: "basic" });
    try {
      await shell.setWindowSize(1280, 800);
      await shell.open("index.html?view=settings");
      await shell.waitFor("return !!document.querySelector('.settings select')");
      const window = shell.xWindow();
      const origin = xdotool("getwindowgeometry", "--shell", window).match(/X=(\d+)\s+Y=(\d+)/).slice(1).map(Number);
      const select = await shell.script(`const s = document.querySelector('.settings select');
        s.scrollIntoView({ block: 'center' });
        const r = s.getBoundingClientRect();
        return { x: Math.round(r.left), y: Math.round(r.bottom), width: Math.round(r.width) }`);
      // The stretch of the screen just below the select, where its list opens.
      const grab = (name) => {
        execFileSync(process.env.VLT_FRAME_GRAB, ["root", origin[0] + select.x + 4, origin[1] + select.y + 4, select.width - 8, 30, 1, 0,
          path.join(folder, name)].map(String));
        return meanLevel(path.join(folder, `${name}-000.ppm`));
      };
      const closed = grab("closed");
      xdotool("mousemove", "--window", window, select.x + select.width / 2, select.y - 10);
      xdotool("mousedown", "1", "sleep", "0.1", "mouseup", "1");
      let open = closed;
      for (let tries = 0; tries < 50 && Math.abs(open - closed) < 10; tries++) {
        await new Promise((r) => setTimeout(r, 100));
        open = grab("open");
      }
      xdotool("key", "Escape");
      assert.ok(Math.abs(open - closed) >= 10, "the list opened over the page");
      // A light list is near white (about 236); a dark one, its first row picked out in blue, about 126.
      assert.ok(open < 180, `the list's mean level is ${Math.round(open)} of 255`);
    } finally {
      await shell.close();
      fs.rmSync(folder, { recursive: true, force: true });
    }
  });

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
