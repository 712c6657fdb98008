// The frame every view is drawn in. This is the starting frame: a header with
// the brand and version, and the games with their status and the progress of
// their jobs; the full frame (navigation, banners, views, dock) replaces it.
import { el } from "./dom";
import { barWidth, progressIndeterminate } from "./format";
import { page } from "./state";
import { uiText } from "./texts";
import type { GameView } from "./types";

function progress(game: GameView) {
  const job = game.job;
  if (!job || job.finished) return null;
  return el("div", { class: "progress-line", "data-progress": game.entry.id },
    el("div", { class: progressIndeterminate(job) ? "progress indet" : "progress" },
      el("i", { style: { width: barWidth(job.progress) } })));
}

export function render(): void {
  const app = document.getElementById("app");
  const snapshot = page.state.snapshot;
  if (!app || !snapshot) return;
  app.replaceChildren(
    el("header", { class: "topbar" },
      el("div", { class: "brand" },
        el("img", { src: "./art/emblem-small.png", alt: "", width: 30, height: 33 }),
        el("span", null, uiText("app.title"))),
      el("span", { class: "version" }, `v${snapshot.version}`)),
    el("div", { class: "banners" }),
    el("main", { id: "main" },
      el("div", { class: "game-list" },
        snapshot.games.map((game) =>
          el("section", { class: "panel", "data-game": game.entry.id },
            el("h2", { class: "game-title" }, game.entry.displayName),
            el("p", null, game.entry.tagline),
            el("span", { class: "chip" }, uiText(`status.${game.status}`)),
            progress(game))))),
    el("footer", { class: "dock" }),
  );
}
