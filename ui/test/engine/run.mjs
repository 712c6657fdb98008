// Runs the engine test files one after the other. A file whose every failure
// is WebKitWebDriver no longer answering (seen on a heavily loaded machine) is
// run once more, and each test that failed that way is named in the output;
// any other failure fails the run at once, with no second try.
//   node test/engine/run.mjs [file ...]
import fs from "node:fs";
import path from "node:path";
import { run } from "node:test";
import { tap } from "node:test/reporters";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
// The bound on one file; the presses file runs its cases at two window sizes.
const TEST_TIMEOUT_MS = 600_000;
// The bounds webdriver.mjs puts on a driver that stops answering.
export const DRIVER_STALL = /no answer in \d+ s|WebKitWebDriver ended/;

function messages(error) {
  const list = [];
  for (let e = error; e && list.length < 5; e = e.cause) list.push(String(e.message ?? e));
  return list.join(" / ");
}

// Runs one file; resolves to the failed tests as { name, stalled }.
function runFile(file) {
  return new Promise((resolve) => {
    const failed = [];
    const stream = run({ files: [file], concurrency: 1, timeout: TEST_TIMEOUT_MS });
    stream.on("test:fail", (data) => {
      // Suites report the failures of their tests again; the tests count.
      if (data.details?.type === "suite") return;
      const text = messages(data.details?.error);
      failed.push({ name: data.name, stalled: DRIVER_STALL.test(text) });
    });
    const report = stream.compose(tap);
    report.on("end", () => resolve(failed));
    report.pipe(process.stdout, { end: false });
  });
}

const files = process.argv.length > 2
  ? process.argv.slice(2).map((f) => path.resolve(f))
  : fs.readdirSync(here).filter((f) => f.endsWith(".test.mjs")).sort().map((f) => path.join(here, f));

let failures = 0;
const retried = [];
for (const file of files) {
  let failed = await runFile(file);
  if (failed.length > 0 && failed.every((f) => f.stalled)) {
    const names = failed.map((f) => f.name);
    retried.push(...names.map((name) => `${path.basename(file)}: ${name}`));
    console.log(`\nThe driver stopped answering in ${path.basename(file)}; running it once more. Tests retried:`);
    for (const name of names) console.log(`  retried: ${name}`);
    failed = await runFile(file);
  }
  failures += failed.length;
}
if (retried.length > 0) console.log(`\n${retried.length} test(s) retried after the driver stopped answering:\n  ${retried.join("\n  ")}`);
process.exitCode = failures > 0 ? 1 : 0;
