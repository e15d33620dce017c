import { describe, expect, it } from "vitest";
import { PelmoApiError, type AccountSummary } from "../api";
import { rememberedAccountKey, rememberedPasswordAccountKey, rememberedPasswordMask } from "../rememberedAccounts";
import { testContext } from "../testing/handlerContext";
import {
  handleAuthSubmit,
  handleLogout,
  handleSendVerifyCode,
  restoreLastAccount,
  selectRememberedAccount,
  switchAuthMode,
  verifyCodeErrorMessage,
} from "./auth";

const summary: AccountSummary = { userId: "u1", email: "li@pelmo.test", planName: "专业版", planExpiresAt: null, availablePelPoints: 10, status: "active" };
const signInService = {
  "POST /auth/login": { body: { access_token: "tok-1" } },
  "POST /auth/register": { body: { accessToken: "tok-2" } },
  "GET /account/summary": { body: summary },
};
const verifySettings = { registration_enabled: true, email_verify_enabled: true, turnstile_enabled: true, turnstile_site_key: "k" };
const registerForm = {
  authMode: "register" as const,
  email: "new@pelmo.test",
  password: " secret-9 ",
  confirmPassword: "secret-9",
  verifyCode: "123456",
  turnstileToken: "human-1",
  authSettings: verifySettings,
};

describe("handleAuthSubmit refusals", () => {
  it.each([
    ["passwords differ after trimming", { confirmPassword: "secret-8" }, "两次输入的密码不一致"],
    ["code of full-width digits", { verifyCode: "１２３４５６" }, "请输入 6 位邮箱验证码"],
    ["code with a space inside", { verifyCode: "123 456" }, "请输入 6 位邮箱验证码"],
    ["code of five digits", { verifyCode: "12345" }, "请输入 6 位邮箱验证码"],
    ["no human-check token", { turnstileToken: "" }, "请先完成人机验证"],
  ])("register: %s", async (_, change, message) => {
    const { ctx, sent } = testContext({ state: { ...registerForm, ...change }, service: signInService });
    await handleAuthSubmit(ctx);
    expect(ctx.state().statusMessage).toBe(message);
    expect(ctx.state().authBusy).toBe(false);
    expect(sent).toEqual([]);
  });

  it.each([
    ["box not ticked", false, null, "请输入密码"],
    ["box ticked, nothing stored", true, null, "请输入密码登录，登录成功后会记住密码"],
  ])("login without a password: %s", async (_, ticked, stored, message) => {
    const { ctx, sent } = testContext({
      state: { email: "li@pelmo.test", password: ticked ? rememberedPasswordMask : "  ", rememberPasswordChecked: ticked },
      shell: { load_assistant_session: stored },
      service: signInService,
    });
    await handleAuthSubmit(ctx);
    expect(ctx.state().statusMessage).toBe(message);
    expect(ctx.state().authBusy).toBe(false);
    expect(sent).toEqual([]);
  });
});

describe("handleAuthSubmit", () => {
  it("registers with the trimmed values, unmarks the account and signs in", async () => {
    const { ctx, sent, nativeCalls, storage } = testContext({
      state: { ...registerForm, verifyCode: " 123456 ", rememberPasswordChecked: true, codexInstalled: true, installedCatalogueIds: ["x"] },
      service: signInService,
      storage: { [rememberedPasswordAccountKey]: '["new@pelmo.test"]' },
    });
    await handleAuthSubmit(ctx);
    expect(sent.map((request) => [request.route, request.body])).toEqual([
      ["POST /auth/register", { email: "new@pelmo.test", password: "secret-9", verify_code: "123456", turnstile_token: "human-1" }],
      ["GET /account/summary", undefined],
    ]);
    expect(sent[1].headers.authorization).toBe("Bearer tok-2");
    expect(nativeCalls).toEqual([{ command: "clear_assistant_session", args: { account: "new@pelmo.test" } }]);
    expect(storage.getItem(rememberedPasswordAccountKey)).toBeNull();
    expect(storage.getItem(rememberedAccountKey)).toBe('["new@pelmo.test"]');
    expect(ctx.state()).toMatchObject({
      authMode: "login",
      sessionToken: "tok-2",
      accountSummary: summary,
      activePanel: "account",
      statusMessage: "登录成功",
      rememberedAccounts: ["new@pelmo.test"],
      codexInstalled: false,
      installedCatalogueIds: [],
      authBusy: false,
    });
  });

  it("sends neither code nor human check when the settings do not ask for them", async () => {
    const { ctx, sent } = testContext({ state: { ...registerForm, authSettings: null }, service: signInService });
    await handleAuthSubmit(ctx);
    expect(sent[0].body).toEqual({ email: "new@pelmo.test", password: "secret-9" });
  });

  it("shows the busy text while the request runs", async () => {
    const { ctx, published } = testContext({ state: { email: "li@pelmo.test", password: "secret-1" }, service: signInService });
    await handleAuthSubmit(ctx);
    expect(published[0]).toMatchObject({ authBusy: true, statusMessage: "正在登录" });
  });

  it.each([
    ["the sign-in is refused", { ...signInService, "POST /auth/login": { status: 401, body: { reason: "BAD" } } }, "login", "登录失败，请检查邮箱、密码和网络"],
    ["the summary fails after sign-in", { ...signInService, "GET /account/summary": new TypeError("Failed to fetch") }, "login", "登录失败，请检查邮箱、密码和网络"],
    ["the registration is refused", { ...signInService, "POST /auth/register": { status: 400, body: "bad" } }, "register", "注册失败，请检查邮箱、密码或稍后重试"],
  ])("signs out when %s", async (_, service, mode, message) => {
    const { ctx } = testContext({
      state: { ...registerForm, authMode: mode as "login" | "register", authSettings: null, email: "li@pelmo.test", password: "secret-9", sessionToken: "old", accountSummary: summary, installedBaseScenarioIds: ["a"] },
      service,
    });
    await handleAuthSubmit(ctx);
    expect(ctx.state()).toMatchObject({ sessionToken: "", accountSummary: null, bootstrap: null, installedBaseScenarioIds: [], statusMessage: message, authBusy: false });
  });

  it("signs in an account that is not active with its notice, on the account panel", async () => {
    const { ctx } = testContext({
      state: { email: "li@pelmo.test", password: "secret-1" },
      service: { ...signInService, "GET /account/summary": { body: { ...summary, status: "inactive" } } },
    });
    await handleAuthSubmit(ctx);
    expect(ctx.state()).toMatchObject({ statusMessage: "账号暂不可用，请检查套餐或联系客服", activePanel: "account" });
  });

  it("keeps a stored token that the service no longer accepts, with its mark", async () => {
    const { ctx, nativeCalls, storage } = testContext({
      state: { email: "li@pelmo.test", password: rememberedPasswordMask, rememberPasswordChecked: true },
      shell: { load_assistant_session: "expired" },
      service: { ...signInService, "GET /account/summary": { status: 401, body: null } },
      storage: { [rememberedPasswordAccountKey]: '["li@pelmo.test"]' },
    });
    await handleAuthSubmit(ctx);
    expect(ctx.state().statusMessage).toBe("登录失败，请检查邮箱、密码和网络");
    expect(nativeCalls.map((call) => call.command)).toEqual(["load_assistant_session"]);
    expect(storage.getItem(rememberedPasswordAccountKey)).toBe('["li@pelmo.test"]');
  });

  it.each([
    ["the box ticked saves the token and marks the account", true, {}, "[]", [{ command: "save_assistant_token", args: { account: "li@pelmo.test", token: "tok-1" } }], '["li@pelmo.test"]'],
    ["the box not ticked clears the token kept for the account and unmarks it", false, {}, '["li@pelmo.test"]', [{ command: "clear_assistant_session", args: { account: "li@pelmo.test" } }], null],
    ["a failed clear is ignored", false, { clear_assistant_session: new Error("store unavailable") }, '["li@pelmo.test"]', [{ command: "clear_assistant_session", args: { account: "li@pelmo.test" } }], null],
  ])("signing in with a password: %s", async (_, ticked, shell, marked, calls, markedAfter) => {
    const { ctx, nativeCalls, storage } = testContext({
      state: { email: " li@pelmo.test ", password: "secret-1", rememberPasswordChecked: ticked },
      shell,
      service: signInService,
      storage: { [rememberedPasswordAccountKey]: marked },
    });
    await handleAuthSubmit(ctx);
    expect(nativeCalls).toEqual(calls);
    expect(storage.getItem(rememberedPasswordAccountKey)).toBe(markedAfter);
    expect(ctx.state()).toMatchObject({ statusMessage: "登录成功", sessionToken: "tok-1", rememberPasswordChecked: ticked });
  });
});

describe("switchAuthMode", () => {
  it.each([
    ["register empties the e-mail", "register" as const, ""],
    ["login keeps it", "login" as const, "li@pelmo.test"],
  ])("%s and clears the rest of the form", (_, mode, email) => {
    const { ctx } = testContext({
      state: { email: "li@pelmo.test", password: "p", confirmPassword: "p", verifyCode: "1", turnstileToken: "t", codeSent: true, rememberPasswordChecked: true, statusMessage: "x" },
    });
    switchAuthMode(ctx, mode);
    expect(ctx.state()).toMatchObject({ authMode: mode, email, password: "", confirmPassword: "", verifyCode: "", turnstileToken: "", codeSent: false, rememberPasswordChecked: false, statusMessage: "" });
  });
});

describe("handleSendVerifyCode", () => {
  const registering = { authMode: "register" as const, email: " new@pelmo.test ", authSettings: verifySettings, turnstileToken: "human-1" };

  it.each([
    ["a countdown", { countdown: 60 }, "验证码已发送，60 秒后可重试"],
    ["a countdown of zero", { countdown: 0 }, "验证码已发送，请查收邮箱"],
    ["no countdown", {}, "验证码已发送，请查收邮箱"],
  ])("reports a sent code with %s", async (_, reply, message) => {
    const { ctx, sent } = testContext({ state: registering, service: { "POST /auth/send-verify-code": { body: reply } } });
    await handleSendVerifyCode(ctx);
    expect(sent[0].body).toEqual({ email: "new@pelmo.test", turnstile_token: "human-1" });
    expect(ctx.state()).toMatchObject({ codeSent: true, sendingCode: false, statusMessage: message });
  });

  it.each([
    ["no e-mail", { email: "  " }, "请先填写邮箱地址"],
    ["no human check", { turnstileToken: "" }, "请先完成人机验证"],
  ])("refuses with %s", async (_, change, message) => {
    const { ctx, sent } = testContext({ state: { ...registering, ...change } });
    await handleSendVerifyCode(ctx);
    expect(ctx.state().statusMessage).toBe(message);
    expect(sent).toEqual([]);
  });

  it.each([
    ["an e-mail already registered", { status: 400, body: { reason: "EMAIL_EXISTS" } }, "该邮箱已注册，请直接登录"],
    ["another refusal", { status: 400, body: { reason: "RATE_LIMITED" } }, "验证码发送失败，请稍后重试"],
    ["a network failure", new TypeError("Failed to fetch"), "验证码发送失败，请稍后重试"],
  ])("reports %s", async (_, reply, message) => {
    const { ctx } = testContext({ state: registering, service: { "POST /auth/send-verify-code": reply } });
    await handleSendVerifyCode(ctx);
    expect(ctx.state()).toMatchObject({ codeSent: false, sendingCode: false, statusMessage: message });
  });

  it("verifyCodeErrorMessage looks only at a PelmoApiError's object body", () => {
    expect(verifyCodeErrorMessage(new PelmoApiError(400, "EMAIL_EXISTS"))).toBe("验证码发送失败，请稍后重试");
    expect(verifyCodeErrorMessage({ body: { reason: "EMAIL_EXISTS" } })).toBe("验证码发送失败，请稍后重试");
    expect(verifyCodeErrorMessage(new PelmoApiError(409, { reason: "EMAIL_EXISTS" }))).toBe("该邮箱已注册，请直接登录");
  });
});

describe("remembered accounts on the form", () => {
  const storage = { [rememberedAccountKey]: '["wang@pelmo.test","li@pelmo.test"]', [rememberedPasswordAccountKey]: '["li@pelmo.test"]' };

  it.each([
    ["a stored token fills in the mask", "stored", true, rememberedPasswordMask],
    ["no stored token leaves the field empty", null, false, ""],
    ["a failed read leaves the field empty", new Error("store unavailable"), false, ""],
  ])("restores the last account: %s", async (_, stored, ticked, password) => {
    const { ctx } = testContext({ storage, shell: { load_assistant_session: stored }, state: { statusMessage: "未登录" } });
    await restoreLastAccount(ctx);
    expect(ctx.state()).toMatchObject({ rememberedAccounts: ["wang@pelmo.test", "li@pelmo.test"], email: "wang@pelmo.test", rememberPasswordChecked: ticked, password, statusMessage: "" });
  });

  it("leaves the status alone when no account is remembered", async () => {
    const { ctx, nativeCalls } = testContext();
    await restoreLastAccount(ctx);
    expect(ctx.state()).toMatchObject({ email: "", statusMessage: "未登录", rememberedAccounts: [] });
    expect(nativeCalls).toEqual([]);
  });

  it("selecting a marked account ticks the box even before the token is read", async () => {
    const { ctx, published } = testContext({ storage, shell: { load_assistant_session: null }, state: { password: "typed", statusMessage: "x" } });
    await selectRememberedAccount(ctx, "li@pelmo.test");
    expect(published[0]).toMatchObject({ email: "li@pelmo.test", password: "", rememberPasswordChecked: true, statusMessage: "" });
    expect(ctx.state().password).toBe("");
  });
});

describe("handleLogout", () => {
  const signedIn = {
    accountSummary: summary,
    sessionToken: "tok",
    activePanel: "recharge" as const,
    rememberPasswordChecked: true,
    password: "secret",
    paymentPrompt: "p",
    sceneQuery: "q",
    selectedCategory: "写作",
    setupState: "prepared" as const,
    helpQuery: "kept",
  };

  it.each([
    ["an unmarked account clears its token", "[]", ["clear_assistant_session"]],
    ["a marked account keeps it", '["li@pelmo.test"]', []],
  ])("%s", async (_, marked, commands) => {
    const { ctx, nativeCalls } = testContext({ state: signedIn, storage: { [rememberedPasswordAccountKey]: marked, [rememberedAccountKey]: '["li@pelmo.test"]' } });
    await handleLogout(ctx);
    expect(nativeCalls.map((call) => call.command)).toEqual(commands);
    expect(ctx.state()).toMatchObject({
      sessionToken: "",
      accountSummary: null,
      setupState: "idle",
      paymentPrompt: "",
      sceneQuery: "",
      selectedCategory: "全部",
      email: "li@pelmo.test",
      password: "",
      statusMessage: "已退出登录",
      activePanel: "login",
      loggingOut: false,
      rememberPasswordChecked: true,
      helpQuery: "kept",
      rememberedAccounts: ["li@pelmo.test"],
    });
  });

  it("without a signed-in e-mail only opens the login panel", async () => {
    const { ctx, nativeCalls } = testContext({ state: { ...signedIn, accountSummary: { ...summary, email: "" } } });
    await handleLogout(ctx);
    expect(ctx.state()).toMatchObject({ activePanel: "login", statusMessage: "请登录账号", sessionToken: "tok" });
    expect(nativeCalls).toEqual([]);
  });
});
