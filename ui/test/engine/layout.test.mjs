// The frame holds together at 1000 and 1280 px: a full dock, long unbroken
// words from the catalogue and long error texts stay inside the window, with
// every button of the header, dock and banners reachable. Against a scripted
// back end that shows the snapshot each test builds ("staged").
import assert from "node:assert/strict";
import { after, before, describe } from "node:test";
import { CLOSE_MS, SET_UP_MS, bounded, startStaged } from "./setup.mjs";
import { gameLike, stageSnapshot } from "./snapshots.mjs";
import { xdotool } from "./webdriver.mjs";

// Each test's bound: beyond a wait's own (90 s) and a request's (120 s), and
// ample for the longest, 9 s on 8 cores beside other work.
const test = bounded(240_000);

const MB = 1024 * 1024;
const WORD = "Ironmarchcampaign".repeat(8).slice(0, 120);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const texts = (css) => `return [...document.querySelectorAll(${JSON.stringify(css)})].map((e) => e.textContent)`;

// What lies outside the window: the page's own width, the view's scroll
// width, and each button of the header, dock and banners not wholly inside it.
const SPILL = `const w = innerWidth, h = innerHeight;
  const out = [...document.querySelectorAll('.topbar button, .dock button, .banner button')].filter((b) => {
    const r = b.getBoundingClientRect();
    return r.left < 0 || r.top < 0 || r.right > w || r.bottom > h;
  }).map((b) => b.textContent);
  const main = document.getElementById('main');
  return { scrollWidth: document.documentElement.scrollWidth, width: w, out,
    mainScroll: main.scrollWidth, mainWidth: main.clientWidth };`;

// Where each card's cover shows its wordmark (the white letters of the
// built-in art): the space between the letters and each edge of the card's
// picture, in pixels of the window, from the picture's own pixels placed as
// the style places them (cover, and the background position).
const WORDMARKS = `const done = arguments[arguments.length - 1];
  Promise.all([...document.querySelectorAll('#app .card .art')].map(async (art) => {
    const style = getComputedStyle(art);
    const image = new Image();
    image.src = /url\\("?([^")]*)"?\\)/.exec(style.backgroundImage)[1];
    await image.decode();
    const iw = image.naturalWidth, ih = image.naturalHeight;
    const canvas = document.createElement('canvas');
    canvas.width = iw;
    canvas.height = ih;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const { data } = context.getImageData(0, 0, iw, ih);
    let left = iw, right = -1, top = ih, bottom = -1;
    for (let y = 0; y < ih; y++) for (let x = 0; x < iw; x++) {
      const i = (y * iw + x) * 4;
      if (data[i] < 225 || data[i + 1] < 225 || data[i + 2] < 225) continue;
      left = Math.min(left, x); right = Math.max(right, x); top = Math.min(top, y); bottom = Math.max(bottom, y);
    }
    const w = art.clientWidth, h = art.clientHeight;
    const scale = Math.max(w / iw, h / ih);
    const [px, py] = style.backgroundPosition.split(' ').map((p) => parseFloat(p) / 100);
    const x0 = (w - iw * scale) * px, y0 = (h - ih * scale) * py;
    return { game: art.closest('[data-game]').dataset.game, found: right >= 0,
      left: Math.round(x0 + left * scale), right: Math.round(w - x0 - (right + 1) * scale),
      top: Math.round(y0 + top * scale), bottom: Math.round(h - y0 - (bottom + 1) * scale) };
  })).then(done, (e) => done(String(e)));`;

// Each toast's box and every button it meets: buttons of the header,
// banners, dock and view as they show (one in the view cut to the view), or
// with a dialog or the first-run screen open, that layer's own (the frame
// beneath takes no press then).
const TOASTS_OVER_BUTTONS = `const main = document.getElementById('main').getBoundingClientRect();
  const layer = document.querySelector('body > #consent, body > .modal-back');
  const buttons = [...document.querySelectorAll(layer ? '#consent button, .modal-back button' : '#app button')].filter((b) => getComputedStyle(b).visibility === 'visible');
  return [...document.querySelectorAll('.toast')].flatMap((t) => {
    const box = t.getBoundingClientRect();
    return buttons.filter((b) => {
      const r = b.getBoundingClientRect();
      const inMain = !!b.closest('#main');
      const top = Math.max(r.top, inMain ? main.top : -Infinity), bottom = Math.min(r.bottom, inMain ? main.bottom : Infinity);
      return r.width > 0 && bottom > top && Math.min(r.right, box.right) > Math.max(r.left, box.left)
        && Math.min(bottom, box.bottom) > Math.max(top, box.top);
    }).map((b) => \`\${t.textContent} over \${b.textContent || b.getAttribute('aria-label')}\`);
  });`;

// What of each toast is not shown: an element of it whose content is cut
// (scrolls inside it, or drawn with an ellipsis or a line limit), text
// outside its box, or a box outside the window.
const TOASTS_CUT = `return [...document.querySelectorAll('.toast')].flatMap((t) => {
    const cut = [];
    const box = t.getBoundingClientRect();
    for (const e of [t, ...t.querySelectorAll('*')]) {
      const s = getComputedStyle(e);
      if (e.scrollHeight > e.clientHeight + 1 || e.scrollWidth > e.clientWidth + 1) cut.push('content scrolls in ' + e.tagName);
      if (s.textOverflow === 'ellipsis' || !/^(none|0)?$/.test(s.webkitLineClamp ?? '')) cut.push('text limited in ' + e.tagName);
    }
    const range = document.createRange();
    range.selectNodeContents(t);
    const text = range.getBoundingClientRect();
    if (text.left < box.left - 1 || text.right > box.right + 1 || text.top < box.top - 1 || text.bottom > box.bottom + 1) cut.push('text outside its box');
    if (box.left < 0 || box.top < 0 || box.right > innerWidth || box.bottom > innerHeight) cut.push('box outside the window');
    return cut.map((c) => \`\${t.textContent}: \${c}\`);
  });`;

// Each part of the frame or of an open layer a toast's box meets: the
// header, what shows of the view, the banners, the dock, the dialog's box,
// the first-run screen (those named in the argument, else all).
const TOASTS_OVER_FRAME = `const all = { header: '#app > .topbar', view: '#main', banner: '#app .banner', dock: '#app > .dock', dialog: '.modal', 'first-run screen': '#consent' };
  const names = arguments[0] ?? Object.keys(all);
  const boxes = names.flatMap((name) => [...document.querySelectorAll(all[name])].map((e) => ({ name, r: e.getBoundingClientRect() })))
    .filter(({ r }) => r.width > 0 && r.height > 0);
  return [...document.querySelectorAll('.toast')].flatMap((t) => {
    const box = t.getBoundingClientRect();
    return boxes.filter(({ r }) => Math.min(r.right, box.right) > Math.max(r.left, box.left) + 0.5
      && Math.min(r.bottom, box.bottom) > Math.max(r.top, box.top) + 0.5).map(({ name }) => \`\${t.textContent} over the \${name}\`);
  });`;

// The contrast of each text drawn inside the elements a selector picks,
// against what lies behind it: the backgrounds of the text's element and its
// ancestors composited from the window up (an element's absolutely placed
// ::before and ::after lie over its own background, beneath its content).
// A gradient counts by its worst colour under the text: sampled at the
// text's two ends along a vertical or horizontal gradient and at each stop
// between (every stop of any other). A picture counts as anything from black
// to white. Answers each text with its lowest ratio.
const CONTRAST = `const selector = arguments[0];
  const parse = (css) => {
    let m = /^rgba?\\(([^)]*)\\)/.exec(css);
    if (m) { const v = m[1].split(/[\\s,\\/]+/).filter(Boolean).map(Number); return [v[0], v[1], v[2], v[3] ?? 1]; }
    m = /^color\\(srgb ([^)]*)\\)/.exec(css);
    if (m) { const v = m[1].split(/[\\s\\/]+/).filter(Boolean).map(Number); return [v[0] * 255, v[1] * 255, v[2] * 255, v[3] ?? 1]; }
    return null;
  };
  const over = (top, under) => { const a = top[3]; return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)); };
  const lum = (c) => { const [r, g, b] = c.map((v) => { const x = v / 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; }); return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
  const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
  // Top-level parts of a function's arguments.
  const split = (text) => { const parts = []; let depth = 0, from = 0;
    for (let i = 0; i < text.length; i++) { const c = text[i];
      if (c === '(') depth++; else if (c === ')') depth--; else if (c === ',' && depth === 0) { parts.push(text.slice(from, i).trim()); from = i + 1; } }
    parts.push(text.slice(from).trim()); return parts; };
  const images = (css) => split(css).filter((p) => p && p !== 'none');
  // The colours a gradient shows between the fractions t0 and t1 of its line.
  const gradient = (image, box, text) => {
    const kind = /^([a-z-]+)\\(/.exec(image)[1];
    const parts = split(image.slice(kind.length + 1, -1));
    let axis = 'all';
    if (kind === 'linear-gradient') {
      const first = parts[0];
      const direction = /^(to |-?[\\d.]+deg)/.test(first) ? parts.shift() : 'to bottom';
      axis = { 'to bottom': 'down', '180deg': 'down', 'to top': 'up', '0deg': 'up', 'to right': 'right', '90deg': 'right', 'to left': 'left', '270deg': 'left' }[direction] ?? 'all';
    }
    const stops = parts.map((p) => { const m = /^(.*\\))\\s*([-\\d.]+(%|px))?/.exec(p) ?? [p, p, null];
      return { color: parse(m[1].trim()), at: m[2] ?? null }; }).filter((s) => s.color);
    const length = axis === 'down' || axis === 'up' ? box.height : box.width;
    stops.forEach((s, i) => { s.t = s.at === null ? null : s.at.endsWith('%') ? parseFloat(s.at) / 100 : parseFloat(s.at) / length; });
    if (stops.length === 0) return [];
    if (stops[0].t === null) stops[0].t = 0;
    if (stops[stops.length - 1].t === null) stops[stops.length - 1].t = 1;
    for (let i = 1; i < stops.length; i++) if (stops[i].t === null) {
      let j = i; while (stops[j].t === null) j++;
      for (let k = i; k < j; k++) stops[k].t = stops[i - 1].t + (stops[j].t - stops[i - 1].t) * (k - i + 1) / (j - i + 1);
    }
    if (axis === 'all' || /repeating/.test(kind)) return stops.map((s) => s.color);
    const along = { down: [text.top - box.top, text.bottom - box.top], up: [box.bottom - text.bottom, box.bottom - text.top],
      right: [text.left - box.left, text.right - box.left], left: [box.right - text.right, box.right - text.left] }[axis].map((v) => v / length);
    // Premultiplied, as the engine blends a gradient's stops.
    const at = (t) => { let i = stops.findIndex((s) => s.t >= t); if (i <= 0) return stops[i < 0 ? stops.length - 1 : 0].color;
      const a = stops[i - 1], b = stops[i], f = (t - a.t) / ((b.t - a.t) || 1);
      const alpha = a.color[3] + (b.color[3] - a.color[3]) * f;
      const rgb = [0, 1, 2].map((k) => (a.color[k] * a.color[3] + (b.color[k] * b.color[3] - a.color[k] * a.color[3]) * f) / (alpha || 1));
      return [...rgb, alpha]; };
    return [at(along[0]), at(along[1]), ...stops.filter((s) => s.t > along[0] && s.t < along[1]).map((s) => s.color)];
  };
  // The backgrounds beneath a text, each as the colours it may show there.
  const behind = (node, text) => {
    const chain = [];
    for (let n = node; n; n = n.parentElement) chain.unshift(n);
    let under = [[255, 255, 255]];
    let opacity = 1;
    for (const n of chain) {
      const box = n.getBoundingClientRect();
      opacity *= Number(getComputedStyle(n).opacity);
      const styles = [getComputedStyle(n)];
      for (const pseudo of ['::before', '::after']) {
        const s = getComputedStyle(n, pseudo);
        if (s.content !== 'none' && s.display !== 'none' && /absolute|fixed/.test(s.position)) styles.push(s);
      }
      for (const s of styles) {
        const layers = [[parse(s.backgroundColor)], ...images(s.backgroundImage).reverse().map((image) =>
          /gradient\\(/.test(image) ? gradient(image, box, text) : null)];
        for (const layer of layers) {
          if (layer === null) { under = [[0, 0, 0], [255, 255, 255]]; continue; }
          const colours = layer.filter((c) => c && c[3] > 0);
          if (colours.length === 0) continue;
          under = under.flatMap((u) => colours.map((c) => over([c[0], c[1], c[2], c[3] * opacity], u)));
        }
      }
    }
    return { under, opacity };
  };
  const results = [];
  for (const root of document.querySelectorAll(selector)) {
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let t = walker.nextNode(); t; t = walker.nextNode()) {
      if (!t.textContent.trim()) continue;
      const node = t.parentElement;
      const style = getComputedStyle(node);
      const range = document.createRange();
      range.selectNodeContents(t);
      const text = range.getBoundingClientRect();
      if (style.visibility !== 'visible' || text.width < 2 || text.height < 2) continue;
      const { under, opacity } = behind(node, text);
      const ink = parse(style.color);
      const worst = Math.min(...under.map((u) => ratio(over([ink[0], ink[1], ink[2], ink[3] * opacity], u), u)));
      results.push({ text: t.textContent.trim().slice(0, 40), where: node.className || node.tagName, ratio: Math.round(worst * 100) / 100 });
    }
  }
  return results;`;


async function assertInside(shell, what) {
  const spill = await shell.script(SPILL);
  assert.ok(spill.scrollWidth <= spill.width, `${what}: the page is ${spill.scrollWidth} px wide in ${spill.width}`);
  assert.ok(spill.mainScroll <= spill.mainWidth, `${what}: the view scrolls sideways (${spill.mainScroll} px in ${spill.mainWidth})`);
  assert.deepEqual(spill.out, [], `${what}: buttons outside the window`);
}

function progress(rate, done = 3.1 * MB) {
  return { phase: "downloading", bytesDone: done, bytesTotal: 7.8 * MB, chunksDone: 2, chunksTotal: 4, filesDone: 0, filesTotal: 3, rateBps: rate };
}

function job(kind, changes = {}) {
  return { kind, progress: progress(9.6 * MB), paused: false, error: null, finished: false, message: null, ...changes };
}

const REQUIREMENTS = {
  schemaVersion: 1,
  minimum: { os: "Windows 10 64-bit", ram: 8 },
  recommended: { os: "Windows 11 64-bit", ram: 16 },
};

// The snapshots of the cases, each built from the scripted one.
const CASES = {
  "three downloads": (base) => ({
    ...base,
    games: [
      gameLike(base, "irm", "Ironmarch", { status: "updating", job: job("updating") }),
      gameLike(base, "scrapwell", "Scrapwell", { installed: null, status: "installing", job: job("installing", { progress: progress(21.4 * MB) }) }),
      gameLike(base, "fathomline", "Fathomline", { installed: null, status: "paused", job: job("installing", { paused: true }) }),
    ],
  }),
  "a 120-character name": (base) => ({
    ...base,
    games: [
      // Asks before updating: its name is in an update banner too.
      gameLike(base, "irm", WORD, { autoUpdate: false, status: "updateAvailable", latest: { ...base.games[0].latest, latestBuild: 13 } }),
      gameLike(base, "longjob", WORD, { installed: null, status: "installing", job: job("installing") }),
    ],
  }),
  "a 120-character error banner": (base) => ({
    ...base,
    catalogError: { kind: "other", message: WORD, detail: "", retryable: true },
  }),
  "a long tagline": (base) => {
    const game = gameLike(base, "irm", "Ironmarch", {
      releaseNotes: [WORD],
      job: { kind: "updating", progress: null, paused: false, finished: true, message: null, error: { kind: "other", message: WORD, detail: "", retryable: true } },
    });
    Object.assign(game.entry, { tagline: WORD, description: WORD, pcRequirements: REQUIREMENTS });
    return { ...base, games: [game] };
  },
};

describe("the frame within the window", () => {
  let shell;
  let base;

  // A click that meets a frame redrawn in between looks for its element again.
  async function click(css) {
    for (let tries = 1; ; tries++) {
      try {
        return await shell.click(css);
      } catch (error) {
        if (tries >= 20 || !/stale element|no such element/.test(String(error))) throw error;
      }
    }
  }

  // Shows a snapshot and waits until the page has drawn it.
  const stage = (snapshot, drawn) => stageSnapshot(shell, snapshot, drawn);

  before(async () => {
    // The X pointer rests off the window (its corner at the screen's), as a
    // player's hand away from the mouse: toasts wait while it rests in the
    // band of the view they take, and the window grows under it.
    xdotool("mousemove", 1599, 999);
    ({ shell, base } = await startStaged());
  }, { timeout: SET_UP_MS });
  after(() => shell?.close(), { timeout: CLOSE_MS });

  // Every text of the dock, card chips, banners and the hero's progress
  // against what lies behind it, in both themes (the toasts' with the banners).
  for (const theme of ["dark", "light"]) {
    for (const [width, height] of [[1000, 700], [1280, 800]]) {
      test(`${theme} theme, ${width} × ${height}: the texts stand out 4.5:1 from what lies behind them`, async () => {
        await shell.setWindowSize(width, height);
        const snapshot = bannerCase(`contrast ${theme} ${width}`, BANNERS["all of them"]);
        snapshot.settings.theme = theme;
        snapshot.unsigned = true;
        snapshot.games[0].channel = "beta";
        snapshot.games.push(gameLike(base, "saltmarsh", "Saltmarsh", { installed: null, status: "paused", job: job("installing", { paused: true }) }));
        const low = (list) => list.filter((t) => t.ratio < 4.5);
        try {
          // From the page as the suite started, with no job just ended.
          await shell.open("index.html");
          await stage(base, "return !document.querySelector('.banner')");
          await shell.open("index.html");
          // The toasts are measured where they are sure to show, with the banners.
          await stage(snapshot, `return document.documentElement.dataset.theme === ${JSON.stringify(theme)}`);
          for (const css of [".dock", ".card .chip", ".card .tagline", ".card .btn", ".banner", ".topbar .badge"]) {
            // Cards that just came are drawn quieter for a second.
            await shell.waitFor("return !document.querySelector('.settling')");
            const measured = await shell.script(CONTRAST, css);
            assert.ok(measured.length > 0, `${css}: no text measured`);
            assert.deepEqual(low(measured), [], `library, ${css}`);
          }
          await shell.screenshot(`layout-contrast-${theme}-library-${width}x${height}`);
          await shell.open("index.html?view=detail:scrapwell");
          // The toasts stand in the header, over the same ground on every view.
          await shell.waitFor("return !!document.querySelector('.hero .progress-line')");
          for (const css of [".hero .title", ".hero .progress-line", ".hero .chip", ".detail .panel h3", ".dock"]) {
            await shell.waitFor("return !document.querySelector('.settling')");
            const measured = await shell.script(CONTRAST, css);
            assert.ok(measured.length > 0, `${css}: no text measured`);
            assert.deepEqual(low(measured), [], `game page, ${css}`);
          }
          await shell.screenshot(`layout-contrast-${theme}-game-page-${width}x${height}`);
          await shell.open("index.html?view=settings");
          await shell.waitFor("return !!document.querySelector('.settings section h2')");
          const headings = await shell.script(CONTRAST, ".settings section h2");
          assert.ok(headings.length > 0, "settings headings: no text measured");
          assert.deepEqual(low(headings), [], "settings, section headings");
        } finally {
          await shell.open("index.html");
          await stage(base, "return document.documentElement.dataset.theme === 'dark' && !document.querySelector('.banner')");
        }
      });
    }
  }

  // Each game's accent as text on the light page (panel headings, card and
  // discover taglines) is the lightest shade of the accent that stands out
  // 4.5:1, not one far darker: the games stay told apart by colour.
  test("light theme: each game's accent text is the lightest shade of its accent that stands out 4.5:1", async () => {
    await shell.setWindowSize(1280, 800);
    const snapshot = structuredClone(base);
    snapshot.settings.theme = "light";
    const ids = [["irm", "Ironmarch"], ["scrapwell", "Scrapwell"], ["fathomline", "Fathomline"]];
    snapshot.games = ids.map(([id, name]) => gameLike(base, id, name));
    const outside = structuredClone(snapshot);
    outside.games = ids.map(([id, name]) => gameLike(base, id, name, { installed: null, status: "notInstalled" }));
    const measured = {};
    const note = (where, list) => {
      assert.ok(list.length > 0, `${where}: no text measured`);
      for (const t of list) (measured[where] ??= []).push(t.ratio);
    };
    try {
      await shell.open("index.html");
      await stage(snapshot, "return document.documentElement.dataset.theme === 'light' && document.querySelectorAll('#app .card').length === 3");
      await shell.waitFor("return !document.querySelector('.settling')");
      const colours = await shell.script(`return [...document.querySelectorAll('.card .tagline')].map((t) => [t.closest('[data-game]').dataset.game, getComputedStyle(t).color])`);
      assert.equal(new Set(colours.map(([, c]) => c)).size, 3, `the games' taglines share a colour: ${JSON.stringify(colours)}`);
      for (const [id] of ids) note(`${id} card tagline`, await shell.script(CONTRAST, `.card[data-game=${id}] .tagline`));
      for (const [id] of ids) {
        await shell.open(`index.html?view=detail:${id}`);
        await shell.waitFor("return !!document.querySelector('.detail .panel h3') && !document.querySelector('.settling')");
        note(`${id} panel headings`, await shell.script(CONTRAST, ".detail .panel h3"));
      }
      await shell.open("index.html?view=discover");
      await stage(outside, "return document.querySelectorAll('.feature .tagline').length === 3");
      for (const [id] of ids) note(`${id} discover tagline`, await shell.script(CONTRAST, `.feature[data-game=${id}] .tagline`));
      await shell.screenshot("layout-accent-text-light-discover");
      for (const [where, ratios] of Object.entries(measured)) {
        for (const r of ratios) assert.ok(r >= 4.5 && r < 4.8, `${where}: ${r}:1`);
      }
    } finally {
      // Staged first: a page opened with no game in the library starts on Discover.
      await stage(base, "return document.documentElement.dataset.theme === 'dark'");
      await shell.open("index.html");
      await shell.waitFor("return document.querySelectorAll('#app .card').length === 1");
    }
  });

  for (const width of [1000, 1280]) {
    test(`${width} px: the three-download dock`, async () => {
      await shell.setWindowSize(width, 800);
      await stage(CASES["three downloads"](base), "return document.querySelectorAll('.dock .job').length === 3");
      await assertInside(shell, "three downloads");
      assert.equal(await shell.script("return document.querySelector('.nav [data-key=\"nav:downloads\"]').textContent"), "Downloads (3)");
      assert.deepEqual(await shell.script(texts(".dock .job button")), ["Pause", "Pause", "Resume"]);
      // Each figure on one line.
      assert.deepEqual(await shell.script("return [...document.querySelectorAll('.dock .phase')].map((p) => p.getClientRects().length)"),
        [1, 1, 1, 1, 1, 1]);
      await shell.screenshot(`layout-dock-three-${width}`);
      await click(".nav [data-key='nav:downloads']");
      await shell.waitFor("return document.querySelectorAll('.dl-row').length === 3");
      await assertInside(shell, "downloads view");
      const rows = await shell.script(`return [...document.querySelectorAll('.dl-row button')].filter((b) =>
        b.getBoundingClientRect().right > document.getElementById('main').getBoundingClientRect().right).length`);
      assert.equal(rows, 0);
      await shell.screenshot(`layout-downloads-three-${width}`);
      await click(".nav [data-key='nav:library']");
    });

    test(`${width} px: a 120-character name in the card, the banner and the dock`, async () => {
      await shell.setWindowSize(width, 800);
      await stage(CASES["a 120-character name"](base), "return document.querySelectorAll('.dock .job').length === 1 && !!document.querySelector('.banner .btn')");
      await assertInside(shell, "long name");
      await shell.screenshot(`layout-long-name-${width}`);
    });

    test(`${width} px: a 120-character catalogue error`, async () => {
      await shell.setWindowSize(width, 800);
      await stage(CASES["a 120-character error banner"](base), "return document.querySelector('.banner .btn')?.textContent === 'Try again'");
      await assertInside(shell, "long error");
      await shell.screenshot(`layout-long-error-${width}`);
    });

    test(`${width} px: a long tagline, description, release note and notice on the card and the game page`, async () => {
      await shell.setWindowSize(width, 800);
      await stage(CASES["a long tagline"](base), `return document.querySelector('.card .tagline')?.textContent === ${JSON.stringify(WORD)}`);
      await assertInside(shell, "library");
      assert.equal(await shell.script(`const e = document.querySelector('.card .tagline'); const text = document.createRange();
        text.selectNodeContents(e); return text.getBoundingClientRect().right <= e.getBoundingClientRect().right + 1`), true);
      await shell.screenshot(`layout-long-tagline-${width}`);
      await click(".card h2");
      await shell.waitFor("return !!document.querySelector('.detail .about')");
      await assertInside(shell, "game page");
      // Every text block's text stays inside its own box.
      const spilt = await shell.script(`return [...document.querySelectorAll('.hero .tag, .about p, .panel li, .detail .notice')].filter((e) => {
        const text = document.createRange();
        text.selectNodeContents(e);
        return text.getBoundingClientRect().right > e.getBoundingClientRect().right + 1;
      }).map((e) => e.className || e.tagName)`);
      assert.deepEqual(spilt, []);
      await shell.screenshot(`layout-long-tagline-game-page-${width}`);
      await click(".hero .back");
      await shell.waitFor("return !!document.querySelector('#app .card')");
    });
  }

  for (const width of [1000, 1280]) {
    test(`${width} px: each cover's wordmark stays inside its card, clear of the edges`, async () => {
      await shell.setWindowSize(width, 800);
      await stage(CASES["three downloads"](base), "return document.querySelectorAll('#app .card .art').length === 3");
      const marks = await shell.asyncScript(WORDMARKS);
      assert.equal(marks.length, 3, String(marks));
      for (const mark of marks) {
        assert.ok(mark.found, `${mark.game}: a wordmark`);
        for (const side of ["left", "right", "top", "bottom"]) assert.ok(mark[side] >= 8, `${mark.game}: ${mark[side]} px to the ${side} edge`);
      }
      await shell.screenshot(`layout-covers-${width}`);
    });
  }

  test("the look: requirement accent, art not repeated, the title clear of the back button", async () => {
    await shell.setWindowSize(1000, 800);
    const snapshot = CASES["a long tagline"](base);
    snapshot.games[0].entry.displayName = "Ironmarch the very long siege of the northern pass";
    await stage(snapshot, "return document.querySelector('.card h2')?.textContent.startsWith('Ironmarch the')");
    assert.equal(await shell.script("return getComputedStyle(document.querySelector('.card .art')).backgroundRepeat"), "no-repeat");
    await click(".card h2");
    await shell.waitFor("return !!document.querySelector('#sysreq .sr-recommended')");
    const look = await shell.script(`const style = (css) => getComputedStyle(document.querySelector(css));
      const back = document.querySelector('.hero .back').getBoundingClientRect();
      const chips = document.querySelector('.hero .chip-row').getBoundingClientRect();
      return {
        minimum: style('#sysreq .sr-minimum').borderTopColor,
        recommended: style('#sysreq .sr-recommended').borderTopColor,
        line: style('#sysreq .sr-recommended').boxShadow,
        hero: style('.hero').backgroundRepeat,
        titleLines: document.querySelector('.hero h1').getClientRects().length,
        gap: chips.top - back.bottom,
      };`);
    assert.notEqual(look.recommended, look.minimum);
    assert.match(look.line, /inset/);
    assert.equal(look.hero, "no-repeat");
    assert.ok(look.gap >= 8, `back button and chips ${look.gap} px apart`);
    await shell.screenshot("layout-game-page-look");
  });

  // After a failed update a card and the game page offer Update and Play,
  // with Cancel's place kept empty: the two stand together, the empty place
  // beside them, at both widths (the game page's hero stacks at 1000 px).
  for (const width of [1000, 1280]) {
    test(`${width} px: the place kept for Cancel never parts a row's buttons`, async () => {
      await shell.setWindowSize(width, 800);
      const failed = gameLike(base, "irm", "Ironmarch", {
        status: "updateAvailable",
        latest: { ...base.games[0].latest, latestBuild: 13 },
        job: { kind: "updating", progress: null, paused: false, finished: true, message: null, error: { kind: "other", message: "The disk is full.", detail: "", retryable: true } },
      });
      await shell.open("index.html");
      await stage({ ...base, games: [failed] }, "return !!document.querySelector('.card[data-game=irm] .foot .slot')");
      // The row's pieces from left to right: visible buttons by their text, the empty place as "slot".
      const row = (css) => `return [...document.querySelector(${JSON.stringify(css)}).children]
        .map((c) => ({ what: c.classList.contains('slot') ? 'slot' : c.textContent, box: c.getBoundingClientRect() }))
        .sort((a, b) => a.box.left - b.box.left)
        .map(({ what, box }) => ({ what, left: box.left, right: box.right, top: box.top }))`;
      const together = (pieces, where) => {
        const shown = pieces.map((p) => p.what).filter((w) => w !== "slot");
        assert.deepEqual(shown, ["Update", "Play"], where);
        const order = pieces.map((p) => p.what);
        assert.ok(order.indexOf("slot") === 0 || order.indexOf("slot") === order.length - 1, `${where}: ${order.join(" ")}`);
      };
      together(await shell.script(row(".card[data-game=irm] .foot")), "card");
      await shell.screenshot(`layout-cancel-place-card-${width}`);
      await shell.open("index.html?view=detail:irm");
      await shell.waitFor("return !!document.querySelector('.hero .actionbox .row .slot')");
      together(await shell.script(row(".hero .actionbox .row")), "game page");
      await shell.screenshot(`layout-cancel-place-game-page-${width}`);
      await shell.open("index.html");
      await shell.waitFor("return !!document.querySelector('#app .card')");
    });
  }

  test("a card the settle rule holds shows it; Fathomline's card title is in its display face", async () => {
    await shell.setWindowSize(1280, 800);
    const irm = gameLike(base, "irm", "Ironmarch");
    await shell.open("index.html");
    await stage({ ...base, games: [irm] }, "return document.querySelectorAll('#app .card').length === 1");
    // Fathomline comes into the library in the view shown: its card is held for a second.
    await stage({ ...base, games: [irm, gameLike(base, "fathomline", "Fathomline")] },
      "return !!document.querySelector('.card[data-game=fathomline]')");
    const held = await shell.waitFor(`const card = document.querySelector('.card[data-game=fathomline]');
      if (!card.classList.contains('settling')) return null;
      const style = getComputedStyle(card);
      return { cursor: style.cursor, opacity: style.opacity };`);
    assert.deepEqual(held, { cursor: "progress", opacity: "0.6" });
    await shell.waitFor("return !document.querySelector('.card.settling')");
    const settled = await shell.script("const s = getComputedStyle(document.querySelector('.card[data-game=fathomline]')); return { cursor: s.cursor, opacity: s.opacity }");
    assert.deepEqual(settled, { cursor: "pointer", opacity: "1" });
    // The card's title takes the face and weight of the game's own page title.
    const title = (css) => `const s = getComputedStyle(document.querySelector(${JSON.stringify(css)}));
      return { family: s.fontFamily, weight: s.fontWeight, spacing: s.letterSpacing, upper: s.textTransform }`;
    const card = await shell.script(title(".card[data-game=fathomline] h2"));
    await shell.screenshot("layout-fathomline-card");
    await shell.open("index.html?view=detail:fathomline");
    await shell.waitFor("return !!document.querySelector('.hero h1')");
    const hero = await shell.script(title(".hero h1"));
    assert.deepEqual({ ...card, spacing: parseFloat(card.spacing) > 0 }, { ...hero, spacing: true });
    await shell.open("index.html");
    await shell.waitFor("return !!document.querySelector('#app .card')");
  });

  // Toasts come and go while the player works: their room at the view's
  // foot opens and closes without anything moving, the view scrolled to its
  // end included (its last buttons are where a player presses), and the
  // first-run screen's buttons likewise.
  for (const [width, height] of [[960, 600], [1280, 800]]) {
    test(`${width} × ${height}: toasts have a room of their own, whole, side by side when they fit; nothing moves as they come and go`, async () => {
      await shell.setWindowSize(width, height);
      const done = (message) => ({ kind: "verifying", progress: null, paused: false, error: null, finished: true, message });
      // Two games outside the library (nothing of them drawn in the view)
      // whose jobs end, with the longest message and a short one.
      const quiet = CASES["three downloads"](base);
      const outside = { installed: null, status: "notInstalled", resumable: false, job: null };
      quiet.games.push(gameLike(base, "tidewright", "Tidewright", outside), gameLike(base, "saltmarsh", "Saltmarsh", outside));
      const toasted = (tag) => {
        const snapshot = structuredClone(quiet);
        snapshot.games[3].job = done(`Repaired 1284 damaged or missing file(s); downloaded 40962.5 MB. ${tag}`);
        snapshot.games[4].job = done(`All 212 files are intact. ${tag}`);
        return snapshot;
      };
      // Where every control of the frame and the first-run screen stands.
      const controls = `return [...document.querySelectorAll('#app button, #app select, #consent button, #consent input')]
        .filter((c) => c.getClientRects().length > 0)
        .map((c) => { const r = c.getBoundingClientRect(); return \`\${c.textContent || c.getAttribute('aria-label')} \${r.left},\${r.top},\${r.width}\`; })`;
      const scrollEnd = (css) => `const box = document.querySelector(${JSON.stringify(css)}); box.scrollTop = box.scrollHeight;
        return box.scrollHeight - box.clientHeight - box.scrollTop < 1`;
      const scenes = [
        ["library", "#main", quiet],
        ["first-run screen", "#consent", { ...structuredClone(quiet), consentRequired: true,
          settings: { ...structuredClone(quiet.settings), consent: { ...quiet.settings.consent, acceptedVersion: 0 } } }],
      ];
      for (const [scene, scroller, snapshot] of scenes) {
        await shell.open("index.html");
        await stage(snapshot, `return !!document.querySelector(${JSON.stringify(scroller)}) && document.querySelectorAll('.dock .job').length === 3`);
        await shell.waitFor("return !document.querySelector('.settling')");
        await shell.waitFor(scrollEnd(scroller));
        const before = await shell.script(controls);
        const later = structuredClone(toasted(scene));
        later.consentRequired = snapshot.consentRequired;
        later.settings = snapshot.settings;
        await stage(later, "return true");
        const shown = await shell.waitFor(`if (document.querySelectorAll('.toast').length !== 2) return null;
          const at = (() => { ${controls} })();
          const room = document.querySelector(${JSON.stringify(scroller)}).getBoundingClientRect();
          const foot = Math.min(...[...document.querySelectorAll('#app > .banners, #app > .dock')].map((e) => e.getBoundingClientRect().top));
          const toasts = [...document.querySelectorAll('.toast')].map((t) => {
            const r = t.getBoundingClientRect();
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, through: !t.contains(hit) };
          });
          return { at, toasts, roomBottom: room.bottom, foot, measures: (() => { ${toastsShown("return true")} })() };`,
        scene === "library" ? null : ["first-run screen"]);
        assert.deepEqual(shown.at, before, `${scene}: controls moved as the toasts came`);
        assert.deepEqual(shown.measures, { buttons: [], cut: [], over: [] }, scene);
        for (const t of shown.toasts) {
          assert.equal(t.through, true, `${scene}: a press on a toast reaches what lies beneath`);
          // In their room: below the view (or the first-run screen), above the banners and the dock.
          assert.ok(t.top >= shown.roomBottom - 0.5, `${scene}: a toast at ${t.top}, the scroll area ends at ${shown.roomBottom}`);
          if (scene === "library") assert.ok(t.bottom <= shown.foot + 0.5, `${scene}: a toast ends at ${t.bottom}, the banners begin at ${shown.foot}`);
        }
        // At 1280 px the two stand side by side, the newer at the right.
        if (width === 1280) assert.ok(shown.toasts[0].right <= shown.toasts[1].left, JSON.stringify(shown.toasts));
        await shell.screenshot(`layout-toasts-room-${scene.replace(/ /g, "-")}-${width}x${height}`);
        await shell.waitFor("return document.querySelectorAll('.toast').length === 0");
        assert.deepEqual(await shell.script(controls), before, `${scene}: controls moved as the toasts went`);
      }
      await shell.open("index.html");
      await stage(base, "return !document.getElementById('consent') && !document.querySelector('.dock .job')");
    });
  }

  for (const width of [1000, 1280]) {
    test(`${width} px: a 120-character channel name in the game page and the settings`, async () => {
      await shell.setWindowSize(width, 800);
      const snapshot = structuredClone(base);
      Object.assign(snapshot.games[0], { channel: WORD, channels: ["stable", WORD] });
      await shell.open("index.html");
      await stage(snapshot, "return document.querySelectorAll('#app .card').length === 1");
      await shell.open("index.html?view=detail:irm");
      await shell.waitFor("return !!document.querySelector('.info select')");
      assert.equal(await shell.script("return document.querySelector('.hero .chip.channel').textContent"), WORD);
      await assertInside(shell, "game page");
      await shell.screenshot(`layout-long-channel-game-page-${width}`);
      await shell.open("index.html?view=settings");
      await shell.waitFor("return !!document.querySelector('.game-setting select')");
      await assertInside(shell, "settings");
      await shell.open("index.html");
      await shell.waitFor("return !!document.querySelector('#app .card')");
    });
  }

  for (const [width, height] of [[1000, 700], [1280, 800]]) test(`${width} × ${height}: toasts over the game page and the dock let every press through`, async () => {
    await shell.setWindowSize(width, height);
    const snapshot = CASES["three downloads"](base);
    await stage(snapshot, "return document.querySelectorAll('.dock .job').length === 3");
    await shell.open("index.html?view=detail:irm");
    await shell.waitFor("return !!document.querySelector('.info .menu-actions')");
    // The info panel's buttons brought into the view, as a player scrolls to them.
    await shell.script("document.querySelector('.info .menu-actions').scrollIntoView({ block: 'end' })");
    const finished = (message) => ({ kind: "verifying", progress: null, paused: false, error: null, finished: true, message });
    const toasted = structuredClone(snapshot);
    toasted.games[1].job = finished("Verified");
    toasted.games[1].status = "installed";
    toasted.games[2].job = finished("Repaired 1 damaged or missing file(s)");
    toasted.games[2].status = "installed";
    await stage(toasted, "return document.querySelectorAll('.toast').length === 2");
    // The toasts float over the page: a control they lie over is still
    // pressed there (the middle of what they cover of it reaches it).
    const lost = await shell.script(`const main = document.getElementById('main').getBoundingClientRect();
      const controls = [...document.querySelectorAll('#app button, #app select, #app input, #app a, #app [tabindex]')];
      return [...document.querySelectorAll('.toast')].flatMap((t) => {
        const box = t.getBoundingClientRect();
        return controls.filter((c) => {
          const r = c.getBoundingClientRect();
          // What of it shows: cut to the view for a control inside it.
          const inMain = !!c.closest('#main');
          const left = Math.max(r.left, box.left), right = Math.min(r.right, box.right);
          const top = Math.max(r.top, box.top, inMain ? main.top : -Infinity);
          const bottom = Math.min(r.bottom, box.bottom, inMain ? main.bottom : Infinity);
          if (right - left < 1 || bottom - top < 1) return false;
          return !c.contains(document.elementFromPoint((left + right) / 2, (top + bottom) / 2));
        }).map((c) => c.textContent || c.getAttribute('aria-label'));
      });`);
    assert.deepEqual(lost, []);
    await shell.screenshot(`layout-toasts-game-page-${width}x${height}`);
  });

  test("1000 × 700: six jobs keep the dock to two rows; the rest are one press away", async () => {
    await shell.setWindowSize(1000, 700);
    const names = ["Ironmarch", "Scrapwell", "Fathomline", "Tidewright", "Emberfall", "Saltmarsh"];
    const snapshot = {
      ...base,
      games: names.map((name, i) => gameLike(base, name.toLowerCase(), name, i % 3 === 2
        ? { status: "paused", job: job("installing", { paused: true, error: { kind: "metered", message: "", detail: "", retryable: true } }) }
        : { status: "updating", job: job("updating") })),
    };
    const six = "return document.querySelector('.nav [data-key=\"nav:downloads\"]')?.textContent === 'Downloads (6)'";
    await stage(snapshot, six);
    await shell.open("index.html");
    await shell.waitFor(six);
    await assertInside(shell, "six jobs");
    const dock = await shell.script(`const dock = document.querySelector('.dock');
      const rows = new Set([...dock.children].map((c) => Math.round(c.getBoundingClientRect().top)));
      return { rows: rows.size, height: dock.getBoundingClientRect().height, more: dock.querySelector('.more')?.textContent,
        main: document.getElementById('main').getBoundingClientRect().height };`);
    assert.ok(dock.rows <= 2, `the dock has ${dock.rows} rows`);
    assert.equal(dock.more, "+3 more");
    // A compact entry still says what its job is doing, and why a paused one stopped.
    assert.deepEqual(await shell.script(texts(".dock .job .state")), ["Downloading", "Downloading", "Paused: metered connection"]);
    assert.ok(dock.main >= 500, `${dock.main} px left to the page`);
    await shell.screenshot("layout-dock-six-1000x700");
    await click(".dock .more");
    await shell.waitFor("return document.querySelectorAll('.dl-row').length === 6");
    await click(".nav [data-key='nav:library']");
  });

  // Pause and Resume differ in width; the Cancel beside them stays where it
  // stood, so a second press at one spot meets the control it met before.
  test("Cancel keeps its place when its job pauses: Downloads, the card and the game page", async () => {
    await shell.setWindowSize(1280, 800);
    const running = structuredClone(base);
    running.games = [gameLike(base, "irm", "Ironmarch", { status: "updating", job: job("updating") })];
    const paused = structuredClone(running);
    paused.games[0].status = "paused";
    paused.games[0].job = job("updating", { paused: true });
    for (const [view, css] of [
      ["downloads", "[data-key='download-actions:irm'] .btn[data-action='cancel']"],
      ["library", "[data-key='card-actions:irm'] .btn[data-action='cancel']"],
      ["detail:irm", "[data-key='hero-actions'] .btn[data-action='cancel']"],
    ]) {
      await shell.open(`index.html?view=${view}`);
      const where = `const b = document.querySelector(${JSON.stringify(css)}); if (!b) return null; const r = b.getBoundingClientRect(); return [r.left, r.top];`;
      const resumeShown = `return !!document.querySelector("#app .btn[data-action='resume']")`;
      await stage(running, `return !!document.querySelector("#app .btn[data-action='pause']") && (() => { ${where} })() !== null`);
      const before = await shell.script(where);
      await stage(paused, resumeShown);
      assert.deepEqual(await shell.script(where), before, `${view}: Cancel moved when the job paused`);
      await shell.screenshot(`layout-paused-${view.replace(":", "-")}`);
    }
    await shell.open("index.html");
    await stage(base, "return !document.querySelector(\"#app .btn[data-action='resume']\")");
  });

  // A paused job keeps the rate of its last report, and a finished one ends
  // on the "done" report, which counts no chunks: neither is shown.
  test("the downloads rows' figures: a paused row has no rate, a finished one no chunk count", async () => {
    await shell.setWindowSize(1280, 800);
    const done = { phase: "done", bytesDone: 7.8 * MB, bytesTotal: 7.8 * MB, chunksDone: 0, chunksTotal: 0, filesDone: 3, filesTotal: 3, rateBps: 0 };
    const snapshot = structuredClone(base);
    snapshot.games = [
      gameLike(base, "irm", "Ironmarch", { status: "updating", job: job("updating") }),
      gameLike(base, "scrapwell", "Scrapwell", { installed: null, status: "paused", job: job("installing", { paused: true }) }),
      gameLike(base, "fathomline", "Fathomline", {
        status: "installed",
        job: job("installing", { finished: true, progress: done, message: "Downloaded 7.8 MB (3 files changed)" }),
      }),
    ];
    await shell.open("index.html?view=downloads");
    await stage(snapshot, "return document.querySelectorAll('.dl-row').length === 3");
    const rows = await shell.script(`return [...document.querySelectorAll('.dl-row')].map((row) =>
      [row.dataset.game, row.querySelector('.stats')?.textContent ?? null])`);
    assert.deepEqual(rows, [
      ["irm", "2/4 chunks · 3.1 MB / 7.8 MB · 9.6 MB/s"],
      ["scrapwell", "2/4 chunks · 3.1 MB / 7.8 MB"],
      ["fathomline", "7.8 MB / 7.8 MB"],
    ]);
    await shell.screenshot("layout-downloads-paused-finished");
    await shell.open("index.html");
    await stage(base, "return !document.querySelector('.dl-row')");
  });

  test("a banner that comes does not move the control under the pointer", async () => {
    await shell.setWindowSize(1000, 700);
    const snapshot = structuredClone(base);
    snapshot.games = [gameLike(base, "irm", "Ironmarch"), gameLike(base, "scrapwell", "Scrapwell", { installed: null, status: "notInstalled" })];
    await shell.open("index.html");
    await stage(snapshot, "return document.querySelector('#app .card h2')?.textContent === 'Ironmarch'");
    await shell.open("index.html?view=discover");
    await shell.waitFor("return !!document.querySelector('.feature .btn.primary')");
    const where = "const r = document.querySelector('.feature .btn.primary').getBoundingClientRect(); return [r.left, r.top];";
    const before = await shell.script(where);
    const updated = structuredClone(snapshot);
    updated.launcherUpdate = { version: "0.1.4", notes: "", ready: true };
    await stage(updated, "return !!document.querySelector('.banner')");
    assert.deepEqual(await shell.script(where), before);
    await shell.screenshot("layout-banner-discover-1000x700");
    await shell.open("index.html");
    await stage(base, "return !document.querySelector('.banner')");
  });

  test("light theme: the hero of a game without art and the dock's bar stand out from the page", async () => {
    await shell.setWindowSize(1280, 800);
    const snapshot = structuredClone(base);
    snapshot.settings.theme = "light";
    const game = gameLike(base, "tidewright", "Tidewright", { status: "updating", job: job("updating") });
    game.entry.art = { cover: null, hero: null, screenshots: [] };
    snapshot.games = [game];
    try {
      await stage(snapshot, "return document.documentElement.dataset.theme === 'light'");
      await shell.open("index.html?view=detail:tidewright");
      await shell.waitFor("return !!document.querySelector('.hero.no-art .progress-line')");
      // Contrast ratios: each text of the hero against the page's colour
      // (the end of the hero's gradient), the dock's track against the dock.
      const ratios = await shell.script(`const lum = (css) => {
          const [r, g, b] = css.match(/[\\d.]+/g).slice(0, 3).map((v) => {
            const c = Number(v) / 255;
            return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
          });
          return 0.2126 * r + 0.7152 * g + 0.0722 * b;
        };
        const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
        const style = (css) => getComputedStyle(document.querySelector(css));
        const page = getComputedStyle(document.body).backgroundColor;
        const texts = Object.fromEntries(['.hero h1', '.hero .tag', '.hero .progress-line span']
          .map((css) => [css, Math.round(ratio(style(css).color, page) * 10) / 10]));
        return { texts, track: ratio(style('.dock .progress').backgroundColor, style('.dock').backgroundColor) };`);
      for (const [css, value] of Object.entries(ratios.texts)) assert.ok(value >= 4.5, `${css}: ${value}:1`);
      assert.ok(ratios.track >= 1.5, `the dock's track: ${ratios.track}:1`);
      await shell.screenshot("layout-hero-light-no-art");
    } finally {
      await shell.open("index.html");
      await stage(base, "return document.documentElement.dataset.theme === 'dark'");
    }
  });

  test("first-run screen: the emblem keeps its proportions; the service's own host is named", async () => {
    await shell.setWindowSize(1000, 800);
    const snapshot = structuredClone(base);
    snapshot.consentRequired = true;
    snapshot.settings.consent.acceptedVersion = 0;
    snapshot.baseUrl = "https://127.0.0.1:47443/";
    await stage(snapshot, "return !!document.querySelector('#consent .head img')?.complete");
    const img = await shell.script("const r = document.querySelector('#consent .head img').getBoundingClientRect(); return [r.width, r.height]");
    assert.ok(Math.abs(img[0] / img[1] - 120 / 131) < 0.02, `emblem drawn ${img[0]} × ${img[1]}`);
    assert.match(await shell.script("return document.querySelector('#consent section p').textContent"),
      /^When it checks for updates it asks 127\.0\.0\.1:47443 for the latest versions/);
    await shell.screenshot("layout-consent");
  });

  for (const theme of ["dark", "light"]) {
    for (const width of [1000, 1280]) {
      test(`settings view, ${theme} theme, ${width} px`, async () => {
        await shell.setWindowSize(width, 800);
        const snapshot = CASES["three downloads"](base);
        snapshot.settings.theme = theme;
        await stage(snapshot, `return document.documentElement.dataset.theme === ${JSON.stringify(theme)}`);
        await shell.open("index.html?view=settings");
        await shell.waitFor("return !!document.querySelector('.settings')");
        await assertInside(shell, `settings ${theme}`);
        await shell.screenshot(`layout-settings-${theme}-${width}`);
        await shell.script("document.getElementById('main').scrollTop = 100000");
        await shell.screenshot(`layout-settings-${theme}-${width}-end`);
      });
    }
  }

  // The back end keeps "Update games when the launcher is closed" off when
  // the daily timer could not be added (its save answers with it off): the
  // switch shows it off and the player is told why, in the error dialog.
  test("a daily timer that could not be added: the switch stays off and the player is told", async () => {
    await shell.setWindowSize(1280, 800);
    const snapshot = structuredClone(base);
    snapshot.settings.theme = "dark";
    snapshot.settings.updateWhenClosed = false;
    snapshot.settings.offlineMode = false;
    await shell.open("index.html?view=settings");
    await stage(snapshot, "return !!document.querySelector('.settings')");
    await shell.asyncScript("window.__vlt.invoke('free_space', { path: '@calls' }).then(arguments[0])");
    const label = "Update games when the launcher is closed";
    const box = `document.querySelector('input[aria-label=${JSON.stringify(label)}]')`;
    await shell.script(`${box}.scrollIntoView({ block: 'center' })`);
    // A control that just appeared takes no press for a second.
    await pause(1200);
    await click(`label.switch:has(input[aria-label=${JSON.stringify(label)}])`);
    await shell.waitFor("return !!document.querySelector('.modal')");
    assert.equal(await shell.script("return document.querySelector('.modal p').textContent"),
      "The daily timer could not be added to your user session (it needs a systemd user session), so games are not updated while the launcher is closed and the setting stays off. The launcher's log has the details.");
    const calls = await shell.asyncScript("window.__vlt.invoke('free_space', { path: '@calls' }).then(arguments[0])");
    const saves = calls.filter((c) => c.name === "save_settings");
    assert.equal(saves.length, 1);
    assert.equal(saves[0].args.settings.updateWhenClosed, true);
    await shell.waitFor(`return ${box}.checked === false`);
    await shell.screenshot("settings-timer-refused");
    await click(".modal .btn.primary");
    await shell.waitFor("return !document.querySelector('.modal')");
  });
  // Each launcher-wide condition's banner, with a job in the dock and a
  // finished one toasted, its message the longest a repair gives.
  const BANNERS = {
    "checking": { checking: true },
    "launcher ready": { launcherUpdate: { version: "0.1.4", notes: "", ready: true } },
    "launcher downloading": { launcherUpdate: { version: "0.1.4", notes: "", ready: false } },
    "catalogue error": { catalogError: { kind: "other", message: "The catalogue could not be read.", detail: "", retryable: true } },
    "update prompt": { prompt: true },
    "metered": { metered: true },
    "all of them": { checking: false, launcherUpdate: { version: "0.1.4", notes: "", ready: true },
      catalogError: { kind: "other", message: "The catalogue could not be read.", detail: "", retryable: true }, prompt: true, metered: true },
  };
  const finished = (message) => ({ kind: "verifying", progress: null, paused: false, error: null, finished: true, message });
  function bannerCase(name, { prompt = false, ...changes }) {
    const snapshot = { ...structuredClone(base), ...changes };
    snapshot.settings.pauseOnMetered = true;
    snapshot.games = [
      gameLike(base, "irm", "Ironmarch", prompt ? { autoUpdate: false, status: "updateAvailable", latest: { ...base.games[0].latest, latestBuild: 13 } } : {}),
      gameLike(base, "scrapwell", "Scrapwell", { installed: null, status: "installing", job: job("installing") }),
      gameLike(base, "fathomline", "Fathomline", { job: finished(`Repaired 1284 damaged or missing file(s); downloaded 40962.5 MB. (${name})`) }),
    ];
    if (name === "all of them") snapshot.games.push(gameLike(base, "tidewright", "Tidewright", { job: finished("Repaired 2 damaged or missing file(s); downloaded 2.0 MB.") }));
    return snapshot;
  }
  // The toasts have come to rest (they slide into place).
  const toastsAtRest = (count) => `const toasts = [...document.querySelectorAll('.toast')];
    return toasts.length === ${count} && toasts.every((t) => t.getAnimations().length === 0)`;
  // The toasts measured in the one script that first sees them shown
  // (\`ready\`), so that a loaded machine cannot let them go between the
  // measures: the buttons they meet, what of them is cut, the parts of the
  // frame or a layer they meet (those the script's argument names).
  const toastsShown = (ready) => `if (!(() => { ${ready} })()) return null;
    return { buttons: (() => { ${TOASTS_OVER_BUTTONS} })(), cut: (() => { ${TOASTS_CUT} })(), over: (() => { ${TOASTS_OVER_FRAME} })() };`;

  for (const [width, height] of [[960, 600], [1000, 700], [1280, 800]]) {
    test(`${width} × ${height}: with each banner shown, the toasts show whole and cover nothing of the header, banners, dock or view`, async () => {
      await shell.setWindowSize(width, height);
      for (const [name, changes] of Object.entries(BANNERS)) {
        const count = name === "all of them" ? 2 : 1;
        const snapshot = bannerCase(name, changes);
        for (const view of ["library", "detail:scrapwell"]) {
          // A page loaded anew toasts the finished jobs again: staged first,
          // so that the toasts of the case before do not show with them.
          await stage(snapshot, "return true");
          await shell.open(`index.html?view=${view}`);
          await shell.waitFor("return !!document.querySelector('.banner')");
          const shown = await shell.waitFor(toastsShown(toastsAtRest(count)));
          assert.deepEqual(shown, { buttons: [], cut: [], over: [] }, `${name}, ${view}`);
          const toasts = await shell.script(CONTRAST, ".toast");
          assert.deepEqual(toasts.filter((t) => t.ratio < 4.5), [], `${name}, ${view}: toasts stand out 4.5:1`);
          if (name === "launcher ready" || name === "all of them") await shell.screenshot(`layout-toasts-banner-${name.replace(/ /g, "-")}-${view.replace(":", "-")}-${width}x${height}`);
        }
      }
      await shell.open("index.html");
      await stage(base, "return !document.querySelector('.banner')");
    });
  }

  for (const [width, height] of [[960, 600], [1000, 700]]) test(`${width} × ${height}: a toast shown while a dialog is open is in front of it, clear of its box and not in the part the dialog makes inert`, async () => {
    await shell.setWindowSize(width, height);
    const snapshot = structuredClone(base);
    // A repair that ended: its toast, the longest, shows with the reload's.
    snapshot.games = [gameLike(base, "irm", "Ironmarch", { job: finished("Repaired 1284 damaged or missing file(s); downloaded 40962.5 MB.") }),
      gameLike(base, "scrapwell", "Scrapwell", { installed: null, status: "notInstalled" })];
    await shell.open("index.html");
    await stage(snapshot, "return document.querySelector('#app .card h2')?.textContent === 'Ironmarch'");
    // Back after the page's process ended, with the install dialog opened
    // at once: the reload's toast shows while the dialog is open.
    await shell.open("index.html?view=detail:scrapwell&open=install&reloaded");
    const shown = await shell.waitFor(toastsShown(`return !!document.querySelector('.modal-back') && (() => { ${toastsAtRest(2)} })()`), ["dialog"]);
    // The install dialog, tall at the smallest window, and its buttons stay clear of them.
    assert.deepEqual(shown, { buttons: [], cut: [], over: [] });
    const toast = await shell.script(`const t = document.querySelector('.toast');
      const layer = (n) => { for (; n && n !== document.body; n = n.parentElement) if (n.parentElement === document.body) return n; return null; };
      return { inert: !!t.closest('[inert]'), hidden: !!t.closest('[aria-hidden="true"]'), role: t.getAttribute('role'),
        inDialog: !!t.closest('.modal-back'), z: Number(getComputedStyle(layer(t)).zIndex),
        dialogZ: Number(getComputedStyle(document.querySelector('.modal-back')).zIndex) }`);
    assert.deepEqual({ ...toast, front: toast.z > toast.dialogZ }, { ...toast, inert: false, hidden: false, role: "status", inDialog: false, front: true });
    await shell.screenshot(`layout-toast-over-dialog-${width}x${height}`);
    await shell.open("index.html");
    await stage(base, "return !document.querySelector('.modal')");
  });

  // At 1100 px or less the hero stacks: its action box stands at the left,
  // under the title, the buttons at the right end of the box's row.
  for (const [width, height] of [[1000, 700], [1280, 800]]) {
    test(`${width} × ${height}: the game page's action box stands ${width <= 1100 ? "at the left" : "at the right"}`, async () => {
      await shell.setWindowSize(width, height);
      const snapshot = bannerCase("action box", {});
      await shell.open("index.html?view=detail:scrapwell");
      await stage(snapshot, "return !!document.querySelector('.hero .actionbox .progress-line')");
      const box = await shell.script(`const r = (css) => document.querySelector(css).getBoundingClientRect();
        const inner = r('.hero .inner'), box = r('.hero .actionbox'), row = r('.hero .actionbox .row');
        return { left: box.left - inner.left, right: inner.right - box.right, rowEnd: box.right - row.right }`);
      if (width <= 1100) assert.ok(Math.abs(box.left) < 1, `the box stands ${box.left} px from the hero's left`);
      else assert.ok(Math.abs(box.right) < 1, `the box stands ${box.right} px from the hero's right`);
      assert.ok(Math.abs(box.rowEnd) < 1, `the buttons end ${box.rowEnd} px before the box's right end`);
      await shell.screenshot(`layout-action-box-${width}x${height}`);
    });
  }

});
