// A game's system requirements: the document checked strictly once more,
// shown as a table of tiers on the game page and as a short summary in the
// install dialog. For information only: nothing here is compared with the PC.
import { formatDay } from "./dates";
import { el } from "./dom";
import { uiText } from "./texts";
import type { Amount, GameView, PcRequirements, Tier } from "./types";

export const TIERS = ["minimum", "recommended", "high"] as const;
export type TierName = (typeof TIERS)[number];

const TEXT_FIELDS = ["targetSummary", "os", "cpu", "gpu", "graphicsApi", "directx", "network", "notes"];
const GIB = 1024 * 1024 * 1024;

type Json = Record<string, unknown>;

function isObject(value: unknown): value is Json {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const absent = (value: unknown) => value === undefined || value === null;
const textOrAbsent = (value: unknown) => absent(value) || typeof value === "string";
const positive = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value) && value > 0;

export function isAmount(value: unknown): value is Amount {
  if (positive(value)) return true;
  if (Array.isArray(value)) return value.length === 2 && value.every(positive);
  return isObject(value) && positive(value.atLeast);
}

function tierValid(tier: Json): boolean {
  if (!TEXT_FIELDS.every((f) => textOrAbsent(tier[f]))) return false;
  if (!["ram", "vram"].every((f) => absent(tier[f]) || isAmount(tier[f]))) return false;
  if (tier.estimate !== undefined && typeof tier.estimate !== "boolean") return false;
  const storage = tier.storage;
  if (absent(storage)) return true;
  if (!isObject(storage)) return false;
  return (absent(storage.gb) || isAmount(storage.gb)) && textOrAbsent(storage.note) && textOrAbsent(storage.ssd);
}

// The accepted copy of a requirements document, or null when any rule is
// broken anywhere in it.
export function readRequirements(value: unknown): PcRequirements | null {
  if (!isObject(value) || value.schemaVersion !== 1) return null;
  if (!textOrAbsent(value.lastUpdatedForBuild) || !textOrAbsent(value.updatedAt)) return null;
  const copy: PcRequirements = { schemaVersion: 1 };
  if (typeof value.lastUpdatedForBuild === "string") copy.lastUpdatedForBuild = value.lastUpdatedForBuild;
  if (typeof value.updatedAt === "string") copy.updatedAt = value.updatedAt;
  for (const name of TIERS) {
    const tier = value[name];
    if (absent(tier)) continue;
    if (!isObject(tier) || !tierValid(tier)) return null;
    const { directx, ...rest } = structuredClone(tier);
    const graphicsApi = absent(tier.graphicsApi) ? directx : tier.graphicsApi;
    copy[name] = { ...rest, graphicsApi } as Tier;
    if (absent(graphicsApi)) delete (copy[name] as Json).graphicsApi;
  }
  return TIERS.some((name) => copy[name]) ? copy : null;
}

export function presentTiers(doc: PcRequirements): TierName[] {
  return TIERS.filter((name) => doc[name]);
}

// A whole number as written, else one decimal with a trailing zero dropped.
export function numberText(n: number): string {
  return Number.isInteger(n) ? String(n) : String(Math.round(n * 10) / 10);
}

export function amountText(amount: Amount): string {
  if (Array.isArray(amount)) return uiText("sysreq.gbRange", { low: numberText(amount[0]), high: numberText(amount[1]) });
  if (typeof amount === "object") return uiText("sysreq.gbAtLeast", { n: numberText(amount.atLeast) });
  return uiText("sysreq.gb", { n: numberText(amount) });
}

const text = (value: unknown) => (typeof value === "string" ? value : "");
const joined = (parts: string[]) => parts.filter((p) => p !== "").join(" · ");
const amountOf = (value: unknown) => (isAmount(value) ? amountText(value) : "");

export const ROWS = ["os", "cpu", "gpu", "ram", "storage", "graphicsApi", "network"] as const;
export type RowName = (typeof ROWS)[number];

// The text of one row for one tier; an empty text means no value.
export function cellText(tier: Tier, row: RowName): string {
  switch (row) {
    case "gpu":
      return joined([text(tier.gpu), absent(tier.vram) ? "" : uiText("sysreq.vram", { amount: amountOf(tier.vram) })]);
    case "ram":
      return amountOf(tier.ram);
    case "storage": {
      const storage = tier.storage;
      if (!storage) return "";
      const size = absent(storage.gb) ? "" : uiText("sysreq.storageFree", { amount: amountOf(storage.gb) });
      const note = text(storage.note);
      const kind = note !== "" ? note
        : storage.ssd === "required" ? uiText("sysreq.ssdRequired")
        : storage.ssd === "recommended" ? uiText("sysreq.ssdRecommended") : "";
      return joined([size, kind]);
    }
    default:
      return text(tier[row]);
  }
}

export function shownRows(doc: PcRequirements): RowName[] {
  const tiers = presentTiers(doc).map((name) => doc[name]!);
  return ROWS.filter((row) => tiers.some((tier) => cellText(tier, row) !== ""));
}

export function tierTitle(name: TierName): string {
  return uiText(`sysreq.${name}`);
}

export function lastUpdatedText(doc: PcRequirements): string {
  const build = text(doc.lastUpdatedForBuild);
  const date = formatDay(doc.updatedAt);
  if (build && date) return uiText("sysreq.updatedBuildDate", { build, date });
  if (build) return uiText("sysreq.updatedBuild", { build });
  if (date) return uiText("sysreq.updatedDate", { date });
  return "";
}

export function footnoteText(doc: PcRequirements): string {
  const estimate = presentTiers(doc).some((name) => doc[name]!.estimate === true);
  return joined([estimate ? uiText("sysreq.estimatedNote") : "", lastUpdatedText(doc)]);
}

// What the install dialog summarises: the lowest listed tier of the two that
// describe playing at all, its rows, and whether the folder's free space is
// below the listed storage.
export interface InstallSummary {
  tier: TierName;
  rows: [RowName, string][];
  storageGb: number | null;
  low: boolean;
}

export function installSummary(doc: PcRequirements | null, freeBytes: number): InstallSummary | null {
  if (!doc) return null;
  const name: TierName | null = doc.minimum ? "minimum" : doc.recommended ? "recommended" : null;
  if (!name) return null;
  const tier = doc[name]!;
  const rows = (["storage", "ram", "gpu"] as const)
    .map((row): [RowName, string] => [row, cellText(tier, row)])
    .filter(([, cell]) => cell !== "");
  const gb = tier.storage?.gb;
  const storageGb = absent(gb) || !isAmount(gb) ? null : Array.isArray(gb) ? gb[0] : typeof gb === "object" ? gb.atLeast : gb;
  const low = storageGb !== null && freeBytes > 0 && freeBytes < storageGb * GIB;
  return { tier: name, rows, storageGb, low };
}

function estimateMark(tier: Tier) {
  return tier.estimate === true
    ? el("span", { class: "sr-tag", title: uiText("sysreq.estimatedNote") }, uiText("sysreq.estimated"))
    : null;
}

export function requirementsTable(doc: PcRequirements, prefix: string): HTMLElement {
  const tiers = presentTiers(doc);
  const rows = shownRows(doc);
  return el("div", { class: `sysreq-grid cols-${tiers.length}` },
    tiers.map((name) => {
      const tier = doc[name]!;
      const headingId = `${prefix}-${name}`;
      const target = text(tier.targetSummary);
      return el("section", {
        class: `sr-col sr-${name}`,
        style: { gridRow: `span ${rows.length + 3}` },
        "aria-labelledby": headingId,
      },
        el("div", { class: "sr-head" }, el("h4", { id: headingId }, tierTitle(name)), estimateMark(tier)),
        el("p", { class: "sr-runs" }, target ? uiText("sysreq.runsAt", { target }) : ""),
        el("dl", { class: "sr-list" },
          rows.map((row) => {
            const cell = cellText(tier, row);
            return el("div", { class: "sr-row" },
              el("dt", null, uiText(`sysreq.row.${row}`)),
              cell !== ""
                ? el("dd", null, cell)
                : el("dd", { class: "sr-missing" },
                  el("span", { "aria-hidden": "true" }, "—"),
                  el("span", { class: "sr-only" }, uiText("sysreq.notListed"))));
          })),
        el("p", { class: "sr-notes" }, text(tier.notes)));
    }));
}

function footnote(doc: PcRequirements) {
  const note = footnoteText(doc);
  return note ? el("p", { class: "sr-foot" }, note) : null;
}

function plainList(game: GameView): unknown[] {
  return Array.isArray(game.entry.systemRequirements) ? game.entry.systemRequirements : [];
}

// The entry's plain list under "Basic requirements".
function basicRequirements(legacy: unknown[], titleId?: string): HTMLElement {
  return el("div", { class: "sr-legacy" }, el("h4", { id: titleId }, uiText("sysreq.basic")),
    el("ul", null, legacy.map((line) => el("li", null, String(line)))));
}

// Without a document the plain list stands alone: "not listed yet" above a
// list would say both that there are requirements and that there are none.
export function requirementsPanel(game: GameView): HTMLElement {
  const doc = readRequirements(game.entry.pcRequirements);
  const legacy = plainList(game);
  return el("section", { class: "panel sysreq", id: "sysreq", "aria-labelledby": "sysreq-title" },
    el("h3", { id: "sysreq-title" }, uiText("detail.requirements")),
    doc
      ? [requirementsTable(doc, "sr"), footnote(doc)]
      : legacy.length > 0
        ? basicRequirements(legacy)
        : el("p", { class: "muted sr-none" }, uiText("sysreq.none")));
}

export function installRequirements(game: GameView, freeBytes: number): HTMLElement {
  const doc = readRequirements(game.entry.pcRequirements);
  const summary = installSummary(doc, freeBytes);
  // As on the game page: without a document, the plain list where there is one.
  const legacy = doc ? [] : plainList(game);
  if (legacy.length > 0) {
    return el("div", { class: "sysreq sr-install", role: "group", "aria-labelledby": "sri-title" },
      basicRequirements(legacy, "sri-title"));
  }
  if (!doc || !summary) return el("p", { class: "muted sr-install-none" }, uiText("sysreq.installNone"));
  const tier = doc[summary.tier]!;
  return el("div", { class: "sysreq sr-install", role: "group", "aria-labelledby": "sri-title" },
    el("div", { class: "sr-head" },
      el("h4", { id: "sri-title" }, uiText("sysreq.installTitle", { profile: tierTitle(summary.tier) })),
      estimateMark(tier)),
    el("dl", { class: "kv" },
      summary.rows.map(([row, cell]) => [el("dt", { class: "k" }, uiText(`sysreq.row.${row}`)), el("dd", null, cell)])),
    summary.low
      ? el("div", { class: "notice info" }, uiText("sysreq.lowSpace", { amount: amountText(summary.storageGb!) }))
      : null,
    el("details", { class: "sr-more" },
      el("summary", null, uiText("sysreq.view")),
      requirementsTable(doc, "sri"),
      footnote(doc),
      el("p", { class: "sr-foot" }, uiText("sysreq.informational"))));
}
