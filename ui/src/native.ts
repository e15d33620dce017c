// The page's only way to the native side: one wrapper per native command, the bootstrap helpers,
// the installer progress subscription and the fixed values the page passes. Holds no state: the
// shell is looked up anew at every call.
import { scenarioFields, scenarioIdsOf, type AssistantBootstrap, type ScenarioInstallTemplate } from "./api";
import { relayBaseUrl } from "./deployment";

// What the shell injects into the page (see the shell's bridge script).
export interface NativeShell {
  invoke(command: string, args?: unknown): Promise<unknown>;
  event: {
    listen(event: string, handler: (message: { payload: unknown }) => void): Promise<() => Promise<void>>;
  };
}

declare global {
  interface Window {
    __PELMO__?: NativeShell;
  }
}

export type ShellLookup = () => NativeShell | undefined;

// The shell's injected object of this window, if any.
export const pageShell: ShellLookup = () => (typeof window === "undefined" ? undefined : window.__PELMO__);

export function runsInNativeShell(lookup: ShellLookup = pageShell): boolean {
  return lookup() !== undefined && lookup() !== null;
}

export type NativeCallResult<T = unknown> = { native: true; result: T } | { native: false; result?: undefined };

export const codexConfigRoot = "~/.codex";
export const codexLocale = "zh-CN";
export const defaultWorkspaceRoot = "~/Pelmo Workspace";
export const scenarioSourceRoot = "~/.codex/pelmo-scenarios";
export const skillsTargetRoot = "~/.codex/skills";
// The same build setting the native side takes its built-in relay base URL from.
export const defaultRelayBaseUrl = relayBaseUrl;

export const installerProgressEvent = "pelmo://installer-download-progress";

// The two texts go as the bootstrap holds them; one it lacks is left out, and the native reader
// refuses the call.
export interface CodexConfigInput {
  configRoot: string;
  timestamp: string;
  configToml: string | undefined;
  authJson: string | undefined;
}

export interface CodexDesktopInput {
  configRoot: string;
  locale: string;
  workspaceRoot: string;
  restart: boolean;
}

export interface ScenarioInstallInput {
  sourceRoot: string;
  targetRoot: string;
  scenarioIds: string[];
  scenarios: ScenarioInstallTemplate[];
}

export interface CodexDesktopLaunchInput {
  accessToken: string;
  relayBaseUrl: string;
  workspaceRoot: string;
  restart: boolean;
}

export interface InstallerDownloadInput {
  url: string;
  fileName: string;
  sha256?: string;
}

export interface CodexInstallation {
  installed: boolean;
  [other: string]: unknown;
}

// The installer progress as the page keeps it.
export interface DownloadProgress {
  fileName: string;
  phase: string;
  downloadedBytes: number;
  totalBytes: number | null;
  percent: number | null;
  bytesPerSecond: number | null;
}

// A payload of the progress event, normalised: the percentage clamped to 0..100, absent numbers null.
export function normalizeDownloadProgress(payload: unknown): DownloadProgress {
  const value = (payload ?? {}) as Record<string, unknown>;
  const number = (field: unknown) => (typeof field === "number" ? field : null);
  const percent = number(value.percent);
  return {
    fileName: value.fileName as string,
    phase: value.phase as string,
    downloadedBytes: value.downloadedBytes as number,
    totalBytes: number(value.totalBytes),
    percent: percent === null || Number.isNaN(percent) ? null : Math.min(100, Math.max(0, percent)),
    bytesPerSecond: number(value.bytesPerSecond),
  };
}

// 2024-05-06T07:08:09.123Z gives 20240506T070809Z: the fraction of a second is dropped.
export function formatConfigTimestamp(date: Date): string {
  const pad = (n: number, width = 2) => String(n).padStart(width, "0");
  return (
    pad(date.getUTCFullYear(), 4) +
    pad(date.getUTCMonth() + 1) +
    pad(date.getUTCDate()) +
    "T" +
    pad(date.getUTCHours()) +
    pad(date.getUTCMinutes()) +
    pad(date.getUTCSeconds()) +
    "Z"
  );
}

const blank = (value: string | undefined | null) => typeof value !== "string" || value.trim() === "";

// An installer entry the page can use: one with its download URL and file name.
export interface InstallerSource {
  downloadUrl: string;
  fileName: string;
  sha256?: string;
  [field: string]: unknown;
}

export function installerInput(info: InstallerSource): InstallerDownloadInput {
  const input: InstallerDownloadInput = { url: info.downloadUrl, fileName: info.fileName };
  if (typeof info.sha256 === "string" && info.sha256 !== "") input.sha256 = info.sha256;
  return input;
}

export interface NativeCommands {
  saveAssistantToken(account: string, token: string): Promise<void>;
  loadAssistantSession(account: string): Promise<string | null>;
  clearAssistantSession(account: string): Promise<NativeCallResult>;
  detectCodexInstallation(): Promise<NativeCallResult<CodexInstallation>>;
  launchCodex(): Promise<NativeCallResult<CodexInstallation>>;
  checkPelmoCodexConfig(input: CodexConfigInput): Promise<NativeCallResult>;
  initializePelmoCodexConfig(input: CodexConfigInput): Promise<NativeCallResult>;
  preparePelmoCodexDesktop(input: CodexDesktopInput): Promise<NativeCallResult>;
  installSelectedPelmoScenarios(input: ScenarioInstallInput): Promise<NativeCallResult>;
  launchCodexDesktop(input: CodexDesktopLaunchInput): Promise<NativeCallResult>;
  downloadAndInstallCodex(input: InstallerDownloadInput): Promise<NativeCallResult>;
  downloadAndOpenInstaller(input: InstallerDownloadInput): Promise<NativeCallResult>;
  openDownloadedInstaller(input: InstallerDownloadInput): Promise<NativeCallResult>;
  checkBootstrapConfig(bootstrap: AssistantBootstrap, configRoot: string, now?: Date): Promise<NativeCallResult>;
  initializeBootstrapConfig(bootstrap: AssistantBootstrap, configRoot: string, now?: Date): Promise<NativeCallResult>;
  installBootstrapScenarios(
    bootstrap: AssistantBootstrap,
    sourceRoot: string,
    targetRoot: string,
    requestedIds: readonly string[],
  ): Promise<NativeCallResult>;
  listenInstallerDownloadProgress(callback: (payload: unknown) => void): Promise<() => void>;
  runsInNativeShell(): boolean;
}

// The wrappers over one way of finding the shell; the page uses them over `pageShell`, tests
// over a stub of their own.
export function bindNative(lookup: ShellLookup = pageShell): NativeCommands {
  // Runs the command when the page is inside the shell; outside it nothing is called.
  async function call<T>(command: string, args: object): Promise<NativeCallResult<T>> {
    const shell = lookup();
    if (!shell) return { native: false };
    return { native: true, result: (await shell.invoke(command, args)) as T };
  }

  function requireDownload(input: InstallerDownloadInput): void {
    if (blank(input?.url) || blank(input?.fileName)) throw new Error("missing download payload");
  }

  function configInput(bootstrap: AssistantBootstrap, configRoot: string, now: Date): CodexConfigInput {
    return {
      configRoot,
      timestamp: formatConfigTimestamp(now),
      configToml: bootstrap.codexConfig?.configToml,
      authJson: bootstrap.codexConfig?.authJson,
    };
  }

  const commands: NativeCommands = {
    async saveAssistantToken(account, token) {
      if (blank(account) || blank(token)) throw new Error("missing account or token");
      await call("save_assistant_token", { account, token });
    },
    async loadAssistantSession(account) {
      if (blank(account)) throw new Error("missing account");
      const reply = await call<unknown>("load_assistant_session", { account });
      if (!reply.native) return null;
      return typeof reply.result === "string" && reply.result.trim() !== "" ? reply.result : null;
    },
    async clearAssistantSession(account) {
      if (blank(account)) throw new Error("missing account");
      return call("clear_assistant_session", { account });
    },
    detectCodexInstallation: async () => call("detect_codex_installation", {}),
    launchCodex: async () => call("launch_codex", {}),
    checkPelmoCodexConfig: async (input) => call("check_pelmo_codex_config", { input }),
    initializePelmoCodexConfig: async (input) => call("initialize_pelmo_codex_config", { input }),
    async preparePelmoCodexDesktop(input) {
      if (blank(input?.configRoot) || blank(input?.locale) || blank(input?.workspaceRoot)) {
        throw new Error("missing Codex desktop payload");
      }
      return call("prepare_pelmo_codex_desktop", { input });
    },
    installSelectedPelmoScenarios: async (input) => call("install_selected_pelmo_scenarios", { input }),
    launchCodexDesktop: async (input) => call("launch_codex_desktop", { input }),
    async downloadAndInstallCodex(input) {
      requireDownload(input);
      return call("download_and_install_codex", { input });
    },
    async downloadAndOpenInstaller(input) {
      requireDownload(input);
      return call("download_and_open_installer", { input });
    },
    async openDownloadedInstaller(input) {
      requireDownload(input);
      return call("open_downloaded_installer", { input });
    },
    checkBootstrapConfig: (bootstrap, configRoot, now = new Date()) =>
      commands.checkPelmoCodexConfig(configInput(bootstrap, configRoot, now)),
    initializeBootstrapConfig: (bootstrap, configRoot, now = new Date()) =>
      commands.initializePelmoCodexConfig(configInput(bootstrap, configRoot, now)),
    installBootstrapScenarios(bootstrap, sourceRoot, targetRoot, requestedIds) {
      const listed = new Set(scenarioIdsOf(bootstrap.scenarios));
      const scenarioIds = requestedIds.filter((id) => listed.has(id));
      const sent = new Set(scenarioIds);
      const scenarios = bootstrap.scenarios.filter((scenario) => {
        const { id } = scenarioFields(scenario);
        return id !== undefined && sent.has(id);
      });
      return commands.installSelectedPelmoScenarios({ sourceRoot, targetRoot, scenarioIds, scenarios });
    },
    async listenInstallerDownloadProgress(callback) {
      const shell = lookup();
      if (!shell) return () => {};
      const unlisten = await shell.event.listen(installerProgressEvent, (message) => callback(message.payload));
      return () => {
        void unlisten().catch(() => {});
      };
    },
    runsInNativeShell: () => runsInNativeShell(lookup),
  };
  return commands;
}

// The wrappers over the shell of this window.
export const {
  saveAssistantToken,
  loadAssistantSession,
  clearAssistantSession,
  detectCodexInstallation,
  launchCodex,
  checkPelmoCodexConfig,
  initializePelmoCodexConfig,
  preparePelmoCodexDesktop,
  installSelectedPelmoScenarios,
  launchCodexDesktop,
  downloadAndInstallCodex,
  downloadAndOpenInstaller,
  openDownloadedInstaller,
  checkBootstrapConfig,
  initializeBootstrapConfig,
  installBootstrapScenarios,
  listenInstallerDownloadProgress,
} = bindNative(pageShell);
