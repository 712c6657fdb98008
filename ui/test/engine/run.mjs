// Runs the engine test files one after the other. A file whose every failure
// is WebKitWebDriver no longer answering (seen on a heavily loaded machine) is
// run once more, and each test that failed that way is named in the output;
// any other failure fails the run at once, with no second try. Each test and
// hook bounds itself; with --bound (a CTest entry's, for its one file), the
// file's bounds must sum to that many seconds, or nothing runs.
//   node test/engine/run.mjs [--bound SECONDS] [file ...]
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { run } from "node:test";
import { tap } from "node:test/reporters";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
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
    const stream = run({ files: [file], concurrency: 1 });
    stream.on("test:fail", (data) => {
      // Suites report the failures of their tests again; the tests count.
      // A suite that failed on its own (its body threw, so it has no tests
      // to fail) counts as a failure of its own.
      if (data.details?.type === "suite" && data.details.error?.failureType === "subtestsFailed") return;
      const text = messages(data.details?.error);
      failed.push({ name: data.name, stalled: DRIVER_STALL.test(text) });
    });
    const report = stream.compose(tap);
    report.on("end", () => resolve(failed));
    report.pipe(process.stdout, { end: false });
  });
}

let args = process.argv.slice(2);
let bound = null;
if (args[0] === "--bound") {
  bound = args[1];
  args = args.slice(2);
}
const files = args.length > 0
  ? args.map((f) => path.resolve(f))
  : fs.readdirSync(here).filter((f) => f.endsWith(".test.mjs")).sort().map((f) => path.join(here, f));
if (bound !== null) {
  if (files.length !== 1) throw new Error("--bound is the bound of one file");
  const checked = spawnSync(process.execPath, [path.join(here, "bounds.mjs"), "--check", `${files[0]}=${bound}`], { stdio: "inherit" });
  if (checked.status !== 0) {
    process.exitCode = 1;
    process.exit();
  }
}

const failures = [];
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
  failures.push(...failed.map((f) => `${path.basename(file)}: ${f.name}`));
}
if (retried.length > 0) console.log(`\n${retried.length} test(s) retried after the driver stopped answering:\n  ${retried.join("\n  ")}`);
if (failures.length > 0) console.log(`\n${failures.length} test(s) failed:\n  ${failures.join("\n  ")}`);
process.exitCode = failures.length > 0 ? 1 : 0;
