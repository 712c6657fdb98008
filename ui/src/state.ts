// The page's state for one page load, and the transport and API it uses.
import type { LauncherApi } from "./api";
import type { PageParams, View } from "./params";
import type { Transport } from "./transport";
import type { Snapshot } from "./types";

// A game's news request: its items as the reply gave them (the news panel
// shows only what has the expected form).
export interface NewsEntry {
  state: "loading" | "ok" | "error";
  items: unknown;
  error: unknown;
}

export interface PageState {
  snapshot: Snapshot | null;
  view: View;
  modal: HTMLElement | null;
  newsCache: Record<string, NewsEntry>;
  shownToasts: Set<string>;
  consentScreenForced: boolean;
  refreshing: boolean;
  // The launcher told of a change while a snapshot was on its way.
  changedDuringRefresh: boolean;
  // Counts the settings changes made on the page and the answers to their
  // saves: a snapshot asked for before the last of them carries older settings.
  settingsEdits: number;
  // A settings save is waiting for its delay or for its answer.
  settingsSaving: boolean;
  // Games whose uninstall the player confirmed and the launcher has not
  // answered yet.
  uninstallsAsked: Set<string>;
}

export function newPageState(view: View): PageState {
  return {
    snapshot: null,
    view,
    modal: null,
    newsCache: {},
    shownToasts: new Set(),
    consentScreenForced: false,
    refreshing: false,
    changedDuringRefresh: false,
    settingsEdits: 0,
    settingsSaving: false,
    uninstallsAsked: new Set(),
  };
}

// Filled once by the start of the page (main.ts), or by a test.
export interface PageContext {
  state: PageState;
  params: PageParams;
  transport: Transport;
  api: LauncherApi;
}

export let page: PageContext;

export function setPage(context: PageContext): void {
  page = context;
}
