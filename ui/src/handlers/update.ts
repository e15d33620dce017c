// The update check the frame runs after each sign-in and account refresh.
import { pageShell, type ShellLookup } from "../native";
import type { AppUpdateState } from "../state";

// What the shell's updater answers for a newer version; the page uses `rid` and `version`.
export interface ShellUpdate {
  rid: number;
  version: string;
  currentVersion?: string;
  date?: string;
  body?: string;
  rawJson?: unknown;
}

// The update the last check returned, kept for the install.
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
