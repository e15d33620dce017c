// The one way handlers reach the page: read the current state, change it, and the outside world
// (service client, native commands, local storage, clock) as parameters, so tests can replace each.
import type { PelmoApiClient } from "../api";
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
