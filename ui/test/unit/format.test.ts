import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { barWidth, formatBytes, formatEta, percentText, progressIndeterminate, progressPercent } from "../../src/format";
import type { JobProgress } from "../../src/types";

const MB = 1048576;
const GB = 1073741824;

function p(over: Partial<JobProgress>): JobProgress {
  return { phase: "downloading", bytesDone: 0, bytesTotal: 0, chunksDone: 0, chunksTotal: 0, filesDone: 0, filesTotal: 0, rateBps: 0, ...over };
}

describe("formatBytes", () => {
  const cases: [unknown, string][] = [
    [undefined, ""], [null, ""], [Number.NaN, ""], [false, ""], ["12", ""],
    [0, "0 B"], [1023, "1023 B"], [1024, "1 KB"], [1536, "2 KB"], [1048575, "1024 KB"],
    [1048576, "1.0 MB"], [10485759, "10.0 MB"], [10485760, "10 MB"], [1064304640, "1015 MB"],
    [1226833920, "1.14 GB"], [412 * GB, "412.00 GB"], [2048 * GB, "2048.00 GB"],
  ];
  for (const [value, text] of cases) {
    test(`${String(value)} -> "${text}"`, () => assert.equal(formatBytes(value), text));
  }
});

describe("formatEta", () => {
  const cases: [Partial<JobProgress> | null, string][] = [
    [null, ""],
    [{ bytesDone: 0, bytesTotal: 100, rateBps: 0 }, ""],
    [{ bytesDone: 100, bytesTotal: 100, rateBps: 10 }, ""],
    [{ bytesDone: 0, bytesTotal: 252 * MB, rateBps: 21.4 * MB }, "12s"],
    [{ bytesDone: 0, bytesTotal: 45, rateBps: 1 }, "45s"],
    [{ bytesDone: 0, bytesTotal: 89, rateBps: 2 }, "45s"],
    [{ bytesDone: 0, bytesTotal: 725, rateBps: 1 }, "12m 5s"],
    [{ bytesDone: 0, bytesTotal: 60, rateBps: 1 }, "1m 0s"],
    [{ bytesDone: 0, bytesTotal: 7650, rateBps: 1 }, "2h 7m"],
  ];
  for (const [over, text] of cases) {
    test(`${JSON.stringify(over)} -> "${text}"`, () => assert.equal(formatEta(over && p(over)), text));
  }
});

describe("progressPercent", () => {
  const cases: [Partial<JobProgress> | null, number][] = [
    [null, 0],
    [{ phase: "downloading", bytesDone: 50, bytesTotal: 200 }, 25],
    [{ phase: "downloading", bytesDone: 50, bytesTotal: 0 }, 0],
    [{ phase: "assembling", bytesDone: 3, bytesTotal: 4 }, 75],
    [{ phase: "verifying", bytesDone: 1, bytesTotal: 4, filesDone: 1, filesTotal: 2 }, 25],
    [{ phase: "verifying", filesDone: 1, filesTotal: 2 }, 50],
    [{ phase: "done", filesTotal: 0 }, 100],
    [{ phase: "committing", filesTotal: 0 }, 0],
    [{ phase: "committing", filesDone: 3, filesTotal: 4 }, 75],
    [{ phase: "downloading", bytesDone: 300, bytesTotal: 200 }, 150],
  ];
  for (const [over, value] of cases) {
    test(`${JSON.stringify(over)} -> ${value}`, () => assert.equal(progressPercent(over && p(over)), value));
  }

  test("bar widths keep one decimal, texts none", () => {
    const third = p({ bytesDone: 1, bytesTotal: 3 });
    assert.equal(barWidth(third), "33.3%");
    assert.equal(percentText(third), "33%");
    assert.equal(barWidth(null), "0.0%");
  });

  test("indeterminate while nothing is measurable and the job runs", () => {
    assert.equal(progressIndeterminate({ paused: false, progress: null }), true);
    assert.equal(progressIndeterminate({ paused: true, progress: null }), false);
    assert.equal(progressIndeterminate({ paused: false, progress: p({ phase: "committing" }) }), true);
    assert.equal(progressIndeterminate({ paused: false, progress: p({ phase: "preparing" }) }), true);
    assert.equal(progressIndeterminate({ paused: false, progress: p({ phase: "downloading" }) }), false);
  });
});
