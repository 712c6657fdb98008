// The first-run screen, the settings form and the guided tour in the
// launcher window: against a scripted back end that records what it was
// sent ("forms"), and against the development back end for the tour.
import assert from "node:assert/strict";
import { after, before, describe } from "node:test";
import { CLOSE_MS, SET_UP_MS, bounded } from "./setup.mjs";
import { PRESSABLE, startShell, until } from "./webdriver.mjs";

// Each test's bound: beyond a wait's own (90 s) and a request's (120 s), and
// ample for the longest, 5 s on 8 cores beside other work.
const test = bounded(180_000);

const ENTER = "\uE007";
const ESCAPE = "\uE00C";
const F1 = "\uE031";
const RIGHT = "\uE014";
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const texts = (css) => `return [...document.querySelectorAll(${JSON.stringify(css)})].map((e) => e.textContent)`;
const noConsoleErrors = async (shell) => assert.deepEqual(await shell.script("return window.__vltConsoleErrors.slice()"), []);

// What the scripted back end was sent: the snapshots it answered and every
// consent and save request, as [name, arguments].
async function backLog(shell) {
  const reply = await shell.asyncScript("window.__vlt.invoke('free_space', { path: '@log' }).then(arguments[0])");
  return {
    snapshots: reply.snapshots,
    calls: reply.log.map((line) => {
      const at = line.indexOf(" ");
      return [line.slice(0, at), JSON.parse(line.slice(at + 1))];
    }),
  };
}

const saves = async (shell) => (await backLog(shell)).calls.filter(([name]) => name === "save_settings").map(([, a]) => a.settings);

async function nextSnapshot(shell) {
  const start = (await backLog(shell)).snapshots;
  await until(async () => (await backLog(shell)).snapshots > start, `a snapshot request after the ${start}th`);
}

// A real click on the middle of an element (the switches' boxes are
// transparent over their drawing, which WebDriver's own click refuses).
async function clickMiddle(shell, css) {
  const at = await shell.waitFor(PRESSABLE, css);
  await shell.clickAt(at.x, at.y);
}

const switchOf = (label) => `.settings input[aria-label=${JSON.stringify(label)}]`;
const changeSelect = (label, value) =>
  `const s = document.querySelector('.settings select[aria-label=${JSON.stringify(label)}]');
   s.value = ${JSON.stringify(value)}; s.dispatchEvent(new Event('change'));
   return document.documentElement.dataset.theme;`;

describe("first-run screen and settings form against a recording back end", () => {
  let shell;
  before(async () => {
    shell = await startShell({ scenario: "forms" });
    await shell.setWindowSize(1280, 800);
    await shell.open("index.html");
    await shell.waitFor("return !!document.getElementById('consent')");
  }, { timeout: SET_UP_MS });
  after(() => shell?.close(), { timeout: CLOSE_MS });

  test("consent: the eight choices with their defaults and hints", async () => {
    const rows = await shell.script(`return [...document.querySelectorAll('#consent .check')].map((r) =>
      [r.querySelector('input').dataset.choice, r.querySelector('input').checked, r.querySelector('.def').textContent])`);
    assert.deepEqual(rows, [
      ["checkOnOpen", true, " (default: on)"],
      ["backgroundDownload", true, " (default: on)"],
      ["tray", false, " (default: off)"],
      ["startWithWindows", false, " (default: off)"],
      ["updateWhenClosed", false, " (default: off)"],
      ["offlineMode", false, " (default: off)"],
      ["analytics", false, " (default: off)"],
      ["crashReports", false, " (default: off)"],
    ]);
    assert.deepEqual(await shell.script(texts("#consent h2")),
      ["What it checks and sends", "Downloads", "What runs in the background", "Optional (off unless you turn them on)"]);
    assert.deepEqual(await shell.script(texts("#consent .foot button")),
      ["Privacy notice ↗", "Questions? Ask on Discord ↗", "Continue"]);
    assert.equal(await shell.script("return document.getElementById('consent').getAttribute('aria-labelledby')"), "consent-title");
    await noConsoleErrors(shell);
    await shell.screenshot("consent-first-run");
  });

  test("consent: ticks survive a refresh underneath", async () => {
    await shell.click("#consent input[data-choice=tray]");
    await shell.click("#consent input[data-choice=checkOnOpen]");
    await shell.script("document.getElementById('consent').__kept = true");
    await nextSnapshot(shell);
    await pause(200);
    assert.equal(await shell.script("return document.getElementById('consent').__kept"), true);
    assert.deepEqual(await shell.script("return [...document.querySelectorAll('#consent input')].map((i) => i.checked)"),
      [false, true, true, false, false, false, false, false]);
  });

  test("consent: a failed Continue tells why on the screen; the choices stay", async () => {
    await shell.click("#consent input[data-choice=offlineMode]");
    await shell.click("#consent [data-consent=accept]");
    await shell.waitFor("const e = document.querySelector('.consent-error'); return e && !e.hidden");
    assert.equal(await shell.script("return document.querySelector('.consent-error').textContent"), "The settings could not be saved.");
    assert.equal(await shell.script("return document.querySelector('.modal-back .modal p').textContent"), "The settings could not be saved.");
    assert.equal(await shell.script("return document.querySelectorAll('#consent input:checked').length"), 3);
    await shell.screenshot("consent-continue-failed");
  });

  test("consent: Continue sends exactly the eight choices and the screen goes", async () => {
    await shell.click("#consent input[data-choice=offlineMode]");
    await shell.click("#consent input[data-choice=tray]");
    await shell.click("#consent input[data-choice=checkOnOpen]");
    await shell.click("#consent [data-consent=accept]");
    await shell.waitFor("return !document.getElementById('consent')");
    const consents = (await backLog(shell)).calls.filter(([name]) => name === "accept_consent").map(([, a]) => a);
    assert.equal(consents.length, 2);
    assert.deepEqual(consents[1], {
      choices: {
        checkOnOpen: true, backgroundDownload: true, tray: false, startWithWindows: false,
        updateWhenClosed: false, offlineMode: false, analytics: false, crashReports: false,
      },
    });
    // The error dialog of the failed attempt is there once the screen is gone.
    await shell.click(".modal .btn.primary");
    await shell.waitFor("return !document.querySelector('.modal-back')");
  });

  test("settings: nine sections; the version line", async () => {
    await shell.click(".nav button:nth-child(4)");
    await shell.waitFor("return !!document.querySelector('.settings')");
    assert.deepEqual(await shell.script(texts(".settings section > h2")),
      ["Updates", "Games", "Network", "Background", "Library", "Appearance", "Privacy", "Support", "Launcher"]);
    assert.match(await shell.script("return document.querySelector('.settings section:last-child p').textContent"),
      /^Version 0\.1\.\d+ \(test\) · https:\/\/updates\.veltrane\.example\/$/);
    assert.deepEqual(await shell.script(texts(".game-setting select option")), ["stable", "alpha", "Download automatically", "Ask me first"]);
    await noConsoleErrors(shell);
    await shell.screenshot("settings-form");
    await shell.script("document.getElementById('main').scrollTop = 100000");
    await shell.screenshot("settings-form-end");
  });

  test("settings: changes within 250 ms give one save; a later change a second", async () => {
    const before = (await saves(shell)).length;
    await shell.script(`document.querySelector(${JSON.stringify(switchOf("Start when I log in"))}).click();
      document.querySelector(${JSON.stringify(switchOf("Update games when the launcher is closed"))}).click();`);
    await shell.waitFor("return [...document.querySelectorAll('.toast')].some((t) => t.textContent === 'Saved')");
    let list = await saves(shell);
    assert.equal(list.length, before + 1);
    assert.equal(list.at(-1).startWithWindows, true);
    assert.equal(list.at(-1).updateWhenClosed, true);
    await pause(300);
    await clickMiddle(shell, switchOf("Show desktop notifications"));
    list = await until(async () => { const l = await saves(shell); return l.length > before + 1 && l; }, "the second settings save",
      { seen: () => saves(shell) });
    assert.equal(list.length, before + 2);
    assert.equal(list.at(-1).notifications, false);
    assert.equal(list.at(-1).startWithWindows, true);
  });

  test("settings: the light theme applies before the save; bandwidth and hours are stored as numbers", async () => {
    assert.equal(await shell.script(changeSelect("Theme", "light")), "light");
    await shell.script(changeSelect("Download speed limit", "5242880"));
    await shell.script(`const s = document.querySelectorAll('.settings select:not([aria-label])');
      s[0].value = '22'; s[0].dispatchEvent(new Event('change')); s[1].value = '6'; s[1].dispatchEvent(new Event('change'));`);
    const last = await until(async () => {
      const l = (await saves(shell)).at(-1);
      return l?.bandwidthLimit === 5242880 && l.quietHours.endHour === 6 && l;
    }, "the save of the speed limit and the quiet hours", { seen: async () => (await saves(shell)).at(-1) });
    assert.equal(last.theme, "light");
    assert.equal(last.bandwidthLimit, 5242880);
    assert.deepEqual(last.quietHours, { enabled: false, startHour: 22, endHour: 6 });
    await shell.script("document.getElementById('main').scrollTop = 0; document.activeElement.blur()");
    await shell.screenshot("settings-light");
    assert.equal(await shell.script(changeSelect("Theme", "dark")), "dark");
  });

  test("settings: a refresh leaves a focused field alone; without focus the form is redrawn", async () => {
    // Each snapshot of the back end has a new version, which the form's last line shows.
    const versionLine = "return document.querySelector('.settings > section:last-child p.mono').textContent";
    await shell.script(`const s = document.querySelector('.settings select[aria-label="Log detail"]'); s.__kept = true; s.focus();`);
    const shown = await shell.script(versionLine);
    await nextSnapshot(shell);
    await pause(200);
    assert.equal(await shell.script("return document.activeElement.__kept === true && document.activeElement.isConnected"), true);
    assert.equal(await shell.script(versionLine), shown);
    await shell.script("document.activeElement.blur()");
    await nextSnapshot(shell);
    await shell.waitFor(`return (${versionLine.replace("return ", "")}) !== ${JSON.stringify(shown)}`);
  });

  test("settings: copy diagnostics, and the dialog when the clipboard refuses", async () => {
    await shell.script(`Object.defineProperty(navigator, 'clipboard', { configurable: true,
      value: { writeText: async (text) => { window.__copied = text; } } });`);
    await shell.click(".settings section:nth-of-type(8) .setting:last-child .btn:last-child");
    await shell.waitFor("return [...document.querySelectorAll('.toast')].some((t) => t.textContent === 'Copied')");
    assert.equal(await shell.script("return window.__copied"), "Veltrane launcher diagnostics\nreport");
    await shell.script(`Object.defineProperty(navigator, 'clipboard', { configurable: true,
      value: { writeText: async () => { throw new DOMException('refused', 'NotAllowedError'); } } });`);
    await shell.click(".settings section:nth-of-type(8) .setting:last-child .btn:last-child");
    await shell.waitFor("return !!document.querySelector('.modal pre')");
    assert.equal(await shell.script("return document.querySelector('.modal pre').textContent"), "Veltrane launcher diagnostics\nreport");
    assert.deepEqual(await shell.script(texts(".modal h2, .modal .actions .btn")), ["Copy diagnostics", "Close"]);
    await shell.screenshot("settings-diagnostics-dialog");
    await shell.click(".modal .actions .btn");
    await shell.waitFor("return !document.querySelector('.modal-back')");
  });

  test("settings: the first-run screen again, prefilled with the stored choices", async () => {
    await shell.click(".settings section:nth-of-type(7) .setting:last-child .btn");
    await shell.waitFor("return !!document.getElementById('consent')");
    const ticked = await shell.script("return [...document.querySelectorAll('#consent input:checked')].map((i) => i.dataset.choice)");
    assert.deepEqual(ticked, ["checkOnOpen", "backgroundDownload", "tray", "startWithWindows", "updateWhenClosed"]);
    assert.equal(await shell.script("return document.querySelector('#consent input[data-choice=tray]').closest('label').querySelector('.def').textContent"),
      " (default: off)");
    await shell.click("#consent [data-consent=accept]");
    await shell.waitFor("return !document.getElementById('consent') && !!document.querySelector('.settings')");
  });

  test("tour: F1 toggles the replay prompt; a dialog opened during the tour ends it and the settings view returns", async () => {
    // This save is answered, with a failure, once the tour's game page asks for news.
    await shell.script(changeSelect("Log detail", "debug"));
    await shell.waitFor(`return window.__vlt.invoke('free_space', { path: '@log' }).then((r) => r.log.some((l) => l.includes('"logLevel":"debug"')))`);
    await shell.script("document.activeElement.blur()");
    await shell.press(F1);
    await shell.waitFor("return !!document.querySelector('.tour-panel.prompt.replay')");
    await shell.press(F1);
    await shell.waitFor("return !document.querySelector('.tour')");
    await shell.press(F1);
    await shell.waitFor("return !!document.querySelector('.tour-panel.prompt.replay')");
    assert.deepEqual(await shell.script(texts(".tour-panel .tour-question, .tour-panel button")), ["Replay the launcher tour?", "YesENTER", "NoESC"]);
    await pause(300);
    await shell.screenshot("tour-replay-prompt");
    await shell.press(ENTER);
    await shell.waitFor("return window.__tour && window.__tour.step === 'download'");
    await shell.press(ENTER);
    await shell.waitFor("return !document.querySelector('.tour') && !!document.querySelector('.modal-back')");
    assert.equal(await shell.script("return window.__tour"), null);
    assert.equal(await shell.script("return document.querySelector('.modal p').textContent"), "The settings could not be saved.");
    assert.equal(await shell.script("return !!document.querySelector('.settings')"), true);
    await shell.click(".modal .btn.primary");
  });
});

describe("guided tour with the development back end", () => {
  let shell;
  before(async () => {
    shell = await startShell({ scenario: "basic" });
    await shell.setWindowSize(1280, 800);
  }, { timeout: SET_UP_MS });
  after(() => shell?.close(), { timeout: CLOSE_MS });

  test("started by the address at a named step; __tour reports what is drawn", async () => {
    await shell.open("index.html?mock=library&tour=updates");
    const report = await shell.waitFor("return window.__tour && window.__tour.step === 'updates' && window.__tour");
    assert.equal(report.index, 1);
    assert.equal(report.count, 4);
    assert.equal(report.boxes.length, 1);
    for (const box of [...report.boxes, report.panel]) assert.deepEqual(Object.keys(box).sort(), ["h", "w", "x", "y"]);
    assert.equal(await shell.script("return document.querySelector('.tour').getAttribute('aria-describedby')"), "tour-text");
    assert.deepEqual(await shell.script("return [...document.querySelectorAll('.tour-dots i')].map((i) => i.className)"), ["done", "now", "", ""]);
    assert.equal(await shell.script("return document.activeElement.textContent"), "NextENTER");
    await pause(300);
    await shell.screenshot("tour-step-updates");
  });

  test("keys move on; the last step reads Done; Escape ends and returns to the starting view", async () => {
    await shell.press(ENTER);
    await shell.waitFor("return window.__tour && window.__tour.step === 'lite'");
    assert.equal((await shell.script("return window.__tour")).boxes.length, 2);
    await pause(300);
    await shell.screenshot("tour-step-lite");
    await shell.press(RIGHT);
    await shell.waitFor("return window.__tour && window.__tour.step === 'multiplayer'");
    assert.equal(await shell.script("return document.querySelector('.tour-btn.primary').textContent"), "DoneENTER");
    // The frame is drawn round the game's buttons, not round the box they stand in.
    const framed = await shell.script(`const [box] = window.__tour.boxes;
      const buttons = [...document.querySelectorAll('.hero .actionbox .row .btn')].map((b) => b.getBoundingClientRect());
      return { box: box.w, buttons: Math.max(...buttons.map((r) => r.right)) - Math.min(...buttons.map((r) => r.left)) }`);
    assert.ok(framed.box <= framed.buttons + 40, `a frame ${framed.box} px wide round buttons ${framed.buttons} px wide`);
    await pause(300);
    await shell.screenshot("tour-step-multiplayer");
    await shell.press(F1);
    await pause(100);
    assert.equal(await shell.script("return !!document.querySelector('.tour-panel.prompt')"), false);
    await shell.press(ESCAPE);
    await shell.waitFor("return !document.querySelector('.tour')");
    assert.equal(await shell.script("return window.__tour"), null);
    assert.equal(await shell.script("return document.querySelector('.nav [aria-current=page]').textContent"), "Library");
    assert.equal(await shell.script("return document.querySelectorAll('#app .card').length"), 1);
  });

  test("an unknown step starts at the first; a click on the dim moves on only after the guard", async () => {
    await shell.open("index.html?mock=library&tour=nowhere");
    const report = await shell.waitFor("return window.__tour && window.__tour.step === 'download' && window.__tour");
    // Two Add buttons, the Discover button and the dock.
    assert.equal(report.boxes.length, 4);
    await pause(300);
    await shell.screenshot("tour-step-download");
    await shell.clickAt(4, 400);
    await shell.waitFor("return window.__tour && window.__tour.step === 'updates'");
    await shell.click(".tour-x");
    await shell.waitFor("return !document.querySelector('.tour')");
    assert.equal(await shell.script("return document.querySelector('.nav [aria-current=page]').textContent"), "Library");
  });

  test("the first offer after 750 ms; No closes it", async () => {
    await shell.open("index.html?mock=library&tour=offer");
    await shell.waitFor("return !!document.querySelector('.tour-panel.prompt.offer')");
    assert.deepEqual(await shell.script(texts(".tour-panel .tour-question, .tour-panel button")),
      ["Launcher tour, commander?", "YesENTER", "No ThanksESC"]);
    await pause(300);
    await shell.screenshot("tour-offer");
    await shell.press("n");
    await shell.waitFor("return !document.querySelector('.tour')");
    await noConsoleErrors(shell);
  });
});
