// What the tests on the launcher's real command layer (vlt-e2e-shell) share:
// waits on an event, the shell's service steering and its command channel.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

export { endStarted, endWaits, pause, PRESSABLE, until } from "../engine/webdriver.mjs";
import { startedHere, until } from "../engine/webdriver.mjs";
export const read = (file) => { try { return fs.readFileSync(file, "utf8"); } catch { return null; } };

// The shell's process id from the file it writes in the test's folder, once
// it is known to be a process this test started (a number read from a file
// may have become another's once the shell has ended).
export function shellPid(root) {
  const pid = Number.parseInt(read(path.join(root, "shell.pid")) ?? "", 10);
  assert.ok(pid > 1, "the shell wrote its process id");
  assert.ok(startedHere(pid), `the shell's process ${pid} runs, started by this test`);
  return pid;
}

// Where a failed test's folder is found afterwards: the window tests' wrapper
// (tests/desktop/with-own-desktop) keeps its folder, where the temporary
// folder is, at VLT_TEST_EVIDENCE when the file fails, and removes it
// otherwise.
export function keptAt(folder) {
  const own = process.env.VLT_DESKTOP_DIR;
  if (!own || !folder.startsWith(own + path.sep)) return folder;
  const evidence = process.env.VLT_TEST_EVIDENCE;
  if (evidence) return path.join(evidence, path.relative(own, folder));
  return `${folder} (removed with the test's desktop; set VLT_TEST_EVIDENCE=<build>/failed/<entry> to keep it)`;
}

// The shell steers its service on a request and a signal (see
// tests/e2e/main.cpp), and notes each request handled in control.log.
const handled = (root, request) => (read(path.join(root, "control.log")) ?? "").split("\n").filter((l) => l === request).length;
export async function control(root, request) {
  const before = handled(root, request);
  fs.writeFileSync(path.join(root, "control.request"), request);
  process.kill(shellPid(root), "SIGUSR2");
  await until(() => handled(root, request) > before, `the shell to handle "${request}"`,
    { ms: 30_000, seen: () => read(path.join(root, "control.log")) });
}

// A command as the page sends it; a refusal comes back as { failed: text }.
export const invoke = (shell, name, args = {}) =>
  shell.asyncScript(`window.__vlt.invoke(arguments[0], arguments[1]).then(arguments[2], (e) => arguments[2]({ failed: String(e) }))`, name, args);

// A new player's first run as far as the library: the first-run screen
// accepted, the tour's offer declined, and the catalogue checked (this
// program runs no background loop, so the test asks for the check).
export async function pastFirstRun(shell) {
  await shell.waitFor("return !!document.querySelector('#consent [data-consent=accept]')");
  await shell.click("#consent [data-consent=accept]");
  await shell.waitFor("return !!document.querySelector('.tour-panel.prompt.offer')");
  await shell.press("\uE00C");  // Escape
  await shell.waitFor("return !document.querySelector('.tour')");
  assert.equal(await invoke(shell, "refresh"), null);
}
