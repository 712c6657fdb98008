// The first-run screen's starting choices and links, the settings form's
// value mappings and save record, and the tour's geometry and steps.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { COMMUNITY_FALLBACK, DEFAULT_SERVICE_HOST, PRIVACY_FALLBACK, consentLink, serviceHost, startingChoices } from "../../src/consent";
import { mockSnapshot } from "../../src/mock/backend";
import { bandwidthOptions, choiceOptions, hourOptions } from "../../src/settings";
import { settingsForSave } from "../../src/settings_record";
import { uiText } from "../../src/texts";
import { type Box, arrowGeometry, placePrompt, placeStepPanel, pulse, tourSteps, updatesGame, visibleBox } from "../../src/tour";
import type { Settings, Snapshot } from "../../src/types";

const MB = 1024 * 1024;

function snapshot(): Snapshot {
  return mockSnapshot(new URLSearchParams());
}

const selected = (choices: { value: string; text: string; selected: boolean }[]) => choices.filter((o) => o.selected).map((o) => o.value);

describe("consent screen", () => {
  test("starting choices: defaults before consent, stored values when asked again", () => {
    const settings = snapshot().settings;
    Object.assign(settings, { tray: true, checkOnOpen: false, offlineMode: true });
    settings.consent.crashReports = true;
    assert.deepEqual(startingChoices({ ...settings, consent: { ...settings.consent, acceptedVersion: 0 } }), {
      checkOnOpen: true, backgroundDownload: true, tray: false, startWithWindows: false,
      updateWhenClosed: false, offlineMode: false, analytics: false, crashReports: false,
    });
    assert.deepEqual(startingChoices(settings), {
      checkOnOpen: false, backgroundDownload: true, tray: true, startWithWindows: false,
      updateWhenClosed: false, offlineMode: true, analytics: false, crashReports: true,
    });
  });

  test("links: the first game's addresses, else the fixed pages", () => {
    const snap = snapshot();
    const irm = snap.games.find((g) => g.entry.id === "irm")!;
    irm.entry.links = { privacy: "https://p.example/", discord: "" };
    assert.equal(consentLink(snap, "privacy"), "https://p.example/");
    assert.equal(consentLink(snap, "discord"), COMMUNITY_FALLBACK);
    snap.games = snap.games.filter((g) => g.entry.id !== "irm");
    assert.equal(consentLink(snap, "privacy"), PRIVACY_FALLBACK);
  });

  test("what it checks names the host of the update service the launcher uses", () => {
    const cases: [string, string][] = [
      ["https://127.0.0.1:47443/", "127.0.0.1:47443"],
      ["https://updates.veltrane.example/", "updates.veltrane.example"],
      ["https://mirror.example/launcher/", "mirror.example"],
      ["", DEFAULT_SERVICE_HOST],
      ["not an address", DEFAULT_SERVICE_HOST],
    ];
    for (const [baseUrl, host] of cases) assert.equal(serviceHost(baseUrl), host, baseUrl);
    assert.match(uiText("consent.checks", { host: "127.0.0.1:47443" }),
      /^When it checks for updates it asks 127\.0\.0\.1:47443 for the latest versions and sends only: /);
  });
});

describe("settings form mappings", () => {
  test("bandwidth: eight steps in MiB per second, only an exact stored value is selected", () => {
    assert.deepEqual(bandwidthOptions(0).map((o) => [Number(o.value) / MB, o.text]), [
      [0, "Unlimited"], [1, "1 MB/s"], [2, "2 MB/s"], [5, "5 MB/s"], [10, "10 MB/s"], [25, "25 MB/s"], [50, "50 MB/s"], [100, "100 MB/s"],
    ]);
    const cases: [number, string[]][] = [[0, ["0"]], [5 * MB, ["5242880"]], [100 * MB, ["104857600"]], [3_000_000, []], [-1, []]];
    for (const [stored, want] of cases) assert.deepEqual(selected(bandwidthOptions(stored)), want, String(stored));
  });

  test("hours: 00:00 to 23:00, the stored hour selected", () => {
    const hours = hourOptions(23);
    assert.equal(hours.length, 24);
    assert.deepEqual([hours[0]!.text, hours[7]!.text, hours[23]!.text], ["00:00", "07:00", "23:00"]);
    assert.deepEqual(selected(hours), ["23"]);
    assert.deepEqual(selected(hourOptions(7)), ["7"]);
    assert.deepEqual(selected(hourOptions(24)), []);
  });

  test("selects with fixed values: an unknown stored value selects nothing", () => {
    const cases: [string[], string, string[]][] = [
      [["warn", "info", "debug"], "info", ["info"]],
      [["warn", "info", "debug"], "error", []],
      [["stable", "alpha"], "beta", []],
      [["dark", "light", "system"], "system", ["system"]],
    ];
    for (const [values, stored, want] of cases) assert.deepEqual(selected(choiceOptions(values, stored)), want, stored);
  });

  test("a save keeps the form's fields and takes everything else from the newest snapshot", () => {
    const older: Settings = snapshot().settings;
    const copy: Settings = structuredClone(older);
    copy.tray = true;
    copy.bandwidthLimit = 5 * MB;
    copy.quietHours = { enabled: true, startHour: 23, endHour: 7 };
    copy.consent.crashReports = true;
    const newest: Settings = structuredClone(older);
    newest.games = { irm: { channel: "stable", autoUpdate: false, installDir: "" } };
    newest.tourSeen = true;
    newest.installId = "new-id";
    newest.consent.acceptedAt = "2026-12-13T00:00:00Z";
    newest.tray = false;
    const record = settingsForSave(copy, newest);
    assert.deepEqual(record.games, newest.games);
    assert.equal(record.tourSeen, true);
    assert.equal(record.installId, "new-id");
    assert.equal(record.consent.acceptedAt, "2026-12-13T00:00:00Z");
    assert.equal(record.tray, true);
    assert.equal(record.bandwidthLimit, 5 * MB);
    assert.deepEqual(record.quietHours, { enabled: true, startHour: 23, endHour: 7 });
    assert.equal(record.consent.crashReports, true);
    assert.equal(settingsForSave(copy, copy), copy);
    assert.equal(settingsForSave(copy, undefined), copy);
  });
});

describe("tour placement", () => {
  const W = 1280;
  const H = 800;
  const w = 400;
  const h = 150;
  // Each box with the panel position chosen: below, above, right, left, and
  // the least overlapping one when no candidate fits.
  const cases: [string, Box[], { x: number; y: number }][] = [
    ["below when it fits", [{ x: 400, y: 100, w: 200, h: 50 }], { x: 300, y: 240 }],
    ["right when below and above leave the window", [{ x: 100, y: 100, w: 200, h: 50 }], { x: 390, y: 50 }],
    ["above a box at the bottom", [{ x: 500, y: 700, w: 200, h: 50 }], { x: 400, y: 460 }],
    ["right of a tall box", [{ x: 100, y: 12, w: 200, h: 776 }], { x: 390, y: 325 }],
    ["left of a tall box at the right", [{ x: 900, y: 12, w: 370, h: 776 }], { x: 410, y: 325 }],
    ["a box filling the window: clamped, least overlap", [{ x: 0, y: 0, w: 1280, h: 800 }], { x: 440, y: 638 }],
    ["the second box counts: below covers it, above is free",
      [{ x: 500, y: 300, w: 200, h: 50 }, { x: 400, y: 430, w: 400, h: 100 }], { x: 400, y: 60 }],
  ];
  for (const [name, boxes, want] of cases) {
    test(name, () => assert.deepEqual(placeStepPanel(boxes, w, h, W, H), want));
  }

  test("12 px margin: a panel wider than the window sits at the margin", () => {
    assert.deepEqual(placeStepPanel([{ x: 10, y: 10, w: 20, h: 20 }], 600, 100, 500, 400), { x: 12, y: 120 });
  });

  test("prompts: the offer centred, the replay under the help button's right edge", () => {
    assert.deepEqual(placePrompt("offer", null, 440, 120, 1280, 800), { x: 420, y: 340 });
    assert.deepEqual(placePrompt("replay", { x: 1230, y: 14, w: 34, h: 34 }, 440, 120, 1280, 800), { x: 824, y: 58 });
    assert.deepEqual(placePrompt("replay", null, 440, 120, 1280, 800), { x: 822, y: 62 });
    assert.deepEqual(placePrompt("replay", { x: 100, y: 14, w: 34, h: 34 }, 440, 120, 1280, 800), { x: 12, y: 58 });
  });

  test("visible box: cut to the window and to main; nothing under a pixel", () => {
    const win = { x: 0, y: 0, w: 1280, h: 800 };
    const main = { x: 0, y: 60, w: 1280, h: 680 };
    assert.deepEqual(visibleBox({ x: 10, y: 40, w: 100, h: 50 }, win, main), { x: 10, y: 60, w: 100, h: 30 });
    assert.deepEqual(visibleBox({ x: 1200, y: 750, w: 200, h: 100 }, win, null), { x: 1200, y: 750, w: 80, h: 50 });
    assert.equal(visibleBox({ x: 10, y: 740, w: 100, h: 50 }, win, main), null);
    assert.equal(visibleBox({ x: 10, y: 100, w: 0.5, h: 50 }, win, main), null);
  });
});

describe("tour arrow", () => {
  const near = (a: number, b: number) => Math.abs(a - b) < 1e-9;
  test("straight down from a box to a panel below it", () => {
    const a = arrowGeometry({ x: 100, y: 100, w: 200, h: 50 }, { x: 0, y: 300, w: 400, h: 100 }, 0);
    // centre (200,125); edge 25 below; tip 14*0.8 further; tail 56*0.8 on.
    assert.ok(near(a.tip.x, 200) && near(a.tip.y, 125 + 25 + 11.2));
    assert.ok(near(a.tail.x, 200) && near(a.tail.y, a.tip.y + 44.8));
    const hl = 26 * 0.8;
    assert.ok(near(a.head[0].y, a.tip.y + hl) && near(a.head[0].x, 200 - hl * 0.77));
    assert.ok(near(a.head[1].y, a.tip.y + hl) && near(a.head[1].x, 200 + hl * 0.77));
  });

  test("diagonal: the tip leaves the box through the nearer edge; bob moves it out", () => {
    const box = { x: 0, y: 0, w: 100, h: 40 };
    const panel = { x: 330, y: 300, w: 0, h: 0 };
    const a = arrowGeometry(box, panel, 0);
    const b = arrowGeometry(box, panel, 10);
    const d = Math.SQRT1_2;
    const e = 20 / d;
    assert.ok(near(a.tip.x, 50 + d * (e + 11.2)) && near(a.tip.y, 20 + d * (e + 11.2)));
    assert.ok(near(Math.hypot(b.tip.x - a.tip.x, b.tip.y - a.tip.y), 8));
  });

  test("coinciding centres do not divide by zero", () => {
    const a = arrowGeometry({ x: 0, y: 0, w: 10, h: 10 }, { x: 0, y: 0, w: 10, h: 10 }, 0);
    assert.ok(Number.isFinite(a.tip.x) && Number.isFinite(a.tail.y));
  });

  test("pulse: full with reduced motion, between 0 and 1 otherwise", () => {
    assert.equal(pulse(0.3, true), 1);
    assert.ok(near(pulse(0, false), 0.5));
    assert.ok(near(pulse(1 / 9.6, false), 1));
  });
});

describe("tour steps", () => {
  test("without the first game: download and updates on the lowest order", () => {
    const snap = snapshot();
    snap.games = snap.games.filter((g) => g.entry.id !== "irm");
    snap.games[0]!.entry.order = 9;
    const shown: unknown[] = [];
    const steps = tourSteps(() => snap, (v) => shown.push(v)).filter((s) => s.available());
    assert.deepEqual(steps.map((s) => s.id), ["download", "updates"]);
    steps[1]!.view();
    assert.deepEqual(shown, [{ name: "detail", id: snap.games[1]!.entry.id }]);
    assert.equal(updatesGame(snapshot()), "irm");
  });

  test("all four with the first game; none but download without games", () => {
    const snap = snapshot();
    assert.deepEqual(tourSteps(() => snap, () => {}).filter((s) => s.available()).map((s) => s.id),
      ["download", "updates", "lite", "multiplayer"]);
    snap.games = [];
    assert.deepEqual(tourSteps(() => snap, () => {}).filter((s) => s.available()).map((s) => s.id), ["download"]);
  });
});
