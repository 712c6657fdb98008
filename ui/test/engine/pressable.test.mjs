// The tests' check of a control that takes presses (PRESSABLE) is as strict
// as a player: it scrolls only what a player can scroll, and a control that
// a box which clips without scrolling cuts off (a card, the hero) takes no
// press. On the development back end's library, with small fixtures laid
// over it.
import assert from "node:assert/strict";
import { after, before, describe } from "node:test";
import { CLOSE_MS, SET_UP_MS, bounded } from "./setup.mjs";
import { PRESSABLE, startShell } from "./webdriver.mjs";

// Each test's bound: beyond a wait's own (90 s) and a request's (120 s), and
// ample for the longest, 2 s on 8 cores beside other work.
const test = bounded(180_000);

const pause = (ms) => new Promise((r) => setTimeout(r, ms));
// How many times the check is asked, as a wait for the control asks it.
const ASKED = 5;

describe("the tests' pressable check", () => {
  let shell;

  before(async () => {
    shell = await startShell({ scenario: "basic" });
    await shell.setWindowSize(1280, 800);
  }, { timeout: SET_UP_MS });
  after(() => shell?.close(), { timeout: CLOSE_MS });

  // What the check says each time it is asked, and where the boxes around
  // the control were scrolled to afterwards.
  async function asked(css, boxes) {
    const answers = [];
    for (let i = 0; i < ASKED; i++) {
      answers.push(await shell.script(PRESSABLE, css));
      await pause(50);
    }
    const scrolled = await shell.script("return arguments[0].map((css) => { const b = document.querySelector(css); return [b.scrollLeft, b.scrollTop]; })", boxes);
    return { answers, scrolled };
  }

  // A button laid past the foot of a box 60 px tall: clipped (overflow
  // hidden or clip) or in a box a player scrolls (auto).
  const BOXES = [
    { overflow: "hidden", pressable: false },
    { overflow: "clip", pressable: false },
    { overflow: "auto", pressable: true },
  ];
  test("a control past the edge of a box takes presses only when a player can scroll it into sight", async () => {
    await shell.open("index.html?mock=library");
    await shell.waitFor("return !!document.querySelector('#app .card')");
    await shell.script(`for (const [i, overflow] of arguments[0].entries()) {
      const box = document.createElement("div");
      box.id = "fixture-" + overflow;
      box.style.cssText = "position: fixed; top: 120px; width: 200px; height: 60px; z-index: 50; background: #234; overflow: " + overflow + "; left: " + (40 + i * 240) + "px";
      box.innerHTML = '<div style="height: 240px"><button style="margin-top: 150px">Past the foot</button></div>';
      document.body.append(box);
    }`, BOXES.map((b) => b.overflow));
    try {
      const results = [];
      for (const { overflow } of BOXES) {
        const { answers, scrolled } = await asked(`#fixture-${overflow} button`, [`#fixture-${overflow}`]);
        const point = answers.find((a) => a);
        const inside = point && await shell.script(`const b = document.querySelector(arguments[0]).getBoundingClientRect();
          return arguments[1].x >= b.left && arguments[1].x < b.right && arguments[1].y >= b.top && arguments[1].y < b.bottom`, `#fixture-${overflow}`, point);
        results.push({ overflow, pressable: !!point && inside, scrolled: scrolled[0][1] > 0 });
      }
      await shell.screenshot("pressable-fixtures");
      assert.deepEqual(results, BOXES.map(({ overflow, pressable }) => ({ overflow, pressable, scrolled: pressable })),
        "whether the control takes presses, in its box's visible part, and whether its box was scrolled");
    } finally {
      await shell.script("document.querySelectorAll('[id^=fixture-]').forEach((e) => e.remove())");
    }
  });

  // A card's main button (Update) moved (positioned, so nothing else
  // moves) below the card's foot, where the card, which clips, cuts it off.
  test("a card's button clipped off by its card takes no press, and the card is not scrolled", async () => {
    await shell.open("index.html?mock=library");
    const card = ".card[data-game=irm]";
    const button = `${card} .foot .btn.primary`;
    await shell.waitFor(`return !!document.querySelector(${JSON.stringify(button)}) && !document.querySelector("#app .settling")`);
    assert.ok(await shell.script(PRESSABLE, button), "the card's button in its place takes presses");
    await shell.script(`const button = document.querySelector(arguments[0]);
      button.style.position = "relative";
      button.style.top = (document.querySelector(arguments[1]).getBoundingClientRect().bottom - button.getBoundingClientRect().top + 40) + "px";`, button, card);
    const { answers, scrolled } = await asked(button, [card, "#main"]);
    await shell.screenshot("pressable-button-clipped");
    assert.deepEqual(answers, Array(ASKED).fill(null), "what the check says of the clipped button");
    assert.deepEqual(scrolled[0], [0, 0], "the card's scroll");
  });
});
