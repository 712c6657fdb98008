// The back end's records as the page reads them (the snapshot's JSON form).

export interface ErrorRecord {
  kind: string;
  message?: string;
  detail?: string;
  retryable?: boolean;
}

export type Phase = "preparing" | "downloading" | "assembling" | "committing" | "verifying" | "done";

export interface JobProgress {
  phase: Phase;
  bytesDone: number;
  bytesTotal: number;
  chunksDone: number;
  chunksTotal: number;
  filesDone: number;
  filesTotal: number;
  rateBps: number;
}

export interface Job {
  kind: string;
  progress: JobProgress | null;
  paused: boolean;
  error: ErrorRecord | null;
  finished: boolean;
  message: string | null;
}

export interface ChannelInfo {
  latestBuild: number;
  latestManifest: string;
  latestManifestSha256: string;
  version: string;
  minBuild: number;
  withdrawn: number[];
  downloadSizeBytes: number;
  installSizeBytes: number;
  releasedAt: string;
}

export type Amount = number | [number, number] | { atLeast: number };

export interface Tier {
  estimate?: boolean;
  targetSummary?: string;
  os?: string;
  cpu?: string;
  gpu?: string;
  ram?: Amount;
  vram?: Amount;
  storage?: { gb?: Amount; ssd?: string; note?: string };
  graphicsApi?: string;
  network?: string;
  notes?: string;
}

export interface PcRequirements {
  schemaVersion: number;
  lastUpdatedForBuild?: string;
  updatedAt?: string;
  minimum?: Tier;
  recommended?: Tier;
  high?: Tier;
  [extra: string]: unknown;
}

export interface GameEntry {
  id: string;
  displayName: string;
  tagline: string;
  description: string;
  art: { cover: string | null; hero: string | null; screenshots: string[] };
  access: string;
  defaultChannel: string;
  channels: Record<string, ChannelInfo>;
  newsFeedUrl: string | null;
  links: Record<string, string>;
  systemRequirements: string[];
  preserve: string[];
  order: number;
  pcRequirements?: unknown;
}

export interface InstalledState {
  schemaVersion: number;
  gameId: string;
  channel: string;
  buildId: number;
  version: string;
  installedAt: string;
  networkCompatId: string;
  previous: { buildId: number; channel: string; version: string } | null;
  firstLaunchOk: boolean;
  lastVerifiedAt: string | null;
}

export type GameStatus =
  | "notInstalled"
  | "installed"
  | "updateAvailable"
  | "mustUpdate"
  | "withdrawn"
  | "installing"
  | "updating"
  | "verifying"
  | "paused"
  | "running"
  | "channelChange"
  | "uninstalling";

export interface GameView {
  entry: GameEntry;
  channel: string;
  channels: string[];
  autoUpdate: boolean;
  installDir: string;
  latest: ChannelInfo | null;
  installed: InstalledState | null;
  status: GameStatus;
  job: Job | null;
  running: boolean;
  updateWhenClosed: boolean;
  resumable: boolean;
  prereqMissing: string | null;
  releaseNotes: string[];
  updateDismissed: boolean;
}

export interface GameSettings {
  channel: string;
  autoUpdate: boolean;
  installDir: string;
}

export interface Settings {
  schemaVersion: number;
  installId: string;
  consent: { acceptedVersion: number; acceptedAt: string | null; analytics: boolean; crashReports: boolean };
  checkOnOpen: boolean;
  backgroundDownload: boolean;
  tray: boolean;
  startWithWindows: boolean;
  updateWhenClosed: boolean;
  bandwidthLimit: number;
  pauseOnMetered: boolean;
  quietHours: { enabled: boolean; startHour: number; endHour: number };
  libraryDir: string;
  language: string;
  theme: string;
  offlineMode: boolean;
  logLevel: string;
  cleanPreviousAfterLaunch: boolean;
  launcherChannel: string;
  games: Record<string, GameSettings>;
  baseUrl: string;
  notifications: boolean;
  tourSeen: boolean;
}

export interface ConsentChoices {
  checkOnOpen: boolean;
  backgroundDownload: boolean;
  tray: boolean;
  startWithWindows: boolean;
  updateWhenClosed: boolean;
  offlineMode: boolean;
  analytics: boolean;
  crashReports: boolean;
}

export interface Snapshot {
  version: string;
  buildLabel: string;
  unsigned: boolean;
  consentRequired: boolean;
  consentVersion: number;
  settings: Settings;
  catalogLoaded: boolean;
  catalogError: ErrorRecord | null;
  checking: boolean;
  lastCheckAt: string | null;
  launcherUpdate: { version: string; notes: string; ready: boolean } | null;
  metered: boolean;
  quietHoursNow: boolean;
  games: GameView[];
  baseUrl: string;
}

export interface DriveInfo {
  root: string;
  free: number;
}
