// Readers of the service's JSON records. The page does not validate a reply: a field it reads
// counts as absent when it is missing, null or of another type than its record gives, and each
// caller's rule for an absent value applies. Fields it does not read are kept as they came and
// never looked at, so what a JSON answer holds never fails a call by itself.

// A reader gives the value it is handed in the form it reads, or undefined for absent.
export type Reader<T> = (value: unknown) => T;

export type JsonObject = { [key: string]: unknown };

// The fields a record declares: the index signature of its unread fields left out.
type Readers<T> = { [K in keyof T as string extends K ? never : K]-?: Reader<T[K]> };

function isObject(value: unknown): value is JsonObject {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export const text: Reader<string | undefined> = (value) => (typeof value === "string" ? value : undefined);

export const boolean: Reader<boolean | undefined> = (value) => (typeof value === "boolean" ? value : undefined);

// JSON's numbers too large for a double parse as infinities; they are no number the page can use.
export const number: Reader<number | undefined> = (value) =>
  typeof value === "number" && Number.isFinite(value) ? value : undefined;

export function oneOf<const Values extends readonly string[]>(values: Values): Reader<Values[number] | undefined> {
  return (value) => values.find((candidate) => candidate === value);
}

export function nullable<T>(read: Reader<T | undefined>): Reader<T | null | undefined> {
  return (value) => (value === null ? null : read(value));
}

// A list whose elements go on as they came; anything else reads as an empty list.
export const list: Reader<unknown[]> = (value) => (Array.isArray(value) ? value : []);

// An object with its declared fields read and the others kept; a value that is no object is absent.
export function object<T extends object>(readers: Readers<T>): Reader<T | undefined> {
  return (value) => {
    if (!isObject(value)) return undefined;
    const read: JsonObject = { ...value };
    for (const [key, readField] of Object.entries(readers) as [string, Reader<unknown>][]) {
      const field = readField(value[key]);
      // A key the reply lacks stays out unless its reader gives a value of its own.
      if (field !== undefined || key in value) read[key] = field;
    }
    return read as T;
  };
}

// A reply's top level: a value that is no object reads as one with no fields.
export function reply<T extends object>(readers: Readers<T>): Reader<T> {
  const read = object<T>(readers);
  return (value) => read(value) ?? (read({}) as T);
}
