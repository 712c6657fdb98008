// The shell as the engine files' hooks start and close it, with the bounds of
// those hooks, and the staged shell most files share: the scripted back end
// `staged`, which shows whatever snapshot a test stages.
//
//   let shell, base, window;
//   before(async () => ({ shell, base, window } = await startStaged({ window: true })), { timeout: SET_UP_MS });
//   after(() => shell?.close(), { timeout: CLOSE_MS });
import assert from "node:assert/strict";
import { test } from "node:test";
import { openStaged } from "./snapshots.mjs";
import { startShell } from "./webdriver.mjs";

// A long file is split over several CTest entries, each running every n-th
// of its tests: VLT_ENGINE_PART="k/n" declares the tests at k, k + n, k + 2n
// and so on in the order the file declares them, and no other (bounds.mjs
// then sums that part).
const [PART, PARTS] = (process.env.VLT_ENGINE_PART ?? "1/1").split("/").map(Number);
if (!(PARTS >= 1 && PART >= 1 && PART <= PARTS)) throw new Error(`VLT_ENGINE_PART is k/n, not ${process.env.VLT_ENGINE_PART}`);

// node:test's test with a bound of `ms` for each test that names none of its
// own: a file declares its tests' bound once, beside the import.
//   const test = bounded(240_000);
export function bounded(ms) {
  let declared = 0;
  return (name, options, fn) => {
    if (declared++ % PARTS !== PART - 1) return undefined;
    if (typeof options === "function") return test(name, { timeout: ms }, options);
    return test(name, { timeout: ms, ...options }, fn);
  };
}

// A start: the driver ready (at most 90 s, tried up to three times), the
// session (one request, at most 120 s), the page drawn (at most 90 s).
export const SET_UP_MS = 600_000;
// A close: one request, at most 120 s.
export const CLOSE_MS = 150_000;

// Starts the shell on the staged back end, at `size` when given, opens the
// page and gives the shell, the snapshot the page starts from and, with
// `window`, the shell's X window (for the X server's own presses and keys).
export async function startStaged({ size, window = false } = {}) {
  const shell = await startShell({ scenario: "staged" });
  try {
    if (size) await shell.setWindowSize(...size);
    const base = await openStaged(shell);
    const xWindow = window ? shell.xWindow() : undefined;
    if (window) assert.ok(xWindow, "the shell's window is on the screen");
    return { shell, base, window: xWindow };
  } catch (error) {
    await shell.close().catch(() => {});
    throw error;
  }
}
