// Display formats of sizes, remaining times and job percentages.
import { uiText } from "./texts";
import type { JobProgress } from "./types";

const KB = 1024;
const MB = 1024 * 1024;
const GB = 1024 * 1024 * 1024;

export function formatBytes(value: unknown): string {
  if (value === undefined || value === null || value === false || typeof value !== "number" || Number.isNaN(value)) {
    return "";
  }
  const v = value;
  if (v < KB) return uiText("size.b", { n: v });
  if (v < MB) return uiText("size.kb", { n: (v / KB).toFixed(0) });
  if (v < GB) return uiText("size.mb", { n: (v / MB).toFixed(v < 10 * MB ? 1 : 0) });
  return uiText("size.gb", { n: (v / GB).toFixed(2) });
}

export function formatRate(rateBps: number): string {
  return `${formatBytes(rateBps)}/s`;
}

export function formatEta(p: JobProgress | null | undefined): string {
  if (!p || !p.rateBps || !(p.bytesTotal > p.bytesDone)) return "";
  const s = Math.floor((p.bytesTotal - p.bytesDone) / p.rateBps + 0.5);
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${s % 60}s`;
  return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
}

export function progressPercent(p: JobProgress | null | undefined): number {
  if (!p) return 0;
  if (p.phase === "downloading" || p.phase === "assembling") {
    return p.bytesTotal ? (100 * p.bytesDone) / p.bytesTotal : 0;
  }
  if (p.phase === "verifying" && p.bytesTotal) return (100 * p.bytesDone) / p.bytesTotal;
  if (p.filesTotal) return (100 * p.filesDone) / p.filesTotal;
  return p.phase === "done" ? 100 : 0;
}

// Width of a bar: one decimal and a percent sign.
export function barWidth(p: JobProgress | null | undefined): string {
  return `${progressPercent(p).toFixed(1)}%`;
}

// A percentage shown as text (the dock): no decimals.
export function percentText(p: JobProgress | null | undefined): string {
  return `${progressPercent(p).toFixed(0)}%`;
}

// Progress lines slide a stripe instead of a width while nothing is measurable.
export function progressIndeterminate(job: { paused: boolean; progress: JobProgress | null }): boolean {
  if (job.paused) return false;
  return !job.progress || job.progress.phase === "preparing" || job.progress.phase === "committing";
}
