// The one way handlers reach the page: read the current state, change it, and the outside world
// (service client, native commands, local storage, clock) as parameters, so tests can replace each.
import { createApiClient, type PelmoApiClient } from "../api";
import type { NativeCommands } from "../native";
import type { RememberedAccountStore } from "../rememberedAccounts";
import type { AssistantAppState } from "../state";

export type StatePatch = Partial<AssistantAppState>;
export type StateUpdate = StatePatch | ((current: AssistantAppState) => StatePatch);

export interface HandlerContext {
  // The state as it is now, including every update applied so far.
  state(): AssistantAppState;
  update(change: StateUpdate): void;
  api: PelmoApiClient;
  native: NativeCommands;
  accounts: RememberedAccountStore;
  now(): Date;
  sleep(ms: number): Promise<void>;
  waitForPaint(): Promise<void>;
}

// A state holder for handlers: updates apply at once to what `state()` returns, and each one is
// handed to `publish` (React's setter in the page, a plain recorder in tests).
export function createStateCell(
  initial: AssistantAppState,
  publish: (next: AssistantAppState) => void = () => {},
): Pick<HandlerContext, "state" | "update"> {
  let current = initial;
  return {
    state: () => current,
    update(change) {
      const patch = typeof change === "function" ? change(current) : change;
      current = { ...current, ...patch };
      publish(current);
    },
  };
}

export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// Resolves once the browser has drawn the current state (two animation frames).
export const waitForPaint = () =>
  new Promise<void>((resolve) => {
    if (typeof requestAnimationFrame !== "function") {
      setTimeout(resolve, 0);
      return;
    }
    requestAnimationFrame(() => requestAnimationFrame(() => resolve()));
  });

// Who is signed in: the session token and the account's e-mail.
export interface SessionKey {
  token: string;
  account: string | null;
}

export function sessionKeyOf(state: AssistantAppState): SessionKey {
  return { token: state.sessionToken, account: state.accountSummary?.email ?? null };
}

export function isSameSession(state: AssistantAppState, key: SessionKey): boolean {
  const now = sessionKeyOf(state);
  return now.token === key.token && now.account === key.account;
}

export const sessionEndedMessage = "the session has ended";

const synchronousNativeMembers: ReadonlySet<PropertyKey> = new Set<keyof NativeCommands>(["runsInNativeShell"]);

// The context of a flow whose results belong to the session signed in when it starts. Once that
// session is gone (a sign-out, or another account signed in), the flow's state changes are
// dropped and its service requests and native commands refused, so it ends without touching the
// page; a call already under way finishes on its own. Busy fields, which guard such a call, go
// through the plain context.
export function sessionBound(ctx: HandlerContext): HandlerContext {
  const key = sessionKeyOf(ctx.state());
  const current = () => isSameSession(ctx.state(), key);
  const refused = () => Promise.reject(new Error(sessionEndedMessage));
  const api = createApiClient(ctx.api.baseUrl, {
    fetch: (input, init) => (current() ? ctx.api.fetchImpl(input, init) : refused()),
  });
  const native = new Proxy(ctx.native, {
    get(target, name, receiver) {
      const member: unknown = Reflect.get(target, name, receiver);
      if (typeof member !== "function" || synchronousNativeMembers.has(name)) return member;
      return (...args: unknown[]) => (current() ? member.apply(target, args) : refused());
    },
  });
  return {
    ...ctx,
    api,
    native,
    update(change) {
      if (current()) ctx.update(change);
    },
  };
}
