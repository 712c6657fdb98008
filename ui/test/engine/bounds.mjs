// The bound of each engine test file: the timeouts of its hooks and tests in
// sum (a test's beforeEach and afterEach hooks counted with it), found by
// loading the file with a stand-in for node:test that runs no test. Every
// test and hook must carry a timeout of its own: without one it would run
// for as long as it hangs. CTest's limit for a file's entry is written from
// this bound; --check compares the bounds written there with the files.
//   node test/engine/bounds.mjs FILE...                  prints FILE BOUND_S
//   node test/engine/bounds.mjs --check FILE=BOUND_S...  fails on a difference
import { register } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";

const STAND_IN = `
const state = globalThis.__vltBounds;
const split = (args) => {
  const fn = args.find((a) => typeof a === "function");
  const name = typeof args[0] === "string" ? args[0] : fn?.name ?? "(unnamed)";
  const options = args.find((a) => a && typeof a === "object") ?? {};
  return { name, options, fn };
};
const scope = () => state.scopes[state.scopes.length - 1];
export function describe(...args) {
  const { name, fn } = split(args);
  state.scopes.push({ name: [...scope().name, name], each: [...scope().each] });
  try { fn?.({}); } finally { state.scopes.pop(); }
}
export function test(...args) {
  const { name, options } = split(args);
  const each = scope().each;
  state.items.push({ kind: "test", name: [...scope().name, name].join(" > "), ms: options.timeout, each });
}
const hook = (kind) => (fn, options = {}) => {
  state.items.push({ kind, name: [...scope().name, kind].join(" > "), ms: options.timeout });
};
export const before = hook("before");
export const after = hook("after");
export function beforeEach(fn, options = {}) { scope().each.push({ kind: "beforeEach", ms: options.timeout }); }
export function afterEach(fn, options = {}) { scope().each.push({ kind: "afterEach", ms: options.timeout }); }
export const it = test;
export const suite = describe;
export default test;
`;

globalThis.__vltBounds = {};
register(`data:text/javascript,${encodeURIComponent(`
export async function resolve(specifier, context, next) {
  if (specifier === "node:test") return { url: "data:text/javascript,${encodeURIComponent(STAND_IN)}", shortCircuit: true };
  return next(specifier, context);
}`)}`);

// The bound of one file in seconds, or the hooks and tests without a timeout.
async function boundOf(file) {
  Object.assign(globalThis.__vltBounds, { scopes: [{ name: [], each: [] }], items: [] });
  await import(`${pathToFileURL(path.resolve(file)).href}?bounds`);
  const { items } = globalThis.__vltBounds;
  const unbounded = [];
  let ms = 0;
  for (const item of items) {
    for (const part of [item, ...(item.each ?? [])]) {
      if (!(Number.isFinite(part.ms) && part.ms > 0)) unbounded.push(`${item.name}${part === item ? "" : ` (${part.kind})`}`);
      else ms += part.ms;
    }
  }
  return { seconds: Math.ceil(ms / 1000), unbounded, tests: items.filter((i) => i.kind === "test").length };
}

const check = process.argv[2] === "--check";
let faults = 0;
for (const arg of process.argv.slice(check ? 3 : 2)) {
  const [file, written] = check ? arg.split("=") : [arg];
  const { seconds, unbounded, tests } = await boundOf(file);
  for (const name of unbounded) {
    console.log(`${file}: no timeout on ${name}`);
    faults++;
  }
  if (!check) console.log(`${file} ${seconds} (${tests} tests)`);
  else if (Number(written) !== seconds) {
    console.log(`${file}: the bound written for its entry is ${written} s; its hooks and tests sum to ${seconds} s`);
    faults++;
  }
}
process.exitCode = faults > 0 ? 1 : 0;
