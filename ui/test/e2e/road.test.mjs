// A player's whole road in the launcher window, on the launcher's own command
// layer and an HTTPS update service on 127.0.0.1 (vlt-e2e-shell): the
// first-run screen, Discover, the install dialog with the job in the dock,
// Play, an update to a newly published build, a damaged file found and
// repaired, the roll-back to the kept build and the uninstall that keeps the
// saves. Each step is checked on the page and on disk.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { startShell } from "../engine/webdriver.mjs";
import { control, endStarted, endWaits, invoke, keptAt, pause, PRESSABLE, read, until } from "./support.mjs";

const texts = (css) => `return [...document.querySelectorAll(${JSON.stringify(css)})].map((e) => e.textContent)`;
const noConsoleErrors = async (shell) => assert.deepEqual(await shell.script("return window.__vltConsoleErrors.slice()"), []);
const toasts = (shell) => shell.script("return window.__toasts.slice()");
const ESCAPE = "\uE00C";

// The X window of that exact title, if one is up.
function gameWindow(title) {
  try {
    const escaped = title.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
    return execFileSync("xdotool", ["search", "--name", `^${escaped}$`], { encoding: "utf8" }).trim().split("\n")[0] || null;
  } catch {
    return null;  // xdotool ends with 1 when nothing matches
  }
}
const SCREENSHOTS = process.env.VLT_SCREENSHOTS;

// A player clicks a button once it is in sight and takes presses; WebDriver
// would refuse the click meanwhile. A target starting with "//" is an XPath.
async function clickWhenFree(shell, target) {
  for (let tries = 1; ; tries++) {
    await shell.waitFor(PRESSABLE, target);
    try {
      if (!target.startsWith("//")) return await shell.click(target);
      const found = await shell.post("/element", { using: "xpath", value: target });
      return await shell.post(`/element/${Object.values(found)[0]}/click`);
    } catch (error) {
      // The page redrew between the look and the click (a state change from
      // the launcher): look again.
      if (tries >= 20 || !/stale element|no such element|intercepted|not interactable/.test(String(error))) throw error;
    }
  }
}

// A stuck step fails on its own instead of holding the suite until ctest's limit.
// Every hook and step is bounded, so that the file ends, reporting, within
// its CTest limit (tests/e2e/CMakeLists.txt: these bounds in sum, and room).
const STEP = { timeout: 120_000 };

describe("a player's road on the real command layer", () => {
  let shell;
  let root;
  let game;
  const installed = () => JSON.parse(read(path.join(game, ".vlt", "installed.json")) ?? "null");
  before(async () => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), "vlt-e2e-"));
    game = path.join(root, "Games", "irm");
    shell = await startShell({ args: [`--root=${root}`] });
    await shell.setWindowSize(1280, 800);
    await shell.open("index.html");
    // Toasts fade after a while: every one shown is kept for the checks.
    await shell.script(`window.__toasts = [];
      new MutationObserver((changes) => {
        for (const change of changes)
          for (const node of change.addedNodes) if (node.classList?.contains("toast")) window.__toasts.push(node.textContent);
      }).observe(document.body, { childList: true, subtree: true });`);
  }, { timeout: 300_000 });
  after(async () => {
    endWaits();
    if (broken && shell) {
      // What the player saw when the road broke, and the folder kept to look at.
      await shell.screenshot("failed").catch(() => {});
      const seen = await shell.script("return [document.querySelector('#app')?.innerText, window.__toasts]").catch(String);
      console.log(`road broke at "${broken}"; folder kept: ${keptAt(root)}\npage: ${JSON.stringify(seen)}`);
    }
    await shell?.close().catch(() => {});
    if (broken) {
      // A session ended on a broken road can leave the program behind.
      await endStarted();
    } else if (root) {
      fs.rmSync(root, { recursive: true, force: true });
    }
  }, { timeout: 120_000 });

  // The steps build on each other: after one fails, the rest are skipped.
  let broken = null;
  const step = (name, body) => test(name, STEP, async (t) => {
    if (broken) return t.skip(`the step "${broken}" failed`);
    broken = name;
    await body();
    broken = null;
  });

  step("first run: the consent screen; Continue stores the consent and opens Discover", async () => {
    await shell.waitFor("return !!document.querySelector('#consent [data-consent=accept]')");
    await shell.screenshot("01-consent");
    await clickWhenFree(shell, "#consent [data-consent=accept]");
    await shell.waitFor("return !document.getElementById('consent')");
    const settings = JSON.parse(read(path.join(root, "data", "settings.json")));
    assert.equal(settings.consent.acceptedVersion, 1);
    // The tour is offered once; this player declines it.
    await shell.waitFor("return !!document.querySelector('.tour-panel.prompt.offer')");
    await shell.press(ESCAPE);
    await shell.waitFor("return !document.querySelector('.tour')");
    await until(() => JSON.parse(read(path.join(root, "data", "settings.json")) ?? "{}").tourSeen === true, "tourSeen in settings.json",
      { seen: () => read(path.join(root, "data", "settings.json")) });
    await noConsoleErrors(shell);
  });

  step("discover: the published game can be added", async () => {
    // The launcher checks once the player has agreed; this program runs no
    // background loop, so the test asks for that check.
    assert.equal(await invoke(shell, "refresh"), null);
    await clickWhenFree(shell, ".nav button[data-tour=nav-discover]");
    await shell.waitFor("return !!document.querySelector('.feature[data-game=irm] [data-tour=add]:not([disabled])')");
    assert.equal(await shell.script("return document.querySelector('.feature[data-game=irm] h2').textContent"), "Ironmarch");
    await shell.screenshot("02-discover");
  });

  step("install: the dialog names the folder; the job runs in the dock, then the files are on disk", async () => {
    await clickWhenFree(shell, ".feature[data-game=irm] [data-tour=add]");
    await shell.waitFor("return !!document.querySelector('.modal .target')");
    assert.equal(await shell.script("return document.querySelector('.modal .target').textContent"), game);
    await shell.screenshot("03-install-dialog");
    await clickWhenFree(shell, ".modal .actions .btn.primary");
    // The service holds one chunk half sent: the job stays in the dock.
    await shell.waitFor("return document.querySelector('.dock .job .name')?.textContent === 'Ironmarch'");
    await shell.screenshot("04-install-in-dock");
    assert.equal(installed(), null);
    await control(root, "release");
    await shell.waitFor("return document.querySelector('.dock')?.textContent === 'No downloads'");
    assert.equal(read(path.join(game, "data", "level.txt")), "level of build 1\n");
    assert.equal(installed().buildId, 1);
    assert.equal(installed().firstLaunchOk, false);
    await until(async () => (await toasts(shell)).length === 1, "one toast after the install", { seen: () => toasts(shell) });
    assert.match((await toasts(shell))[0], /^Ironmarch: Downloaded \d+\.\d MB \(3 files changed\)$/);
    await clickWhenFree(shell, ".nav button:first-child");
    await shell.waitFor("return document.querySelector('.card[data-game=irm] .foot .btn.primary')?.textContent === 'Play'");
    await shell.screenshot("05-installed");
  });

  step("play: the demo game's window opens with the launcher's arguments and is closed; the first launch is marked", async () => {
    await clickWhenFree(shell, ".card[data-game=irm] .foot .btn.primary");
    // The launcher knows the game runs, and the game's own window is up.
    await shell.waitFor("return document.querySelector('.card[data-game=irm] .foot .btn.primary')?.textContent === 'Running'");
    const window = await until(() => gameWindow("Ironmarch — Build 1"), "the game's window on the X screen");
    // The program got the manifest's arguments, then the launcher's own.
    const pid = execFileSync("xdotool", ["getwindowpid", window], { encoding: "utf8" }).trim();
    assert.equal(fs.realpathSync(`/proc/${pid}/exe`), fs.realpathSync(path.join(game, "Ironmarch")));
    assert.deepEqual(read(`/proc/${pid}/cmdline`).split("\0").slice(1, -1),
      ["Ironmarch", "Build 1", "-VLTDistribution=vlt", "-VLTBuild=1", "-VLTLauncher=1"]);
    await shell.screenshot("06-running");
    execFileSync("import", ["-window", "root", path.join(SCREENSHOTS ?? root, "07-game-window.png")]);
    // Closed as a player does: a click in the window.
    execFileSync("xdotool", ["mousemove", "--window", window, "200", "150", "click", "1"]);
    await until(() => installed().firstLaunchOk === true, "firstLaunchOk in installed.json", { seen: installed });
    assert.equal(gameWindow("Ironmarch — Build 1"), null);
    await shell.waitFor("return document.querySelector('.card[data-game=irm] .foot .btn.primary')?.textContent === 'Play'");
    // What the game left behind for the update, roll-back and uninstall to keep.
    fs.mkdirSync(path.join(game, "saves"));
    fs.writeFileSync(path.join(game, "saves", "slot1.sav"), "saved by build 1\n");
    await shell.screenshot("08-played");
  });

  step("update: a second build is published and the game page updates to it", async () => {
    await control(root, "publish");
    // The player asks for a check in the settings, then goes back to the library.
    await clickWhenFree(shell, ".nav button:nth-child(4)");
    await clickWhenFree(shell, "//button[normalize-space()='Check for updates now']");
    await clickWhenFree(shell, ".nav button:first-child");
    await shell.waitFor("return document.querySelector('.card[data-game=irm] .foot .btn.primary')?.textContent === 'Update'");
    await shell.screenshot("09-update-offered");
    await clickWhenFree(shell, ".card[data-game=irm] .body h2");
    await shell.waitFor("return !!document.querySelector('.detail[data-game=irm] .actionbox .btn.primary')");
    await clickWhenFree(shell, ".detail .actionbox .btn.primary");
    await until(() => installed()?.buildId === 2, "build 2 installed", { seen: installed });
    await shell.waitFor("return document.querySelector('.detail [data-tour=version]')?.textContent === '1.0.2' && "
      + "document.querySelector('.detail .actionbox .btn.primary')?.textContent === 'Play'");
    assert.equal(read(path.join(game, "data", "level.txt")), "level of build 2\n");
    assert.equal(read(path.join(game, "saves", "slot1.sav")), "saved by build 1\n");
    // The build before is kept until the new one has been played.
    assert.deepEqual(await shell.script(texts(".detail .notice.info")),
      ["Version 1.0.1 is kept until you have played the new one once."]);
    await shell.screenshot("10-updated");
  });

  step("verify: a damaged file is found and repaired", async () => {
    fs.writeFileSync(path.join(game, "data", "level.txt"), "damaged\n");
    await shell.waitFor("return document.querySelector('.menu-actions button:nth-child(1)')?.textContent === 'Verify and repair'");
    await clickWhenFree(shell, ".menu-actions button:nth-child(1)");
    await until(() => read(path.join(game, "data", "level.txt")) === "level of build 2\n", "the damaged file repaired",
      { seen: () => read(path.join(game, "data", "level.txt")) });
    await shell.waitFor("return document.querySelector('.dock')?.textContent === 'No downloads' && "
      + "document.querySelector('.menu-actions button:nth-child(1)')?.disabled === false");
    assert.equal(installed().buildId, 2);
    assert.match((await toasts(shell)).at(-1), /^Ironmarch: Repaired 1 damaged or missing file\(s\); downloaded /);
    await shell.screenshot("11-repaired");
  });

  step("rollback: back to the kept build", async () => {
    await shell.waitFor("return document.querySelector('.menu-actions button:nth-child(3)')?.textContent === 'Roll back to 1.0.1'");
    await clickWhenFree(shell, ".menu-actions button:nth-child(3)");
    await until(() => installed()?.buildId === 1, "build 1 back", { seen: installed });
    await shell.waitFor("return document.querySelector('.detail [data-tour=version]')?.textContent === '1.0.1'");
    assert.equal(read(path.join(game, "data", "level.txt")), "level of build 1\n");
    assert.equal(read(path.join(game, "saves", "slot1.sav")), "saved by build 1\n");
    await shell.screenshot("12-rolled-back");
  });

  step("uninstall: the game files go, the saves stay", async () => {
    await clickWhenFree(shell, ".menu-actions .danger");
    await shell.waitFor("return !!document.querySelector('.modal input[type=checkbox]')");
    assert.equal(await shell.script("return document.querySelector('.modal input[type=checkbox]').checked"), false);
    await shell.screenshot("13-uninstall-dialog");
    await clickWhenFree(shell, ".modal .actions .btn.primary");
    await until(() => !fs.existsSync(path.join(game, "Ironmarch")), "the game's program removed");
    await shell.waitFor("return !document.querySelector('.modal-back') && !document.querySelector('.card[data-game=irm]') && "
      + "!document.querySelector('.detail .menu-actions')");
    assert.equal(installed(), null);
    assert.equal(fs.existsSync(path.join(game, "data", "level.txt")), false);
    assert.equal(read(path.join(game, "saves", "slot1.sav")), "saved by build 1\n");
    await noConsoleErrors(shell);
    await shell.screenshot("14-uninstalled");
  });
});
