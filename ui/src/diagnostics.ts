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

// Masking for the copy: each rule keeps its prefix as written and replaces the value after it (a
// run of characters that are not white space) by "[REDACTED]". A prefix counts only at a word
// boundary: after an ASCII letter, digit or underscore it is part of a longer word.

const wordBoundary = "(?<![A-Za-z0-9_])";

function rule(prefix: string, flags: string): RegExp {
  return new RegExp(`${wordBoundary}(${prefix})\\S+`, `g${flags}`);
}

// Applied in this order; only the OpenAI key's own name is matched in its exact letter case.
export const diagnosticsRedactionPatterns: readonly RegExp[] = [
  rule("token=", "i"),
  rule("OPENAI_API_KEY=", ""),
  rule("api_key=", "i"),
  rule("bearer\\s+", "i"),
  rule("baseurl=", "i"),
  rule("base_url=", "i"),
  rule("base\\s+url=", "i"),
];

export const redactedValue = "[REDACTED]";

export function redactDiagnostics(text: string): string {
  return diagnosticsRedactionPatterns.reduce(
    (masked, pattern) => masked.replace(pattern, (_match, prefix: string) => prefix + redactedValue),
    text,
  );
}

export function prepareDiagnosticsForCopy(text: string): string {
  return redactDiagnostics(text).trim();
}
