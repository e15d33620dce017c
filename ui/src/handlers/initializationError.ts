// The error of the setup wizard and of the launch, and the one "最近错误=" line it leaves in the
// diagnostics text.
import type { SetupErrorState } from "../state";

export type InitializationPhase = "codex-download" | "codex-install" | "config" | "unknown";

export class InitializationError extends Error {
  readonly phase: InitializationPhase;
  declare readonly detail?: string;

  constructor(phase: InitializationPhase, message: string, detail?: string) {
    super(message);
    this.name = "InitializationError";
    this.phase = phase;
    if (detail) this.detail = detail;
  }
}

// The underlying message of a failure: native commands fail with a plain text, everything else
// with an error object.
export function errorDetail(error: unknown): string | undefined {
  let text: string | undefined;
  if (error instanceof Error) text = error.message;
  else if (typeof error === "string") text = error;
  const trimmed = text?.trim();
  return trimmed ? trimmed : undefined;
}

export function toInitializationError(
  error: unknown,
  phase: InitializationPhase,
  message: string,
): InitializationError {
  if (error instanceof InitializationError) return error;
  return new InitializationError(phase, message, errorDetail(error));
}

export function normalizeInitializationError(error: unknown): InitializationError {
  return toInitializationError(error, "unknown", "自动初始化遇到问题，请稍后重试或联系客服");
}

export function setupErrorOf(error: InitializationError): SetupErrorState {
  return error.detail === undefined
    ? { phase: error.phase, message: error.message }
    : { phase: error.phase, message: error.message, detail: error.detail };
}

const lastErrorKey = "最近错误=";

// A line break, with the white space around it, becomes one space: the error line stays one line
// however many lines a native error text has, so the next error removes all of it.
function oneLine(text: string): string {
  return text.replace(/\s*[\r\n\u2028\u2029]\s*/g, " ");
}

// Replaces any earlier error line by the line of this error, at the end of the text.
export function recordDiagnosticsError(text: string, error: InitializationError): string {
  const lines = text.split("\n").filter((line) => !line.startsWith(lastErrorKey));
  const detail = error.detail ? `；${error.detail}` : "";
  lines.push(oneLine(`${lastErrorKey}${error.phase}：${error.message}${detail}`));
  return lines.join("\n");
}
