import { describe, expect, it } from "vitest";
import {
  apiKeyFromCopyText,
  baseAbilities,
  formatApiKeyCopyText,
  formatExpiry,
  formatPoints,
  localConfiguration,
} from "./account";

describe("formatPoints", () => {
  it.each([
    [1234.6, "1,235 岚点"],
    [-3, "0 岚点"],
    [undefined, "0 岚点"],
    [22030, "22,030 岚点"],
    [1234567, "1,234,567 岚点"],
    [-0.4, "0 岚点"],
    [Number.NaN, "0 岚点"],
    [Number.POSITIVE_INFINITY, "0 岚点"],
    ["500", "0 岚点"],
    [null, "0 岚点"],
  ])("%s gives %s", (amount, text) => {
    expect(formatPoints(amount)).toBe(text);
  });
});

describe("formatExpiry", () => {
  it.each([
    // Times near midday keep the day the same in every time zone the tests may run in.
    ["2026-03-05T08:00:00Z", "2026/3/5"],
    ["2027-12-31T12:00:00+08:00", "2027/12/31"],
    [null, "登录后显示"],
    [undefined, "登录后显示"],
    ["", "登录后显示"],
    ["not a date", "not a date"],
  ])("%s gives %s", (value, text) => {
    expect(formatExpiry(value)).toBe(text);
  });
});

describe("the API-key copy text", () => {
  it.each([
    ["the key itself", { baseUrl: "https://api.example", apiKey: "sk-own", copyText: "apikey：sk-other" }, "sk-own"],
    ["an empty key is still the key", { baseUrl: "https://api.example", apiKey: "", copyText: "apikey：sk-other" }, ""],
    ["a key only in copyText", { baseUrl: "https://api.example", copyText: "baseurl：x\napikey：sk-copy\nmore" }, "sk-copy"],
    ["a carriage return ends the key", { baseUrl: "https://api.example", copyText: "apikey：sk-crlf\r\nnext" }, "sk-crlf"],
    ["neither present", { baseUrl: "https://api.example" }, ""],
    ["a null key falls back to copyText", { baseUrl: "https://api.example", apiKey: null, copyText: "apikey：sk-n" }, "sk-n"],
  ])("%s", (_name, info, key) => {
    expect(formatApiKeyCopyText(info)).toBe(`baseurl：https://api.example\napikey：${key}`);
  });

  it("writes nothing after the base URL's label when the reply has none", () => {
    expect(formatApiKeyCopyText({ apiKey: "sk-own" })).toBe("baseurl：\napikey：sk-own");
  });

  it.each([
    ["the first line with a value wins", "apikey：\napikey： spaced \napikey：third", " spaced "],
    ["a line must begin with the label", "my apikey：nope\n apikey：nope", undefined],
    ["an ASCII colon is another label", "apikey:nope", undefined],
    ["an empty text", "", undefined],
    ["no text", undefined, undefined],
    ["a lone carriage return separates lines", "x\rapikey：k\rrest", "k"],
  ])("apiKeyFromCopyText: %s", (_name, text, key) => {
    expect(apiKeyFromCopyText(text)).toBe(key);
  });
});

describe("local configuration and base abilities", () => {
  it.each([
    [true, true, "本机配置正常", "当前账号的本机配置已准备好，可以直接启动 Codex 使用岚栖 AI。"],
    [true, false, "本机配置正常", "当前账号的本机配置已准备好，可以直接启动 Codex 使用岚栖 AI。"],
    [false, true, "本机配置待完成", "需要使用 Codex 时，可手动执行初始化。"],
    [false, false, "登录后可手动准备本机配置", "登录后可复制连接信息，也可按需初始化 Codex。"],
  ])("prepared %s, active %s", (prepared, active, title, text) => {
    expect(localConfiguration(prepared, active)).toEqual({ title, text });
  });

  const scenarios = [
    { id: "basic-writing", title: "写作助手" },
    { id: "basic-coding", title: "编码助手" },
    { id: "extra", title: "额外" },
  ];
  it.each([
    ["installed ones in the bootstrap's order", scenarios, ["basic-coding", "basic-writing"], ["写作助手", "编码助手"]],
    ["none installed", scenarios, [], ["日常编码", "文档写作", "资料分析"]],
    ["ids the bootstrap does not list", scenarios, ["gone"], ["日常编码", "文档写作", "资料分析"]],
    ["no bootstrap", null, ["basic-writing"], ["日常编码", "文档写作", "资料分析"]],
    ["a title of another type has nothing to show", [{ id: "basic-writing", title: { zh: "写作" } }, ...scenarios.slice(1)], ["basic-writing", "basic-coding"], ["编码助手"]],
    ["entries that are no objects are passed over", ["basic-writing", null, ...scenarios], ["basic-writing"], ["写作助手"]],
  ])("base abilities: %s", (_name, list, ids, titles) => {
    expect(baseAbilities(list, ids)).toEqual(titles);
  });
});
