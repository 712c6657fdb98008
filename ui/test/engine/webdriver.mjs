// A small W3C WebDriver client for the engine tests: starts WebKitWebDriver
// on a free loopback port and drives the shell's test executable through it.
//
//   const shell = await startShell({ scenario: "basic" });   // one session
//   await shell.open("index.html?mock=library");              // vlt://app/...
//   await shell.script("return document.title");             // sync script
//   await shell.asyncScript("arguments[0](42)");             // async script
//   await shell.waitFor("return !!document.querySelector('.topbar')");
//   await shell.click(".btn.primary");                       // real input: click, type,
//   await shell.press("\uE00C");                            //   press, clickAt
//   await shell.screenshot("name");                          // $VLT_SCREENSHOTS/name.png
//   await shell.close();
import { execFileSync, spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";

const HOST = "127.0.0.1";
export const PAGE_ORIGIN = "vlt://app";

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, HOST, () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const REQUEST_MS = 120_000;
// The bound on one wait for the page: a step shows within a few seconds on a
// quiet machine, well within this on a loaded one, and a hung test then
// costs this long rather than its file's whole limit.
export const WAIT_MS = 90_000;

// What the page shows, for a wait that ran out: the view, any dialog, the
// game page's or card's main button, the dock, toasts and held controls.
const PAGE_SEEN = `const text = (css) => document.querySelector(css)?.textContent?.trim().slice(0, 80) ?? null;
  return { address: location.pathname + location.search + location.hash, view: document.querySelector('#app')?.firstElementChild?.className ?? null,
    dialog: text('.modal h2') ?? text('.modal'), consent: !!document.getElementById('consent'), tour: document.querySelector('.tour')?.className ?? null,
    primary: text('.hero .btn.primary'), dock: text('.dock'), toasts: [...document.querySelectorAll('.toast')].map((t) => t.textContent.trim().slice(0, 60)),
    held: document.querySelectorAll('.settling').length };`;
// Polls a condition (on disk, in the test's own state, or an async one) for
// at most `ms`; one that runs out fails naming what it waited for and, from
// `seen`, what there was instead. endWaits() at the end of a suite stops a
// wait left behind by a step that timed out.
let ended = false;
export function endWaits() {
  ended = true;
}
export async function until(check, what, { ms = WAIT_MS, seen } = {}) {
  if (!what) throw new Error("a wait names what it waits for");
  for (const end = Date.now() + ms; ;) {
    if (ended) throw new Error(`the test has ended while waiting for ${what}`);
    const value = await check();
    if (value) return value;
    if (Date.now() > end) {
      let instead = JSON.stringify(value);
      if (seen) instead = await Promise.resolve().then(seen).then((v) => JSON.stringify(v), (e) => `(${e.message})`);
      throw new Error(`waited ${ms / 1000} s for ${what}; saw ${instead}`);
    }
    await pause(50);
  }
}
const short = (body) => body.replace(/\s+/g, " ").trim().slice(0, 200);

class Driver {
  constructor(port, child) {
    this.base = `http://${HOST}:${port}`;
    this.child = child;
  }

  async request(method, url, body) {
    // A command normally answers in well under a second; on a loaded machine
    // the driver has been seen to never answer a click or a screenshot. A
    // bound turns that into a failure with a name instead of a stalled suite.
    let response;
    try {
      response = await fetch(this.base + url, {
        method,
        headers: body === undefined ? {} : { "content-type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: AbortSignal.timeout(REQUEST_MS),
      });
    } catch (error) {
      if (error?.name === "TimeoutError") throw new Error(`${method} ${url}: no answer in ${REQUEST_MS / 1000} s`);
      throw error;
    }
    const reply = await response.json();
    if (!response.ok) {
      const v = reply.value ?? {};
      throw new Error(`${method} ${url}: ${v.error ?? response.status}: ${v.message ?? ""}`);
    }
    return reply.value;
  }

  async ready() {
    // The driver is polled until it answers; no fixed waits.
    for (const end = Date.now() + WAIT_MS; ; ) {
      if (this.child.exitCode !== null) throw new Error("WebKitWebDriver ended");
      if (Date.now() > end) throw new Error(`WebKitWebDriver did not report ready within ${WAIT_MS / 1000} s`);
      try {
        const status = await this.request("GET", "/status");
        if (status.ready) return;
      } catch {
        // not listening yet
      }
      await pause(50);
    }
  }

  stop() {
    this.child.kill("SIGTERM");
  }
}

// The drivers this process starts carry a mark in their environment, and so
// do the shells they start and what those start (a game, a helper). The test
// process ends what carries its mark when it ends, also when ended from
// outside (the runner's time-out sends SIGTERM): a shell left behind keeps
// the runner's output pipe open, and the runner then waits for it without
// end. Found by the mark, never by a number that may have become another's.
const MARK_NAME = "VLT_TEST_MARK";
const MARK_VALUE = `webdriver-${process.pid}-${crypto.randomBytes(8).toString("hex")}`;
const MARK = `${MARK_NAME}=${MARK_VALUE}`;
// Whether the process carries this process's mark (one that has ended, a
// zombie included, does not).
export function startedHere(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/environ`, "latin1").split("\0").includes(MARK);
  } catch {
    return false;
  }
}
const startedNow = () => fs.readdirSync("/proc").filter((n) => /^\d+$/.test(n) && Number(n) !== process.pid)
  .map(Number).filter(startedHere);
const signalAll = (signal) => {
  for (const pid of startedNow()) {
    try {
      if (startedHere(pid)) process.kill(pid, signal);
    } catch {
      // already gone
    }
  }
};
// Ends what this process started and still runs: SIGTERM, then SIGKILL for
// what is left after `ms`.
export async function endStarted(ms = 10_000) {
  signalAll("SIGTERM");
  for (const end = Date.now() + ms; startedNow().length > 0 && Date.now() < end;) await pause(50);
  signalAll("SIGKILL");
}
process.on("exit", () => signalAll("SIGKILL"));
for (const signal of ["SIGTERM", "SIGINT"]) {
  process.on(signal, () => {
    signalAll("SIGKILL");
    process.exit(128 + (signal === "SIGTERM" ? 15 : 2));
  });
}

// The port found free is closed again before the driver binds it, and
// other test files start drivers at the same time: a driver that ends
// before it is ready (its port taken meanwhile) is started again on another.
export async function startDriver() {
  for (let tries = 1; ; tries++) {
    const port = await freePort();
    const child = spawn("WebKitWebDriver", [`--port=${port}`, "--host=local"],
      { stdio: ["ignore", "ignore", "inherit"], detached: true,
        env: { ...process.env, [MARK_NAME]: MARK_VALUE } });
    const driver = new Driver(port, child);
    try {
      await driver.ready();
      return driver;
    } catch (error) {
      if (tries >= 3 || (child.exitCode === null && child.signalCode === null)) throw error;
      console.log(`WebKitWebDriver on port ${port} ended before it was ready (${child.exitCode ?? child.signalCode}); started again on another port`);
    }
  }
}

// The X server's own input and window tools, for real presses and keys.
export const xdotool = (...args) => execFileSync("xdotool", args.map(String), { encoding: "utf8" }).trim();
// The page's expression, in an event listener, for when a real press or key
// was made on the page's clock (`performance.now()`): the event's timeStamp,
// but never later than the moment the page hears it, for the engine's
// timeStamp ran up to 1.6 s ahead of that clock when earlier test files had
// used the display.
export const MADE_AT = "Math.min(e.timeStamp, performance.now())";

// The point to press a control at, as a player sees it, or null while it
// takes no press: missing, disabled or drawn quieter, or something else is
// what a press at its centre meets (a layer over it, a menu still opening).
// One whose centre lies outside the visible part of an area a player can
// scroll (overflow auto or scroll: past the window, under the header, the
// dock or the toasts' room, which stand outside the view's scroll area) is
// scrolled to the middle of that area first, as a player scrolls to what
// they want to press. One whose centre a box that clips without scrolling
// (overflow hidden or clip: a card, the hero) cuts off is not pressable: a
// player cannot bring it into sight. A target starting with "//" is an
// XPath (a button found by its text), any other a CSS selector.
export const PRESSABLE = `const target = arguments[0];
  const e = target.startsWith('//')
    ? document.evaluate(target, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue
    : document.querySelector(target);
  if (!e || e.disabled || e.closest('.settling')) return null;
  const r = e.getBoundingClientRect();
  const x = r.left + r.width / 2, y = r.top + r.height / 2;
  const scrolls = (overflow) => overflow === 'auto' || overflow === 'scroll';
  // The innermost box whose visible part the centre lies outside: scrolled
  // when a player can scroll it, else the control is cut off.
  for (let up = e.parentElement; up && up !== document.body; up = up.parentElement) {
    const style = getComputedStyle(up);
    const b = up.getBoundingClientRect();
    const off = [[style.overflowX, x, b.left, b.right], [style.overflowY, y, b.top, b.bottom]]
      .map(([overflow, at, from, to]) => (overflow === 'visible' || (at >= from && at < to) ? null : { overflow, by: at - (from + to) / 2 }));
    if (!off[0] && !off[1]) continue;
    if (off.some((o) => o && !scrolls(o.overflow))) return null;
    up.scrollBy(off[0]?.by ?? 0, off[1]?.by ?? 0);
    return null;
  }
  if (!(x >= 0 && x < innerWidth && y >= 0 && y < innerHeight)) {
    document.scrollingElement.scrollBy(x - innerWidth / 2, y - innerHeight / 2);
    return null;
  }
  const top = document.elementFromPoint(x, y);
  return top && (e.contains(top) || (e.control ?? null) === top)
    ? { x: Math.round(x), y: Math.round(y), ratio: devicePixelRatio } : null;`;

export class Shell {
  constructor(driver, id) {
    this.driver = driver;
    this.id = id;
  }

  get(url) {
    return this.driver.request("GET", `/session/${this.id}${url}`);
  }

  post(url, body = {}) {
    return this.driver.request("POST", `/session/${this.id}${url}`, body);
  }

  open(pathAndQuery) {
    return this.post("/url", { url: `${PAGE_ORIGIN}/${pathAndQuery}` });
  }

  script(body, ...args) {
    return this.post("/execute/sync", { script: body, args });
  }

  // The last argument of the script is the callback that ends it.
  asyncScript(body, ...args) {
    return this.post("/execute/async", { script: body, args });
  }

  // Polls a script until it returns a truthy value, for at most WAIT_MS; a
  // wait that runs out names the script, its arguments and what the page
  // showed instead.
  waitFor(body, ...args) {
    return this.waitWithin(WAIT_MS, body, ...args);
  }

  waitWithin(ms, body, ...args) {
    return until(() => this.script(body, ...args), `${short(body)}${args.length ? ` ${JSON.stringify(args)}` : ""}`,
      { ms, seen: () => this.script(PAGE_SEEN).then((page) => ({ page }), (e) => `the page did not answer: ${e.message}`) });
  }

  async element(css) {
    const found = await this.post("/element", { using: "css selector", value: css });
    return Object.values(found)[0];
  }

  // A real click on the element's centre, as a player would make it. The page
  // rebuilds its views on every state change, so an element found just before
  // a redraw is looked for again (a few times) instead of failing the step.
  async click(css) {
    for (let tries = 1; ; tries++) {
      try {
        // A player waits for a control that has just changed to look ready
        // (the page draws it quieter while it takes no press), in sight and
        // uncovered.
        // A missing control is left for the click to report.
        await this.waitFor(`if (!document.querySelector(arguments[0])) return true; ${PRESSABLE}`, css);
        return await this.post(`/element/${await this.element(css)}/click`);
      } catch (error) {
        if (tries >= 10 || !/stale element/.test(String(error))) throw error;
      }
    }
  }

  // Typed into the element (WebDriver key codes: "\uE007" Enter).
  async type(css, text) {
    return this.post(`/element/${await this.element(css)}/value`, { text });
  }

  // One key pressed and released wherever the focus is ("\uE00C" Escape).
  async press(key) {
    await this.post("/actions", {
      actions: [{ type: "key", id: "keyboard", actions: [{ type: "keyDown", value: key }, { type: "keyUp", value: key }] }],
    });
    return this.driver.request("DELETE", `/session/${this.id}/actions`);
  }

  // A mouse click at a point of the window's viewport.
  async clickAt(x, y) {
    await this.post("/actions", {
      actions: [{
        type: "pointer", id: "mouse", parameters: { pointerType: "mouse" },
        actions: [
          { type: "pointerMove", x, y, origin: "viewport" },
          { type: "pointerDown", button: 0 },
          { type: "pointerUp", button: 0 },
        ],
      }],
    });
    return this.driver.request("DELETE", `/session/${this.id}/actions`);
  }

  // The shell's X window: the shell is the driver's child, its window is
  // found by its process.
  xWindow() {
    const pid = execFileSync("pgrep", ["-P", String(this.driver.child.pid)], { encoding: "utf8" }).trim().split("\n")[0];
    return xdotool("search", "--onlyvisible", "--pid", pid).split("\n")[0];
  }

  // Whether the driver has ended the session because the page's web process
  // ended under it (a crash, or no answer): the command running then fails
  // with "Could not parse script result", and the session is gone after it.
  async pageEnded() {
    try {
      await this.get("/url");
      return false;
    } catch (error) {
      return /invalid session id/.test(error.message);
    }
  }

  setWindowSize(width, height) {
    return this.post("/window/rect", { width, height });
  }

  // The driver answers a screenshot only after the view next draws; a page
  // that has settled never draws again, and the request then hangs. While it
  // is pending, the page keeps flipping an invisible outline on the body so a
  // draw always comes.
  async screenshot(name) {
    const dir = process.env.VLT_SCREENSHOTS;
    if (!dir) return;
    await this.script(`if (!window.__vltRedraw) {
      const root = document.body;
      root.style.outlineColor = "transparent";
      window.__vltRedraw = setInterval(() => {
        root.style.outlineStyle = root.style.outlineStyle === "solid" ? "none" : "solid";
      }, 50);
    }`);
    let png;
    try {
      png = await this.get("/screenshot");
    } finally {
      await this.script(`clearInterval(window.__vltRedraw); window.__vltRedraw = undefined;
        document.body.style.removeProperty("outline-style");
        document.body.style.removeProperty("outline-color");`).catch(() => {});
    }
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, `${name}.png`), Buffer.from(png, "base64"));
  }

  async close() {
    try {
      await this.driver.request("DELETE", `/session/${this.id}`);
    } finally {
      this.driver.stop();
    }
  }
}

// The browser name must be the one the shell's automation session reports.
export const BROWSER_NAME = "vlt-shell-test";

// `args` go to the executable after the automation flag and the scenario.
export async function startShell({ scenario = "basic", args = [] } = {}) {
  const binary = process.env.VLT_SHELL_TEST;
  if (!binary) throw new Error("VLT_SHELL_TEST names the shell's test executable");
  const driver = await startDriver();
  try {
    const session = await driver.request("POST", "/session", {
      capabilities: {
        alwaysMatch: {
          browserName: BROWSER_NAME,
          "webkitgtk:browserOptions": { binary, args: ["--automation", `--scenario=${scenario}`, ...args] },
        },
      },
    });
    return new Shell(driver, session.sessionId);
  } catch (error) {
    driver.stop();
    throw error;
  }
}
