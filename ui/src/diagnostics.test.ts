import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { diagnosticsStartText, prepareDiagnosticsForCopy, redactDiagnostics } from "./diagnostics";

describe("redactDiagnostics", () => {
  it.each([
    ["Bearer with two spaces keeps both", "Authorization: Bearer  abc.def", "Authorization: Bearer  [REDACTED]"],
    ["bearer in any case", "BEARER\txyz", "BEARER\t[REDACTED]"],
    ["bearer needs white space", "bearerxyz", "bearerxyz"],
    ["token= in capitals", "TOKEN=secret", "TOKEN=[REDACTED]"],
    ["the value ends at white space", "token=abc rest of line", "token=[REDACTED] rest of line"],
    ["every match is replaced", "token=a\ntoken=b", "token=[REDACTED]\ntoken=[REDACTED]"],
    ["OPENAI_API_KEY=", "OPENAI_API_KEY=sk-123", "OPENAI_API_KEY=[REDACTED]"],
    ["the OpenAI rule is case-sensitive", "openai_api_key=sk-123", "openai_api_key=sk-123"],
    ["api_key= in any case", "Api_Key=k1", "Api_Key=[REDACTED]"],
    ["baseurl=", "BaseURL=https://x", "BaseURL=[REDACTED]"],
    ["base_url=", "base_url=https://x", "base_url=[REDACTED]"],
    ["base url= with two spaces", "Base  url=https://x", "Base  url=[REDACTED]"],
    ["an empty value is left alone", "baseurl=\nnext=1", "baseurl=\nnext=1"],
    ["after a letter the prefix is part of a word", "mytoken=abc", "mytoken=abc"],
    ["after a digit or underscore too", "2token=a _token=b", "2token=a _token=b"],
    ["after a Chinese character it counts", "令牌token=abc", "令牌token=[REDACTED]"],
    ["after punctuation it counts", "(token=abc)", "(token=[REDACTED]"],
    ["the first rule masks what later ones see", "token=api_key=k", "token=[REDACTED]"],
    ["unrelated lines stay", "系统版本=Linux\nCodex 状态=待初始化", "系统版本=Linux\nCodex 状态=待初始化"],
  ])("%s", (_name, text, masked) => {
    expect(redactDiagnostics(text)).toBe(masked);
  });
});

describe("prepareDiagnosticsForCopy", () => {
  it("masks and drops the blank lines around the text, keeping those inside", () => {
    expect(prepareDiagnosticsForCopy("\n\n  应用版本=1.1.8\n\ntoken=t  \n\n")).toBe("应用版本=1.1.8\n\ntoken=[REDACTED]");
  });
});

describe("diagnosticsStartText", () => {
  it("names the program's own version, the one the native build carries", () => {
    const cmake = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "../../CMakeLists.txt"), "utf8");
    const programVersion = /project\(\S+ VERSION (\S+)/.exec(cmake)![1];
    const [system, application, codex] = diagnosticsStartText().split("\n");
    expect(application).toBe(`应用版本=${programVersion}`);
    expect(system).toMatch(/^系统版本=\S/);
    expect(codex).toBe("Codex 状态=待初始化");
  });
});
