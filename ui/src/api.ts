// One method per launcher command the page uses.
import type { Transport } from "./transport";
import type { ConsentChoices, DriveInfo, Settings, Snapshot } from "./types";

export type LauncherApi = ReturnType<typeof makeApi>;

export function makeApi(t: Transport) {
  const game = (command: string) => (gameId: string) => t.call(command, { gameId });
  return {
    snapshot: () => t.call("get_snapshot") as Promise<Snapshot>,
    refresh: () => t.call("refresh"),
    acceptConsent: (choices: ConsentChoices) => t.call("accept_consent", { choices }) as Promise<Snapshot>,
    saveSettings: (settings: Settings) => t.call("save_settings", { settings }) as Promise<Snapshot>,
    resetInstallId: () => t.call("reset_install_id"),
    install: (gameId: string, libraryDir: string) => t.call("install", { args: { gameId, libraryDir } }),
    update: game("update"),
    resume: game("resume"),
    pause: game("pause"),
    cancel: game("cancel"),
    verify: game("verify_repair"),
    uninstall: (gameId: string, removeSaves: boolean) => t.call("uninstall", { gameId, removeSaves }),
    openFolder: game("open_folder"),
    setChannel: (gameId: string, channel: string) => t.call("set_channel", { gameId, channel }),
    setAutoUpdate: (gameId: string, on: boolean) => t.call("set_auto_update", { gameId, on }),
    dismissUpdate: game("dismiss_update"),
    updateWhenClosed: game("update_when_closed"),
    play: game("play"),
    rollback: game("rollback"),
    installPrereqs: game("install_prereqs"),
    drives: () => t.call("drives") as Promise<DriveInfo[]>,
    freeSpace: (path: string) => t.call("free_space", { path }) as Promise<number>,
    pickFolder: () => t.call("pick_folder") as Promise<string | null>,
    news: (gameId: string) => t.call("get_news", { gameId }) as Promise<{ items?: unknown } | null>,
    openUrl: (url: string) => t.call("open_url", { url }),
    openLogs: () => t.call("open_logs"),
    diagnostics: () => t.call("diagnostics") as Promise<string>,
    checkLauncherUpdate: () => t.call("check_launcher_update"),
    applyLauncherUpdate: () => t.call("apply_launcher_update"),
  };
}
