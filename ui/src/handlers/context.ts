// The one way handlers reach the page: read the current state, change it, and the outside world
// (service client, native commands, local storage, clock) as parameters, so tests can replace each.
import { createApiClient, type PelmoApiClient } from "../api";
import type { NativeCommands } from "../native";
import type { RememberedAccountStore } from "../rememberedAccounts";
import type { AssistantAppState } from "../state";

export type StatePatch = Partial<AssistantAppState>;
export type StateUpdate = StatePatch | ((current: AssistantAppState) => StatePatch);

// One sign-in, told apart from any other by its identity alone: two sign-ins are two sessions
// whatever token and e-mail they carry.
export type Session = object;

export interface HandlerContext {
  // The state as it is now, including every update applied so far.
  state(): AssistantAppState;
  update(change: StateUpdate): void;
  // The current sign-in, or null: a sign-in begins a new one; a sign-out, a failed sign-in and
  // the page going away end it.
  session(): Session | null;
  beginSession(): void;
  endSession(): void;
  // Whether the page is on screen. A page that is gone (a restart after a render error replaced
  // it) ends its session and begins none, so its flows end without a trace.
  setPageShown(shown: boolean): void;
  api: PelmoApiClient;
  native: NativeCommands;
  accounts: RememberedAccountStore;
  now(): Date;
  sleep(ms: number): Promise<void>;
  waitForPaint(): Promise<void>;
}

type StateCell = Pick<HandlerContext, "state" | "update" | "session" | "beginSession" | "endSession" | "setPageShown">;

// A state holder for handlers: updates apply at once to what `state()` returns, and each one is
// handed to `publish` (React's setter in the page, a plain recorder in tests). It also holds the
// current session; a state that starts signed in starts with a session of its own.
export function createStateCell(
  initial: AssistantAppState,
  publish: (next: AssistantAppState) => void = () => {},
): StateCell {
  let current = initial;
  let session: Session | null = initial.accountSummary !== null ? {} : null;
  let shown = true;
  return {
    state: () => current,
    update(change) {
      const patch = typeof change === "function" ? change(current) : change;
      current = { ...current, ...patch };
      publish(current);
    },
    session: () => session,
    beginSession() {
      session = shown ? {} : null;
    },
    endSession() {
      session = null;
    },
    setPageShown(value) {
      shown = value;
      if (!shown) session = null;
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

export const sessionEndedMessage = "the session has ended";

const synchronousNativeMembers: ReadonlySet<PropertyKey> = new Set<keyof NativeCommands>(["runsInNativeShell"]);

// The context of a flow whose results belong to the session signed in when it starts. Once that
// session has ended (a sign-out, another sign-in, even with the same token, or the page replaced
// after a render error), the flow's state changes are dropped and its service requests and native
// commands refused, so it ends without touching the page or the machine; a call already under way
// finishes on its own. Busy fields, which guard such a call, go through the plain context.
export function sessionBound(ctx: HandlerContext): HandlerContext {
  const session = ctx.session();
  const current = () => session !== null && ctx.session() === session;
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
