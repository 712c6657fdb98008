// What the frame and the views decide from a snapshot: buttons, banners,
// library membership, art, dock figures and finished-job toasts.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { banners, dockEntries, downloadsLabel, dockFigures, newToasts, showsLibraryGames, wantsUpdatePrompt } from "../../src/frame";
import { makeApi } from "../../src/api";
import { newsItems, requestNews } from "../../src/game";
import { artUrl, inLibrary } from "../../src/library";
import { mockSnapshot } from "../../src/mock/backend";
import { readParams, type View } from "../../src/params";
import { newPageState, page, setPage } from "../../src/state";
import { UiTexts } from "../../src/texts";
import type { GameView, Job, JobProgress, Snapshot } from "../../src/types";
import { buttonRows, cardFacts, chipClass, downloadStats, progressText } from "../../src/views";

const MB = 1024 * 1024;

function snapshot(): Snapshot {
  return mockSnapshot(new URLSearchParams());
}

// The first game of the development back end with changes: installed, its
// update available, set to update automatically, no job.
function game(changes: Partial<GameView> = {}): GameView {
  return { ...snapshot().games[0]!, ...changes };
}

function job(changes: Partial<Job> = {}): Job {
  return { kind: "installing", progress: null, paused: false, error: null, finished: false, message: null, ...changes };
}

function progress(changes: Partial<JobProgress> = {}): JobProgress {
  return {
    phase: "downloading", bytesDone: 100 * MB, bytesTotal: 400 * MB, chunksDone: 1, chunksTotal: 4,
    filesDone: 0, filesTotal: 3, rateBps: 10 * MB, ...changes,
  };
}

const online = { offlineMode: false };
const offline = { offlineMode: true };
const shown = (g: GameView, settings = online) =>
  buttonRows(g, settings).map((b) => `${b.key}${b.primary ? "*" : ""}${b.disabled ? "-" : ""}${b.command ? `>${b.command}` : ""}`);

describe("action buttons: the first matching row", () => {
  const base = game();
  const locked = { ...base.entry, access: "invite" };
  const cases: [string, GameView, typeof online, string[]][] = [
    ["locked beats every status", game({ entry: locked, status: "installing" }), online, ["detail.locked-"]],
    ["not installed", game({ status: "notInstalled", installed: null }), online, ["action.install*>install"]],
    ["not installed, offline mode", game({ status: "notInstalled", installed: null }), offline, ["action.install*->install"]],
    ["not installed, no latest", game({ status: "notInstalled", installed: null, latest: null }), online, ["action.install*->install"]],
    ["installing", game({ status: "installing", job: job() }), offline, ["action.pause>pause", "action.cancel>cancel"]],
    ["updating", game({ status: "updating", job: job() }), online, ["action.pause>pause", "action.cancel>cancel"]],
    ["verifying", game({ status: "verifying", job: job() }), online, ["action.pause>pause", "action.cancel>cancel"]],
    ["paused job", game({ status: "paused", job: job({ paused: true }) }), offline, ["action.resume*>resume", "action.cancel>cancel"]],
    ["resumable without a job", game({ status: "paused", installed: null, resumable: true }), online,
      ["action.resume*>resume", "action.cancel>cancel"]],
    ["running with a newer build", game({ status: "running", running: true }), online,
      ["status.running*-", "action.updateWhenClosed>updateWhenClosed"]],
    ["running, already asked to update when closed", game({ status: "running", running: true, updateWhenClosed: true }), online,
      ["status.running*-"]],
    ["running on the latest build", game({ status: "running", latest: { ...base.latest!, latestBuild: 207 } }), online,
      ["status.running*-"]],
    ["running without latest", game({ status: "running", latest: null }), online, ["status.running*-"]],
    ["update available", game({ status: "updateAvailable" }), offline, ["action.update*>update", "action.play>play"]],
    ["must update", game({ status: "mustUpdate" }), online, ["action.update*>update"]],
    ["withdrawn", game({ status: "withdrawn" }), online, ["action.update*>update"]],
    ["channel change", game({ status: "channelChange" }), online, ["action.update*>update"]],
    ["being uninstalled", game({ status: "uninstalling" }), online, ["status.uninstalling*-"]],
    ["installed", game({ status: "installed" }), offline, ["action.play*>play"]],
    ["installed with a paused job", game({ status: "installed", job: job({ paused: true }) }), online, ["action.play*->play"]],
    ["installed with a finished job", game({ status: "installed", job: job({ finished: true }) }), online, ["action.play*>play"]],
  ];
  for (const [name, g, settings, expected] of cases) {
    test(name, () => assert.deepEqual(shown(g, settings), expected));
  }
});

describe("library membership and update prompts", () => {
  const cases: [string, Partial<GameView>, boolean][] = [
    ["installed", {}, true],
    ["nothing installed", { installed: null }, false],
    ["unfinished job", { installed: null, job: job() }, true],
    ["paused job", { installed: null, job: job({ paused: true }) }, true],
    ["finished job only", { installed: null, job: job({ finished: true }) }, false],
    ["resumable", { installed: null, resumable: true }, true],
    ["being uninstalled, its records gone", { installed: null, status: "uninstalling" }, true],
  ];
  for (const [name, changes, expected] of cases) {
    test(`inLibrary: ${name}`, () => assert.equal(inLibrary(game(changes)), expected));
  }

  const ask = { autoUpdate: false };
  const prompts: [string, Partial<GameView>, boolean][] = [
    ["ask first, update available", { ...ask, status: "updateAvailable" }, true],
    ["ask first, must update", { ...ask, status: "mustUpdate" }, true],
    ["ask first, withdrawn", { ...ask, status: "withdrawn" }, true],
    ["ask first, channel change", { ...ask, status: "channelChange" }, false],
    ["automatic", { status: "updateAvailable" }, false],
    ["dismissed", { ...ask, status: "updateAvailable", updateDismissed: true }, false],
    ["not installed", { ...ask, status: "updateAvailable", installed: null }, false],
    ["job running", { ...ask, status: "updateAvailable", job: job() }, false],
    ["job finished", { ...ask, status: "updateAvailable", job: job({ finished: true }) }, true],
  ];
  for (const [name, changes, expected] of prompts) {
    test(`wantsUpdatePrompt: ${name}`, () => assert.equal(wantsUpdatePrompt(game(changes)), expected));
  }
});

describe("the library-drawn mark: the library view showing the player's games", () => {
  const none = (s: Snapshot) => s.games.forEach((g) => Object.assign(g, { installed: null, job: null, resumable: false }));
  const cases: [string, View, (s: Snapshot) => void, boolean, boolean][] = [
    ["library with installed games", { name: "library" }, () => {}, false, true],
    ["library with only a download under way", { name: "library" }, (s) => { none(s); s.games[1]!.job = job(); }, false, true],
    ["library without games", { name: "library" }, none, false, false],
    ["library under the first-run screen", { name: "library" }, (s) => { s.consentRequired = true; }, false, false],
    ["library under the first-run screen asked for again", { name: "library" }, () => {}, true, false],
    ["discover", { name: "discover" }, () => {}, false, false],
    ["a game page", { name: "detail", id: "irm" }, () => {}, false, false],
    ["settings", { name: "settings" }, () => {}, false, false],
  ];
  for (const [name, view, change, forced, expected] of cases) {
    test(name, () => {
      const s = snapshot();
      change(s);
      const state = { ...newPageState(view), consentScreenForced: forced };
      assert.equal(showsLibraryGames(state, s), expected);
    });
  }
});

describe("art addresses", () => {
  const other = (art: GameView["entry"]["art"]) => game({ entry: { ...game().entry, id: "tidewright", art } });
  const cases: [string, GameView, string, string, string | null][] = [
    ["built-in cover", game(), "cover", "https://x/", "art/irm-cover.jpg"],
    ["built-in screenshot", game(), "shot-2", "https://x/", "art/irm-shot-2.jpg"],
    ["other game's cover", other({ cover: "art/t/cover.jpg", hero: null, screenshots: [] }), "cover",
      "https://updates.example/", "https://updates.example/art/t/cover.jpg"],
    ["base without slash", other({ cover: "c.jpg", hero: "/h.jpg", screenshots: [] }), "hero",
      "https://updates.example", "https://updates.example/h.jpg"],
    ["missing hero", other({ cover: "c.jpg", hero: null, screenshots: [] }), "hero", "https://u/", null],
    ["other game's screenshot", other({ cover: "c.jpg", hero: "h.jpg", screenshots: ["s.jpg"] }), "shot-1", "https://u/", null],
  ];
  for (const [name, g, kind, base, expected] of cases) {
    test(name, () => assert.equal(artUrl(g, kind as "cover", base), expected));
  }
});

describe("banners", () => {
  const texts = (s: Snapshot) => banners(s).map((b) => `${b.tone}:${b.text}:${b.buttons.map((x) => x.command).join(",")}`);

  test("every condition, in order", () => {
    const s = snapshot();
    s.checking = true;
    s.launcherUpdate = { version: "0.2.0", notes: "Faster.", ready: true };
    s.catalogError = { kind: "offline", message: "m", detail: "" };
    s.games[0]!.autoUpdate = false;
    s.metered = true;
    // The catalogue error hides while a check runs.
    assert.deepEqual(texts(s), [
      "info:Checking for updates…:",
      "info:Launcher 0.2.0 is ready.:applyLauncherUpdate",
      "info:Ironmarch VS 1.3 (build 212) is available.:update,dismissUpdate",
      "warn:Metered connection: background downloads are paused.:",
    ]);
    assert.equal(banners(s)[1]!.notes, "Faster.");
    s.checking = false;
    assert.equal(texts(s)[1], `warn:${UiTexts["err.offline"]}:refresh`);
  });

  test("catalogue errors: tone, retry and the text without a catalogue", () => {
    const s = snapshot();
    s.catalogError = { kind: "tampered", message: "x", detail: "" };
    assert.equal(banners(s)[0]!.tone, "error");
    s.catalogError = { kind: "offlineMode", message: "x", detail: "" };
    assert.deepEqual(banners(s)[0]!.buttons, []);
    s.catalogLoaded = false;
    s.catalogError = { kind: "other", message: "Catalogue <b>gone</b>", detail: "" };
    assert.equal(banners(s)[0]!.text, "Showing your installed games. Catalogue <b>gone</b>");
  });

  test("a launcher update still downloading has no button and empty notes none", () => {
    const s = snapshot();
    s.launcherUpdate = { version: "0.2.0", notes: "", ready: false };
    const [banner] = banners(s);
    assert.equal(banner!.text, "Downloading launcher 0.2.0…");
    assert.deepEqual(banner!.buttons, []);
    assert.equal(banner!.notes, undefined);
  });

  test("metered only when pausing on metered connections; no prompt without latest gives an empty version", () => {
    const s = snapshot();
    s.metered = true;
    s.settings.pauseOnMetered = false;
    s.games[0] = { ...s.games[0]!, autoUpdate: false, status: "withdrawn", latest: null };
    assert.deepEqual(texts(s), ["info:Ironmarch  is available.:update,dismissUpdate"]);
  });
});

describe("dock, downloads count and toasts", () => {
  const entries: [number, ReturnType<typeof dockEntries>][] = [
    [0, { shown: 0, more: 0, compact: false }],
    [3, { shown: 3, more: 0, compact: false }],
    [4, { shown: 3, more: 1, compact: true }],
    [6, { shown: 3, more: 3, compact: true }],
  ];
  for (const [count, expected] of entries) {
    test(`dock entries for ${count} jobs`, () => assert.deepEqual(dockEntries(count), expected));
  }

  test("the count takes paused jobs and leaves finished ones out", () => {
    const s = snapshot();
    s.games[0]!.job = job();
    s.games[1]!.job = job({ paused: true });
    s.games[2]!.job = job({ finished: true, message: "done" });
    assert.equal(downloadsLabel(s), "Downloads (2)");
    s.games[0]!.job = null;
    s.games[1]!.job = null;
    assert.equal(downloadsLabel(s), "Downloads");
  });

  const figures: [string, Job, string][] = [
    ["no progress yet", job(), "0%"],
    ["downloading with a rate", job({ progress: progress() }), "10 MB/s 30s"],
    ["paused keeps the percentage", job({ paused: true, progress: progress() }), "25%"],
    ["rate 0", job({ progress: progress({ rateBps: 0 }) }), "25%"],
  ];
  for (const [name, j, expected] of figures) {
    test(`dock figures: ${name}`, () => assert.equal(dockFigures(game({ job: j })), expected));
  }

  const lines: [string, Job, string][] = [
    ["preparing", job(), "Preparing"],
    ["downloading", job({ progress: progress() }), "Downloading · 100 MB of 400 MB · 10 MB/s · 30s left"],
    ["assembling: no rate", job({ progress: progress({ phase: "assembling" }) }), "Installing files · 100 MB of 400 MB"],
    ["metered pause", job({ paused: true, progress: progress(), error: { kind: "metered" } }), "Paused: metered connection"],
    ["paused", job({ paused: true, progress: progress() }), "Paused"],
    ["no byte total", job({ progress: progress({ phase: "verifying", bytesTotal: 0, bytesDone: 0 }) }), "Checking files"],
  ];
  for (const [name, j, expected] of lines) {
    test(`progress line: ${name}`, () => assert.equal(progressText(j), expected));
  }

  // The figures under a downloads row: only what the job counts in its
  // phase, and a rate only while it transfers.
  const done = progress({ phase: "done", bytesDone: 8 * MB, bytesTotal: 8 * MB, chunksDone: 0, chunksTotal: 0, filesDone: 3, filesTotal: 3, rateBps: 0 });
  const stats: [string, Job, string | null][] = [
    ["no progress yet", job(), null],
    ["downloading", job({ progress: progress() }), "1/4 chunks · 100 MB / 400 MB · 10 MB/s"],
    ["paused: no rate", job({ paused: true, progress: progress() }), "1/4 chunks · 100 MB / 400 MB"],
    ["metered pause: no rate", job({ paused: true, progress: progress(), error: { kind: "metered" } }), "1/4 chunks · 100 MB / 400 MB"],
    ["failed: no rate", job({ finished: true, progress: progress(), error: { kind: "http" } }), "1/4 chunks · 100 MB / 400 MB"],
    ["finished install: no 0/0 chunks", job({ finished: true, progress: done, message: "Downloaded 8.0 MB (3 files changed)" }), "8.0 MB / 8.0 MB"],
    ["finished verify: nothing to count", job({ kind: "verifying", finished: true, message: "All 3 files are intact.",
      progress: progress({ phase: "done", bytesDone: 0, bytesTotal: 0, chunksDone: 0, chunksTotal: 0, rateBps: 0 }) }), null],
    ["committing", job({ progress: progress({ phase: "committing", bytesDone: 0, bytesTotal: 0, chunksDone: 0, chunksTotal: 0, rateBps: 0 }) }), null],
  ];
  for (const [name, j, expected] of stats) {
    test(`downloads row figures: ${name}`, () => assert.equal(downloadStats(j), expected));
  }

  test("a finished job toasts once per message; errors and empty messages never", () => {
    const s = snapshot();
    const seen = new Set<string>();
    s.games[0]!.job = job({ kind: "verifying", finished: true, message: "All 12 files are intact." });
    s.games[1]!.job = job({ finished: true, error: { kind: "io", message: "x" }, message: "partial" });
    s.games[2]!.job = job({ finished: true, message: null });
    assert.deepEqual(newToasts(s, seen), ["Ironmarch: All 12 files are intact."]);
    assert.deepEqual(newToasts(s, seen), []);
    s.games[0]!.job = null;
    assert.deepEqual(newToasts(s, seen), []);
    s.games[0]!.job = job({ kind: "verifying", finished: true, message: "All 12 files are intact." });
    assert.deepEqual(newToasts(s, seen), []);
  });
});

describe("cards and chips", () => {
  test("facts: installed version and size, or latest version and download", () => {
    assert.deepEqual(cardFacts(game()), ["Version VS 1.2 (build 207)", "1.14 GB on disk"]);
    assert.deepEqual(cardFacts(game({ installed: null })), ["Version VS 1.3 (build 212)", "1015 MB download"]);
    assert.deepEqual(cardFacts(game({ installed: null, latest: null })), []);
  });

  test("chip classes", () => {
    const cases = {
      installed: "ok", running: "ok", updateAvailable: "update", paused: "update", channelChange: "update",
      mustUpdate: "bad", withdrawn: "bad", installing: "busy", updating: "busy", verifying: "busy",
      uninstalling: "busy", notInstalled: "", somethingNew: "",
    };
    for (const [status, expected] of Object.entries(cases)) assert.equal(chipClass(status), expected, status);
  });
});

describe("news items from any JSON", () => {
  test("a non-array counts as empty; non-objects are skipped; only texts are shown", () => {
    assert.deepEqual(newsItems(undefined), []);
    assert.deepEqual(newsItems({ 0: { title: "x" } }), []);
    assert.deepEqual(newsItems([null, 3, "t", ["a"], { title: 5, date: "2026-01-02", url: 7, summary: { a: 1 } },
      { title: "<b>T</b>", url: "https://x/", summary: "S" }]), [
      { title: "", date: "2026-01-02", url: null, summary: "" },
      { title: "<b>T</b>", date: "", url: "https://x/", summary: "S" },
    ]);
  });
});

describe("news requests", () => {
  // A render after a reply finds no frame to draw into.
  (globalThis as any).document ??= { getElementById: () => null };

  function setup(reply: () => Promise<unknown>, change: (s: Snapshot) => void = () => {}) {
    const calls: string[] = [];
    const transport = {
      call: (name: string, args?: Record<string, unknown>) => {
        calls.push(`${name} ${String(args?.gameId)}`);
        return reply();
      },
      on: () => {},
    };
    setPage({ state: newPageState({ name: "detail", id: "irm" }), params: readParams({ search: "", hash: "" }), transport, api: makeApi(transport) });
    page.state.snapshot = snapshot();
    change(page.state.snapshot);
    return calls;
  }
  const settle = () => new Promise((r) => setTimeout(r, 0));

  test("none in offline mode or before consent", () => {
    for (const change of [(s: Snapshot) => { s.settings.offlineMode = true; }, (s: Snapshot) => { s.settings.consent.acceptedVersion = 0; }]) {
      const calls = setup(async () => ({ items: [] }), change);
      requestNews(page.state.snapshot!.games[0]!);
      assert.deepEqual(calls, []);
      assert.equal(page.state.newsCache.irm, undefined);
    }
  });

  test("once per game, whatever the outcome", async () => {
    const outcomes: [string, () => Promise<unknown>, string, unknown][] = [
      ["items", async () => ({ items: [{ title: "a" }] }), "ok", [{ title: "a" }]],
      ["no items member", async () => ({}), "ok", undefined],
      ["null", async () => null, "error", []],
      ["failure", async () => { throw { kind: "offline", message: "m" }; }, "error", []],
    ];
    for (const [name, reply, state, items] of outcomes) {
      const calls = setup(reply);
      const game = page.state.snapshot!.games[0]!;
      requestNews(game);
      assert.equal(page.state.newsCache.irm?.state, "loading", name);
      await settle();
      requestNews(game);
      await settle();
      assert.deepEqual(calls, ["get_news irm"], name);
      assert.equal(page.state.newsCache.irm?.state, state, name);
      assert.deepEqual(page.state.newsCache.irm?.items, items, name);
    }
  });
});
