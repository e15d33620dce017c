import { describe, expect, it } from "vitest";
import type { AssistantBootstrap } from "./api";
import { bindNative, formatConfigTimestamp, installerInput, normalizeDownloadProgress } from "./native";
import { recordingShell } from "./testing/handlerContext";

const inside = (answers?: Record<string, unknown>) => {
  const recorder = recordingShell(answers);
  return { ...recorder, native: bindNative(() => recorder.shell) };
};
const outside = bindNative(() => undefined);

const download = { url: "https://dl.test/codex.msix", fileName: "codex.msix" };

describe("wrapper preconditions", () => {
  const cases: [string, (n: ReturnType<typeof bindNative>) => Promise<unknown>, string][] = [
    ["save without account", (n) => n.saveAssistantToken("  ", "t"), "missing account or token"],
    ["save without token", (n) => n.saveAssistantToken("a@b.c", "\t"), "missing account or token"],
    ["load without account", (n) => n.loadAssistantSession(" "), "missing account"],
    ["clear without account", (n) => n.clearAssistantSession(""), "missing account"],
    [
      "desktop with a workspace of blanks",
      (n) => n.preparePelmoCodexDesktop({ configRoot: "~/.codex", locale: "zh-CN", workspaceRoot: "   ", restart: false }),
      "missing Codex desktop payload",
    ],
    ["install without url", (n) => n.downloadAndInstallCodex({ ...download, url: " " }), "missing download payload"],
    ["open-installer without file name", (n) => n.downloadAndOpenInstaller({ ...download, fileName: "" }), "missing download payload"],
    ["open downloaded without file name", (n) => n.openDownloadedInstaller({ ...download, fileName: "  " }), "missing download payload"],
  ];
  it.each(cases)("%s fails outside the shell as well, calling nothing", async (_, call, message) => {
    const { native, calls } = inside();
    await expect(call(native)).rejects.toThrow(new Error(message));
    await expect(call(outside)).rejects.toThrow(new Error(message));
    expect(calls).toEqual([]);
  });
});

describe("wrappers", () => {
  it("outside the shell resolve as skipped", async () => {
    await expect(outside.saveAssistantToken("a@b.c", "t")).resolves.toBeUndefined();
    await expect(outside.loadAssistantSession("a@b.c")).resolves.toBeNull();
    await expect(outside.clearAssistantSession("a@b.c")).resolves.toEqual({ native: false });
    await expect(outside.detectCodexInstallation()).resolves.toEqual({ native: false });
    await expect(outside.downloadAndInstallCodex(download)).resolves.toEqual({ native: false });
    expect(outside.runsInNativeShell()).toBe(false);
    const stop = await outside.listenInstallerDownloadProgress(() => {});
    expect(() => stop()).not.toThrow();
  });

  it("inside the shell send the values untrimmed and hand back the reply", async () => {
    const { native, calls } = inside({ detect_codex_installation: { installed: true, path: "C:/Codex.exe" }, clear_assistant_session: null });
    await native.saveAssistantToken(" a@b.c ", " tok ");
    await expect(native.detectCodexInstallation()).resolves.toEqual({ native: true, result: { installed: true, path: "C:/Codex.exe" } });
    await expect(native.clearAssistantSession("a@b.c")).resolves.toEqual({ native: true, result: null });
    await native.launchCodexDesktop({ accessToken: "t", relayBaseUrl: "https://relay", workspaceRoot: "~/w", restart: true });
    await native.openDownloadedInstaller(download);
    expect(calls.map((call) => [call.command, call.args])).toEqual([
      ["save_assistant_token", { account: " a@b.c ", token: " tok " }],
      ["detect_codex_installation", {}],
      ["clear_assistant_session", { account: "a@b.c" }],
      ["launch_codex_desktop", { input: { accessToken: "t", relayBaseUrl: "https://relay", workspaceRoot: "~/w", restart: true } }],
      ["open_downloaded_installer", { input: download }],
    ]);
    expect(native.runsInNativeShell()).toBe(true);
  });

  it.each([
    ["a token", "tok", "tok"],
    ["a token with spaces, as received", " tok ", " tok "],
    ["blanks", "   ", null],
    ["nothing stored", null, null],
    ["a value that is not text", 42, null],
  ])("loadAssistantSession answered with %s", async (_, reply, expected) => {
    const { native } = inside({ load_assistant_session: reply });
    await expect(native.loadAssistantSession("a@b.c")).resolves.toBe(expected);
  });

  it("hands on the native error text unchanged", async () => {
    const { native } = inside({ clear_assistant_session: new Error("credential store locked") });
    await expect(native.clearAssistantSession("a@b.c")).rejects.toBe("credential store locked");
  });
});

describe("bootstrap functions", () => {
  const bootstrap: AssistantBootstrap = {
    codexConfig: { configToml: "a = 1\n", authJson: '{"k":"v"}' },
    scenarios: [
      { id: "basic-coding", title: "编码", description: "d", version: "1", extra: "kept" },
      { id: "basic-writing", title: "写作", description: "d", version: "1" },
    ],
  };

  it.each([
    ["known ids in the requested order, templates in the bootstrap's order", ["basic-writing", "unknown", "basic-coding"], ["basic-writing", "basic-coding"], ["basic-coding", "basic-writing"]],
    ["an unlisted id is dropped", ["basic-writing", "missing"], ["basic-writing"], ["basic-writing"]],
    ["nothing left still calls with empty lists", ["missing"], [], []],
  ])("installBootstrapScenarios: %s", async (_, requested, ids, templateIds) => {
    const { native, calls } = inside();
    await native.installBootstrapScenarios(bootstrap, "~/src", "~/dst", requested);
    const [{ command, args }] = calls as { command: string; args: { input: { sourceRoot: string; targetRoot: string; scenarioIds: string[]; scenarios: { id: string }[] } } }[];
    expect(command).toBe("install_selected_pelmo_scenarios");
    expect(args.input.sourceRoot).toBe("~/src");
    expect(args.input.targetRoot).toBe("~/dst");
    expect(args.input.scenarioIds).toEqual(ids);
    expect(args.input.scenarios.map((s) => s.id)).toEqual(templateIds);
    if (templateIds.includes("basic-coding")) expect(args.input.scenarios[0]).toBe(bootstrap.scenarios[0]);
  });

  it("builds the configuration input with a stamp of its own moment", async () => {
    const { native, calls } = inside({ check_pelmo_codex_config: { matches: true } });
    const reply = await native.checkBootstrapConfig(bootstrap, "~/.codex", new Date(Date.UTC(2024, 4, 6, 7, 8, 9, 123)));
    await native.initializeBootstrapConfig(bootstrap, "~/.codex", new Date(Date.UTC(2025, 11, 31, 23, 59, 59, 999)));
    expect(reply).toEqual({ native: true, result: { matches: true } });
    expect(calls.map((call) => [call.command, call.args])).toEqual([
      ["check_pelmo_codex_config", { input: { configRoot: "~/.codex", timestamp: "20240506T070809Z", configToml: "a = 1\n", authJson: '{"k":"v"}' } }],
      ["initialize_pelmo_codex_config", { input: { configRoot: "~/.codex", timestamp: "20251231T235959Z", configToml: "a = 1\n", authJson: '{"k":"v"}' } }],
    ]);
  });
});

describe("formatConfigTimestamp", () => {
  it.each([
    [Date.UTC(2024, 4, 6, 7, 8, 9, 123), "20240506T070809Z"],
    [Date.UTC(2025, 11, 31, 23, 59, 59, 999), "20251231T235959Z"],
    [Date.UTC(1999, 0, 1, 0, 0, 0, 500), "19990101T000000Z"],
  ])("%i gives %s", (instant, stamp) => {
    expect(formatConfigTimestamp(new Date(instant))).toBe(stamp);
  });
});

describe("installer progress", () => {
  it.each([
    ["250 becomes 100", { percent: 250 }, 100],
    ["-3 becomes 0", { percent: -3 }, 0],
    ["42.5 stays", { percent: 42.5 }, 42.5],
    ["text is not a number", { percent: "50" }, null],
    ["absent", {}, null],
  ])("percent: %s", (_, extra, percent) => {
    const payload = { fileName: "codex.msix", phase: "download", downloadedBytes: 10, totalBytes: 100, bytesPerSecond: 5, ...extra };
    expect(normalizeDownloadProgress(payload)).toEqual({ fileName: "codex.msix", phase: "download", downloadedBytes: 10, totalBytes: 100, bytesPerSecond: 5, percent });
  });

  it("gives null for absent sizes and speeds", () => {
    expect(normalizeDownloadProgress({ fileName: "f", phase: "verify", downloadedBytes: 0, percent: 1 })).toEqual({
      fileName: "f",
      phase: "verify",
      downloadedBytes: 0,
      totalBytes: null,
      percent: 1,
      bytesPerSecond: null,
    });
  });

  it("subscribes to the event for any target and ends the subscription", async () => {
    const { native, emit, listening } = inside();
    const event = "pelmo://installer-download-progress";
    const payloads: unknown[] = [];
    const stop = await native.listenInstallerDownloadProgress((payload) => payloads.push(payload));
    expect(listening(event)).toBe(1);
    emit(event, { phase: "download" });
    stop();
    await Promise.resolve();
    expect(payloads).toEqual([{ phase: "download" }]);
    expect(listening(event)).toBe(0);
  });

  it("sends sha256 only when it is a non-empty text", () => {
    expect(installerInput({ status: "available", downloadUrl: "u", fileName: "f", sha256: "" })).toEqual({ url: "u", fileName: "f" });
    expect(installerInput({ status: "available", downloadUrl: "u", fileName: "f", sha256: "ab" })).toEqual({ url: "u", fileName: "f", sha256: "ab" });
  });
});
