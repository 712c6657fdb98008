// The development back end's three games: the built-in catalogue's entries
// with simulated channels.
import type { ChannelInfo, GameEntry, GameView, PcRequirements } from "../types";

export const MB = 1024 * 1024;
export const GB = 1024 * MB;
export const SITE = "https://veltrane.example";

export const ESTIMATE_IRM: PcRequirements = {
  schemaVersion: 1,
  updatedAt: "2026-11-11",
  minimum: {
    estimate: true,
    targetSummary: "About 1080p, low settings, 30-45 fps",
    os: "Windows 10 64-bit (version 1909 or later) or Windows 11",
    cpu: "6 cores, such as Ryzen 5 3600 or Intel Core i5-10400",
    gpu: "GTX 1660 Super or RX 5600 XT class",
    ram: 16,
    vram: 6,
    storage: { ssd: "recommended", note: "SSD strongly preferred because of texture and world streaming" },
    graphicsApi: "DirectX 12",
    network: "5 Mbps broadband for multiplayer",
  },
  recommended: {
    estimate: true,
    targetSummary: "1080p-1440p, high settings, 60 fps",
    os: "Windows 11 64-bit",
    cpu: "8 cores, such as Ryzen 5 5600X or Intel Core i5-12400 or better",
    gpu: "RTX 3060 Ti or RX 6700 XT class",
    ram: [16, 32],
    vram: { atLeast: 8 },
    storage: { ssd: "recommended", note: "SSD (NVMe preferred)" },
    network: "10 Mbps or better with low latency",
  },
  high: {
    estimate: true,
    targetSummary: "4K or ultra, 60+ fps",
    gpu: "RTX 4070 / RX 7800 XT or better",
    ram: 32,
    storage: { ssd: "recommended", note: "NVMe SSD" },
  },
};

export const ESTIMATE_SCRAPWELL: PcRequirements = {
  schemaVersion: 1,
  updatedAt: "2026-11-11",
  minimum: {
    estimate: true,
    targetSummary: "1080p, Low preset, 30+ fps",
    os: "Windows 10 64-bit or Windows 11",
    cpu: "6 cores, such as Intel Core i5-8400 or AMD Ryzen 5 2600",
    gpu: "GTX 1650 or RX 570 class",
    ram: 8,
    vram: 4,
    graphicsApi: "DirectX 12",
    network: "Not needed to play (single-player); used only to download and update",
  },
  recommended: {
    estimate: true,
    targetSummary: "1080p, High preset, 60+ fps",
    os: "Windows 10 or 11 64-bit",
    cpu: "6 cores, such as AMD Ryzen 5 5600X or Intel Core i5-12400",
    gpu: "RTX 3060 or RX 6600 XT class",
    ram: 16,
    vram: 8,
    storage: { ssd: "recommended", note: "SSD recommended for smooth region loading" },
    graphicsApi: "DirectX 12",
    network: "Not needed to play (single-player); used only to download and update",
  },
  high: {
    estimate: true,
    targetSummary: "1080p, High preset, around 100 fps",
    cpu: "AMD Ryzen 7 9700X",
    gpu: "RTX 5060 Ti",
    ram: 32,
    notes:
      "The developer's PC: measured in a development build in the main town (average 99 fps, median 114). The only hardware tested so far.",
  },
};

function channel(latestBuild: number, version: string, minBuild: number, downloadMb: number, installMb: number, releasedAt: string): ChannelInfo {
  return {
    latestBuild,
    latestManifest: `manifests/build-${latestBuild}.json`,
    latestManifestSha256: "0".repeat(64),
    version,
    minBuild,
    withdrawn: [],
    downloadSizeBytes: downloadMb * MB,
    installSizeBytes: installMb * MB,
    releasedAt,
  };
}

function entry(id: string, order: number, displayName: string, tagline: string, description: string,
  defaultChannel: string, channels: Record<string, ChannelInfo>, links: Record<string, string>,
  systemRequirements: string[], pcRequirements?: PcRequirements): GameEntry {
  const game: GameEntry = {
    id,
    displayName,
    tagline,
    description,
    art: { cover: `art/${id}/cover.jpg`, hero: `art/${id}/hero.jpg`, screenshots: [] },
    access: "public",
    defaultChannel,
    channels,
    newsFeedUrl: `news/${id}.json`,
    links,
    systemRequirements,
    preserve: [`${displayName}/Saved/**`],
    order,
  };
  if (pcRequirements) game.pcRequirements = structuredClone(pcRequirements);
  return game;
}

export function mockGames(libraryDir: string): GameView[] {
  const irmChannels = {
    alpha: channel(212, "VS 1.3 (build 212)", 200, 1015, 1170, "2026-11-10T09:00:00Z"),
    stable: channel(207, "VS 1.2 (build 207)", 200, 1001, 1170, "2026-11-08T10:00:00Z"),
  };
  const scrapChannels = { stable: channel(3, "VS 1.0", 1, 439, 605, "2026-10-26T10:00:00Z") };
  const fathomChannels = { stable: channel(1, "VS 1.0", 1, 548, 707, "2026-11-12T10:00:00Z") };
  const base = {
    autoUpdate: true,
    job: null,
    running: false,
    updateWhenClosed: false,
    resumable: false,
    prereqMissing: null,
    updateDismissed: false,
  };
  return [
    {
      ...base,
      entry: entry("irm", 0, "Ironmarch", "Hold the iron roads.",
        "Rival crews fight over fortified rail junctions. Plan it, then storm it.",
        "alpha", irmChannels,
        { bugReport: `${SITE}/contact/`, discord: "https://chat.veltrane.example/ironmarch", website: `${SITE}/games/ironmarch/` },
        ["Windows 10/11 (64-bit)", "DirectX 12 graphics card", "About 1.2 GB of disk space",
          "Visual C++ 2015-2022 runtime (the launcher offers to install it)"],
        ESTIMATE_IRM),
      channel: "alpha",
      channels: ["alpha", "stable"],
      installDir: `${libraryDir}/irm`,
      latest: irmChannels.alpha,
      installed: {
        schemaVersion: 1, gameId: "irm", channel: "alpha", buildId: 207, version: "VS 1.2 (build 207)",
        installedAt: "2026-11-08T12:00:00Z", networkCompatId: "irm-net-1", previous: null, firstLaunchOk: true,
        lastVerifiedAt: null,
      },
      status: "updateAvailable",
      releaseNotes: ["New northern pass map.", "Faster matchmaking.", "Fixed a crash when leaving a squad."],
    },
    {
      ...base,
      entry: entry("scrapwell", 1, "Scrapwell", "Salvage beneath the dunes.",
        "Survive in a buried city of rusted machines. Scavenge and rebuild.",
        "stable", scrapChannels,
        { discord: "https://chat.veltrane.example/scrapwell", website: `${SITE}/games/scrapwell/` },
        ["Windows 10/11 (64-bit)", "DirectX 12 graphics card", "About 650 MB of disk space"],
        ESTIMATE_SCRAPWELL),
      channel: "stable",
      channels: ["stable"],
      installDir: `${libraryDir}/scrapwell`,
      latest: scrapChannels.stable,
      installed: null,
      status: "notInstalled",
      releaseNotes: [],
    },
    {
      ...base,
      entry: entry("fathomline", 2, "Fathomline", "Dive far below the charts.",
        "Explore a drowned continent by submarine. Chart what the sea has kept.",
        "stable", fathomChannels,
        { bugReport: "https://chat.veltrane.example/fathomline", discord: "https://chat.veltrane.example/fathomline",
          website: `${SITE}/games/fathomline/` },
        ["Windows 10/11 (64-bit)", "DirectX 12 graphics card", "About 710 MB of disk space"]),
      channel: "stable",
      channels: ["stable"],
      installDir: `${libraryDir}/fathomline`,
      latest: fathomChannels.stable,
      installed: null,
      status: "notInstalled",
      releaseNotes: [],
    },
  ];
}
