import { describe, expect, it } from "vitest";
import { testContext } from "../testing/handlerContext";
import {
  checkForAppUpdate,
  handleUpdateAction,
  downloadAndInstallAppUpdate,
  isUpdaterAvailable,
  updateProgressCounter,
  type UpdateChannelMessage,
} from "./update";
import type { NativeShell, ShellLookup } from "../native";

type FakeBridge = NativeShell & { Channel: new (onmessage: (message: UpdateChannelMessage) => void) => unknown };

const started = (contentLength?: number): UpdateChannelMessage => ({ event: "Started", data: { contentLength } });
const chunk = (chunkLength: number): UpdateChannelMessage => ({ event: "Progress", data: { chunkLength } });
const finished: UpdateChannelMessage = { event: "Finished" };

describe("update percentages", () => {
  it.each([
    ["no contentLength", [started(), chunk(10), chunk(10), finished], [null, null, null, 100]],
    ["a zero contentLength", [started(0), chunk(500), finished], [null, null, 100]],
    ["a known size, rounded", [started(300), chunk(1), chunk(100), chunk(99)], [0, 0, 34, 67]],
    ["all bytes received before Finished", [started(200), chunk(150), chunk(50), finished], [0, 75, 99, 100]],
    ["more bytes than announced", [started(100), chunk(250)], [0, 99]],
    ["a second start counts anew", [started(100), chunk(60), started(1000), chunk(100)], [0, 60, 0, 10]],
  ])("%s", (_name, messages, percents) => {
    const count = updateProgressCounter();
    expect(messages.map(count)).toEqual(percents);
  });
});

interface FakeShell {
  bridge: ShellLookup;
  calls: [string, unknown][];
  channels: ((message: UpdateChannelMessage) => void)[];
}

// A stand-in for the shell's page interface: the check answers from a list, the download plays
// the given channel messages and then answers with `downloadAnswer`.
function fakeShell(checks: unknown[], messages: UpdateChannelMessage[] = [], downloadAnswer: unknown = null): FakeShell {
  const calls: [string, unknown][] = [];
  const channels: ((message: UpdateChannelMessage) => void)[] = [];
  class Channel {
    constructor(onmessage: (message: UpdateChannelMessage) => void) {
      channels.push(onmessage);
    }
  }
  const shell: FakeBridge = {
    Channel,
    event: { listen: () => Promise.reject(new Error("not used")) },
    async invoke(command: string, args?: unknown) {
      calls.push([command, args]);
      if (command === "plugin:updater|check") return checks.shift() ?? null;
      for (const message of messages) channels[channels.length - 1](message);
      if (downloadAnswer instanceof Error) throw downloadAnswer;
      return downloadAnswer;
    },
  };
  return { bridge: () => shell, calls, channels };
}

const update = (rid: number, version: string) => ({ rid, version, currentVersion: "1.1.8", date: null, body: "" });

describe("the updater calls", () => {
  it("outside the shell checks nothing and refuses to download", async () => {
    const none = () => undefined;
    expect(isUpdaterAvailable(none)).toBe(false);
    await expect(checkForAppUpdate(none)).resolves.toBeNull();
    await expect(downloadAndInstallAppUpdate({ onProgress: () => {} }, none)).rejects.toThrow("updater unavailable");
  });

  it("offers the checked version and downloads that update with progress", async () => {
    const shell = fakeShell([update(7, "1.2.0")], [started(10), chunk(10), finished]);
    expect(isUpdaterAvailable(shell.bridge)).toBe(true);
    await expect(checkForAppUpdate(shell.bridge)).resolves.toEqual({ status: "available", version: "1.2.0" });
    const reports: (number | null)[] = [];
    await downloadAndInstallAppUpdate({ onProgress: (percent) => reports.push(percent) }, shell.bridge);
    expect(reports).toEqual([0, 99, 100]);
    expect(shell.calls.map(([command]) => command)).toEqual(["plugin:updater|check", "plugin:updater|download_and_install"]);
    const args = shell.calls[1][1] as { rid: number; onEvent: unknown };
    expect(args.rid).toBe(7);
    expect(Object.keys(args)).toEqual(["onEvent", "rid"]);
  });

  it("checks again when no update is pending and fails when none is left", async () => {
    const shell = fakeShell([null, null, update(9, "2.0.0")]);
    await expect(checkForAppUpdate(shell.bridge)).resolves.toBeNull();
    await expect(downloadAndInstallAppUpdate({ onProgress: () => {} }, shell.bridge)).rejects.toThrow("update unavailable");
    await downloadAndInstallAppUpdate({ onProgress: () => {} }, shell.bridge);
    expect(shell.calls.map(([command, args]) => [command, (args as { rid?: number }).rid])).toEqual([
      ["plugin:updater|check", undefined],
      ["plugin:updater|check", undefined],
      ["plugin:updater|check", undefined],
      ["plugin:updater|download_and_install", 9],
    ]);
  });

  it("hands the plugin's failures on", async () => {
    const refused = fakeShell([update(3, "1.3.0")], [started(5)], new Error("signature mismatch"));
    await checkForAppUpdate(refused.bridge);
    await expect(downloadAndInstallAppUpdate({ onProgress: () => {} }, refused.bridge)).rejects.toThrow("signature mismatch");
    const failing = { ...refused.bridge()!, invoke: () => Promise.reject("endpoint down") };
    await expect(checkForAppUpdate(() => failing)).rejects.toBe("endpoint down");
  });
});

describe("handleUpdateAction", () => {
  const available = { appUpdate: { status: "available" as const, version: "1.2.0" }, statusMessage: "" };

  it("shows each percentage on the way and keeps the last while the installer starts", async () => {
    const shell = fakeShell([update(4, "1.2.0")], [started(100), chunk(50), chunk(50), finished]);
    await checkForAppUpdate(shell.bridge);
    const { ctx } = testContext({ state: available, shell: null });
    const seen: (number | null)[] = [];
    const original = ctx.update;
    ctx.update = (change) => {
      original(change);
      if (typeof change === "object" && "updatePercent" in change) seen.push(ctx.state().updatePercent);
    };
    await handleUpdateAction(ctx, shell.bridge);
    expect(seen).toEqual([null, 0, 50, 99, 100]);
    expect(ctx.state()).toMatchObject({ updating: true, updatePercent: 100, statusMessage: "正在下载更新" });
  });

  it.each([
    ["the download fails", update(5, "1.2.0"), new Error("signature mismatch")],
    ["no update is left", null, null],
  ])("when %s, returns to the offer with the failure text", async (_name, offered, downloadAnswer) => {
    // The check that showed the pill found an update; the one the shell answers now may not.
    const shell = fakeShell([offered, offered], [started(10), chunk(5)], downloadAnswer);
    await checkForAppUpdate(shell.bridge);
    const { ctx } = testContext({ state: available, shell: null });
    await handleUpdateAction(ctx, shell.bridge);
    expect(ctx.state()).toMatchObject({ ...available, updating: false, updatePercent: null, statusMessage: "更新失败，请稍后重试" });
  });

  it.each([
    ["no update is offered", { appUpdate: null }],
    ["an update is running", { ...available, updating: true, updatePercent: 40 }],
  ])("does nothing when %s", async (_name, state) => {
    const shell = fakeShell([update(6, "1.2.0")]);
    const { ctx } = testContext({ state, shell: null });
    await handleUpdateAction(ctx, shell.bridge);
    expect(shell.calls).toEqual([]);
    expect(ctx.state()).toMatchObject(state);
  });
});
