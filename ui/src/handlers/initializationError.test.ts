import { describe, expect, it } from "vitest";
import {
  errorDetail,
  InitializationError,
  normalizeInitializationError,
  recordDiagnosticsError,
  setupErrorOf,
  toInitializationError,
} from "./initializationError";

describe("errorDetail", () => {
  it.each<[string, unknown, string | undefined]>([
    ["an error's message, trimmed", new Error("  disk full \n"), "disk full"],
    ["a native failure text, trimmed", " Codex is not installed ", "Codex is not installed"],
    ["an error of blanks", new Error("   "), undefined],
    ["an empty text", "", undefined],
    ["a number", 42, undefined],
    ["an object with a message", { message: "not an error" }, undefined],
    ["nothing", undefined, undefined],
  ])("%s", (_, value, detail) => {
    expect(errorDetail(value)).toBe(detail);
  });
});

describe("InitializationError", () => {
  it("carries its name, phase and message, and a detail only when one is given", () => {
    const error = new InitializationError("config", "写入失败", "");
    expect(error).toBeInstanceOf(Error);
    expect([error.name, error.phase, error.message]).toEqual(["InitializationError", "config", "写入失败"]);
    expect("detail" in error).toBe(false);
    expect(new InitializationError("config", "写入失败", "denied").detail).toBe("denied");
  });

  it("is returned unchanged by the conversions, anything else takes the given phase and message", () => {
    const original = new InitializationError("codex-download", "下载失败");
    expect(toInitializationError(original, "config", "其它")).toBe(original);
    expect(normalizeInitializationError(original)).toBe(original);

    const converted = toInitializationError(" permission denied ", "config", "当前账号连接写入失败");
    expect([converted.phase, converted.message, converted.detail]).toEqual([
      "config",
      "当前账号连接写入失败",
      "permission denied",
    ]);
    const unknown = normalizeInitializationError(new TypeError("x is undefined"));
    expect([unknown.phase, unknown.message, unknown.detail]).toEqual([
      "unknown",
      "自动初始化遇到问题，请稍后重试或联系客服",
      "x is undefined",
    ]);
    expect(normalizeInitializationError(null).detail).toBeUndefined();
  });

  it("gives the setup panel its phase, message and only a present detail", () => {
    expect(setupErrorOf(new InitializationError("unknown", "m"))).toStrictEqual({ phase: "unknown", message: "m" });
    expect(setupErrorOf(new InitializationError("config", "m", "d"))).toStrictEqual({
      phase: "config",
      message: "m",
      detail: "d",
    });
  });
});

describe("recordDiagnosticsError", () => {
  const start = "系统版本=Windows\n应用版本=1.1.8\nCodex 状态=待初始化";

  it("appends one line with full-width separators, the detail only when there is one", () => {
    expect(recordDiagnosticsError(start, new InitializationError("config", "检查失败", "bad toml"))).toBe(
      `${start}\n最近错误=config：检查失败；bad toml`,
    );
    expect(recordDiagnosticsError(start, new InitializationError("codex-download", "不可下载"))).toBe(
      `${start}\n最近错误=codex-download：不可下载`,
    );
  });

  it("keeps only the latest error line, wherever the earlier ones stood", () => {
    const first = recordDiagnosticsError(start, new InitializationError("config", "第一次", "one"));
    const edited = `最近错误=old：x\n${first}\n备注=保留`;
    const second = recordDiagnosticsError(edited, new InitializationError("codex-install", "第二次"));
    expect(second).toBe(`${start}\n备注=保留\n最近错误=codex-install：第二次`);
    expect(second.split("\n").filter((line) => line.startsWith("最近错误="))).toHaveLength(1);
  });

  it.each<[string, InitializationError, string]>([
    [
      "a detail over two lines, as Add-AppxPackage reports",
      new InitializationError("codex-install", "自动安装失败", "Deployment failed with HRESULT: 0x80073CF3\r\n  Package failed updates"),
      "最近错误=codex-install：自动安装失败；Deployment failed with HRESULT: 0x80073CF3 Package failed updates",
    ],
    [
      "the TOML reader's error with its blank and caret lines",
      new InitializationError("config", "检查失败", "TOML parse error at line 4, column 9\n  |\n4 | x = 1 2\n  |     ^\n\nexpected a newline"),
      "最近错误=config：检查失败；TOML parse error at line 4, column 9 | 4 | x = 1 2 |     ^ expected a newline",
    ],
    ["line breaks in the message", new InitializationError("unknown", "第一行\n第二行"), "最近错误=unknown：第一行 第二行"],
    ["a lone carriage return and a line separator", new InitializationError("config", "m", "a\rb\u2028c"), "最近错误=config：m；a b c"],
  ])("writes one line for %s", (_, error, line) => {
    expect(recordDiagnosticsError(start, error)).toBe(`${start}\n${line}`);
  });

  it("removes a folded line whole when the next error replaces it", () => {
    const first = recordDiagnosticsError(start, new InitializationError("codex-install", "安装失败", "first line\nsecond line"));
    const second = recordDiagnosticsError(first, new InitializationError("config", "检查失败"));
    expect(second).toBe(`${start}\n最近错误=config：检查失败`);
  });

  it("leaves a line that only mentions the key in its value", () => {
    const text = "备注=最近错误=不是错误行";
    expect(recordDiagnosticsError(text, new InitializationError("unknown", "m"))).toBe(`${text}\n最近错误=unknown：m`);
  });
});
