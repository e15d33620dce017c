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
    ["the OpenAI key's name in any case", "openai_api_key=sk-123", "openai_api_key=[REDACTED]"],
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

describe("redactDiagnostics in the notations of TOML and JSON", () => {
  it.each([
    ["TOML's quoted value keeps its quotes", 'base_url = "https://api.pelmo.test/v1"', 'base_url = "[REDACTED]"'],
    ["JSON's quoted name and value", '{"OPENAI_API_KEY": "sk-json", "auth_mode": "apikey"}', '{"OPENAI_API_KEY": "[REDACTED]", "auth_mode": "apikey"}'],
    ["compact JSON", '{"OPENAI_API_KEY":"sk-json"}', '{"OPENAI_API_KEY":"[REDACTED]"}'],
    ["a quoted value with a space and an escaped quote", 'api_key = "sk \\"a b\\" c" # note', 'api_key = "[REDACTED]" # note'],
    ["a single-quoted TOML literal", "token = 'abc def'", "token = '[REDACTED]'"],
    ["a colon with white space around it", "Token :  abc rest", "Token :  [REDACTED] rest"],
    ["white space before the equals sign", "baseurl\t= https://x", "baseurl\t= [REDACTED]"],
    ["base url with its own white space", 'base  url = "https://x"', 'base  url = "[REDACTED]"'],
    ["a quoted name with =", '"api_key"="k"', '"api_key"="[REDACTED]"'],
    ["bearer with a separator", "Bearer: abc", "Bearer: [REDACTED]"],
    ["a quote left open masks the run", 'base_url = "https://x', "base_url = [REDACTED]"],
    ["an empty quoted value is left alone", 'api_key = ""', 'api_key = ""'],
    ["a separator does not reach into the next line", "api_key =\nnext=1", "api_key =\nnext=1"],
    ["a name inside a longer word stays", '"my_token": "x", access_token = "y"', '"my_token": "x", access_token = "y"'],
    [
      "the TOML reader's error line",
      '5 | base_url = "https://api.pelmo.test/v1" api_key = "sk-toml"',
      '5 | base_url = "[REDACTED]" api_key = "[REDACTED]"',
    ],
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
