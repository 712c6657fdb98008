// What a saved settings record holds: the form's fields from the page's
// copy, everything else from the newest record the launcher gave.
import type { Settings } from "./types";

// The fields the form edits; everything else of a saved record comes from
// the newest snapshot, so a per-game change, a channel switch or the tour's
// seen mark made since the form was drawn is not undone by the save.
const FORM_FIELDS = [
  "checkOnOpen", "backgroundDownload", "notifications", "offlineMode", "bandwidthLimit", "pauseOnMetered",
  "quietHours", "tray", "startWithWindows", "updateWhenClosed", "libraryDir", "cleanPreviousAfterLaunch",
  "theme", "language", "logLevel", "launcherChannel",
] as const satisfies readonly (keyof Settings)[];

export function settingsForSave(copy: Settings, newest: Settings | undefined): Settings {
  if (!newest || newest === copy) return copy;
  const record: Settings = structuredClone(newest);
  for (const key of FORM_FIELDS) (record as unknown as Record<string, unknown>)[key] = structuredClone(copy[key]);
  record.consent = { ...newest.consent, analytics: copy.consent.analytics, crashReports: copy.consent.crashReports };
  return record;
}
