// The rig's own pieces as the page meets them: the shell stub's events and channels.
import { describe, expect, it } from "vitest";
import { stubAnswer, stubCalls, stubEmit, stubRelease, stubSend, useRig } from "./rig";

const rig = useRig();

describe("the shell stub", () => {
  it("delivers an event to the page's progress subscription, made for any target", async () => {
    const { page } = await rig.open({ shell: {} });
    await expect.poll(() => stubCalls(page, "plugin:event|listen")).toHaveLength(1);
    const [listen] = await stubCalls(page, "plugin:event|listen");
    expect(listen.args).toMatchObject({ event: "pelmo://installer-download-progress", target: { kind: "Any" } });
    expect(await stubEmit(page, "pelmo://installer-download-progress", { phase: "download" })).toBe(1);
    expect(await stubEmit(page, "pelmo://other", {})).toBe(0);
  });

  it("answers by script, holds calls, and sends channel messages", async () => {
    const { page } = await rig.open({ shell: { first: [{ ok: 1 }, { ok: 2 }], failing: { err: "refused" } } });
    const answers = await page.evaluate(async () => {
      const shell = window.__PELMO__!;
      const results = [];
      for (const command of ["first", "first", "first", "failing", "unknown"]) {
        results.push(await shell.invoke(command, {}).then((v) => ["ok", v], (e) => ["err", e]));
      }
      return results;
    });
    expect(answers).toEqual([
      ["ok", 1],
      ["ok", 2],
      ["ok", 2],
      ["err", "refused"],
      ["err", "the shell stub has no answer for unknown"],
    ]);

    await stubAnswer(page, "plugin:updater|download_and_install", { hold: true });
    const channelId = await page.evaluate(() => {
      const shell = window.__PELMO__ as unknown as { Channel: new (f: (m: unknown) => void) => { id: number }; invoke(c: string, a: unknown): Promise<unknown> };
      const seen: unknown[] = [];
      (window as unknown as { seen: unknown[] }).seen = seen;
      const channel = new shell.Channel((message) => seen.push(message));
      void shell.invoke("plugin:updater|download_and_install", { onEvent: channel, rid: 7 }).then((v) => seen.push(["resolved", v]));
      return channel.id;
    });
    expect(await stubCalls(page, "plugin:updater|download_and_install")).toEqual([
      { command: "plugin:updater|download_and_install", args: { onEvent: `__PELMO_CHANNEL__:${channelId}`, rid: 7 } },
    ]);
    expect(await stubSend(page, channelId, { event: "Started", data: { contentLength: 10 } })).toBe(true);
    expect(await page.evaluate(() => (window as unknown as { seen: unknown[] }).seen)).toEqual([{ event: "Started", data: { contentLength: 10 } }]);
    expect(await stubRelease(page, "plugin:updater|download_and_install", { ok: "done" })).toBe(1);
    await expect.poll(() => page.evaluate(() => (window as unknown as { seen: unknown[] }).seen.length)).toBe(2);
    expect(await page.evaluate(() => (window as unknown as { seen: unknown[] }).seen[1])).toEqual(["resolved", "done"]);
  });
});
