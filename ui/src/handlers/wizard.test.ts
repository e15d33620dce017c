import { describe, expect, it } from "vitest";
import type { NativeCallResult } from "../native";
import { initialAssistantAppState } from "../state";
import { createStateCell, type HandlerContext } from "./context";
import { codexDetectionPauseMs, detectCodexWithRetry } from "./wizard";

// A context whose detections answer from a list and whose pauses are recorded, not waited.
function detectionContext(replies: (NativeCallResult | Error)[]) {
  const pauses: number[] = [];
  let detections = 0;
  const ctx = {
    ...createStateCell(initialAssistantAppState()),
    native: {
      detectCodexInstallation: async () => {
        const reply = replies[Math.min(detections++, replies.length - 1)];
        if (reply instanceof Error) throw reply;
        return reply;
      },
    },
    sleep: async (ms: number) => {
      pauses.push(ms);
    },
  } as unknown as HandlerContext;
  return { ctx, pauses, detections: () => detections };
}

const missing: NativeCallResult = { native: true, result: { installed: false } };
const found: NativeCallResult = { native: true, result: { installed: true } };

describe("detectCodexWithRetry", () => {
  it("detects five times with four pauses of three seconds when Codex stays missing", async () => {
    const { ctx, pauses, detections } = detectionContext([missing]);
    expect(await detectCodexWithRetry(ctx)).toBe(missing);
    expect([detections(), pauses]).toEqual([5, [3000, 3000, 3000, 3000]]);
    expect(codexDetectionPauseMs).toBe(3000);
  });

  it.each<[string, (NativeCallResult | Error)[], number, number]>([
    ["found at once", [found], 1, 0],
    ["found on the third try", [missing, missing, found], 3, 2],
    ["outside the shell", [{ native: false }], 1, 0],
    ["a reply that is not a record", [{ native: true, result: null }, found], 2, 1],
  ])("stops when %s", async (_, replies, count, pauseCount) => {
    const { ctx, pauses, detections } = detectionContext(replies);
    const last = await detectCodexWithRetry(ctx);
    expect(last).toBe(replies[count - 1]);
    expect([detections(), pauses.length]).toEqual([count, pauseCount]);
  });

  it("ends the retries at a failed detection", async () => {
    const { ctx, detections } = detectionContext([missing, new Error("powershell command failed to run")]);
    await expect(detectCodexWithRetry(ctx)).rejects.toThrow("powershell command failed to run");
    expect(detections()).toBe(2);
  });
});
