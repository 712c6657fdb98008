import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { UiTexts, setPseudoLocalisation, uiText } from "../../src/texts";

describe("UiTexts", () => {
  test("holds the 263 keys in their groups", () => {
    const counts: Record<string, number> = {};
    for (const key of Object.keys(UiTexts)) {
      const group = key.split(".")[0]!;
      counts[group] = (counts[group] ?? 0) + 1;
    }
    assert.equal(Object.keys(UiTexts).length, 263);
    assert.deepEqual(counts, {
      app: 2, nav: 4, badge: 2, status: 12, action: 20, phase: 6, card: 5, detail: 20, dock: 7, install: 8,
      uninstall: 4, channel: 6, consent: 25, settings: 49, err: 23, banner: 5, size: 4, discover: 5, library: 2,
      mode: 3, prompt: 3, sysreq: 31, tour: 17,
    });
  });

  test("has an entry for every key built from data", () => {
    const built = [
      ...["notInstalled", "installed", "updateAvailable", "mustUpdate", "withdrawn", "installing", "updating",
        "verifying", "paused", "running", "channelChange", "uninstalling"].map((s) => `status.${s}`),
      ...["preparing", "downloading", "assembling", "committing", "verifying", "done"].map((s) => `phase.${s}`),
      "card.alpha", "card.dev", "channel.stable", "channel.alpha", "channel.dev",
      "settings.themeDark", "settings.themeLight", "settings.themeSystem",
      ...["offline", "dns", "tls", "proxy", "captivePortal", "http", "timeout", "diskFull", "permissionDenied",
        "fileLocked", "antivirus", "tampered", "corrupt", "downgrade", "withdrawn", "gameRunning", "metered",
        "offlineMode", "launcherTooOld", "schemaTooNew", "busy", "generic", "details"].map((k) => `err.${k}`),
      "sysreq.minimum", "sysreq.recommended", "sysreq.high",
      ...["os", "cpu", "gpu", "ram", "storage", "graphicsApi", "network"].map((r) => `sysreq.row.${r}`),
    ];
    for (const key of built) assert.ok(key in UiTexts, key);
  });
});

describe("texts in the Linux form", () => {
  // The launcher runs on Linux: no text shown to the player names Windows.
  test("no text names Windows", () => {
    const windows = Object.entries(UiTexts).filter(([, text]) => /windows/i.test(text)).map(([key]) => key);
    assert.deepEqual(windows, []);
  });

  test("the texts that did keep their placeholders", () => {
    assert.match(UiTexts["detail.prereqText"]!, /^\{name\} is not installed\. The game needs it; /);
    assert.match(UiTexts["consent.checks"]!, /^When it checks for updates it asks \{host\} for the latest versions/);
  });
});

describe("uiText", () => {
  const cases: [string, Record<string, unknown> | undefined, string][] = [
    ["status.running", undefined, "Running"],
    ["card.beta", undefined, "card.beta"],
    ["action.rollback", { version: "1.2" }, "Roll back to 1.2"],
    ["action.rollback", undefined, "Roll back to {version}"],
    ["action.rollback", { other: "x" }, "Roll back to {version}"],
    ["action.rollback", { version: "$& and $1 and $$" }, "Roll back to $& and $1 and $$"],
    ["action.rollback", { version: 0 }, "Roll back to 0"],
    ["consent.default", { value: UiTexts["consent.on"] }, "default: on"],
  ];
  for (const [key, values, text] of cases) {
    test(`${key} ${JSON.stringify(values)} -> ${text}`, () => assert.equal(uiText(key, values), text));
  }

  test("fills two placeholders and only the first occurrence of each", () => {
    assert.equal(uiText("dock.of", { done: "1", total: "3" }), UiTexts["dock.of"]!.replace("{done}", "1").replace("{total}", "3"));
    assert.equal(uiText("tour.stepOf", [["n", 2], ["total", 9]]), UiTexts["tour.stepOf"]!.replace("{n}", "2").replace("{total}", "9"));
  });

  test("a value holding a placeholder is filled by a later value", () => {
    assert.equal(uiText("action.rollback", [["version", "{n}"], ["n", "7"]]), "Roll back to 7");
  });

  test("pseudo-localised texts are longer", () => {
    setPseudoLocalisation(true);
    try {
      assert.equal(uiText("action.play"), "⟦Play Pla⟧");
      assert.equal(uiText(""), "⟦ ⟧");
      assert.equal(uiText("nothing.here"), `⟦nothing.here ${"nothing.here".slice(0, 8)}⟧`);
    } finally {
      setPseudoLocalisation(false);
    }
  });
});
