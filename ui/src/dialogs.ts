// The install, uninstall and channel dialogs (the error dialog is showError's).
import { el, morphChildren } from "./dom";
import { formatBytes } from "./format";
import { closeModal, openModal } from "./modal";
import { requestRender, runAction, showUninstallsAsked } from "./control";
import { installRequirements } from "./requirements";
import { page } from "./state";
import { uiText } from "./texts";
import type { DriveInfo, GameView } from "./types";

// Install needs this much room beyond the download and the installed files.
export const SPARE_BYTES = 64 * 1024 * 1024;
export const DEFAULT_SUBFOLDER = "Veltrane/Games";

export function installNeed(game: GameView): number {
  return game.latest ? game.latest.installSizeBytes + game.latest.downloadSizeBytes : 0;
}

export function installAllowed(freeBytes: number, need: number): boolean {
  return freeBytes >= need + SPARE_BYTES;
}

const components = (path: string) => path.split("/").filter((part) => part !== "");

// Whether `path` is `root` or lies below it, compared by whole components
// (so /mnt/games2 is not under /mnt/games).
export function isUnder(path: string, root: string): boolean {
  if (!path.startsWith("/") || !root.startsWith("/")) return false;
  const p = components(path);
  const r = components(root);
  return r.length <= p.length && r.every((part, i) => part === p[i]);
}

// The mount point that holds the folder: the longest root it lies under.
export function driveOf(folder: string, drives: DriveInfo[]): DriveInfo | null {
  let best: DriveInfo | null = null;
  for (const drive of drives) {
    if (!isUnder(folder, drive.root)) continue;
    if (!best || components(drive.root).length > components(best.root).length) best = drive;
  }
  return best;
}

// Choosing a mount point keeps a folder that already lies on it; otherwise
// the games go to the usual folder on that mount point.
export function folderOnDrive(folder: string, root: string): string {
  if (isUnder(folder, root)) return folder;
  return `${root.replace(/\/+$/, "")}/${DEFAULT_SUBFOLDER}`;
}

export function targetFolder(folder: string, gameId: string): string {
  return `${folder.replace(/[\\/]+$/, "")}/${gameId}`;
}

export async function openInstallDialog(game: GameView): Promise<void> {
  const api = page.api;
  let folder = page.state.snapshot?.settings.libraryDir ?? "";
  let drives: DriveInfo[] = [];
  try {
    const reply = await api.drives();
    if (Array.isArray(reply)) drives = reply;
  } catch {
    // no drive list: no drive select
  }
  const need = installNeed(game);
  const backdrop = openModal([]);
  const box = backdrop.querySelector<HTMLElement>(".modal")!;
  // Fills are numbered: one that ends after a newer one began is dropped, so
  // a slow free-space answer never puts an older folder back.
  let fills = 0;

  const setFolder = (value: string) => {
    folder = value;
    void fill();
  };

  async function fill(): Promise<void> {
    const number = ++fills;
    let free = 0;
    try {
      const reply = await api.freeSpace(folder);
      free = typeof reply === "number" && Number.isFinite(reply) ? reply : 0;
    } catch {
      free = 0;
    }
    if (number !== fills || page.state.modal !== backdrop) return;
    const allowed = installAllowed(free, need);
    // The live field may be an earlier drawing of this one: its value is read from the event.
    const typed = (e: Event) => (e.currentTarget as HTMLInputElement).value;
    const input = el("input", {
      type: "text",
      value: folder,
      "aria-label": uiText("install.folder"),
      spellcheck: "false",
      onchange: (e: Event) => {
        if (typed(e) !== folder) setFolder(typed(e));
      },
      onkeydown: (e: KeyboardEvent) => {
        if (e.key === "Enter" && typed(e) !== folder) setFolder(typed(e));
      },
    });
    const current = driveOf(folder, drives);
    const content: (HTMLElement | null)[] = [
      el("h2", null, uiText("install.title", { game: game.entry.displayName })),
      el("div", { class: "field", "data-key": "folder" },
        el("label", null, uiText("install.folder")),
        el("div", { class: "inline" },
          input,
          el("button", {
            class: "btn",
            onclick: async () => {
              try {
                const picked = await api.pickFolder();
                if (typeof picked === "string" && picked !== "") setFolder(picked);
              } catch {
                // the folder stays as it was
              }
            },
          }, uiText("install.change")))),
      drives.length > 1
        ? el("div", { class: "field", "data-key": "drive" },
          el("label", null, uiText("install.drive")),
          el("select", {
            "aria-label": uiText("install.drive"),
            onchange: (e: Event) => setFolder(folderOnDrive(folder, (e.target as HTMLSelectElement).value)),
          },
          drives.map((drive) =>
            el("option", { value: drive.root, selected: drive === current },
              `${drive.root}  —  ${uiText("install.free", { free: formatBytes(drive.free) })}`))))
        : null,
      el("p", { class: "muted", "data-key": "needs" },
        uiText("install.needs", {
          size: formatBytes(game.latest?.installSizeBytes ?? 0),
          download: formatBytes(game.latest?.downloadSizeBytes ?? 0),
        }),
        " · ",
        uiText("install.free", { free: formatBytes(free) })),
      allowed ? null : el("div", { class: "notice bad", "data-key": "not-enough" }, uiText("install.notEnough")),
      el("p", { class: "muted mono target", "data-key": "target", style: { fontSize: "12px" } }, targetFolder(folder, game.entry.id)),
      installRequirements(game, free),
      el("div", { class: "actions", "data-key": "actions" },
        el("button", { class: "btn", onclick: closeModal }, uiText("action.cancel")),
        el("button", {
          class: "btn primary",
          disabled: !allowed,
          onclick: () => {
            const chosen = folder;
            closeModal();
            void runAction(() => api.install(game.entry.id, chosen));
          },
        }, uiText("install.go"))),
    ];
    const hadFocus = box.contains(document.activeElement);
    // Morphed, not replaced: a press begun on a button before the fill (the
    // field's change comes as the pointer goes down) ends on the same button.
    morphChildren(box, el("div", null, content));
    // A control that had the focus went with the old content: the dialog keeps it.
    if (hadFocus && !box.contains(document.activeElement)) box.focus({ preventScroll: true });
  }

  await fill();
}

export function openUninstallDialog(game: GameView): void {
  let removeSaves = false;
  // The text's first sentence says what goes; the rest, that the saves stay,
  // is shown only while the player keeps them.
  const [removed = "", ...kept] = uiText("uninstall.text").split(/(?<=\.)\s+/);
  const keptNote = el("span", { class: "kept-note" }, kept.join(" "));
  openModal([
    el("h2", null, uiText("uninstall.title", { game: game.entry.displayName })),
    el("p", null, removed, kept.length > 0 ? " " : null, keptNote),
    el("label", { class: "check" },
      el("input", {
        type: "checkbox",
        onchange: (e: Event) => {
          removeSaves = (e.target as HTMLInputElement).checked;
          // Hidden, its room kept: the dialog's buttons stay where they are.
          keptNote.style.visibility = removeSaves ? "hidden" : "";
        },
      }),
      el("span", null, uiText("uninstall.removeSaves"))),
    el("div", { class: "actions" },
      el("button", { class: "btn", onclick: closeModal }, uiText("action.cancel")),
      el("button", {
        class: "btn primary",
        onclick: () => {
          closeModal();
          const id = game.entry.id;
          page.state.uninstallsAsked.add(id);
          showUninstallsAsked(page.state.snapshot);
          requestRender();
          void runAction(async () => {
            try {
              await page.api.uninstall(id, removeSaves);
            } finally {
              page.state.uninstallsAsked.delete(id);
            }
          });
        },
      }, uiText("uninstall.go"))),
  ]);
}

export function confirmChannelSwitch(game: GameView, channel: string): void {
  if (channel === game.channel) return;
  openModal([
    el("h2", null, uiText("channel.title", { game: game.entry.displayName, channel })),
    el("p", null, uiText(`channel.${channel}`)),
    el("p", { class: "muted" }, uiText("channel.text")),
    el("div", { class: "actions" },
      el("button", {
        class: "btn",
        onclick: () => {
          closeModal();
          requestRender();
        },
      }, uiText("action.cancel")),
      el("button", {
        class: "btn primary",
        onclick: () => {
          closeModal();
          void runAction(() => page.api.setChannel(game.entry.id, channel));
        },
      }, uiText("channel.go"))),
  ]);
}
