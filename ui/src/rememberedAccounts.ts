// The accounts remembered in the web view's local storage: the last accounts that signed in, and
// those whose session token the native store keeps. Each key holds a JSON array of e-mails, most
// recent first. The page never stores a password.
import { saveAssistantToken } from "./native";

export const rememberedAccountKey = "pelmo.assistant.rememberedAccount";
export const rememberedPasswordAccountKey = "pelmo.assistant.rememberedPasswordAccount";
export const rememberedAccountLimit = 5;
// Stands in the password field while a stored token will be used instead of a password.
export const rememberedPasswordMask = "\u2022".repeat(8);

type StorageLookup = () => Storage | undefined;

const pageStorage: StorageLookup = () => (typeof window === "undefined" ? undefined : window.localStorage);

// A list as stored; a value that is not a JSON array counts as one account, the text itself.
export function parseAccountList(stored: string | null | undefined): string[] {
  if (!stored || !stored.trim()) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(stored);
  } catch {
    return [stored.trim()];
  }
  if (!Array.isArray(parsed)) return [stored.trim()];
  return parsed.filter((entry): entry is string => typeof entry === "string" && entry.trim() !== "").map((e) => e.trim());
}

export function createRememberedAccountStore(storage: StorageLookup = pageStorage) {
  const read = (key: string) => parseAccountList(storage()?.getItem(key));
  const write = (key: string, accounts: string[]) => {
    const target = storage();
    if (!target) return;
    if (accounts.length === 0) target.removeItem(key);
    else target.setItem(key, JSON.stringify(accounts));
  };
  const moveToFront = (key: string, email: string) => {
    const account = email.trim();
    if (!account) return;
    write(key, [account, ...read(key).filter((entry) => entry !== account)].slice(0, rememberedAccountLimit));
  };

  return {
    rememberAccount: (email: string) => moveToFront(rememberedAccountKey, email),
    lastRememberedAccount: () => read(rememberedAccountKey)[0] ?? "",
    readRememberedAccounts: () => read(rememberedAccountKey),
    rememberPassword: (email: string) => moveToFront(rememberedPasswordAccountKey, email),
    forgetPassword(email: string) {
      const account = email.trim();
      if (!account) return;
      write(rememberedPasswordAccountKey, read(rememberedPasswordAccountKey).filter((entry) => entry !== account));
    },
    isPasswordRemembered(email: string) {
      const account = email.trim();
      return account !== "" && read(rememberedPasswordAccountKey).includes(account);
    },
    readPasswordRememberedAccounts: () => read(rememberedPasswordAccountKey),
  };
}

export type RememberedAccountStore = ReturnType<typeof createRememberedAccountStore>;

export const {
  rememberAccount,
  lastRememberedAccount,
  readRememberedAccounts,
  rememberPassword,
  forgetPassword,
  isPasswordRemembered,
  readPasswordRememberedAccounts,
} = createRememberedAccountStore();

export interface PersistSessionOptions {
  saveToken?: (account: string, token: string) => Promise<void>;
  rememberPassword?: (account: string) => void;
  forgetPassword?: (account: string) => void;
}

// Saves the token natively and marks the account; a failed save unmarks it instead.
export async function persistRememberedSession(
  account: string,
  token: string,
  options: PersistSessionOptions = {},
): Promise<boolean> {
  const save = options.saveToken ?? saveAssistantToken;
  const mark = options.rememberPassword ?? rememberPassword;
  const unmark = options.forgetPassword ?? forgetPassword;
  try {
    await save(account, token);
    mark(account);
    return true;
  } catch {
    unmark(account);
    return false;
  }
}
