// The error of the setup wizard and of the launch, and the one "最近错误=" line it leaves in the
// diagnostics text.
import { withLastError } from "../diagnostics";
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

// Replaces any earlier error line by the line of this error, at the end of the text.
export function recordDiagnosticsError(text: string, error: InitializationError): string {
  const detail = error.detail ? `；${error.detail}` : "";
  return withLastError(text, `${error.phase}：${error.message}${detail}`);
}
