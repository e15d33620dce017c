// A handler context for tests over a scripted service: each request takes the next reply and is
// recorded. No native shell and no local storage.
import { vi } from "vitest";
import { createApiClient } from "../api";
import { createStateCell, type HandlerContext } from "../handlers/context";
import { bindNative, type ShellLookup } from "../native";
import { createRememberedAccountStore } from "../rememberedAccounts";
import { initialAssistantAppState, type AssistantAppState } from "../state";

export type ScriptedReply = { status: number; body?: unknown } | Error;

export interface RecordedRequest {
  url: string;
  method: string;
  authorization: string | undefined;
}

export function testContext(
  overrides: Partial<AssistantAppState>,
  replies: ScriptedReply[] = [],
  shell: ShellLookup = () => undefined,
) {
  const requests: RecordedRequest[] = [];
  const fetch = vi.fn(async (url: string, init?: RequestInit) => {
    const headers = (init?.headers ?? {}) as Record<string, string>;
    requests.push({ url, method: init?.method ?? "GET", authorization: headers.authorization });
    const reply = replies.shift();
    if (reply === undefined) throw new Error("no reply scripted");
    if (reply instanceof Error) throw reply;
    return new Response(reply.body === undefined ? "" : JSON.stringify(reply.body), {
      status: reply.status,
      headers: { "content-type": "application/json" },
    });
  });
  const ctx: HandlerContext = {
    ...createStateCell({ ...initialAssistantAppState(), ...overrides }),
    api: createApiClient("https://api.test/api", { fetch }),
    native: bindNative(shell),
    accounts: createRememberedAccountStore(() => undefined),
    now: () => new Date(0),
    sleep: async () => {},
    waitForPaint: async () => {},
  };
  return { ctx, requests };
}
