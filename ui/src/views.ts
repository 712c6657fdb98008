// The library, discover and downloads views, and the pieces the game page
// shares with them: status chip, action buttons, progress line, art.
import { formatDateTime } from "./dates";
import { openInstallDialog } from "./dialogs";
import { cssUrl, el } from "./dom";
import { barWidth, formatBytes, formatEta, formatRate, progressIndeterminate } from "./format";
import { type ArtKind, artUrl, inLibrary, unfinished } from "./library";
import { navigate, runAction } from "./control";
import { errorText } from "./errors";
import { page } from "./state";
import { UiTexts, uiText } from "./texts";
import type { GameView, Job, Settings } from "./types";

// The commands a game's buttons run: LauncherApi methods taking the game id.
export type GameCommand = "install" | "update" | "play" | "pause" | "resume" | "cancel" | "updateWhenClosed";

export interface StatusButton {
  key: string;
  primary: boolean;
  disabled: boolean;
  // null: a button without action; "install" opens the install dialog.
  command: GameCommand | null;
}

const button = (key: string, command: GameCommand | null, primary = false, disabled = false): StatusButton =>
  ({ key, primary, disabled, command });

// The action buttons of a game: the first matching row decides.
export function buttonRows(game: GameView, settings: Pick<Settings, "offlineMode">): StatusButton[] {
  if (game.entry.access !== "public") return [button("detail.locked", null, false, true)];
  switch (game.status) {
    case "notInstalled":
      return [button("action.install", "install", true, settings.offlineMode || !game.latest)];
    case "installing":
    case "updating":
    case "verifying":
      return [button("action.pause", "pause"), button("action.cancel", "cancel")];
    case "paused":
      return [button("action.resume", "resume", true), button("action.cancel", "cancel")];
    case "running": {
      const buttons = [button("status.running", null, true, true)];
      const newer = game.latest && game.installed && game.latest.latestBuild !== game.installed.buildId;
      if (newer && !game.updateWhenClosed) buttons.push(button("action.updateWhenClosed", "updateWhenClosed"));
      return buttons;
    }
    case "updateAvailable":
      return [button("action.update", "update", true), button("action.play", "play")];
    case "mustUpdate":
    case "withdrawn":
    case "channelChange":
      return [button("action.update", "update", true)];
    // Its files are being deleted: nothing to start meanwhile.
    case "uninstalling":
      return [button("status.uninstalling", null, true, true)];
    default:
      return [button("action.play", "play", true, unfinished(game.job))];
  }
}

// What a screen reader names a game's button: its text and the game, so
// that the cards of a library are not five buttons all called "Play".
export function forGame(game: GameView, text: string): string {
  return uiText("action.forGame", { action: text, game: game.entry.displayName });
}

function runCommand(game: GameView, command: GameCommand): void {
  if (command === "install") {
    void openInstallDialog(game);
    return;
  }
  const id = game.entry.id;
  void runAction(() => page.api[command](id));
}

export function statusButtons(game: GameView, big = false): HTMLElement[] {
  const settings = page.state.snapshot!.settings;
  const rows = buttonRows(game, settings);
  const buttons: HTMLElement[] = rows.map((row) => {
    const classes = ["btn", row.primary ? "primary" : "", big ? "big" : ""].filter(Boolean).join(" ");
    return el("button", {
      class: classes,
      "data-action": row.command ?? row.key,
      "aria-label": row.command ? forGame(game, uiText(row.key)) : null,
      disabled: row.disabled,
      onclick: (e: Event) => {
        // A button inside a card must not open the game page as well.
        e.stopPropagation();
        if (row.command && !row.disabled) runCommand(game, row.command);
      },
    }, uiText(row.key));
  });
  // Cancel's place is kept, empty, whenever Cancel is not there: a player
  // who decided late to cancel a job as it ended presses there, and must
  // not start the game (or an update). Kept always, not only while a job's
  // end is shown, so a game's buttons stand at the same places for the same
  // state whatever came before. The empty place is a Cancel's width, drawn
  // last: every row of a game's buttons stands at its right end
  // (styles.css), where Cancel stands, so the place never parts the buttons.
  // A running game's row has none: its status says Running only while no
  // job of the game is unfinished (a paused job left from an earlier run
  // waits, unseen, until the game closes), so no job's end there leaves a
  // Cancel's place, and "Running" with "Update when the game closes" needs
  // the whole row of a card.
  if (game.status !== "running" && !rows.some((row) => row.command === "cancel")) {
    buttons.push(el("span", { class: big ? "btn big slot" : "btn slot", "aria-hidden": "true" }, uiText("action.cancel")));
  }
  return buttons;
}

const CHIP_CLASS: Record<string, string> = {
  installed: "ok",
  running: "ok",
  updateAvailable: "update",
  paused: "update",
  channelChange: "update",
  mustUpdate: "bad",
  withdrawn: "bad",
  installing: "busy",
  updating: "busy",
  verifying: "busy",
  uninstalling: "busy",
};

export function chipClass(status: string): string {
  return CHIP_CLASS[status] ?? "";
}

export function statusChip(game: GameView): HTMLElement {
  return el("span", { class: `chip ${chipClass(game.status)}`.trim() }, uiText(`status.${game.status}`));
}

export function channelChip(game: GameView): HTMLElement | null {
  if (game.channel === "stable") return null;
  // A channel the texts do not name is shown by its own name, not by a key.
  const key = `card.${game.channel}`;
  return el("span", { class: "chip channel" }, key in UiTexts ? uiText(key) : game.channel);
}

// The word for the state of an unfinished job: paused (and why) or its phase.
export function jobStateText(job: Job): string {
  if (job.paused) return uiText(job.error?.kind === "metered" ? "dock.metered" : "dock.paused");
  return job.progress ? uiText(`phase.${job.progress.phase}`) : uiText("phase.preparing");
}

export function progressText(job: Job): string {
  const parts = [jobStateText(job)];
  const p = job.progress;
  if (p && !job.paused) {
    if (p.bytesTotal !== 0) parts.push(uiText("dock.of", { done: formatBytes(p.bytesDone), total: formatBytes(p.bytesTotal) }));
    if (p.phase === "downloading" && p.rateBps !== 0) {
      parts.push(uiText("dock.rate", { rate: formatBytes(p.rateBps) }));
      const eta = formatEta(p);
      if (eta) parts.push(uiText("dock.eta", { eta }));
    }
  }
  return parts.filter((part) => part !== "").join(" · ");
}

export function progressLine(game: GameView): HTMLElement | null {
  const job = game.job;
  if (!unfinished(job)) return null;
  return el("div", { class: "progress-line", "data-progress": game.entry.id },
    el("div", { class: progressIndeterminate(job) ? "progress indet" : "progress" },
      el("i", { style: { width: barWidth(job.progress) } })),
    el("span", null, progressText(job)));
}

export function artStyle(game: GameView, kind: ArtKind): Record<string, string> | null {
  const address = artUrl(game, kind);
  return address ? { backgroundImage: cssUrl(address) } : null;
}

const byOrder = (games: GameView[]) =>
  games.map((game, index) => ({ game, index }))
    .sort((a, b) => (a.game.entry.order - b.game.entry.order) || (a.index - b.index))
    .map(({ game }) => game);

export function cardFacts(game: GameView): string[] {
  const facts: string[] = [];
  const version = game.installed?.version ?? game.latest?.version;
  if (version !== undefined) facts.push(uiText("card.version", { version }));
  if (game.latest) {
    facts.push(game.installed
      ? uiText("card.size", { size: formatBytes(game.latest.installSizeBytes) })
      : uiText("card.download", { size: formatBytes(game.latest.downloadSizeBytes) }));
  }
  return facts;
}

const openGame = (game: GameView) => navigate({ name: "detail", id: game.entry.id });

function gameCard(game: GameView): HTMLElement {
  const cover = artStyle(game, "cover");
  const job = game.job;
  return el("article", {
    class: "card",
    tabindex: 0,
    "data-key": `card:${game.entry.id}`,
    "data-game": game.entry.id,
    "data-action": "open",
    onclick: () => openGame(game),
    onkeydown: (e: KeyboardEvent) => {
      // Enter on a button inside the card is that button's, not the card's
      // (the live card may be an earlier drawing of this one). It clicks the
      // card, so the settle rule sees it as it sees a button's Enter.
      if (e.key === "Enter" && e.target === e.currentTarget) (e.currentTarget as HTMLElement).click();
    },
  },
  el("div", { class: "art", style: cover },
    cover ? null : el("div", { class: "placeholder-art" }, game.entry.displayName.toUpperCase()),
    el("div", { class: "chip-row" }, statusChip(game), channelChip(game))),
  el("div", { class: "body" },
    el("h2", null, game.entry.displayName),
    el("div", { class: "tagline" }, game.entry.tagline),
    el("div", { class: "meta" }, cardFacts(game).map((fact) => el("span", null, fact))),
    progressLine(game),
    job?.finished && job.error ? el("div", { class: "notice bad" }, errorText(job.error)) : null,
    // Keyed: a progress line or notice coming or going before it leaves
    // its buttons (and the focus on one) in place.
    el("div", { class: "foot", "data-key": `card-actions:${game.entry.id}` }, statusButtons(game))));
}

export function libraryView(): HTMLElement[] {
  const snapshot = page.state.snapshot!;
  const games = byOrder(snapshot.games.filter(inLibrary));
  const checked = formatDateTime(snapshot.lastCheckAt);
  return [
    el("div", { class: "page-title" },
      el("h1", null, uiText("nav.library"), checked ? el("span", { class: "muted" }, `· ${checked}`) : null)),
    games.length > 0
      ? el("div", { class: "grid" }, games.map(gameCard))
      : el("div", { class: "empty" },
        el("p", null, uiText("library.empty")),
        el("button", { class: "btn primary", "data-action": "browse", onclick: () => navigate({ name: "discover" }) }, uiText("library.browse"))),
  ];
}

function featureRow(game: GameView, offline: boolean): HTMLElement {
  const open = game.entry.access === "public";
  return el("article", { class: "feature", "data-key": `feature:${game.entry.id}`, "data-game": game.entry.id },
    el("div", { class: "feature-art", style: artStyle(game, "hero") }),
    el("div", { class: "feature-body" },
      el("div", { class: "chip-row" }, channelChip(game), game.latest ? el("span", { class: "chip" }, game.latest.version) : null),
      el("h2", null, game.entry.displayName),
      el("p", { class: "tagline" }, game.entry.tagline),
      el("p", { class: "desc" }, game.entry.description),
      el("div", { class: "meta" },
        game.latest
          ? [el("span", null, uiText("card.download", { size: formatBytes(game.latest.downloadSizeBytes) })),
            el("span", null, uiText("card.size", { size: formatBytes(game.latest.installSizeBytes) }))]
          : null),
      el("div", { class: "foot" },
        el("button", {
          class: "btn big primary",
          "data-tour": "add",
          "data-action": "add",
          "aria-label": open ? forGame(game, uiText("discover.add")) : null,
          disabled: offline || !game.latest || !open,
          onclick: () => void openInstallDialog(game),
        }, uiText(open ? "discover.add" : "detail.locked")),
        el("button", { class: "btn big ghost", "data-action": "more-info", "aria-label": forGame(game, uiText("discover.more")),
          onclick: () => openGame(game) }, uiText("discover.more")))));
}

export function discoverView(): HTMLElement {
  const snapshot = page.state.snapshot!;
  const games = byOrder(snapshot.games.filter((game) => !inLibrary(game)));
  return el("div", { class: "discover" },
    el("div", { class: "page-title" }, el("h1", null, uiText("discover.title"))),
    el("p", { class: "muted lead" }, uiText("discover.lead")),
    games.length === 0
      ? el("div", { class: "empty" }, el("p", null, uiText("discover.empty")))
      : games.map((game) => featureRow(game, snapshot.settings.offlineMode)));
}

// The figures of a downloads row: what the job counts, leaving out what it
// does not count in its phase (no "0/0 chunks" after the download) and the
// rate of a job that is not transferring (paused or finished).
export function downloadStats(job: Job): string | null {
  const p = job.progress;
  if (!p) return null;
  const parts: string[] = [];
  if (p.chunksTotal !== 0) parts.push(`${p.chunksDone}/${p.chunksTotal} chunks`);
  if (p.bytesTotal !== 0) parts.push(`${formatBytes(p.bytesDone)} / ${formatBytes(p.bytesTotal)}`);
  if (p.rateBps !== 0 && unfinished(job) && !job.paused) parts.push(formatRate(p.rateBps));
  return parts.length > 0 ? parts.join(" · ") : null;
}

function downloadRow(game: GameView): HTMLElement {
  const job = game.job;
  const stats = job ? downloadStats(job) : null;
  const line = progressLine(game);
  return el("div", { class: "dl-row", "data-key": `download:${game.entry.id}`, "data-game": game.entry.id },
    el("div", { class: "thumb", style: artStyle(game, "cover") }),
    el("div", null,
      el("strong", null, game.entry.displayName), " ",
      el("span", { class: "muted" }, uiText(job ? `status.${game.status}` : "status.paused")),
      line ?? (job?.message ? el("div", { class: "muted" }, job.message) : null),
      job?.error ? el("div", { class: "notice bad" }, errorText(job.error)) : null,
      stats ? el("div", { class: "stats mono" }, stats) : null),
    el("div", { class: "row", "data-key": `download-actions:${game.entry.id}` }, statusButtons(game)));
}

export function downloadsView(): HTMLElement[] {
  const snapshot = page.state.snapshot!;
  const games = snapshot.games.filter((game) => game.job || game.resumable);
  return [
    el("div", { class: "page-title" }, el("h1", null, uiText("nav.downloads"))),
    games.length === 0
      ? el("div", { class: "empty" }, el("p", null, uiText("dock.idle")))
      : el("div", { class: "dl-list" }, games.map(downloadRow)),
  ];
}
