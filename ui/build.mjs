// Builds the page into dist/ (committed): one script module and one stylesheet
// named by their content hash, the start page, the fonts and the static files.
//   node build.mjs            rebuild dist/
//   node build.mjs --check    build into a temporary folder; fail when dist/ differs
//   node build.mjs --tests    bundle test/unit/*.test.ts into build/test/ for node --test
import * as esbuild from "esbuild";
import { createHash } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);

// Font files taken from the font packages, served under /fonts/.
export const FONTS = [
  ["@fontsource/chakra-petch", "chakra-petch-latin-500-normal.woff2"],
  ["@fontsource/chakra-petch", "chakra-petch-latin-700-normal.woff2"],
  ["@fontsource-variable/inter", "inter-latin-wght-normal.woff2"],
  ["@fontsource/share-tech-mono", "share-tech-mono-latin-400-normal.woff2"],
  ["@fontsource/saira-stencil-one", "saira-stencil-one-latin-400-normal.woff2"],
  ["@fontsource/archivo-black", "archivo-black-latin-400-normal.woff2"],
  ["@fontsource-variable/exo-2", "exo-2-latin-wght-normal.woff2"],
];

function copyTree(from, to) {
  for (const entry of fs.readdirSync(from, { withFileTypes: true })) {
    const src = path.join(from, entry.name);
    const dst = path.join(to, entry.name);
    if (entry.isDirectory()) {
      fs.mkdirSync(dst, { recursive: true });
      copyTree(src, dst);
    } else {
      fs.copyFileSync(src, dst);
    }
  }
}

async function buildPage(out) {
  fs.rmSync(out, { recursive: true, force: true });
  fs.mkdirSync(path.join(out, "assets"), { recursive: true });
  fs.mkdirSync(path.join(out, "fonts"), { recursive: true });
  const result = await esbuild.build({
    absWorkingDir: here,
    entryPoints: { index: "src/main.ts" },
    bundle: true,
    format: "esm",
    target: "es2022",
    minify: true,
    legalComments: "none",
    outdir: path.join(out, "assets"),
    entryNames: "[name]-[hash]",
    external: ["/fonts/*", "/art/*"],
    metafile: true,
    logLevel: "warning",
  });
  const names = Object.keys(result.metafile.outputs).map((p) => path.basename(p));
  const script = names.find((n) => n.endsWith(".js"));
  const style = names.find((n) => n.endsWith(".css"));
  const html = fs
    .readFileSync(path.join(here, "src/index.html"), "utf8")
    .replace("%SCRIPT%", `./assets/${script}`)
    .replace("%STYLE%", `./assets/${style}`);
  fs.writeFileSync(path.join(out, "index.html"), html);
  for (const [pkg, file] of FONTS) {
    fs.copyFileSync(path.join(here, "node_modules", pkg, "files", file), path.join(out, "fonts", file));
  }
  copyTree(path.join(here, "static"), out);
}

function listFiles(root, prefix = "") {
  if (!fs.existsSync(root)) return [];
  return fs
    .readdirSync(root, { withFileTypes: true })
    .flatMap((e) => (e.isDirectory() ? listFiles(path.join(root, e.name), `${prefix}${e.name}/`) : [`${prefix}${e.name}`]))
    .sort();
}

function digest(file) {
  return createHash("sha256").update(fs.readFileSync(file)).digest("hex");
}

async function check() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "vlt-page-"));
  try {
    await buildPage(tmp);
    const dist = path.join(here, "dist");
    const built = listFiles(tmp);
    const committed = listFiles(dist);
    const problems = [];
    for (const f of new Set([...built, ...committed])) {
      if (!built.includes(f)) problems.push(`only in ui/dist: ${f}`);
      else if (!committed.includes(f)) problems.push(`missing from ui/dist: ${f}`);
      else if (digest(path.join(tmp, f)) !== digest(path.join(dist, f))) problems.push(`differs: ${f}`);
    }
    if (problems.length) {
      console.error(`ui/dist is not the build of ui/src (run: node ui/build.mjs)\n  ${problems.join("\n  ")}`);
      process.exitCode = 1;
    } else {
      console.log(`ui/dist is current (${built.length} files)`);
    }
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

async function buildTests() {
  const out = path.join(here, "build/test");
  fs.rmSync(out, { recursive: true, force: true });
  const entries = fs.readdirSync(path.join(here, "test/unit")).filter((f) => f.endsWith(".test.ts"));
  await esbuild.build({
    absWorkingDir: here,
    entryPoints: entries.map((f) => `test/unit/${f}`),
    bundle: true,
    platform: "node",
    format: "esm",
    target: "node20",
    outdir: out,
    outExtension: { ".js": ".mjs" },
    external: ["node:*"],
    logLevel: "warning",
  });
}

if (args.includes("--check")) await check();
else if (args.includes("--tests")) await buildTests();
else {
  await buildPage(path.join(here, "dist"));
  console.log(`built ui/dist (${listFiles(path.join(here, "dist")).length} files)`);
}
