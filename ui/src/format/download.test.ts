import { describe, expect, it } from "vitest";
import {
  formatBytes,
  formatDownloadProgress,
  formatPercent,
  formatRemainingTime,
  formatSpeed,
} from "./download";
import type { DownloadProgress } from "../native";

const MiB = 1024 * 1024;

function progress(overrides: Partial<DownloadProgress>): DownloadProgress {
  return {
    fileName: "Codex.msix",
    phase: "download",
    downloadedBytes: 0,
    totalBytes: null,
    percent: null,
    bytesPerSecond: null,
    ...overrides,
  };
}

describe("formatBytes", () => {
  it.each([
    [512, "512 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [99.94 * 1024, "99.9 KB"],
    [100 * 1024, "100 KB"],
    [150 * MiB, "150 MB"],
    [2.25 * 1024 * MiB, "2.3 GB"],
    [5 * 1024 * 1024 * MiB, "5120 GB"],
  ])("%d bytes read %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it.each([undefined, null, 0, -5, Number.NaN, "1024"])("%s is a size still to be confirmed", (value) => {
    expect(formatBytes(value)).toBe("大小待确认");
  });
});

describe("formatSpeed and formatPercent", () => {
  it("writes a speed without a space before /s and an unknown one as being worked out", () => {
    expect(formatSpeed(1536)).toBe("1.5 KB/s");
    expect(formatSpeed(3 * MiB)).toBe("3.0 MB/s");
    for (const unknown of [undefined, null, 0, -1]) expect(formatSpeed(unknown)).toBe("计算中");
  });

  it("rounds and clamps a percent, and names anything that is not a number as in progress", () => {
    expect([42.5, 42.4, -3, 250, 0, 100].map(formatPercent)).toEqual(["43%", "42%", "0%", "100%", "0%", "100%"]);
    for (const unknown of [null, undefined, Number.NaN, "50"]) expect(formatPercent(unknown)).toBe("处理中");
  });
});

describe("formatRemainingTime", () => {
  it.each<[string, DownloadProgress | null, string]>([
    ["no progress", null, "计算中"],
    ["no total", progress({ bytesPerSecond: MiB }), "计算中"],
    ["a zero total", progress({ totalBytes: 0, bytesPerSecond: MiB }), "计算中"],
    ["no speed", progress({ totalBytes: 10 * MiB }), "计算中"],
    ["a zero speed", progress({ totalBytes: 10 * MiB, bytesPerSecond: 0 }), "计算中"],
    ["60 seconds left", progress({ totalBytes: 100 * MiB, downloadedBytes: 100 * MiB - 62_914_560, bytesPerSecond: MiB }), "1 分钟"],
    ["59 seconds left", progress({ totalBytes: 59 * MiB, bytesPerSecond: MiB }), "59 秒"],
    ["a part of a second left", progress({ totalBytes: 10, downloadedBytes: 9, bytesPerSecond: MiB }), "1 秒"],
    ["61 seconds left", progress({ totalBytes: 61 * MiB, bytesPerSecond: MiB }), "2 分钟"],
    ["nothing left", progress({ totalBytes: MiB, downloadedBytes: MiB, bytesPerSecond: MiB }), "即将完成"],
    ["more than the total received", progress({ totalBytes: MiB, downloadedBytes: 2 * MiB, bytesPerSecond: MiB }), "即将完成"],
    ["a later phase", progress({ phase: "verify", totalBytes: 10 * MiB, bytesPerSecond: MiB }), "即将完成"],
  ])("%s", (_, value, text) => {
    expect(formatRemainingTime(value)).toBe(text);
  });
});

describe("formatDownloadProgress", () => {
  it.each([
    ["metadata", "正在获取 Codex 下载信息"],
    ["verify", "下载完成，正在校验安装包"],
    ["install", "安装包已就绪，正在安装 Codex"],
    ["done", "安装包处理完成"],
  ])("names the phase %s", (phase, text) => {
    expect(formatDownloadProgress(progress({ phase, downloadedBytes: MiB, totalBytes: 2 * MiB }), null)).toBe(text);
  });

  it.each<[string, DownloadProgress | null, { sizeBytes?: number } | null, string]>([
    ["the received total", progress({ downloadedBytes: 1536, totalBytes: 150 * MiB }), { sizeBytes: 9 * MiB }, "1.5 KB / 150 MB"],
    ["the installer's size without a total", progress({ downloadedBytes: MiB }), { sizeBytes: 150 * MiB }, "1.0 MB / 150 MB"],
    ["nothing received yet", progress({}), { sizeBytes: 150 * MiB }, "大小待确认 / 150 MB"],
    ["no size known", progress({ downloadedBytes: 512 }), {}, "已下载 512 B"],
    ["a zero total", progress({ downloadedBytes: 512, totalBytes: 0 }), { sizeBytes: 150 * MiB }, "已下载 512 B"],
    ["no bytes and no size", progress({}), null, "正在连接下载源"],
    ["no progress with a size", null, { sizeBytes: 1536 }, "大小待确认 / 1.5 KB"],
    ["no progress at all", null, null, "正在连接下载源"],
    ["a phase of its own name", progress({ phase: "toString" }), null, "正在连接下载源"],
  ])("counts bytes against %s", (_, value, installer, text) => {
    expect(formatDownloadProgress(value, installer)).toBe(text);
  });
});
