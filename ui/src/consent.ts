// The first-run screen: what the launcher checks, sends and runs, and the
// player's eight choices, recorded by Continue.
import { el } from "./dom";
import { requestRender } from "./control";
import { failureText, showError, tellIfTimerRefused } from "./errors";
import { page } from "./state";
import { uiText } from "./texts";
import type { ConsentChoices, Settings, Snapshot } from "./types";

// Used when the first game carries no address of its own.
export const PRIVACY_FALLBACK = "https://veltrane.example/launcher/#privacy";
export const COMMUNITY_FALLBACK = "https://veltrane.example/community/";

type ChoiceKey = keyof ConsentChoices;

// Rows in the order shown, with their defaults (the settings' own defaults).
export const CHOICES: readonly { key: ChoiceKey; text: string; on: boolean; extra: boolean }[] = [
  { key: "checkOnOpen", text: "consent.optCheck", on: true, extra: false },
  { key: "backgroundDownload", text: "consent.optBackground", on: true, extra: false },
  { key: "tray", text: "consent.optTray", on: false, extra: false },
  { key: "startWithWindows", text: "consent.optStartup", on: false, extra: false },
  { key: "updateWhenClosed", text: "consent.optScheduled", on: false, extra: false },
  { key: "offlineMode", text: "consent.optOffline", on: false, extra: false },
  { key: "analytics", text: "consent.optAnalytics", on: false, extra: true },
  { key: "crashReports", text: "consent.optCrash", on: false, extra: true },
];

// The defaults before consent was ever given; the stored choices when the
// player asked to see the screen again.
export function startingChoices(settings: Settings): ConsentChoices {
  const choices = {} as ConsentChoices;
  const recorded = settings.consent.acceptedVersion !== 0;
  for (const row of CHOICES) {
    if (!recorded) choices[row.key] = row.on;
    else if (row.extra) choices[row.key] = !!settings.consent[row.key as "analytics" | "crashReports"];
    else choices[row.key] = !!settings[row.key as Exclude<ChoiceKey, "analytics" | "crashReports">];
  }
  return choices;
}

export function consentLink(snapshot: Snapshot, name: "privacy" | "discord"): string {
  const irm = snapshot.games.find((g) => g.entry.id === "irm");
  const address = irm?.entry.links?.[name];
  if (typeof address === "string" && address !== "") return address;
  return name === "privacy" ? PRIVACY_FALLBACK : COMMUNITY_FALLBACK;
}

// Named when the snapshot gives no usable address.
export const DEFAULT_SERVICE_HOST = "updates.veltrane.example";

// The host of the update service the launcher contacts.
export function serviceHost(baseUrl: string): string {
  try {
    return new URL(baseUrl).host || DEFAULT_SERVICE_HOST;
  } catch {
    return DEFAULT_SERVICE_HOST;
  }
}

export function defaultHint(on: boolean): HTMLElement {
  return el("span", { class: "def" }, " (", uiText("consent.default", { value: uiText(on ? "consent.on" : "consent.off") }), ")");
}

function choiceRow(choices: ConsentChoices, row: (typeof CHOICES)[number]): HTMLElement {
  return el("label", { class: "check" },
    el("input", {
      type: "checkbox",
      "data-choice": row.key,
      checked: choices[row.key],
      onchange: (e: Event) => {
        choices[row.key] = (e.target as HTMLInputElement).checked;
      },
    }),
    el("span", null, uiText(row.text), defaultHint(row.on)));
}

function section(title: string, ...children: (HTMLElement | HTMLElement[])[]): HTMLElement {
  return el("section", null, el("h2", null, uiText(title)), children);
}

export function consentScreen(): HTMLElement {
  const snapshot = page.state.snapshot!;
  const choices = startingChoices(snapshot.settings);
  const rows = (extra: boolean) => CHOICES.filter((r) => r.extra === extra).map((r) => choiceRow(choices, r));
  // Link requests go straight out: a refused address is not worth a dialog.
  const link = (name: "privacy" | "discord") => () => {
    page.api.openUrl(consentLink(snapshot, name)).catch(() => {});
  };
  // The error dialog lies beneath this screen, so the failure is also told here.
  const failure = el("p", { class: "consent-error", role: "alert", hidden: true });
  const accept = el("button", { class: "btn primary big", "data-consent": "accept" }, uiText("consent.accept"));
  accept.addEventListener("click", async () => {
    failure.hidden = true;
    try {
      const reply = await page.api.acceptConsent({ ...choices });
      page.state.snapshot = reply;
      page.state.consentScreenForced = false;
      requestRender();
      tellIfTimerRefused(choices.updateWhenClosed && !choices.offlineMode, reply);
    } catch (error) {
      failure.textContent = failureText(error);
      failure.hidden = false;
      showError(error);
    }
  });
  // The screen itself takes the focus when it opens, so reading starts at its title.
  return el("div", { id: "consent", class: "consent", role: "dialog", "aria-modal": "true", "aria-labelledby": "consent-title", tabindex: -1 },
    el("div", { class: "wrap" },
      el("div", { class: "head" },
        el("img", { src: "art/emblem-small.png", alt: "" }),
        el("h1", { id: "consent-title" }, uiText("consent.title"))),
      el("p", { class: "lead" }, uiText("consent.lead")),
      section("consent.checksTitle", el("p", null, uiText("consent.checks", { host: serviceHost(snapshot.baseUrl) }))),
      section("consent.downloadsTitle", el("p", null, uiText("consent.downloads"))),
      section("consent.backgroundTitle", el("p", null, uiText("consent.background")), rows(false)),
      section("consent.extrasTitle", rows(true), el("p", { class: "muted" }, uiText("consent.extrasNote"))),
      failure,
      el("div", { class: "foot" },
        el("button", { class: "btn ghost small", onclick: link("privacy") }, `${uiText("consent.privacy")} ↗`),
        el("button", { class: "btn ghost small", onclick: link("discord") }, `${uiText("consent.discord")} ↗`),
        el("span", { class: "grow muted" }, uiText("consent.changeLater")),
        accept)));
}
