// The frame every view is drawn in. This is the starting frame: a header with
// the brand and version and a list of the games with their status; the full
// frame (navigation, banners, views, dock) replaces it.
import { el } from "./dom";
import { page } from "./state";
import { uiText } from "./texts";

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
            el("span", { class: "chip" }, uiText(`status.${game.status}`)))))),
    el("footer", { class: "dock" }),
  );
}
