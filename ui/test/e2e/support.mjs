// What the tests on the launcher's real command layer (vlt-e2e-shell) share:
// waits on an event, the shell's service steering and its command channel.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

export { endWaits, pause, PRESSABLE, until } from "../engine/webdriver.mjs";
import { until } from "../engine/webdriver.mjs";
export const read = (file) => { try { return fs.readFileSync(file, "utf8"); } catch { return null; } };

// The shell steers its service on a request and a signal (see
// tests/e2e/main.cpp), and notes each request handled in control.log.
const handled = (root, request) => (read(path.join(root, "control.log")) ?? "").split("\n").filter((l) => l === request).length;
export async function control(root, request) {
  const before = handled(root, request);
  fs.writeFileSync(path.join(root, "control.request"), request);
  const pid = Number.parseInt(read(path.join(root, "shell.pid")) ?? "", 10);
  assert.ok(pid > 1, "the shell wrote its process id");
  process.kill(pid, "SIGUSR2");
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
