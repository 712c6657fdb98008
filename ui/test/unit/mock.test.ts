// The development back end's state machine, driven tick by tick.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { MockBackend, TICK_MS } from "../../src/mock/backend";
import type { GameView } from "../../src/types";

const MB = 1048576;
const GB = 1073741824;

function backend(scenario: string, query = "") {
  let tick: () => void = () => {};
  let interval = 0;
  const mock = new MockBackend(scenario, new URLSearchParams(query), {
    setInterval: (fn, ms) => { tick = fn; interval = ms; return 1; },
  });
  const events: [string, any][] = [];
  mock.on("progress", (p) => events.push(["progress", p]));
  mock.on("state-changed", (p) => events.push(["state-changed", p]));
  return { mock, tick: () => tick(), interval: () => interval, events };
}

const game = (m: MockBackend, id: string) => m.snap.games.find((g) => g.entry.id === id) as GameView;

describe("MockBackend", () => {
  test("starts with the library: first game installed with an update, the others not", async () => {
    const { mock, interval } = backend("library");
    assert.equal(interval(), TICK_MS);
    const snap = (await mock.call("get_snapshot")) as typeof mock.snap;
    assert.deepEqual(snap.games.map((g) => [g.entry.id, g.status]), [
      ["irm", "updateAvailable"], ["scrapwell", "notInstalled"], ["fathomline", "notInstalled"]]);
    assert.equal(snap.consentRequired, false);
    assert.equal(snap.settings.theme, "dark");
    assert.equal(snap.settings.tourSeen, true);
    snap.games.length = 0;
    assert.equal(mock.snap.games.length, 3, "replies are copies");
  });

  const scenarios: [string, (m: MockBackend) => void][] = [
    ["consent", (m) => assert.equal(m.snap.consentRequired, true)],
    ["installing", (m) => assert.equal(game(m, "scrapwell").job?.progress?.bytesDone, 187 * MB)],
    ["updating", (m) => assert.equal(game(m, "irm").status, "updating")],
    ["downloads", (m) => assert.deepEqual(m.snap.games.map((g) => g.status), ["updating", "installing", "notInstalled"])],
    ["detail", (m) => assert.equal(game(m, "irm").installed?.previous?.buildId, 207)],
    ["error", (m) => {
      assert.equal(game(m, "irm").job?.error?.kind, "tampered");
      assert.equal(game(m, "scrapwell").job?.paused, true);
      assert.equal(m.snap.metered, true);
    }],
    ["offline", (m) => {
      assert.equal(m.snap.catalogError?.kind, "offline");
      assert.equal(game(m, "irm").latest, null);
    }],
    ["ask", (m) => assert.equal(m.snap.settings.games.irm?.autoUpdate, false)],
    ["new-player", (m) => assert.equal(game(m, "irm").installed, null)],
    ["launcher-update", (m) => assert.equal(m.snap.launcherUpdate?.version, "0.1.1")],
    ["no-such-scenario", (m) => assert.equal(game(m, "irm").status, "updateAvailable")],
  ];
  for (const [name, check] of scenarios) test(`scenario ${name}`, () => check(backend(name).mock));

  const variants: [string, (doc: any, list: string[]) => void][] = [
    ["old", (doc, list) => { assert.equal(doc, undefined); assert.deepEqual(list, []); }],
    ["legacy", (doc, list) => { assert.equal(doc, undefined); assert.equal(list.length, 4); }],
    ["bad", (doc) => assert.equal(typeof doc.minimum.ram, "string")],
    ["future", (doc) => assert.equal(doc.schemaVersion, 2)],
    ["two", (doc) => { assert.equal(doc.high, undefined); assert.ok(doc.recommended); }],
    ["partial", (doc) => assert.equal(doc.recommended.futureField, "ignored")],
    ["storage", (doc) => assert.deepEqual(doc.minimum.storage.gb, [25, 40])],
    ["long", (doc) => assert.ok(doc.minimum.cpu.length >= 80 && !doc.minimum.cpu.includes(" "))],
  ];
  for (const [req, check] of variants) {
    test(`requirements ${req}`, () => {
      const entry = backend("library", `req=${req}`).mock.snap.games[0]!.entry;
      check(entry.pcRequirements, entry.systemRequirements);
    });
  }

  // The job is dropped at its end: the game is installed with no job left.
  const endings: [string, string, string, number, string][] = [
    ["an install", "install", "scrapwell", 439 / 19, "VS 1.0"],
    ["an update", "update", "irm", 7.8 / 1, "VS 1.3 (build 212)"],
  ];
  for (const [name, command, id, tickCount, version] of endings) {
    test(`${name} runs to its end; the game becomes installed and its job is dropped`, async () => {
      const { mock, tick, events } = backend("library");
      await mock.call(command, command === "install" ? { args: { gameId: id, libraryDir: "/mnt/games/Games" } } : { gameId: id });
      assert.deepEqual(events, [["state-changed", null]]);
      let ticks = 0;
      while (game(mock, id).job && ticks < 100) { tick(); ticks += 1; }
      // 439 MB at 38 MB/s, 19 MB a tick; 7.8 MB at 2 MB/s, 1 MB a tick.
      assert.equal(ticks, Math.ceil(tickCount));
      const done = game(mock, id);
      assert.equal(done.status, "installed");
      assert.equal(done.job, null);
      assert.equal(done.installed?.version, version);
      const last = events.slice(-2);
      assert.equal(last[0]![0], "progress");
      assert.equal(last[0]![1].gameId, id);
      assert.equal(last[0]![1].progress.bytesDone, last[0]![1].progress.bytesTotal);
      assert.deepEqual(last[1], ["state-changed", null]);
    });
  }

  test("downloads loop between a fifth and the end", () => {
    const { mock, tick } = backend("downloads");
    const p = game(mock, "scrapwell").job!.progress!;
    for (let i = 0; i < 30; i += 1) tick();
    assert.ok(game(mock, "scrapwell").job, "still downloading");
    assert.ok(p.bytesDone >= (439 * MB) / 5 && p.bytesDone <= 439 * MB);
    assert.ok(p.chunksDone <= p.chunksTotal);
  });

  test("paused and finished jobs stand still; no event without progress", () => {
    const { mock, tick, events } = backend("error");
    const before = structuredClone(mock.snap.games);
    tick();
    assert.deepEqual(mock.snap.games, before);
    assert.deepEqual(events, []);
  });

  test("commands change the snapshot and announce it", async () => {
    const { mock, events } = backend("installing", "free=1");
    await mock.call("pause", { gameId: "scrapwell" });
    assert.equal(game(mock, "scrapwell").status, "paused");
    await mock.call("resume", { gameId: "scrapwell" });
    assert.equal(game(mock, "scrapwell").status, "installing");
    await mock.call("cancel", { gameId: "scrapwell" });
    assert.equal(game(mock, "scrapwell").status, "notInstalled");
    await mock.call("update", { gameId: "irm" });
    assert.equal(game(mock, "irm").job?.progress?.rateBps, 2 * MB);
    await mock.call("dismiss_update", { gameId: "irm" });
    await mock.call("set_auto_update", { gameId: "irm", on: false });
    await mock.call("open_logs");
    assert.equal(events.filter(([e]) => e === "state-changed").length, 7);
    assert.equal(game(mock, "irm").updateDismissed, true);
    assert.equal(game(mock, "irm").autoUpdate, false);
    assert.equal(await mock.call("free_space", { path: "/" }), GB);
    assert.equal(await mock.call("pick_folder"), "/mnt/games/Games");
    assert.equal(((await mock.call("drives")) as unknown[]).length, 2);
    assert.equal(((await mock.call("get_news", { gameId: "irm" })) as { items: unknown[] }).items.length, 2);
    const settings = { ...mock.snap.settings, theme: "light" };
    assert.equal(((await mock.call("save_settings", { settings })) as typeof mock.snap).settings.theme, "light");
    const consent = (await mock.call("accept_consent", { choices: { tray: true } })) as typeof mock.snap;
    assert.equal(consent.settings.tray, true);
    assert.equal(events.filter(([e]) => e === "state-changed").length, 7, "replies with values announce nothing");
  });

  test("game commands for unknown games fail as exceptions", async () => {
    const { mock } = backend("offline");
    await assert.rejects(mock.call("pause", { gameId: "nope" }));
    await assert.rejects(mock.call("install", { args: { gameId: "irm" } }), /no build/);
  });

  test("free space defaults to 412 GB and tour=offer leaves the tour unseen", async () => {
    const { mock } = backend("library", "tour=offer&theme=light");
    assert.equal(await mock.call("free_space", { path: "x" }), 412 * GB);
    assert.equal(mock.snap.settings.tourSeen, false);
    assert.equal(mock.snap.settings.theme, "light");
  });
});
