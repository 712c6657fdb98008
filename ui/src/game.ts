// One game's page: hero with its buttons, notices, about, release notes,
// news, screenshots, channel and update mode, maintenance, links and
// requirements.
import { confirmChannelSwitch, openUninstallDialog } from "./dialogs";
import { type Child, el } from "./dom";
import { formatBytes } from "./format";
import { BUILT_IN_GAMES, artUrl, unfinished } from "./library";
import { navigate, requestRender, runAction } from "./control";
import { errorText, failureText } from "./errors";
import { requirementsPanel } from "./requirements";
import { page } from "./state";
import { uiText } from "./texts";
import type { GameView, Job } from "./types";
import { artStyle, channelChip, forGame, libraryView, progressLine, statusButtons, statusChip } from "./views";

export const NEWS_SHOWN = 6;
const LINKS = [["discord", "detail.discord"], ["bugReport", "detail.bugReport"], ["website", "detail.website"]] as const;

// A news item as shown: only text fields count, anything else is left out.
export interface ShownNews {
  title: string;
  date: string;
  url: string | null;
  summary: string;
}

export function newsItems(items: unknown): ShownNews[] {
  if (!Array.isArray(items)) return [];
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  return items
    .filter((item): item is Record<string, unknown> => typeof item === "object" && item !== null && !Array.isArray(item))
    .map((item) => ({
      title: text(item.title),
      date: text(item.date),
      url: typeof item.url === "string" ? item.url : null,
      summary: text(item.summary),
    }));
}

// The news request is made at most once per game for the life of the page,
// and only when the player allows network use.
export function requestNews(game: GameView): void {
  const state = page.state;
  const settings = state.snapshot?.settings;
  const id = game.entry.id;
  if (state.newsCache[id] || !settings || settings.offlineMode || !(settings.consent.acceptedVersion > 0)) return;
  state.newsCache[id] = { state: "loading", items: [], error: null };
  page.api.news(id).then(
    (reply) => {
      state.newsCache[id] = reply === null || reply === undefined
        ? { state: "error", items: [], error: "" }
        : { state: "ok", items: reply.items, error: null };
      requestRender();
    },
    (failure) => {
      state.newsCache[id] = { state: "error", items: [], error: failureText(failure) };
      requestRender();
    });
}

function newsItem(item: ShownNews): HTMLElement {
  const url = item.url;
  const title = url !== null
    ? el("a", {
      tabindex: 0,
      role: "link",
      "data-action": `news:${url}`,
      onclick: () => void runAction(() => page.api.openUrl(url)),
      onkeydown: (e: KeyboardEvent) => {
        if (e.key === "Enter") (e.currentTarget as HTMLElement).click();
      },
    }, item.title)
    : el("strong", null, item.title);
  return el("div", { class: "news-item" },
    el("div", { class: "date" }, item.date),
    title,
    item.summary ? el("div", { class: "muted", style: { fontSize: "0.9rem" } }, item.summary) : null);
}

export function newsPanel(game: GameView): HTMLElement {
  requestNews(game);
  const entry = page.state.newsCache[game.entry.id];
  const items = entry?.state === "ok" ? newsItems(entry.items) : [];
  let body: HTMLElement | HTMLElement[];
  if (!entry || entry.state === "loading") body = el("div", { class: "progress indet" }, el("i"));
  else if (entry.state === "error") body = el("p", { class: "muted" }, uiText("detail.newsOffline"));
  else if (items.length === 0) body = el("p", { class: "muted" }, uiText("detail.noNews"));
  else body = items.slice(0, NEWS_SHOWN).map(newsItem);
  return el("div", { class: "panel news", "data-key": "panel:news" }, el("h3", null, uiText("detail.news")), body);
}

export function updateModeSelect(game: GameView, anchor?: string): HTMLSelectElement {
  return el("select", {
    "aria-label": forGame(game, uiText("mode.label")),
    "data-tour": anchor,
    onchange: (e: Event) => {
      const auto = (e.target as HTMLSelectElement).value === "auto";
      void runAction(() => page.api.setAutoUpdate(game.entry.id, auto));
    },
  },
  el("option", { value: "auto", selected: game.autoUpdate }, uiText("mode.auto")),
  el("option", { value: "ask", selected: !game.autoUpdate }, uiText("mode.ask")));
}

// `job`: the job whose error is shown (the one shown before an uninstall
// began, while it runs).
function notices(game: GameView, job: Job | null): (HTMLElement | null)[] {
  const error = job?.error;
  const previous = game.installed?.previous;
  const uninstalling = game.status === "uninstalling";
  return [
    game.status === "withdrawn" ? el("div", { class: "notice bad", "data-key": "notice:withdrawn" }, uiText("detail.withdrawnText")) : null,
    game.status === "mustUpdate" ? el("div", { class: "notice bad", "data-key": "notice:mustUpdate" }, uiText("detail.mustUpdateText")) : null,
    game.running ? el("div", { class: "notice info", "data-key": "notice:running" }, uiText("detail.runningText")) : null,
    game.prereqMissing
      ? el("div", { class: "notice", "data-key": "notice:prereq" },
        uiText("detail.prereqText", { name: game.prereqMissing }), " ",
        el("button", {
          class: "btn small",
          "data-action": "prereqs",
          "aria-label": forGame(game, uiText("action.prereqs", { name: "runtime" })),
          disabled: uninstalling,
          onclick: () => void runAction(() => page.api.installPrereqs(game.entry.id)),
        }, uiText("action.prereqs", { name: "runtime" })))
      : null,
    error
      ? el("div", { class: "notice bad", "data-key": "notice:error" },
        errorText(error),
        error.detail ? el("div", { class: "muted mono", style: { fontSize: "12px" } }, String(error.detail)) : null,
        job.finished
          ? el("button", {
            class: "btn small retry",
            "data-action": "retry",
            "aria-label": forGame(game, uiText("action.retry")),
            disabled: uninstalling,
            onclick: () => void runAction(() => game.installed ? page.api.update(game.entry.id) : page.api.resume(game.entry.id)),
          }, uiText("action.retry"))
          : null)
      : null,
    previous && game.installed && !game.installed.firstLaunchOk
      ? el("div", { class: "notice info", "data-key": "notice:previous" }, uiText("detail.previousKept", { version: previous.version }))
      : null,
  ];
}

// "Installed in" and the folder, which may break after each separator.
function installedAt(dir: string): Child[] {
  const [before = "", after = ""] = uiText("detail.installedAt", { dir: "\u0000" }).split("\u0000");
  const parts = dir.split("/").flatMap((part, i) => (i === 0 ? [part] : ["/", el("wbr"), part]));
  return [before, ...parts, after];
}

function infoPanel(game: GameView): HTMLElement {
  const installed = game.installed;
  // While its files are deleted nothing may start on the game, nor its folder open.
  const uninstalling = game.status === "uninstalling";
  const busy = unfinished(game.job) || uninstalling;
  const channels = game.channels.length > 0 ? game.channels : [game.channel];
  const previous = installed?.previous;
  return el("div", { class: "panel info" },
    el("h3", { "data-tour": "version" }, installed?.version ?? game.latest?.version ?? ""),
    el("div", { class: "kv" },
      el("span", { class: "k" }, uiText("detail.channel")),
      el("select", {
        "aria-label": forGame(game, uiText("detail.channel")),
        disabled: busy,
        onchange: (e: Event) => confirmChannelSwitch(game, (e.target as HTMLSelectElement).value),
      }, channels.map((name) => el("option", { value: name, selected: name === game.channel }, name))),
      el("span", { class: "k" }, uiText("detail.autoUpdate")),
      updateModeSelect(game, "update-mode"),
      game.latest
        ? [el("span", { class: "k" }, "Download"),
          el("span", { class: "mono", "data-tour": "download-size" }, formatBytes(game.latest.downloadSizeBytes)),
          el("span", { class: "k" }, "Install size"),
          el("span", { class: "mono" }, formatBytes(game.latest.installSizeBytes))]
        : null),
    installed ? el("p", { class: "muted path" }, installedAt(game.installDir)) : null,
    installed
      ? el("div", { class: "menu-actions" },
        el("button", {
          class: "btn small",
          "data-action": "verify",
          "aria-label": forGame(game, uiText("action.verify")),
          disabled: busy || game.running,
          onclick: () => void runAction(() => page.api.verify(game.entry.id)),
        }, uiText("action.verify")),
        el("button", {
          class: "btn small",
          "data-action": "open-folder",
          "aria-label": forGame(game, uiText("action.openFolder")),
          disabled: uninstalling,
          onclick: () => void runAction(() => page.api.openFolder(game.entry.id)),
        }, uiText("action.openFolder")),
        previous
          ? el("button", {
            class: "btn small",
            "data-action": "rollback",
            "aria-label": forGame(game, uiText("action.rollback", { version: previous.version })),
            disabled: game.running || uninstalling,
            onclick: () => void runAction(() => page.api.rollback(game.entry.id)),
          }, uiText("action.rollback", { version: previous.version }))
          : null,
        el("button", {
          class: "btn small danger",
          "data-action": "uninstall",
          "aria-label": forGame(game, uiText("action.uninstall")),
          disabled: game.running || busy,
          onclick: () => openUninstallDialog(game),
        }, uiText("action.uninstall")))
      : null);
}

function linksPanel(game: GameView): HTMLElement {
  const links = game.entry.links ?? {};
  return el("div", { class: "panel links" },
    el("h3", null, uiText("detail.links")),
    el("div", { class: "linklist" },
      LINKS.filter(([name]) => typeof links[name] === "string" && links[name] !== "").map(([name, key]) =>
        el("button", {
          class: "btn small ghost",
          "data-action": `link:${name}`,
          // Named without the arrow, which says only that it opens outside.
          "aria-label": forGame(game, uiText(key)),
          onclick: () => void runAction(() => page.api.openUrl(links[name]!)),
        }, `${uiText(key)} ↗`))));
}

function screenshots(game: GameView): HTMLElement | null {
  if (!BUILT_IN_GAMES.includes(game.entry.id)) return null;
  const shots = (["shot-1", "shot-2", "shot-3"] as const).map((kind) => artUrl(game, kind)).filter((a) => a !== null);
  return el("div", { class: "panel" },
    el("h3", null, uiText("detail.screenshots")),
    el("div", { class: "shots" }, shots.map((src) => el("img", { src, alt: "", loading: "lazy" }))));
}

// What a game's page showed of its installed build (and of its last job)
// before an uninstall began. While the files go, the launcher's snapshot
// loses the build's records partway (its folder's records may go first);
// the page keeps showing what it showed, every control in its place and
// unavailable, so nothing (a link, a news item) moves up into the place of
// a button the player may be pressing.
interface ShownBuild {
  installed: GameView["installed"];
  prereqMissing: GameView["prereqMissing"];
  releaseNotes: GameView["releaseNotes"];
  job: Job | null;
}
const shownBeforeUninstall = new Map<string, ShownBuild>();

// The game as its page shows it, and the job whose notice it shows.
function shownGame(game: GameView): { game: GameView; job: Job | null } {
  const id = game.entry.id;
  if (game.status !== "uninstalling") {
    shownBeforeUninstall.set(id, { installed: game.installed, prereqMissing: game.prereqMissing, releaseNotes: game.releaseNotes, job: game.job });
    return { game, job: game.job };
  }
  const shown = shownBeforeUninstall.get(id);
  if (!shown) return { game, job: game.job };
  return {
    game: {
      ...game,
      installed: game.installed ?? shown.installed,
      prereqMissing: game.prereqMissing ?? shown.prereqMissing,
      releaseNotes: game.releaseNotes.length > 0 ? game.releaseNotes : shown.releaseNotes,
    },
    job: shown.job,
  };
}

export function gamePage(id: string | undefined): HTMLElement | HTMLElement[] {
  const found = page.state.snapshot!.games.find((g) => g.entry.id === id);
  if (!found) return libraryView();
  const { game, job } = shownGame(found);
  const art = artStyle(game, "hero");
  return el("div", { class: "detail", "data-game": game.entry.id },
    el("div", { class: art ? "hero" : "hero no-art", style: art },
      el("button", { class: "btn small back", "data-action": "back", onclick: () => navigate({ name: "library" }) }, `← ${uiText("action.back")}`),
      el("div", { class: "inner" },
        el("div", { class: "title" },
          el("div", { class: "chip-row" }, statusChip(game), channelChip(game)),
          el("h1", null, game.entry.displayName),
          el("div", { class: "tag" }, game.entry.tagline)),
        el("div", { class: "actionbox" },
          el("div", { class: "row", "data-tour": "play", "data-key": "hero-actions" }, statusButtons(game, true)),
          progressLine(game)))),
    el("div", { class: "cols" },
      el("div", { class: "col" },
        notices(game, job),
        el("div", { class: "panel about", "data-key": "panel:about" }, el("h3", null, uiText("detail.about")), el("p", null, game.entry.description)),
        game.releaseNotes.length > 0
          ? el("div", { class: "panel" }, el("h3", null, uiText("detail.whatsNew")),
            el("ul", null, game.releaseNotes.map((note) => el("li", null, String(note)))))
          : null,
        newsPanel(game),
        screenshots(game)),
      el("div", { class: "col" }, infoPanel(game), linksPanel(game))),
    el("div", { class: "cols-full" }, requirementsPanel(game)));
}
