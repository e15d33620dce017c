import { describe, expect, it } from "vitest";
import {
  PelmoApiClient,
  PelmoApiError,
  createApiClient,
  ensureAccountApiKey,
  getAccountSummary,
  getAssistantBootstrap,
  getAuthSettings,
  getDownloads,
  loginWithPassword,
  normalizeHeaders,
  readErrorBody,
  registerAccount,
  scenarioFields,
  sendVerifyCode,
} from "./api";

interface Sent {
  url: string;
  method: string;
  headers: Record<string, string>;
  body?: string;
  receiver: unknown;
}

// A fetch that records what it was asked and answers with one scripted response (or one per URL).
function fakeFetch(
  status = 200,
  body: string | ((url: string) => string) = "{}",
  headers: Record<string, string> = { "content-type": "application/json" },
) {
  const sent: Sent[] = [];
  const fetch = function (this: unknown, url: string, init?: RequestInit) {
    sent.push({ url, method: init?.method ?? "GET", headers: init?.headers as Record<string, string>, body: init?.body as string, receiver: this });
    const text = typeof body === "function" ? body(url) : body;
    return Promise.resolve(new Response(status === 204 ? null : text, { status, headers }));
  };
  return { sent, client: createApiClient("https://api.test/api/", { fetch }) };
}

describe("PelmoApiClient", () => {
  it.each([
    ["https://api.test/api", "/auth/login", "https://api.test/api/auth/login"],
    ["https://api.test/api///", "///auth/login", "https://api.test/api/auth/login"],
    ["https://api.test/api/", "auth/login", "https://api.test/api/auth/login"],
    ["https://api.test", "", "https://api.test/"],
  ])("joins %s and %s with one slash", (base, path, url) => {
    expect(new PelmoApiClient({ baseUrl: base }).url(path)).toBe(url);
  });

  it.each([
    ["lower-cases names, the later of two spellings wins", { "X-One": "a", "x-one": "b" }, "t", { "x-one": "b", authorization: "Bearer t" }],
    ["a caller's authorization header of any case suppresses the bearer", { AuthoriZation: "Basic x" }, "t", { authorization: "Basic x" }],
    ["an empty token adds no bearer", {}, "", {}],
    ["the token goes in untrimmed", undefined, " t ", { authorization: "Bearer  t " }],
  ])("builds headers: %s", (_, headers, accessToken, expected) => {
    expect(new PelmoApiClient({ baseUrl: "x" }).buildHeaders({ headers, accessToken })).toEqual(expected);
  });

  it("normalizeHeaders copies without touching the input", () => {
    const input = { A: "1" };
    expect(normalizeHeaders(input)).toEqual({ a: "1" });
    expect(input).toEqual({ A: "1" });
  });

  it("posts JSON with a content type unless the caller gave one, and calls fetch on the global object", async () => {
    const { sent, client } = fakeFetch(200, '{"ok":true}');
    await expect(client.post("/x", { a: 1 })).resolves.toEqual({ ok: true });
    await client.post("/y", { b: 2 }, { headers: { "Content-Type": "text/plain" } });
    await client.get("/z", { accessToken: "tok" });
    expect(sent.map(({ url, method, headers, body }) => [url, method, headers, body])).toEqual([
      ["https://api.test/api/x", "POST", { "content-type": "application/json" }, '{"a":1}'],
      ["https://api.test/api/y", "POST", { "content-type": "text/plain" }, '{"b":2}'],
      ["https://api.test/api/z", "GET", { authorization: "Bearer tok" }, undefined],
    ]);
    expect(sent.every((request) => request.receiver === globalThis)).toBe(true);
  });

  it.each([
    ["an empty body gives null", 500, "", "text/plain", null],
    ["blanks give null", 502, "  \n", "application/json", null],
    ["JSON with a charset parameter is parsed", 400, '{"reason":"EMAIL_EXISTS"}', "application/json; charset=utf-8", { reason: "EMAIL_EXISTS" }],
    ["a text body stays text", 403, "forbidden", "text/plain", "forbidden"],
    ["JSON not labelled so stays text", 400, '{"a":1}', "text/plain", '{"a":1}'],
  ])("fails outside 2xx with PelmoApiError: %s", async (_, status, body, contentType, expected) => {
    const { client } = fakeFetch(status, body, { "content-type": contentType });
    const error = await client.get("/x").catch((e: unknown) => e);
    expect(error).toBeInstanceOf(PelmoApiError);
    expect(error).toMatchObject({ name: "PelmoApiError", statusCode: status, body: expected, message: `Pelmo API request failed: ${status}` });
  });

  it("hands on the parser's error for a bad JSON error body and for a success body that is not JSON", async () => {
    await expect(fakeFetch(400, "{bad", { "content-type": "application/json" }).client.get("/x")).rejects.toBeInstanceOf(SyntaxError);
    await expect(fakeFetch(200, "<html>", { "content-type": "text/html" }).client.get("/x")).rejects.toBeInstanceOf(SyntaxError);
  });

  it("hands on the fetch function's own failure", async () => {
    const failure = new TypeError("Failed to fetch");
    const client = createApiClient("https://api.test", { fetch: () => Promise.reject(failure) });
    await expect(client.get("/x")).rejects.toBe(failure);
  });

  it("readErrorBody compares the content type as written", async () => {
    const response = new Response('{"a":1}', { headers: { "content-type": "Application/JSON" } });
    await expect(readErrorBody(response)).resolves.toBe('{"a":1}');
  });
});

const summary = { userId: "u1", email: "li@pelmo.test", planName: "专业版", planExpiresAt: null, availablePelPoints: 1200, status: "active" };
const installer = { status: "available", downloadUrl: "https://dl.test/Codex.exe", fileName: "Codex.exe" };
const scenario = { id: "basic-coding", title: "编码助手", description: "写代码", version: "1.0.0" };
const codexConfig = { configToml: "", authJson: "{}" };
const validReplies: Record<string, unknown> = {
  "/auth/login": { access_token: "t" },
  "/auth/register": { access_token: "t" },
  "/auth/settings": { registration_enabled: true, email_verify_enabled: false, turnstile_enabled: false, turnstile_site_key: "" },
  "/auth/send-verify-code": { countdown: 60 },
  "/account/summary": summary,
  "/account/api-key/ensure": { baseUrl: "https://api.test/v1", apiKey: "sk-1" },
  "/assistant/bootstrap": { codexConfig, scenarios: [scenario] },
  "/downloads": { codexDesktop: { windowsX64: installer } },
};

// Every call that returns a record, by the path it reads its reply from.
const recordCalls: Record<string, (client: PelmoApiClient) => Promise<unknown>> = {
  "/auth/login": (c) => loginWithPassword(c, "a@b.c", "pw"),
  "/auth/register": (c) => registerAccount(c, "a@b.c", "pw"),
  "/auth/settings": (c) => getAuthSettings(c),
  "/auth/send-verify-code": (c) => sendVerifyCode(c, "a@b.c"),
  "/account/summary": (c) => getAccountSummary(c, "tok"),
  "/account/api-key/ensure": (c) => ensureAccountApiKey(c, "tok"),
  "/assistant/bootstrap": (c) => getAssistantBootstrap(c, "tok"),
  "/downloads": (c) => getDownloads(c),
};

describe("reply records", () => {
  // A read field of another type counts as absent; unread fields stay as they came; a top level
  // that is not an object reads as an object with no fields. No answer fails the call.
  it.each([
    ["/account/summary", { ...summary, userId: 7 }, { ...summary, userId: 7 }],
    ["/account/summary", { email: "li@pelmo.test", status: "active" }, { email: "li@pelmo.test", status: "active" }],
    ["/account/summary", { ...summary, email: null }, { ...summary, email: undefined }],
    ["/account/summary", { ...summary, planName: { name: "专业版" } }, { ...summary, planName: undefined }],
    ["/account/summary", { ...summary, planExpiresAt: 20270131 }, { ...summary, planExpiresAt: undefined }],
    ["/account/summary", { ...summary, planExpiresAt: "2027-01-31", extra: [1] }, { ...summary, planExpiresAt: "2027-01-31", extra: [1] }],
    ["/account/summary", { ...summary, availablePelPoints: "1200" }, { ...summary, availablePelPoints: undefined }],
    ["/account/summary", { ...summary, availablePelPoints: 1234.6 }, { ...summary, availablePelPoints: 1234.6 }],
    ["/account/summary", { ...summary, status: ["active"] }, { ...summary, status: undefined }],
    ["/account/summary", { ...summary, status: "frozen" }, { ...summary, status: undefined }],
    ["/account/summary", [summary], {}],
    ["/account/summary", null, {}],
    ["/auth/settings", { email_verify_enabled: true, turnstile_enabled: "false" }, { email_verify_enabled: true }],
    ["/auth/settings", { registration_enabled: "no", turnstile_site_key: 7 }, { registration_enabled: "no" }],
    ["/auth/settings", "on", {}],
    ["/auth/send-verify-code", {}, {}],
    ["/auth/send-verify-code", { countdown: null }, {}],
    ["/auth/send-verify-code", { countdown: "60" }, {}],
    ["/auth/send-verify-code", null, {}],
    ["/account/api-key/ensure", { apiKey: "sk-1" }, { apiKey: "sk-1" }],
    ["/account/api-key/ensure", { baseUrl: "https://api.test/v1", apiKey: null, copyText: "apikey：sk-1" }, { baseUrl: "https://api.test/v1", copyText: "apikey：sk-1" }],
    ["/account/api-key/ensure", { baseUrl: "https://api.test/v1", copyText: { apikey: "sk-1" } }, { baseUrl: "https://api.test/v1" }],
    ["/assistant/bootstrap", { codexConfig, scenarios: [{ ...scenario, entry: "SKILL.md" }] }, { codexConfig, scenarios: [{ ...scenario, entry: "SKILL.md" }] }],
    ["/assistant/bootstrap", { scenarios: [] }, { scenarios: [] }],
    ["/assistant/bootstrap", { codexConfig: "x", scenarios: {} }, { scenarios: [] }],
    ["/assistant/bootstrap", { codexConfig: { configToml: "", authJson: {} } }, { codexConfig: { configToml: "" }, scenarios: [] }],
    // The elements go on as they came, whatever the page makes of their ids and titles.
    ["/assistant/bootstrap", { codexConfig, scenarios: [{ id: 1, title: ["x"], version: 2 }, "basic"] }, { codexConfig, scenarios: [{ id: 1, title: ["x"], version: 2 }, "basic"] }],
    ["/downloads", {}, {}],
    ["/downloads", { codexDesktop: "none" }, {}],
    ["/downloads", { codexDesktop: null, macArm64: 1 }, { macArm64: 1 }],
    ["/downloads", { codexDesktop: { windowsX64: { ...installer, fileName: null } } }, { codexDesktop: { windowsX64: { ...installer, fileName: undefined } } }],
    ["/downloads", { codexDesktop: { windowsX64: { ...installer, sha256: null, sizeBytes: 12 }, linux: "x" } }, { codexDesktop: { windowsX64: { ...installer, sizeBytes: 12 }, linux: "x" } }],
    ["/downloads", { codexDesktop: { windowsX64: { ...installer, sha256: 5, sizeBytes: "12 MB" } } }, { codexDesktop: { windowsX64: installer } }],
  ])("%s answered %j gives %j", async (path, reply, expected) => {
    const { client } = fakeFetch(200, JSON.stringify(reply));
    await expect(recordCalls[path](client)).resolves.toEqual(expected);
  });

  // JSON parses a number too large for a double as an infinity, which no count or size can be.
  it("reads a number too large for a double as absent", async () => {
    const { client } = fakeFetch(200, '{"availablePelPoints":1e999,"status":"active"}');
    await expect(getAccountSummary(client, "tok")).resolves.toEqual({ status: "active" });
    const downloads = fakeFetch(200, '{"codexDesktop":{"windowsX64":{"sizeBytes":-1e999,"fileName":"Codex.exe"}}}');
    await expect(getDownloads(downloads.client)).resolves.toEqual({ codexDesktop: { windowsX64: { fileName: "Codex.exe" } } });
  });

  it.each([
    ["a scenario with its two texts", { id: "basic-coding", title: "编码助手", version: 2 }, { id: "basic-coding", title: "编码助手" }],
    ["an id and a title of other types", { id: 7, title: { zh: "x" } }, {}],
    ["no object at all", "basic-coding", {}],
  ])("a bootstrap scenario is read for its id and title: %s", (_, template, fields) => {
    const { id, title } = scenarioFields(template);
    expect({ id, title }).toEqual(fields);
  });
});

describe("service calls", () => {
  it.each([
    ["access_token first", { access_token: "a", accessToken: "b", token: "c" }, "a"],
    ["accessToken when access_token is null", { access_token: null, accessToken: "b", token: "c" }, "b"],
    ["token last", { token: "c" }, "c"],
    ["the keys after the one taken are not looked at", { access_token: "t", token: { id: 1 } }, "t"],
  ])("takes the session token: %s", async (_, reply, token) => {
    const { client } = fakeFetch(200, JSON.stringify(reply));
    await expect(loginWithPassword(client, "a@b.c", "pw")).resolves.toBe(token);
    await expect(registerAccount(client, "a@b.c", "pw")).resolves.toBe(token);
  });

  it.each([
    ["an empty access_token is taken, not passed over", { access_token: "", token: "c" }],
    ["no token at all", { user: 1 }],
    ["only nulls", { access_token: null, accessToken: null, token: null }],
    ["a number taken is no text, and the token after it is not taken", { access_token: 42, token: "c" }],
    ["a list taken after a null", { access_token: null, token: ["t"] }],
    ["a reply that is no object", "t"],
  ])("fails with missing assistant session: %s", async (_, reply) => {
    const { client } = fakeFetch(200, JSON.stringify(reply));
    await expect(loginWithPassword(client, "a@b.c", "pw")).rejects.toThrow(/^missing assistant session$/);
  });

  it.each([
    ["login, blank e-mail", (c: PelmoApiClient) => loginWithPassword(c, " ", "pw"), "missing email or password"],
    ["login, blank password", (c: PelmoApiClient) => loginWithPassword(c, "a@b.c", "  "), "missing email or password"],
    ["register, blank password", (c: PelmoApiClient) => registerAccount(c, "a@b.c", ""), "missing email or password"],
    ["code, blank e-mail", (c: PelmoApiClient) => sendVerifyCode(c, " \t"), "missing email"],
    ["summary, token of spaces", (c: PelmoApiClient) => getAccountSummary(c, "   "), "missing assistant session"],
    ["api key, empty token", (c: PelmoApiClient) => ensureAccountApiKey(c, ""), "missing assistant session"],
    ["bootstrap, empty token", (c: PelmoApiClient) => getAssistantBootstrap(c, ""), "missing assistant session"],
  ])("checks before sending: %s", async (_, call, message) => {
    const { sent, client } = fakeFetch();
    await expect(call(client)).rejects.toThrow(new Error(message));
    expect(sent).toEqual([]);
  });

  it("sends each call to its endpoint with its body and bearer", async () => {
    const { sent, client } = fakeFetch(200, (url) => JSON.stringify(validReplies[new URL(url).pathname.slice("/api".length)]));
    await loginWithPassword(client, " a@b.c ", " pw ");
    await getAuthSettings(client);
    await sendVerifyCode(client, "a@b.c", "   ");
    await sendVerifyCode(client, "a@b.c", " human ");
    await registerAccount(client, "a@b.c", "pw", { verifyCode: " 123456 ", turnstileToken: "  " });
    await getAccountSummary(client, " tok ");
    await ensureAccountApiKey(client, "tok");
    await getAssistantBootstrap(client, "tok");
    await getDownloads(client);
    expect(sent.map(({ url, method, headers, body }) => [method, url.slice("https://api.test/api".length), headers.authorization, body])).toEqual([
      ["POST", "/auth/login", undefined, '{"email":" a@b.c ","password":" pw "}'],
      ["GET", "/auth/settings", undefined, undefined],
      ["POST", "/auth/send-verify-code", undefined, '{"email":"a@b.c"}'],
      ["POST", "/auth/send-verify-code", undefined, '{"email":"a@b.c","turnstile_token":"human"}'],
      ["POST", "/auth/register", undefined, '{"email":"a@b.c","password":"pw","verify_code":"123456"}'],
      ["GET", "/account/summary", "Bearer  tok ", undefined],
      ["POST", "/account/api-key/ensure", "Bearer tok", "{}"],
      ["GET", "/assistant/bootstrap", "Bearer tok", undefined],
      ["GET", "/downloads", undefined, undefined],
    ]);
  });
});
