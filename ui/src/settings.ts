// The settings view: every setting the player may change, saved as a whole
// record 250 ms after the last change, and the buttons of the support rows.
import { confirmChannelSwitch } from "./dialogs";
import { type Child, el } from "./dom";
import { updateModeSelect } from "./game";
import { closeModal, openModal } from "./modal";
import { applyTheme, requestRender, runAction } from "./control";
import { showError, tellIfTimerRefused } from "./errors";
import { settingsForSave } from "./settings_record";
import { page } from "./state";
import { uiText } from "./texts";
import { showToast } from "./toast";
import type { GameView, Settings } from "./types";
import { forGame } from "./views";

export const SAVE_DELAY_MS = 250;
const MIB = 1024 * 1024;
export const BANDWIDTH_STEPS = [0, 1, 2, 5, 10, 25, 50, 100] as const;

export interface SelectOption {
  value: string;
  text: string;
  selected: boolean;
}

// Only an exact match is selected: a stored value that is no option shows the
// first option and stays stored until the player picks one.
function options(pairs: readonly (readonly [string, string])[], stored: unknown): SelectOption[] {
  return pairs.map(([value, text]) => ({ value, text, selected: value === String(stored) }));
}

export function bandwidthOptions(stored: number): SelectOption[] {
  return options(BANDWIDTH_STEPS.map((step) =>
    [String(step * MIB), step === 0 ? uiText("settings.unlimited") : `${step} MB/s`] as const), stored);
}

export function hourOptions(stored: number): SelectOption[] {
  return options(Array.from({ length: 24 }, (_, h) => [String(h), `${String(h).padStart(2, "0")}:00`] as const), stored);
}

export function choiceOptions(values: readonly string[], stored: string, text = (v: string) => v): SelectOption[] {
  return options(values.map((v) => [v, text(v)] as const), stored);
}

let pendingSave: ReturnType<typeof setTimeout> | undefined;

export function scheduleSettingsSave(copy: Settings): void {
  const state = page.state;
  // The rest of the page sees the edited values at once; what the form does
  // not edit (per-game choices, the tour's mark) stays as the newest snapshot has it.
  if (state.snapshot) state.snapshot.settings = settingsForSave(copy, state.snapshot.settings);
  state.settingsEdits += 1;
  state.settingsSaving = true;
  clearTimeout(pendingSave);
  pendingSave = setTimeout(async () => {
    pendingSave = undefined;
    const sent = state.settingsEdits;
    try {
      const sentSettings = settingsForSave(copy, state.snapshot?.settings);
      const reply = await page.api.saveSettings(sentSettings);
      const timerAsked = sentSettings.updateWhenClosed && !sentSettings.offlineMode;
      // A change made while this save was on its way stays shown; its own save follows.
      if (state.settingsEdits !== sent && state.snapshot) {
        reply.settings = settingsForSave(state.snapshot.settings, reply.settings);
      }
      state.snapshot = reply;
      applyTheme();
      showToast(uiText("settings.saved"));
      // The switch the player turned on shows what holds at once.
      if (tellIfTimerRefused(timerAsked, reply)) requestRender();
    } catch (failure) {
      showError(failure);
    } finally {
      if (state.settingsEdits === sent) state.settingsSaving = false;
      // A snapshot asked for before this answer carries older settings.
      state.settingsEdits += 1;
    }
  }, SAVE_DELAY_MS);
}

function hint(value: string): HTMLElement {
  return el("span", { class: "def" }, " ", uiText("consent.default", { value }));
}

const onOff = (on: boolean) => hint(uiText(on ? "consent.on" : "consent.off"));

function row(label: string, def: HTMLElement | null, help: Child, ...controls: Child[]): HTMLElement {
  return el("div", { class: "setting" },
    el("div", { class: "label" }, label, def, help ? el("span", { class: "help" }, help) : null),
    controls.length === 1 ? controls : el("div", { class: "controls" }, controls));
}

function switchControl(label: string, on: boolean, change: (on: boolean) => void): HTMLElement {
  return el("label", { class: "switch" },
    el("input", {
      type: "checkbox",
      "aria-label": label,
      "data-action": `switch:${label}`,
      checked: on,
      onchange: (e: Event) => change((e.target as HTMLInputElement).checked),
    }),
    el("span"));
}

function selectControl(label: string | null, choices: SelectOption[], change?: (value: string) => void): HTMLSelectElement {
  return el("select", {
    "aria-label": label,
    onchange: change ? (e: Event) => change((e.target as HTMLSelectElement).value) : null,
  }, choices.map((o) => el("option", { value: o.value, selected: o.selected }, o.text)));
}

const smallButton = (text: string, onclick: () => void, disabled = false) =>
  el("button", { class: "btn small", "data-action": text, onclick, disabled }, text);

function section(title: string, ...rows: Child[]): HTMLElement {
  return el("section", { class: "panel" }, el("h2", null, uiText(title)), rows);
}

function channelSelect(game: GameView): HTMLSelectElement {
  const names = game.channels.length > 0 ? game.channels : [game.channel];
  return selectControl(forGame(game, uiText("settings.channel")), choiceOptions(names, game.channel),
    (channel) => confirmChannelSwitch(game, channel));
}

function gameRow(game: GameView): HTMLElement {
  return el("div", { class: "setting game-setting", "data-key": `settings-game:${game.entry.id}` },
    el("div", { class: "label" }, el("b", null, game.entry.displayName)),
    el("div", { class: "controls" },
      el("span", { class: "muted" }, uiText("settings.channel")), channelSelect(game),
      el("span", { class: "muted" }, uiText("settings.autoUpdatePerGame")), updateModeSelect(game)));
}

async function copyDiagnostics(): Promise<void> {
  let report: string;
  try {
    report = String(await page.api.diagnostics());
  } catch {
    return;
  }
  try {
    await navigator.clipboard.writeText(report);
    showToast(uiText("action.copied"));
  } catch {
    openModal([
      el("h2", null, uiText("settings.copyDiag")),
      el("pre", null, report),
      el("div", { class: "actions" }, el("button", { class: "btn", onclick: closeModal }, uiText("action.close"))),
    ]);
  }
}

async function changeLibraryFolder(copy: Settings): Promise<void> {
  let picked: string | null;
  try {
    picked = await page.api.pickFolder();
  } catch {
    return;
  }
  if (typeof picked !== "string") return;
  copy.libraryDir = picked;
  scheduleSettingsSave(copy);
  requestRender();
}

export function settingsForm(): HTMLElement {
  const snapshot = page.state.snapshot!;
  const copy: Settings = structuredClone(snapshot.settings);
  const api = page.api;
  const save = () => scheduleSettingsSave(copy);
  const toggle = (label: string, get: () => boolean, set: (on: boolean) => void) =>
    switchControl(label, get(), (on) => {
      set(on);
      save();
    });
  const flag = (key: "checkOnOpen" | "backgroundDownload" | "notifications" | "offlineMode" | "pauseOnMetered" | "tray"
    | "startWithWindows" | "updateWhenClosed" | "cleanPreviousAfterLaunch", text: string, def: boolean, help: Child = null) => {
    const label = uiText(text);
    return row(label, onOff(def), help, toggle(label, () => copy[key], (on) => { copy[key] = on; }));
  };
  const privacyFlag = (key: "analytics" | "crashReports", text: string) => {
    const label = uiText(text);
    return row(label, onOff(false), null, toggle(label, () => copy.consent[key], (on) => { copy.consent[key] = on; }));
  };
  const choose = (text: string, def: string | null, choices: SelectOption[], set: (value: string) => void, after?: () => void) => {
    const label = uiText(text);
    return row(label, def === null ? null : hint(def), null, selectControl(label, choices, (value) => {
      set(value);
      save();
      after?.();
    }));
  };
  const quietLabel = uiText("settings.quiet");
  const hourSelect = (get: () => number, set: (h: number) => void) =>
    selectControl(null, hourOptions(get()), (value) => {
      set(Number(value));
      save();
    });

  return el("div", { class: "settings" },
    el("div", { class: "page-title" }, el("h1", null, uiText("settings.title"))),
    section("settings.updates",
      flag("checkOnOpen", "settings.checkOnOpen", true),
      flag("backgroundDownload", "settings.backgroundDownload", true),
      flag("notifications", "settings.notifications", true, uiText("settings.notificationsHelp")),
      flag("offlineMode", "settings.offline", false, uiText("settings.offlineHelp")),
      row(uiText("action.checkNow"), null, null, smallButton(uiText("action.checkNow"), () => void runAction(async () => {
        await api.refresh();
        await api.checkLauncherUpdate();
      }), copy.offlineMode))),
    section("settings.games", snapshot.games.map(gameRow)),
    section("settings.network",
      choose("settings.bandwidth", uiText("settings.unlimited"), bandwidthOptions(copy.bandwidthLimit),
        (value) => { copy.bandwidthLimit = Number(value); }),
      flag("pauseOnMetered", "settings.metered", true, snapshot.metered ? uiText("settings.meteredNow") : null),
      row(quietLabel, onOff(false), null,
        el("span", { class: "muted" }, uiText("settings.from")),
        hourSelect(() => copy.quietHours.startHour, (h) => { copy.quietHours.startHour = h; }),
        el("span", { class: "muted" }, uiText("settings.to")),
        hourSelect(() => copy.quietHours.endHour, (h) => { copy.quietHours.endHour = h; }),
        toggle(quietLabel, () => copy.quietHours.enabled, (on) => { copy.quietHours.enabled = on; }))),
    section("settings.background",
      flag("tray", "settings.tray", false),
      flag("startWithWindows", "settings.startup", false),
      flag("updateWhenClosed", "settings.whenClosed", false, uiText("settings.whenClosedHelp"))),
    section("settings.library",
      row(uiText("settings.libraryFolder"), null, el("span", { class: "mono" }, copy.libraryDir),
        smallButton(uiText("install.change"), () => void changeLibraryFolder(copy))),
      flag("cleanPreviousAfterLaunch", "settings.cleanPrevious", true)),
    section("settings.appearance",
      choose("settings.theme", uiText("settings.themeDark"),
        choiceOptions(["dark", "light", "system"], copy.theme, (v) => uiText(`settings.theme${v[0]!.toUpperCase()}${v.slice(1)}`)),
        (value) => { copy.theme = value; },
        // The page changes colour before the save.
        applyTheme),
      row(uiText("settings.language"), null, null,
        selectControl(uiText("settings.language"), [{ value: "en", text: "English", selected: true }]))),
    section("settings.privacy",
      privacyFlag("analytics", "settings.analytics"),
      privacyFlag("crashReports", "settings.crash"),
      row(uiText("settings.installId"), null, el("span", { class: "mono" }, copy.installId),
        smallButton(uiText("settings.resetId"), () => void runAction(() => api.resetInstallId()))),
      row(uiText("settings.consentAgain"), null, null, smallButton(uiText("settings.consentAgain"), () => {
        page.state.consentScreenForced = true;
        requestRender();
      }))),
    section("settings.support",
      choose("settings.logLevel", "info", choiceOptions(["warn", "info", "debug"], copy.logLevel),
        (value) => { copy.logLevel = value; }),
      row(uiText("settings.copyDiag"), null, uiText("settings.diagHelp"),
        smallButton(uiText("settings.openLogs"), () => void runAction(() => api.openLogs())),
        smallButton(uiText("settings.copyDiag"), () => void copyDiagnostics()))),
    section("settings.launcher",
      choose("settings.launcherChannel", "stable", choiceOptions(["stable", "alpha"], copy.launcherChannel),
        (value) => { copy.launcherChannel = value; }),
      el("p", { class: "muted mono", style: { fontSize: "12px" } },
        uiText("settings.version", { version: snapshot.version, label: snapshot.buildLabel }), " · ", snapshot.baseUrl)));
}
