// Figures of the installer download as the setup panel shows them. Every formatter accepts the
// loose values the progress event and the service may carry (missing, null, zero) and never throws.
import type { DownloadProgress } from "../native";

export interface InstallerSize {
  sizeBytes?: number;
}

const byteUnits = ["B", "KB", "MB", "GB"] as const;

function isNumber(value: unknown): value is number {
  return typeof value === "number" && !Number.isNaN(value);
}

function isPositive(value: unknown): value is number {
  return isNumber(value) && value > 0;
}

export function formatPercent(value: unknown): string {
  if (!isNumber(value)) return "处理中";
  return `${Math.min(100, Math.max(0, Math.round(value)))}%`;
}

export function formatBytes(value: unknown): string {
  if (!isPositive(value)) return "大小待确认";
  let amount = value;
  let unit = 0;
  while (amount >= 1024 && unit < byteUnits.length - 1) {
    amount /= 1024;
    unit += 1;
  }
  const decimals = unit === 0 || amount >= 100 ? 0 : 1;
  return `${amount.toFixed(decimals)} ${byteUnits[unit]}`;
}

export function formatSpeed(bytesPerSecond: unknown): string {
  return isPositive(bytesPerSecond) ? `${formatBytes(bytesPerSecond)}/s` : "计算中";
}

export function formatRemainingTime(progress: DownloadProgress | null | undefined): string {
  if (!progress || !isNumber(progress.totalBytes) || progress.totalBytes === 0) return "计算中";
  if (!isPositive(progress.bytesPerSecond)) return "计算中";
  const remaining = Math.max(0, progress.totalBytes - progress.downloadedBytes);
  if (remaining === 0 || progress.phase !== "download") return "即将完成";
  const seconds = Math.ceil(remaining / progress.bytesPerSecond);
  return seconds < 60 ? `${seconds} 秒` : `${Math.ceil(seconds / 60)} 分钟`;
}

const phaseTexts: Record<string, string> = {
  metadata: "正在获取 Codex 下载信息",
  verify: "下载完成，正在校验安装包",
  install: "安装包已就绪，正在安装 Codex",
  done: "安装包处理完成",
};

export function formatDownloadProgress(
  progress: DownloadProgress | null | undefined,
  installer: InstallerSize | null | undefined,
): string {
  if (progress && Object.hasOwn(phaseTexts, progress.phase)) return phaseTexts[progress.phase];
  const total = isNumber(progress?.totalBytes) ? progress.totalBytes : installer?.sizeBytes;
  const downloaded = progress?.downloadedBytes || 0;
  if (isNumber(total) && total !== 0) return `${formatBytes(downloaded)} / ${formatBytes(total)}`;
  if (downloaded > 0) return `已下载 ${formatBytes(downloaded)}`;
  return "正在连接下载源";
}
