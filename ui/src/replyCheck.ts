// Hand-written checks of the service's replies. A check takes a parsed JSON value and returns it
// typed, or throws when a field is missing or of another kind than its record gives: the page
// never renders a value of a type it does not expect.

export type Check<T> = (value: unknown, at: string) => T;

// A field that may be left out (or sent as null, which counts as left out).
export interface Optional<T> {
  readonly optional: Check<T>;
}

function fail(at: string, expected: string): never {
  throw new Error(`unexpected reply: ${at} is not ${expected}`);
}

export const text: Check<string> = (value, at) => (typeof value === "string" ? value : fail(at, "a text"));

export const boolean: Check<boolean> = (value, at) => (typeof value === "boolean" ? value : fail(at, "a boolean"));

export const number: Check<number> = (value, at) => (typeof value === "number" ? value : fail(at, "a number"));

export function oneOf<const T extends string>(...values: T[]): Check<T> {
  return (value, at) =>
    values.includes(value as T) ? (value as T) : fail(at, `one of ${values.map((v) => `"${v}"`).join(", ")}`);
}

export function nullable<T>(check: Check<T>): Check<T | null> {
  return (value, at) => (value === null ? null : check(value, at));
}

export function list<T>(item: Check<T>): Check<T[]> {
  return (value, at) =>
    Array.isArray(value) ? value.map((entry, i) => item(entry, `${at}[${i}]`)) : fail(at, "a list");
}

export function optional<T>(check: Check<T>): Optional<T> {
  return { optional: check };
}

type Fields = Record<string, Check<unknown> | Optional<unknown>>;
type RequiredKeys<F extends Fields> = { [K in keyof F]: F[K] extends Optional<unknown> ? never : K }[keyof F];
type OptionalKeys<F extends Fields> = Exclude<keyof F, RequiredKeys<F>>;
export type RecordOf<F extends Fields> = { [K in RequiredKeys<F>]: F[K] extends Check<infer T> ? T : never } & {
  [K in OptionalKeys<F>]?: F[K] extends Optional<infer T> ? T : never;
};

// A JSON object holding the given fields. Keys it does not name are kept as they came; an
// optional field sent as null is left out of the result.
export function record<F extends Fields>(fields: F): Check<RecordOf<F>> {
  return (value, at) => {
    if (typeof value !== "object" || value === null || Array.isArray(value)) fail(at, "an object");
    const checked: Record<string, unknown> = { ...value };
    for (const [key, field] of Object.entries(fields)) {
      const given = Object.hasOwn(checked, key) ? checked[key] : undefined;
      if (typeof field !== "function") {
        if (given === undefined || given === null) delete checked[key];
        else checked[key] = field.optional(given, `${at}.${key}`);
      } else {
        checked[key] = field(given, `${at}.${key}`);
      }
    }
    return checked as RecordOf<F>;
  };
}
