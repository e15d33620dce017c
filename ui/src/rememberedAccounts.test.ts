import { describe, expect, it } from "vitest";
import {
  createRememberedAccountStore,
  parseAccountList,
  persistRememberedSession,
  rememberedAccountKey,
  rememberedPasswordAccountKey,
} from "./rememberedAccounts";
import { memoryStorage } from "./testing/handlerContext";

describe("reading a stored list", () => {
  it.each([
    ["missing", null, []],
    ["empty", "", []],
    ["blank", "  ", []],
    ["a bare e-mail, not JSON", " li@pelmo.test ", ["li@pelmo.test"]],
    ["JSON that is not an array", '{"a":1}', ['{"a":1}']],
    ["a JSON text", '"li@pelmo.test"', ['"li@pelmo.test"']],
    ["an array with a number, a blank and a padded e-mail", '[1, "  ", " li@pelmo.test "]', ["li@pelmo.test"]],
    ["an array in order", '["a@x", "b@x"]', ["a@x", "b@x"]],
  ])("%s", (_, stored, accounts) => {
    expect(parseAccountList(stored)).toEqual(accounts);
  });
});

describe("remembered accounts", () => {
  it("keeps five, newest first, and moves a known account to the front", () => {
    const storage = memoryStorage();
    const store = createRememberedAccountStore(() => storage);
    for (const n of [1, 2, 3, 4, 5, 6]) store.rememberAccount(`user${n}@x`);
    expect(store.readRememberedAccounts()).toEqual(["user6@x", "user5@x", "user4@x", "user3@x", "user2@x"]);
    store.rememberAccount(" user3@x ");
    expect(store.readRememberedAccounts()).toEqual(["user3@x", "user6@x", "user5@x", "user4@x", "user2@x"]);
    expect(store.lastRememberedAccount()).toBe("user3@x");
    store.rememberAccount("   ");
    expect(storage.getItem(rememberedAccountKey)).toBe('["user3@x","user6@x","user5@x","user4@x","user2@x"]');
  });

  it("marks and unmarks password accounts, removing the key when none is left", () => {
    const storage = memoryStorage({ [rememberedAccountKey]: "solo@x" });
    const store = createRememberedAccountStore(() => storage);
    expect(store.lastRememberedAccount()).toBe("solo@x");
    store.rememberPassword("a@x");
    store.rememberPassword("b@x");
    expect(store.isPasswordRemembered(" a@x ")).toBe(true);
    expect(store.isPasswordRemembered("  ")).toBe(false);
    store.forgetPassword("a@x");
    expect(store.readPasswordRememberedAccounts()).toEqual(["b@x"]);
    store.forgetPassword(" b@x ");
    expect(storage.getItem(rememberedPasswordAccountKey)).toBeNull();
    expect(store.isPasswordRemembered("b@x")).toBe(false);
  });

  it("reads nothing and writes nothing without a storage", () => {
    const store = createRememberedAccountStore(() => undefined);
    store.rememberAccount("a@x");
    store.rememberPassword("a@x");
    expect(store.readRememberedAccounts()).toEqual([]);
    expect(store.lastRememberedAccount()).toBe("");
    expect(store.isPasswordRemembered("a@x")).toBe(false);
  });
});

describe("persistRememberedSession", () => {
  it("marks the account after a successful save", async () => {
    const steps: string[] = [];
    const saved = await persistRememberedSession("a@x", "tok", {
      saveToken: async (account, token) => void steps.push(`save ${account} ${token}`),
      rememberPassword: (account) => void steps.push(`mark ${account}`),
      forgetPassword: (account) => void steps.push(`unmark ${account}`),
    });
    expect(saved).toBe(true);
    expect(steps).toEqual(["save a@x tok", "mark a@x"]);
  });

  it("unmarks the account when the save fails", async () => {
    const steps: string[] = [];
    const saved = await persistRememberedSession("a@x", "tok", {
      saveToken: () => Promise.reject("keyring locked"),
      rememberPassword: (account) => void steps.push(`mark ${account}`),
      forgetPassword: (account) => void steps.push(`unmark ${account}`),
    });
    expect(saved).toBe(false);
    expect(steps).toEqual(["unmark a@x"]);
  });
});
