// The diagnostics text the support staff receive: key=value lines kept in page memory.
import { version as applicationVersion } from "../package.json";

// The system as the web view reports it; the installed Windows version is not visible to a page.
function systemVersion(): string {
  if (typeof navigator === "undefined") return "未知";
  const data = (navigator as Navigator & { userAgentData?: { platform?: string } }).userAgentData;
  return data?.platform || navigator.platform || "未知";
}

export function diagnosticsStartText(): string {
  return [`系统版本=${systemVersion()}`, `应用版本=${applicationVersion}`, "Codex 状态=待初始化"].join("\n");
}

// Masking for the copy: each rule keeps its prefix as written and replaces the value after it by
// "[REDACTED]". A prefix is a name and its separator: "=" as in the key=value lines, or the TOML
// and JSON forms the errors carry (white space around "=" or ":", the name in quotes); a name
// counts only at a word boundary, since after an ASCII letter, digit or underscore it is part of
// a longer word. The value is a quoted text, whose quotes stay, or a run of characters that are
// not white space; an empty value is left alone.

const wordBoundary = "(?<![A-Za-z0-9_])";
// White space within a line: a separator never reaches into the next line.
const inLineSpace = "[^\\S\\r\\n\\u2028\\u2029]*";
const separator = `${inLineSpace}[=:]${inLineSpace}`;
const quotedValue = `"(?:[^"\\\\\\r\\n]|\\\\.)*"|'[^'\\r\\n]*'`;

function rule(name: string, flags: string, ownSeparator?: string): RegExp {
  const separators = ownSeparator ? `(?:${separator}|${ownSeparator})` : separator;
  return new RegExp(`${wordBoundary}("?${name}"?${separators})(${quotedValue}|\\S+)`, `g${flags}`);
}

// Applied in this order.
export const diagnosticsRedactionPatterns: readonly RegExp[] = [
  rule("token", "i"),
  rule("OPENAI_API_KEY", "i"),
  rule("api_key", "i"),
  rule("bearer", "i", "\\s+"),
  rule("baseurl", "i"),
  rule("base_url", "i"),
  rule("base\\s+url", "i"),
];

export const redactedValue = "[REDACTED]";

function maskedValue(value: string): string {
  const quote = value.charAt(0);
  const quoted = value.length >= 2 && (quote === '"' || quote === "'") && value.endsWith(quote);
  if (!quoted) return redactedValue;
  return value.length === 2 ? value : quote + redactedValue + quote;
}

export function redactDiagnostics(text: string): string {
  return diagnosticsRedactionPatterns.reduce(
    (masked, pattern) => masked.replace(pattern, (_match, prefix: string, value: string) => prefix + maskedValue(value)),
    text,
  );
}

export const lastErrorKey = "最近错误=";

// A line break, with the white space around it, becomes one space: the error line stays one line
// however many lines an error text has, so the next error removes all of it.
function oneLine(text: string): string {
  return text.replace(/\s*[\r\n\u2028\u2029]\s*/g, " ");
}

// Replaces any earlier error line by the line of this error, at the end of the text: the text
// holds at most one, the latest.
export function withLastError(text: string, error: string): string {
  const lines = text.split("\n").filter((line) => !line.startsWith(lastErrorKey));
  lines.push(oneLine(lastErrorKey + error));
  return lines.join("\n");
}

export function prepareDiagnosticsForCopy(text: string): string {
  return redactDiagnostics(text).trim();
}
