// The development back end: a simulated launcher inside the page, for a plain
// browser or the URL parameter `mock`. It never reaches the real back end.
import type { GameView, JobProgress, PcRequirements, Snapshot } from "../types";
import { GB, MB, SITE, mockGames } from "./games";

export const TICK_MS = 500;
const LOOPING = new Set(["installing", "updating", "downloads"]);

type Handler = (payload: any) => void;

export interface Timers {
  setInterval(fn: () => void, ms: number): unknown;
}

function progress(phase: JobProgress["phase"], bytesDone: number, bytesTotal: number, chunksDone: number,
  chunksTotal: number, filesDone: number, filesTotal: number, rateBps: number): JobProgress {
  return { phase, bytesDone, bytesTotal, chunksDone, chunksTotal, filesDone, filesTotal, rateBps };
}

export function mockSnapshot(params: URLSearchParams): Snapshot {
  const libraryDir = "/home/player/.local/share/Veltrane/Games";
  return {
    version: "0.1.0",
    buildLabel: "UNSIGNED DEV",
    unsigned: true,
    consentRequired: false,
    consentVersion: 1,
    settings: {
      schemaVersion: 1,
      installId: "3f6c2a9e8b1d4c7fa05e9d2b6c8f1a47",
      consent: { acceptedVersion: 1, acceptedAt: "2026-11-10T12:00:00Z", analytics: false, crashReports: false },
      checkOnOpen: true,
      backgroundDownload: true,
      tray: false,
      startWithWindows: false,
      updateWhenClosed: false,
      bandwidthLimit: 0,
      pauseOnMetered: true,
      quietHours: { enabled: false, startHour: 23, endHour: 7 },
      libraryDir,
      language: "en",
      theme: params.get("theme") ?? "dark",
      offlineMode: false,
      logLevel: "info",
      cleanPreviousAfterLaunch: true,
      launcherChannel: "stable",
      games: { irm: { channel: "alpha", autoUpdate: true, installDir: "" } },
      baseUrl: "",
      notifications: true,
      tourSeen: params.get("tour") !== "offer",
    },
    catalogLoaded: true,
    catalogError: null,
    checking: false,
    lastCheckAt: "2026-11-10T12:30:00Z",
    launcherUpdate: null,
    metered: false,
    quietHoursNow: false,
    games: mockGames(libraryDir),
    baseUrl: "https://updates.veltrane.example/",
  };
}

function installing(game: GameView): void {
  game.status = "installing";
  game.job = {
    kind: "installing", paused: false, finished: false, error: null, message: null,
    progress: progress("downloading", 187 * MB, 439 * MB, 92, 220, 0, 30, 21.4 * MB),
  };
}

function updating(game: GameView): void {
  game.status = "updating";
  game.job = {
    kind: "updating", paused: false, finished: false, error: null, message: null,
    progress: progress("downloading", 3.1 * MB, 7.8 * MB, 2, 4, 0, 3, 9.6 * MB),
  };
}

export function applyScenario(snap: Snapshot, scenario: string): void {
  const [irm, scrapwell] = snap.games as [GameView, GameView, GameView];
  switch (scenario) {
    case "consent":
      snap.consentRequired = true;
      snap.settings.consent = { acceptedVersion: 0, acceptedAt: null, analytics: false, crashReports: false };
      break;
    case "installing":
      installing(scrapwell);
      break;
    case "updating":
      updating(irm);
      break;
    case "downloads":
      installing(scrapwell);
      updating(irm);
      break;
    case "detail":
      irm.status = "installed";
      Object.assign(irm.installed!, {
        buildId: 212, version: "VS 1.3 (build 212)", firstLaunchOk: false,
        previous: { buildId: 207, channel: "alpha", version: "VS 1.2 (build 207)" },
      });
      break;
    case "error":
      irm.status = "updateAvailable";
      irm.job = {
        kind: "updating", paused: false, finished: true, progress: null, message: null,
        error: {
          kind: "tampered",
          message: "Update data failed its security check and was rejected. Nothing was installed.",
          detail: "manifest hash does not match the catalog",
          retryable: false,
        },
      };
      scrapwell.status = "paused";
      scrapwell.job = {
        kind: "installing", paused: true, finished: false, message: null,
        error: { kind: "metered", message: "Paused because the connection is metered.", detail: "", retryable: true },
        progress: progress("downloading", 61 * MB, 439 * MB, 30, 220, 0, 30, 0),
      };
      snap.metered = true;
      break;
    case "offline":
      snap.catalogLoaded = false;
      snap.catalogError = {
        kind: "offline", message: "You appear to be offline (no network connection).",
        detail: "error sending request", retryable: true,
      };
      irm.latest = null;
      irm.status = "installed";
      break;
    case "ask":
      irm.autoUpdate = false;
      snap.settings.games.irm!.autoUpdate = false;
      break;
    case "new-player":
      irm.installed = null;
      irm.status = "notInstalled";
      break;
    case "launcher-update":
      snap.launcherUpdate = { version: "0.1.1", notes: "Faster verify, smaller downloads.", ready: true };
      break;
    default:
      break;
  }
}

const LONG_CPU = "Hyperthreaded".repeat(6) + "Processorunit";

export function applyRequirementVariant(snap: Snapshot, variant: string | null): void {
  const entry = snap.games[0]!.entry;
  const doc = entry.pcRequirements as PcRequirements | undefined;
  switch (variant) {
    case "old":
      delete entry.pcRequirements;
      entry.systemRequirements = [];
      break;
    case "legacy":
      delete entry.pcRequirements;
      break;
    case "bad":
      entry.pcRequirements = { schemaVersion: 1, minimum: { ram: "lots", os: 10 } };
      break;
    case "future":
      entry.pcRequirements = { schemaVersion: 2, minimum: { os: "Windows 12" } };
      break;
    case "two":
      if (doc) delete doc.high;
      break;
    case "partial":
      entry.pcRequirements = {
        schemaVersion: 1,
        lastUpdatedForBuild: "VS 1.3 (build 212)",
        minimum: { os: "Windows 10 64-bit", ram: 8 },
        recommended: { ram: 16, gpu: "RTX 3060 class", futureField: "ignored" },
      };
      break;
    case "storage":
      if (doc?.minimum) doc.minimum.storage = { ...doc.minimum.storage, gb: [25, 40] };
      break;
    case "long":
      entry.pcRequirements = {
        schemaVersion: 1,
        lastUpdatedForBuild: "VS 1.3 (build 212) with the extended northern campaign and the winter siege event update",
        updatedAt: "2026-11-11",
        minimum: {
          targetSummary: "1080p at low settings with dynamic resolution scaling enabled, aiming for 30 to 45 frames per second",
          os: "Windows 10 64-bit (version 1909 or later) or Windows 11 with the latest cumulative updates installed",
          cpu: LONG_CPU,
          gpu: "GeForce GTX 1660 Super, Radeon RX 5600 XT or an equivalent graphics card with current drivers",
          ram: 16,
          vram: 6,
          storage: { gb: [25, 40], note: "Solid-state drive strongly preferred because of texture and world streaming" },
          notes: "Measured on a development build; expect changes before release as optimisation continues.",
        },
        recommended: {
          targetSummary: "1440p at high settings, 60 frames per second in large sieges with many players",
          os: "Windows 11 64-bit with hardware-accelerated graphics scheduling turned on",
          cpu: "8 cores, such as Ryzen 5 5600X or Intel Core i5-12400 or better, with a high boost clock",
          gpu: "GeForce RTX 3060 Ti or Radeon RX 6700 XT class or better",
          ram: [16, 32],
          vram: { atLeast: 8 },
          storage: { gb: 40, ssd: "required", note: "NVMe solid-state drive" },
          notes: "Recommended for the full campaign with the highest texture pack installed.",
        },
      };
      break;
    default:
      break;
  }
}

export class MockBackend {
  snap: Snapshot;
  listeners: Map<string, Handler[]> = new Map();
  readonly scenario: string;
  private readonly params: URLSearchParams;

  constructor(scenario: string, params: URLSearchParams, timers: Timers = globalThis) {
    this.scenario = scenario;
    this.params = params;
    this.snap = mockSnapshot(params);
    applyScenario(this.snap, scenario);
    applyRequirementVariant(this.snap, params.get("req"));
    timers.setInterval(() => this.tick(), TICK_MS);
  }

  on(event: string, handler: Handler): void {
    const list = this.listeners.get(event) ?? [];
    list.push(handler);
    this.listeners.set(event, list);
  }

  emit(event: string, payload: unknown): void {
    for (const handler of this.listeners.get(event) ?? []) handler(payload);
  }

  tick(): void {
    let advanced = false;
    for (const game of this.snap.games) {
      const job = game.job;
      const p = job?.progress;
      if (!job || job.finished || job.paused || !p || p.phase !== "downloading") continue;
      p.bytesDone = Math.min(p.bytesTotal, p.bytesDone + p.rateBps / 2);
      p.chunksDone = Math.min(p.chunksTotal, Math.round((p.bytesDone / p.bytesTotal) * p.chunksTotal));
      if (p.bytesDone >= p.bytesTotal) {
        if (LOOPING.has(this.scenario)) p.bytesDone = p.bytesTotal / 5;
        else this.finish(game);
      }
      this.emit("progress", { gameId: game.entry.id, progress: { ...p } });
      advanced = true;
    }
    if (advanced) this.emit("state-changed", null);
  }

  // A finished download leaves the game installed, with no job kept.
  private finish(game: GameView): void {
    game.job = null;
    game.status = "installed";
    const latest = game.latest;
    if (latest) {
      game.installed = {
        schemaVersion: 1, gameId: game.entry.id, channel: game.channel, buildId: latest.latestBuild,
        version: latest.version, installedAt: new Date().toISOString(), networkCompatId: `${game.entry.id}-net-1`,
        previous: null, firstLaunchOk: false, lastVerifiedAt: null,
      };
    }
  }

  private game(id: unknown): GameView {
    const game = this.snap.games.find((g) => g.entry.id === id);
    if (!game) throw new Error(`unknown game ${String(id)}`);
    return game;
  }

  async call(name: string, args: Record<string, any> = {}): Promise<unknown> {
    const copy = () => structuredClone(this.snap);
    switch (name) {
      case "get_snapshot":
        return copy();
      case "accept_consent": {
        const { analytics, crashReports, ...rest } = args.choices ?? {};
        const settings = this.snap.settings;
        this.snap.consentRequired = false;
        Object.assign(settings, rest);
        settings.consent = {
          acceptedVersion: this.snap.consentVersion, acceptedAt: new Date().toISOString(),
          analytics: !!analytics, crashReports: !!crashReports,
        };
        return copy();
      }
      case "save_settings": {
        // The back end keeps its own id and the record of the consent.
        const kept = this.snap.settings;
        this.snap.settings = structuredClone(args.settings);
        this.snap.settings.installId = kept.installId;
        Object.assign(this.snap.settings.consent, { acceptedVersion: kept.consent.acceptedVersion, acceptedAt: kept.consent.acceptedAt });
        return copy();
      }
      case "drives":
        return [
          { root: "/", free: 412 * GB },
          { root: "/mnt/games", free: 1.2 * 1024 * GB },
        ];
      case "free_space": {
        const free = Number(this.params.get("free"));
        return free > 0 ? free * GB : 412 * GB;
      }
      case "get_news":
        return {
          items: [
            { title: "Devlog: the northern pass", date: "2026-11-06", url: `${SITE}/devlog/`,
              summary: "How we built the new mountain map and what changed in the siege rules." },
            { title: "Devlog: squads and matchmaking", date: "2026-10-15", url: `${SITE}/devlog/`,
              summary: "Faster matchmaking, smarter squads and what is next for the alpha." },
          ],
        };
      case "diagnostics":
        return "Veltrane launcher diagnostics\nLauncher version: 0.1.0\n(mock)";
      case "pick_folder":
        return "/mnt/games/Games";
      default:
        this.change(name, args);
        this.emit("state-changed", null);
        return undefined;
    }
  }

  private change(name: string, args: Record<string, any>): void {
    switch (name) {
      case "install": {
        const game = this.game(args.args?.gameId);
        if (!game.latest) throw new Error(`${game.entry.id} has no build to install`);
        game.status = "installing";
        game.job = {
          kind: "installing", paused: false, finished: false, error: null, message: null,
          progress: progress("downloading", 0, game.latest.downloadSizeBytes, 0, 220, 0, 30, 38 * MB),
        };
        break;
      }
      case "update": {
        const game = this.game(args.gameId);
        game.status = "updating";
        game.job = {
          kind: "updating", paused: false, finished: false, error: null, message: null,
          progress: progress("downloading", 0, 7.8 * MB, 0, 4, 0, 3, 2 * MB),
        };
        break;
      }
      case "pause": {
        const game = this.game(args.gameId);
        if (game.job) game.job.paused = true;
        game.status = "paused";
        break;
      }
      case "resume": {
        const game = this.game(args.gameId);
        if (game.job) {
          game.job.paused = false;
          game.job.error = null;
        }
        game.status = game.installed ? "updating" : "installing";
        break;
      }
      case "cancel": {
        const game = this.game(args.gameId);
        game.job = null;
        game.status = game.installed ? "updateAvailable" : "notInstalled";
        break;
      }
      case "dismiss_update":
        this.game(args.gameId).updateDismissed = true;
        break;
      case "set_auto_update":
        this.game(args.gameId).autoUpdate = args.on;
        break;
      case "reset_install_id":
        this.snap.settings.installId = Array.from({ length: 32 }, () => Math.floor(Math.random() * 16).toString(16)).join("");
        break;
      default:
        break;
    }
  }
}
