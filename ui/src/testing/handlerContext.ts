// A handler context for tests: the page state in memory, the service client over a scripted
// fetch, the native commands over a recording shell, local storage in memory.
import { createApiClient } from "../api";
import { createStateCell, type HandlerContext } from "../handlers/context";
import { bindNative, type NativeShell } from "../native";
import { createRememberedAccountStore } from "../rememberedAccounts";
import { initialAssistantAppState, type AssistantAppState } from "../state";

// One scripted reply of the service: a status and a JSON body, or a thrown failure.
export type ScriptedReply = { status?: number; body?: unknown; contentType?: string } | Error;
export type ServiceScript = Record<string, ScriptedReply | ScriptedReply[]>; // "POST /auth/login"

export interface SentRequest {
  route: string;
  headers: Record<string, string>;
  body: unknown;
}

export function scriptedFetch(script: ServiceScript) {
  const sent: SentRequest[] = [];
  const fetch = async (url: string, init?: RequestInit) => {
    const route = `${init?.method ?? "GET"} ${new URL(url).pathname.replace(/^\/api/, "")}`;
    sent.push({ route, headers: (init?.headers ?? {}) as Record<string, string>, body: init?.body ? JSON.parse(init.body as string) : undefined });
    const entry = script[route];
    const reply = Array.isArray(entry) ? (entry.length > 1 ? entry.shift() : entry[0]) : entry;
    if (reply === undefined) return new Response('{"reason":"NOT_SCRIPTED"}', { status: 404, headers: { "content-type": "application/json" } });
    if (reply instanceof Error) throw reply;
    const text = reply.body === undefined ? "" : typeof reply.body === "string" ? reply.body : JSON.stringify(reply.body);
    return new Response(text, { status: reply.status ?? 200, headers: { "content-type": reply.contentType ?? "application/json" } });
  };
  return { fetch, sent };
}

// A shell whose answers are values, or Errors whose message the command rejects with.
export function recordingShell(answers: Record<string, unknown> = {}) {
  const calls: { command: string; args: unknown }[] = [];
  const listeners = new Map<string, Set<(message: { payload: unknown }) => void>>();
  const shell: NativeShell = {
    async invoke(command, args) {
      calls.push({ command, args });
      const answer = answers[command];
      if (answer instanceof Error) throw answer.message;
      return answer ?? null;
    },
    event: {
      async listen(event, handler) {
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event)!.add(handler);
        return async () => void listeners.get(event)!.delete(handler);
      },
    },
  };
  const emit = (event: string, payload: unknown) => listeners.get(event)?.forEach((handler) => handler({ payload }));
  const listening = (event: string) => listeners.get(event)?.size ?? 0;
  return { shell, calls, answers, emit, listening };
}

export function memoryStorage(initial: Record<string, string> = {}): Storage {
  const items = new Map(Object.entries(initial));
  return {
    get length() {
      return items.size;
    },
    clear: () => items.clear(),
    getItem: (key) => items.get(key) ?? null,
    key: (index) => [...items.keys()][index] ?? null,
    removeItem: (key) => void items.delete(key),
    setItem: (key, value) => void items.set(key, String(value)),
  };
}

export interface TestContextOptions {
  state?: Partial<AssistantAppState>;
  service?: ServiceScript;
  // Answers of the native shell; null runs the handlers outside the shell.
  shell?: Record<string, unknown> | null;
  storage?: Record<string, string>;
  now?: Date;
}

export function testContext(options: TestContextOptions = {}) {
  const service = scriptedFetch(options.service ?? {});
  const native = options.shell === null ? null : recordingShell(options.shell ?? {});
  const storage = memoryStorage(options.storage);
  const published: AssistantAppState[] = [];
  const cell = createStateCell({ ...initialAssistantAppState(), ...options.state }, (next) => published.push(next));
  const pauses: number[] = [];
  const ctx: HandlerContext = {
    ...cell,
    api: createApiClient("https://api.test/api", { fetch: service.fetch }),
    native: bindNative(() => native?.shell),
    accounts: createRememberedAccountStore(() => storage),
    now: () => options.now ?? new Date(Date.UTC(2026, 0, 2, 3, 4, 5)),
    sleep: async (ms) => void pauses.push(ms),
    waitForPaint: async () => {},
  };
  return { ctx, sent: service.sent, nativeCalls: native?.calls ?? [], shell: native, storage, published, pauses };
}
