// Self-update through the shell's updater plugin: a check after each sign-in and refresh, then a
// download that reports its progress and, once verified, starts the installer and ends the program.

export interface UpdateChannelMessage {
  event: string;
  data?: { contentLength?: unknown; chunkLength?: unknown };
}

// The part of the shell's injected page interface the updater uses.
export interface UpdaterBridge {
  invoke(command: string, args?: unknown): Promise<unknown>;
  Channel: new (onmessage: (message: UpdateChannelMessage) => void) => unknown;
}

// The update object of a check; the page reads its resource id and version.
export interface PendingUpdate {
  rid: number;
  version: string;
  currentVersion?: string;
  date?: string | null;
  body?: string | null;
  rawJson?: unknown;
}

export interface AppUpdateState {
  status: "available";
  version: string;
}

function injectedBridge(): UpdaterBridge | null {
  if (typeof window === "undefined") return null;
  return ((window as unknown as { __PELMO__?: UpdaterBridge }).__PELMO__ ?? null) as UpdaterBridge | null;
}

// What the last check returned; kept for the page's life, across sign-outs.
let pendingAppUpdate: PendingUpdate | null = null;

export function isUpdaterAvailable(bridge: UpdaterBridge | null = injectedBridge()): boolean {
  return bridge !== null;
}

export async function checkForAppUpdate(bridge: UpdaterBridge | null = injectedBridge()): Promise<AppUpdateState | null> {
  if (bridge === null) return null;
  const update = (await bridge.invoke("plugin:updater|check", {})) as PendingUpdate | null;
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
  bridge: UpdaterBridge | null = injectedBridge(),
): Promise<void> {
  if (bridge === null) throw new Error("updater unavailable");
  if (pendingAppUpdate === null) await checkForAppUpdate(bridge);
  if (pendingAppUpdate === null) throw new Error("update unavailable");
  const progress = updateProgressCounter();
  const channel = new bridge.Channel((message) => onProgress(progress(message)));
  await bridge.invoke("plugin:updater|download_and_install", { onEvent: channel, rid: pendingAppUpdate.rid });
}
