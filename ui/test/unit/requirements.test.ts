// The requirements document's strict reading and texts, the install
// dialog's space rule and Linux path rules, and dates in a refused language.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { dateFormat, formatDateTime, formatDay } from "../../src/dates";
import { driveOf, folderOnDrive, installAllowed, installNeed, isUnder, targetFolder } from "../../src/dialogs";
import { mockSnapshot } from "../../src/mock/backend";
import {
  amountText, cellText, footnoteText, installSummary, lastUpdatedText, numberText, readRequirements, shownRows,
} from "../../src/requirements";
import type { PcRequirements, Tier } from "../../src/types";

const GIB = 1024 * 1024 * 1024;
const MIB = 1024 * 1024;
const doc = (tiers: Record<string, unknown>, top: Record<string, unknown> = {}) => ({ schemaVersion: 1, ...top, ...tiers });

describe("readRequirements refuses the whole document on any broken rule", () => {
  const refused: [string, unknown][] = [
    ["null", null],
    ["an array", [{ schemaVersion: 1, minimum: {} }]],
    ["schema 2", doc({ minimum: {} }, { schemaVersion: 2 })],
    ["schema as text", doc({ minimum: {} }, { schemaVersion: "1" })],
    ["no tier", doc({})],
    ["only null tiers", doc({ minimum: null, high: null })],
    ["a tier that is an array", doc({ minimum: [] })],
    ["a tier that is text", doc({ minimum: "fast" })],
    ["updatedAt a number", doc({ minimum: {} }, { updatedAt: 20240517 })],
    ["build a number", doc({ minimum: {} }, { lastUpdatedForBuild: 212 })],
    ["os a number", doc({ minimum: { os: 10 }, recommended: { os: "Windows 11" } })],
    ["ram as text", doc({ minimum: { ram: "16 GB" }, recommended: { ram: 16 } })],
    ["ram 0", doc({ minimum: { ram: 0 } })],
    ["ram negative", doc({ minimum: { ram: -8 } })],
    ["ram infinite", doc({ minimum: { ram: Infinity } })],
    ["ram a boolean", doc({ minimum: { ram: true } })],
    ["ram a list of three", doc({ minimum: { ram: [8, 16, 32] } })],
    ["ram a list with 0", doc({ minimum: { ram: [0, 16] } })],
    ["vram atLeast text", doc({ high: { vram: { atLeast: "8" } } })],
    ["estimate null", doc({ minimum: { estimate: null } })],
    ["estimate text", doc({ minimum: { estimate: "yes" } })],
    ["storage an array", doc({ minimum: { storage: [25] } })],
    ["storage gb text", doc({ minimum: { storage: { gb: "25" } } })],
    ["storage ssd a boolean", doc({ minimum: { storage: { ssd: true } } })],
    ["notes a list", doc({ minimum: { notes: ["a"] } })],
  ];
  for (const [name, value] of refused) {
    test(name, () => assert.equal(readRequirements(value), null));
  }
});

describe("readRequirements accepts and copies", () => {
  test("null members are skipped, other members kept, directx moves to graphicsApi", () => {
    const accepted = readRequirements({
      schemaVersion: 1, updatedAt: null, lastUpdatedForBuild: "b212", extra: 1,
      minimum: { estimate: false, ram: [16, 32], vram: { atLeast: 8 }, directx: "DirectX 12", future: "kept",
        storage: { gb: null, ssd: null, note: null } },
      recommended: null,
      high: { graphicsApi: "Vulkan", directx: "DirectX 12", ram: 1.25 },
    });
    assert.deepEqual(accepted, {
      schemaVersion: 1, lastUpdatedForBuild: "b212",
      minimum: { estimate: false, ram: [16, 32], vram: { atLeast: 8 }, graphicsApi: "DirectX 12", future: "kept",
        storage: { gb: null, ssd: null, note: null } },
      high: { graphicsApi: "Vulkan", ram: 1.25 },
    });
  });

  test("the development back end's estimates are accepted", () => {
    for (const g of mockSnapshot(new URLSearchParams()).games) {
      if (g.entry.pcRequirements) assert.ok(readRequirements(g.entry.pcRequirements), g.entry.id);
    }
  });
});

describe("requirement texts", () => {
  test("numbers and amounts", () => {
    const cases: [number, string][] = [[16, "16"], [1.5, "1.5"], [2.25, "2.3"], [3.04, "3"], [1.25, "1.3"], [0.5, "0.5"]];
    for (const [n, expected] of cases) assert.equal(numberText(n), expected, String(n));
    assert.equal(amountText([16, 32]), "16–32 GB");
    assert.equal(amountText({ atLeast: 8 }), "8 GB or more");
    assert.equal(amountText(1.25), "1.3 GB");
  });

  const cells: [string, Tier, string, string][] = [
    ["gpu with vram", { gpu: "RTX 3060", vram: { atLeast: 8 } }, "gpu", "RTX 3060 · 8 GB or more VRAM"],
    ["vram only", { vram: 6 }, "gpu", "6 GB VRAM"],
    ["storage: size and ssd required", { storage: { gb: [25, 40], ssd: "required" } }, "storage",
      "25–40 GB free space · SSD required"],
    ["storage: the note replaces the ssd text", { storage: { gb: 40, ssd: "required", note: "NVMe" } }, "storage",
      "40 GB free space · NVMe"],
    ["storage: recommended without size", { storage: { ssd: "recommended" } }, "storage", "SSD recommended"],
    ["storage: unknown ssd word", { storage: { ssd: "maybe" } }, "storage", ""],
    ["empty text is no value", { os: "" }, "os", ""],
    ["ram", { ram: 16 }, "ram", "16 GB"],
  ];
  for (const [name, tier, row, expected] of cells) {
    test(`cell: ${name}`, () => assert.equal(cellText(tier, row as "os"), expected));
  }

  test("rows: only those a tier fills, in the fixed order", () => {
    const accepted = readRequirements(doc({
      minimum: { network: "Broadband", os: "Windows 10", ram: 8 },
      recommended: { ram: 16, gpu: "RTX 3060 class", os: "" },
    }))!;
    assert.deepEqual(shownRows(accepted), ["os", "gpu", "ram", "network"]);
  });

  test("last updated and footnote", () => {
    const base = (top: Record<string, unknown>, estimate = false) =>
      readRequirements(doc({ minimum: { estimate, ram: 8 } }, top)) as PcRequirements;
    const day = formatDay("2024-05-17");
    assert.match(day, /2024/);
    assert.equal(lastUpdatedText(base({ lastUpdatedForBuild: "b212", updatedAt: "2024-05-17" })), `Last updated for b212, ${day}`);
    assert.equal(lastUpdatedText(base({ lastUpdatedForBuild: "b212", updatedAt: "05/17/2024" })), "Last updated for b212");
    assert.equal(lastUpdatedText(base({ updatedAt: "2024-05-17" })), `Last updated ${day}`);
    assert.equal(lastUpdatedText(base({ lastUpdatedForBuild: "", updatedAt: "2024-99-99" })), "");
    assert.equal(footnoteText(base({}, true)), "Estimated, final requirements may change.");
    assert.equal(footnoteText(base({ lastUpdatedForBuild: "b1" }, true)), "Estimated, final requirements may change. · Last updated for b1");
    assert.equal(footnoteText(base({})), "");
  });
});

describe("install summary", () => {
  const withStorage = readRequirements(doc({
    minimum: { storage: { gb: [25, 40] }, ram: 8, gpu: "GTX 1650" },
    recommended: { storage: { gb: 60 }, ram: 16 },
  }));

  test("the minimum tier's storage, memory and graphics, and the low-space notice", () => {
    const summary = installSummary(withStorage, 20 * GIB)!;
    assert.equal(summary.tier, "minimum");
    assert.deepEqual(summary.rows, [["storage", "25–40 GB free space"], ["ram", "8 GB"], ["gpu", "GTX 1650"]]);
    assert.equal(summary.storageGb, 25);
    assert.equal(summary.low, true);
    assert.equal(installSummary(withStorage, 25 * GIB)!.low, false);
    assert.equal(installSummary(withStorage, 0)!.low, false);
  });

  test("recommended stands in for a missing minimum; high alone or nothing gives no summary", () => {
    const recommended = readRequirements(doc({ recommended: { storage: { gb: { atLeast: 30 } } } }));
    assert.equal(installSummary(recommended, GIB)!.tier, "recommended");
    assert.equal(installSummary(recommended, GIB)!.storageGb, 30);
    assert.equal(installSummary(readRequirements(doc({ high: { ram: 32 } })), GIB), null);
    assert.equal(installSummary(null, GIB), null);
  });
});

describe("install dialog rules", () => {
  const game = mockSnapshot(new URLSearchParams()).games[1]!;

  test("Install needs the download, the installed files and 64 MiB", () => {
    const need = 6 * GIB + 4 * GIB;
    assert.equal(installAllowed(10 * GIB, need), false);
    assert.equal(installAllowed(need + 64 * MIB, need), true);
    assert.equal(installAllowed(need + 64 * MIB - 1, need), false);
    assert.equal(installNeed(game), (439 + 605) * MIB);
    assert.equal(installNeed({ ...game, latest: null }), 0);
    assert.equal(installAllowed(64 * MIB, 0), true);
  });

  const drives = [{ root: "/", free: 1 }, { root: "/mnt/games", free: 2 }, { root: "/mnt/games/fast", free: 3 }];
  const owners: [string, string | null][] = [
    ["/home/player/Games", "/"],
    ["/mnt/games", "/mnt/games"],
    ["/mnt/games/", "/mnt/games"],
    ["/mnt/games/fast/lib", "/mnt/games/fast"],
    ["/mnt/games2/lib", "/"],
    ["relative/path", null],
  ];
  for (const [folder, root] of owners) {
    test(`the drive of ${folder}`, () => assert.equal(driveOf(folder, drives)?.root ?? null, root));
  }

  test("choosing a drive keeps a folder on it, else the usual folder there", () => {
    assert.equal(folderOnDrive("/home/player/Games", "/mnt/games"), "/mnt/games/Veltrane/Games");
    assert.equal(folderOnDrive("/mnt/games/lib", "/mnt/games"), "/mnt/games/lib");
    assert.equal(folderOnDrive("/mnt/games2/lib", "/mnt/games/"), "/mnt/games/Veltrane/Games");
    assert.equal(folderOnDrive("/mnt/games/lib", "/"), "/mnt/games/lib");
    assert.equal(folderOnDrive("games", "/"), "/Veltrane/Games");
    assert.equal(isUnder("/mnt/Games", "/mnt/games"), false);
  });

  test("the target folder has exactly one separator before the game id", () => {
    assert.equal(targetFolder("/mnt/games//", "irm"), "/mnt/games/irm");
    assert.equal(targetFolder("/mnt/games", "irm"), "/mnt/games/irm");
    assert.equal(targetFolder("/", "irm"), "/irm");
  });
});

describe("dates", () => {
  test("a language the engine refuses falls back to the engine's default", () => {
    const day = new Date("2024-05-17T12:00:00Z");
    const options = { year: "numeric", month: "short", day: "numeric", timeZone: "UTC" } as const;
    const fallback = new Intl.DateTimeFormat(undefined, options).format(day);
    for (const refused of ["C", "not a language!", "en_US.UTF-8"]) {
      assert.throws(() => new Intl.DateTimeFormat(refused));
      assert.equal(dateFormat(options, refused).format(day), fallback, refused);
      assert.equal(formatDay("2024-05-17", refused), fallback, refused);
    }
    assert.equal(formatDay("2024-05-17", "de-DE"), "17. Mai 2024");
    assert.notEqual(formatDateTime("2026-11-10T12:30:00Z", "C"), "");
  });

  test("stamps that do not parse show nothing", () => {
    for (const bad of ["yesterday", "", null, 17, "2024-5-17", "05/17/2024", "2024-99-99"]) {
      assert.equal(formatDay(bad), "", String(bad));
    }
    for (const bad of ["yesterday", "", null, 17]) assert.equal(formatDateTime(bad), "", String(bad));
  });
});
