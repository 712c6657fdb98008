// Transport choice, parameters, error texts, refresh rules and the refresh
// loop, against a small stand-in for the document.
import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";
import { makeApi } from "../../src/api";
import { MockBackend } from "../../src/mock/backend";
import { refreshForChange, reloadSnapshot, runAction } from "../../src/control";
import { errorText, failureText, toErrorRecord } from "../../src/errors";
import { onProgress, refreshLoop } from "../../src/page";
import { addressWithView, readParams, startView, type View } from "../../src/params";
import { scheduleSettingsSave } from "../../src/settings";
import { newPageState, page, setPage } from "../../src/state";
import { UiTexts } from "../../src/texts";
import { chooseTransport, type Transport } from "../../src/transport";
import type { Settings, Snapshot } from "../../src/types";

// Enough of a document for the page's own code: renders are counted, the
// theme lands on the root's dataset, focus is settable.
// Elements are bare stand-ins, enough for a toast.
const element = () => ({
  style: { setProperty() {} }, className: "", childElementCount: 0,
  addEventListener() {}, setAttribute() {}, appendChild() {}, remove() {},
});
const fake = {
  renders: 0,
  root: { dataset: {} as Record<string, string> },
  body: { appendChild() {} },
  activeElement: null as unknown,
};
Object.assign(globalThis, {
  document: {
    get documentElement() { return fake.root; },
    get body() { return fake.body; },
    get activeElement() { return fake.activeElement ?? fake.body; },
    // A render starts by looking up the frame.
    getElementById: (id: string) => { if (id === "app") fake.renders += 1; return null; },
    querySelector: () => null,
    querySelectorAll: () => [],
    createElement: element,
    createTextNode: () => ({}),
  },
  window: { matchMedia: () => ({ matches: true, addEventListener() {} }) },
  addEventListener() {},
  Node: class {},
});

const noTimers = { setInterval: () => 0 };
function mockPage(scenario = "library", query = "") {
  const params = readParams({ search: query, hash: "" });
  const transport = new MockBackend(scenario, params.raw, noTimers);
  setPage({ state: newPageState(startView(params.view)), params, transport, api: makeApi(transport) });
  return transport;
}

// A transport whose snapshot replies the test releases one by one.
function heldTransport() {
  const waiting: { resolve: (s: Snapshot) => void; reject: (e: unknown) => void }[] = [];
  const base = new MockBackend("library", new URLSearchParams(), noTimers);
  const transport: Transport = {
    call: (name) => name === "get_snapshot" ? new Promise((resolve, reject) => waiting.push({ resolve, reject })) : Promise.resolve(null),
    on: () => {},
  };
  const params = readParams({ search: "", hash: "" });
  setPage({ state: newPageState({ name: "library" }), params, transport, api: makeApi(transport) });
  return { waiting, snapshot: () => structuredClone(base.snap) };
}

beforeEach(() => {
  fake.renders = 0;
  fake.activeElement = null;
  fake.root.dataset = {};
});

describe("URL parameters", () => {
  const cases: [string, string, Partial<Record<string, string | boolean | null>>, object][] = [
    ["?view=settings", "", { view: "settings" }, { name: "settings" }],
    ["", "#view=downloads", { view: "downloads" }, { name: "downloads" }],
    ["?view=discover", "#view=settings", { view: "discover" }, { name: "discover" }],
    ["?view=detail:irm&open=install", "", { view: "detail:irm", open: "install" }, { name: "detail", id: "irm" }],
    ["?view=library", "", { view: "library" }, { name: "library" }],
    ["?view=bogus&tour=offer&mock=consent&pseudo=long", "", { view: "bogus", tour: "offer", mock: "consent", pseudo: "long" }, { name: "library" }],
    ["", "", { view: null, mock: null }, { name: "library" }],
    ["", "#view=settings&reloaded=1", { view: "settings", reloaded: true }, { name: "settings" }],
    ["?view=settings", "", { reloaded: false }, { name: "settings" }],
  ];
  for (const [search, hash, expected, view] of cases) {
    test(`${search}${hash}`, () => {
      const params = readParams({ search, hash });
      for (const [key, value] of Object.entries(expected)) assert.equal((params as any)[key], value, key);
      assert.deepEqual(startView(params.view), view);
    });
  }

  // The shown view written into the address comes back as the start view of
  // the page loaded again there; the other parameters stay where they were.
  const kept: [string, string, object, string][] = [
    ["", "", { name: "settings" }, "/index.html#view=settings"],
    ["", "#view=downloads&pseudo=long", { name: "detail", id: "irm" }, "/index.html#view=detail%3Airm&pseudo=long"],
    ["?mock=library&view=discover&open=install&tour=offer", "", { name: "library" }, "/index.html?mock=library&view=library"],
    ["?pseudo=long", "#x", { name: "downloads" }, "/index.html?pseudo=long&view=downloads#x"],
    ["", "#view=settings&reloaded=1", { name: "settings" }, "/index.html#view=settings"],
  ];
  for (const [search, hash, view, address] of kept) {
    test(`the view ${JSON.stringify(view)} kept in ${search}${hash}`, () => {
      const written = addressWithView({ pathname: "/index.html", search, hash }, view as View);
      assert.equal(written, address);
      const url = new URL(written, "vlt://app");
      const again = readParams({ search: url.search, hash: url.hash });
      assert.deepEqual(startView(again.view), view);
      assert.equal(again.open, null);
      assert.equal(again.reloaded, false);
    });
  }

  test("the bridge is used only without mock", (t) => {
    t.mock.method(globalThis, "setInterval", () => 0);
    const bridge = { invoke: async () => "bridge", listen: () => {} };
    const win = { __vlt: bridge } as unknown as Window;
    assert.ok(!(chooseTransport(win, readParams({ search: "", hash: "" })) instanceof MockBackend));
    const mocked = chooseTransport(win, readParams({ search: "?mock=consent", hash: "" }));
    assert.ok(mocked instanceof MockBackend && mocked.scenario === "consent");
    const plain = chooseTransport({} as Window, readParams({ search: "", hash: "" }));
    assert.ok(plain instanceof MockBackend && plain.scenario === "library");
  });
});

describe("errorText", () => {
  const keyed = ["offline", "dns", "tls", "proxy", "captivePortal", "http", "timeout", "diskFull", "permissionDenied",
    "fileLocked", "antivirus", "tampered", "corrupt", "downgrade", "withdrawn", "gameRunning", "metered",
    "offlineMode", "launcherTooOld", "schemaTooNew", "busy"];
  const own = ["cancelled", "paused", "badFormat", "unsafePath", "notInstalled", "io", "other"];
  for (const kind of keyed) {
    test(`${kind} shows its text`, () => assert.equal(errorText({ kind, message: "m" }), UiTexts[`err.${kind}`]));
  }
  for (const kind of own) {
    test(`${kind} shows its own message`, () => assert.equal(errorText({ kind, message: "the disk said no" }), "the disk said no"));
  }
  test("no record, a missing message, an empty message, a plain text", () => {
    assert.equal(errorText(null), "");
    assert.equal(errorText(undefined), "");
    assert.equal(errorText({ kind: "io" }), UiTexts["err.generic"]);
    assert.equal(errorText({ kind: "io", message: "" }), "");
    assert.equal(errorText("invalid args `gameId` for command `play`: missing"), "invalid args `gameId` for command `play`: missing");
  });
  test("failures become records and lines of text", () => {
    assert.deepEqual(toErrorRecord("refused"), { kind: "other", message: "refused", detail: "" });
    assert.deepEqual(toErrorRecord({ kind: "busy", message: "x" }), { kind: "busy", message: "x" });
    assert.equal(failureText({ kind: "io", message: "disk gone", detail: "" }), "disk gone");
    assert.equal(failureText({ kind: "busy" }), UiTexts["err.busy"]);
    assert.equal(failureText(new Error("boom")), "boom");
    assert.equal(failureText("text"), "text");
  });
});

describe("refresh", () => {
  test("never runs two snapshot requests at once and clears the flag after a failure", async () => {
    const { waiting, snapshot } = heldTransport();
    const first = reloadSnapshot();
    const second = reloadSnapshot();
    await second;
    assert.equal(waiting.length, 1);
    waiting[0]!.reject({ kind: "offline", message: "gone" });
    await assert.rejects(first);
    assert.equal(page.state.refreshing, false);
    const third = reloadSnapshot();
    waiting[1]!.resolve(snapshot());
    await third;
    assert.equal(page.state.snapshot?.version, "0.1.0");
    assert.equal(fake.renders, 1);
  });

  test("a change told while a snapshot is on its way asks for one more once it is in", async () => {
    for (const outcome of ["answered", "failed"]) {
      const { waiting, snapshot } = heldTransport();
      const first = reloadSnapshot();
      await refreshForChange();
      await refreshForChange();
      assert.equal(waiting.length, 1, outcome);
      if (outcome === "answered") waiting[0]!.resolve(snapshot());
      else waiting[0]!.reject({ kind: "offline", message: "gone" });
      await first.catch(() => {});
      assert.equal(waiting.length, 2, outcome);
      const told = snapshot();
      told.version = "after the change";
      waiting[1]!.resolve(told);
      await new Promise((r) => setTimeout(r, 0));
      assert.equal(page.state.snapshot?.version, "after the change", outcome);
      assert.equal(page.state.refreshing, false, outcome);
      assert.equal(waiting.length, 2, outcome);
    }
  });

  test("a snapshot asked for before a settings change or during its save keeps the page's form values", async () => {
    const cases = [
      { during: "nothing", keeps: false },
      { during: "a change", keeps: true },
      { during: "a save still to come", keeps: true },
      { during: "a change and its answered save", keeps: true },
    ];
    for (const { during, keeps } of cases) {
      const { waiting, snapshot } = heldTransport();
      const shown = snapshot();
      shown.settings.tray = true;
      page.state.snapshot = shown;
      const refresh = reloadSnapshot();
      if (during !== "nothing") page.state.settingsEdits += 1;
      page.state.settingsSaving = during === "a save still to come";
      if (during === "a change and its answered save") page.state.settingsEdits += 1;
      const stored = snapshot();
      stored.settings.tray = false;
      stored.settings.tourSeen = true;
      waiting[0]!.resolve(stored);
      await refresh;
      assert.equal(page.state.snapshot?.settings.tray, keeps, during);
      assert.equal(page.state.snapshot?.settings.tourSeen, true, during);
    }
  });

  test("applies the theme and skips the render only while a settings text field or select is being edited", async () => {
    mockPage("library", "?theme=light&view=settings");
    const cases: [string, unknown, boolean][] = [
      ["a text field", { tagName: "INPUT" }, false],
      ["a text field with its type", { tagName: "INPUT", type: "text" }, false],
      ["a select", { tagName: "SELECT" }, false],
      // A clicked button or switch keeps the focus in the engine; the new values must still show.
      ["a button", { tagName: "BUTTON" }, true],
      ["a switch", { tagName: "INPUT", type: "checkbox" }, true],
      ["nothing", null, true],
    ];
    for (const [name, focused, renders] of cases) {
      fake.renders = 0;
      fake.activeElement = focused;
      await reloadSnapshot();
      assert.equal(fake.root.dataset.theme, "light");
      assert.equal(fake.renders, renders ? 1 : 0, name);
    }
  });

  test("system theme follows the colour scheme; unknown values are light", async () => {
    const backend = mockPage("library", "?theme=system");
    await reloadSnapshot();
    assert.equal(fake.root.dataset.theme, "dark");
    backend.snap.settings.theme = "purple";
    await reloadSnapshot();
    assert.equal(fake.root.dataset.theme, "light");
  });

  test("an action is followed by a snapshot", async () => {
    const backend = mockPage();
    const calls: string[] = [];
    const call = backend.call.bind(backend);
    backend.call = (name, args) => { calls.push(name); return call(name, args); };
    await runAction(() => page.api.pause("irm"));
    assert.deepEqual(calls, ["pause", "get_snapshot"]);
    assert.equal(page.state.snapshot?.games[0]?.status, "paused");
  });

  test("the loop survives a failed snapshot and skips ticks while a dialog is open", async () => {
    const { waiting, snapshot } = heldTransport();
    let ticks = 0;
    const sleeps: (() => void)[] = [];
    const sleep = () => new Promise<void>((r) => { ticks += 1; sleeps.push(r); });
    const loop = refreshLoop(sleep, () => ticks < 4);
    const settle = () => new Promise((r) => setTimeout(r, 0));
    sleeps.shift()!();
    await settle();
    waiting.shift()!.reject("offline");
    await settle();
    page.state.modal = {} as HTMLElement;
    sleeps.shift()!();
    await settle();
    assert.equal(waiting.length, 0);
    page.state.modal = null;
    sleeps.shift()!();
    await settle();
    waiting.shift()!.resolve(snapshot());
    await settle();
    page.state.modal = {} as HTMLElement;
    sleeps.shift()!();
    await loop;
    page.state.modal = null;
    assert.equal(page.state.snapshot?.version, "0.1.0");
  });

  test("progress patches the job and re-renders except in settings or under a dialog", async () => {
    mockPage("installing");
    await reloadSnapshot();
    const renders = fake.renders;
    const progress = { phase: "downloading" as const, bytesDone: 9, bytesTotal: 10, chunksDone: 1, chunksTotal: 1, filesDone: 0, filesTotal: 1, rateBps: 1 };
    onProgress("scrapwell", progress);
    assert.deepEqual(page.state.snapshot?.games[1]?.job?.progress, progress);
    assert.equal(fake.renders, renders + 1);
    page.state.modal = {} as HTMLElement;
    onProgress("scrapwell", progress);
    page.state.modal = null;
    page.state.view = { name: "settings" };
    onProgress("scrapwell", progress);
    assert.equal(fake.renders, renders + 1);
    onProgress("nobody", progress);
  });
});

describe("settings save", () => {
  // The form is drawn (its working copy made), a game's update mode and the
  // tour's mark change in the launcher, a switch is flipped: the record sent
  // keeps the form's switch and the launcher's newer per-game mode and mark,
  // whether the newer snapshot came before the flip or inside the save delay.
  for (const newerSnapshot of ["before the change", "inside the save delay"]) {
    test(`a snapshot ${newerSnapshot} is not undone by the save`, async () => {
      const backend = mockPage("library", "?view=settings&tour=offer");
      const sent: Settings[] = [];
      const call = backend.call.bind(backend);
      backend.call = (name, args) => {
        if (name === "save_settings") sent.push(structuredClone(args!.settings as Settings));
        return call(name, args);
      };
      await reloadSnapshot();
      const copy: Settings = structuredClone(page.state.snapshot!.settings);
      // A select of the form keeps the focus, so nothing redraws the form.
      fake.activeElement = { tagName: "SELECT" };
      const launcherChanges = async () => {
        backend.snap.settings.games.irm!.autoUpdate = false;
        backend.snap.settings.tourSeen = true;
        await reloadSnapshot();
      };
      if (newerSnapshot === "before the change") await launcherChanges();
      copy.tray = true;
      scheduleSettingsSave(copy);
      if (newerSnapshot === "inside the save delay") await launcherChanges();
      // The save answered: the form's delay, then the launcher's reply.
      while (page.state.settingsSaving) await new Promise((r) => setTimeout(r, 10));
      assert.equal(sent.length, 1);
      assert.equal(sent[0]!.tray, true);
      assert.equal(sent[0]!.games.irm!.autoUpdate, false);
      assert.equal(sent[0]!.tourSeen, true);
      assert.equal(page.state.snapshot!.settings.games.irm!.autoUpdate, false);
      assert.equal(page.state.snapshot!.settings.tray, true);
    });
  }
});

