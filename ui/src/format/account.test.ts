import { describe, expect, it } from "vitest";
import { apiKeyFromCopyText, formatApiKeyCopyText, formatExpiry, formatPoints } from "./account";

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
