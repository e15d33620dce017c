// Self-update through the shell's updater plugin: a check after each sign-in and refresh, then a
// download that reports its progress and, once verified, starts the installer and ends the program.
import { pageShell, type NativeShell, type ShellLookup } from "../native";
import type { AppUpdateState } from "../state";
import type { HandlerContext } from "./context";

export interface UpdateChannelMessage {
  event: string;
  data?: { contentLength?: unknown; chunkLength?: unknown };
}

// The shell's channel: passed in a call's arguments, it receives the plugin's messages.
type ChannelClass = new (onmessage: (message: UpdateChannelMessage) => void) => unknown;

// What the shell's updater answers for a newer version; the page uses `rid` and `version`.
export interface ShellUpdate {
  rid: number;
  version: string;
  currentVersion?: string;
  date?: string;
  body?: string;
  rawJson?: unknown;
}

// The update the last check returned, kept for the install across sign-outs.
export let pendingAppUpdate: ShellUpdate | null = null;

export function isUpdaterAvailable(lookup: ShellLookup = pageShell): boolean {
  return lookup() !== undefined;
}

export async function checkForAppUpdate(lookup: ShellLookup = pageShell): Promise<AppUpdateState | null> {
  const shell = lookup();
  if (!shell) return null;
  const update = (await shell.invoke("plugin:updater|check", {})) as ShellUpdate | null;
  pendingAppUpdate = update ?? null;
  return update ? { status: "available", version: update.version } : null;
}

// Turns the channel's messages into percentages: none while the size is unknown, at most 99
// until the plugin says the download has finished.
export function updateProgressCounter(): (message: UpdateChannelMessage) => number | null {
  let total: number | null = null;
  let received = 0;
  return (message) => {
    if (message.event === "Started") {
      const length = message.data?.contentLength;
      total = typeof length === "number" && length > 0 ? length : null;
      received = 0;
      return total === null ? null : 0;
    }
    if (message.event === "Progress") {
      const chunk = message.data?.chunkLength;
      received += typeof chunk === "number" ? chunk : 0;
      return total === null ? null : Math.min(99, Math.round((received / total) * 100));
    }
    return 100;
  };
}

export interface DownloadOptions {
  onProgress: (percent: number | null) => void;
}

// On success the plugin ends the program while this call is open, so it resolves only in tests.
export async function downloadAndInstallAppUpdate(
  { onProgress }: DownloadOptions,
  lookup: ShellLookup = pageShell,
): Promise<void> {
  const shell = lookup() as (NativeShell & { Channel: ChannelClass }) | undefined;
  if (!shell) throw new Error("updater unavailable");
  if (pendingAppUpdate === null) await checkForAppUpdate(lookup);
  if (pendingAppUpdate === null) throw new Error("update unavailable");
  const progress = updateProgressCounter();
  const channel = new shell.Channel((message) => onProgress(progress(message)));
  await shell.invoke("plugin:updater|download_and_install", { onEvent: channel, rid: pendingAppUpdate.rid });
}

// The update pill's button. On success the program ends before anything after the download runs.
export async function handleUpdateAction(ctx: HandlerContext, lookup: ShellLookup = pageShell): Promise<void> {
  const { appUpdate, updating } = ctx.state();
  if (appUpdate === null || updating) return;
  ctx.update({ updating: true, updatePercent: null, statusMessage: "正在下载更新" });
  try {
    await downloadAndInstallAppUpdate({ onProgress: (percent) => ctx.update({ updatePercent: percent }) }, lookup);
  } catch {
    ctx.update({ updatePercent: null, statusMessage: "更新失败，请稍后重试", updating: false });
  }
}
