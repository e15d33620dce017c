import { describe, expect, it } from "vitest";
import type { AccountSummary } from "../api";
import type { AssistantAppState } from "../state";
import { testContext, type ScriptedReply } from "../testing/handlerContext";
import { closePaymentPrompt, handleCopyApiKey, handlePurchase, handleRefreshAccount } from "./account";
import { handleCopyDiagnostics, handleGuideClick, startWechatChat } from "./support";

// The two account requests answered by the same replies, one per call; nothing native.
function context(state: Partial<AssistantAppState>, replies: ScriptedReply[] = []) {
  const { ctx, sent } = testContext({
    state,
    service: { "GET /account/summary": replies, "POST /account/api-key/ensure": replies },
    shell: null,
  });
  return { ctx, requests: sent };
}

// Like the system's clipboard: takes the write at once and holds the text once it arrives.
function fakeClipboard(refuse = false) {
  const written: string[] = [];
  let started = 0;
  const write = async (text: string | Promise<string>) => {
    started++;
    const value = await text;
    if (refuse) throw new DOMException("denied", "NotAllowedError");
    written.push(value);
  };
  return { write, written, started: () => started };
}

const summary: AccountSummary = { userId: "u1", email: "a@example.com", planName: "标准包", planExpiresAt: null, availablePelPoints: 10, status: "active" };
const signedIn: Partial<AssistantAppState> = {
  sessionToken: "tok-1",
  accountSummary: summary,
  activePanel: "account",
  statusMessage: "",
};

describe("handleRefreshAccount", () => {
  it("stores the new summary", async () => {
    const fresh = { ...summary, availablePelPoints: 99 };
    const { ctx, requests } = context(signedIn, [{ status: 200, body: fresh }]);
    await handleRefreshAccount(ctx);
    expect(requests.map((request) => [request.route, request.headers.authorization])).toEqual([
      ["GET /account/summary", "Bearer tok-1"],
    ]);
    expect(ctx.state()).toMatchObject({ accountSummary: fresh, statusMessage: "账户信息已更新", refreshingAccount: false });
  });

  it.each([
    [401, "登录状态已失效，请重新登录"],
    [403, "登录状态已失效，请重新登录"],
    [500, "刷新失败，请稍后重试"],
    [404, "刷新失败，请稍后重试"],
    [new TypeError("Failed to fetch"), "刷新失败，请稍后重试"],
  ])("answered %s: keeps the panel, session and summary and says %s", async (answer, status) => {
    const { ctx } = context(signedIn, [answer instanceof Error ? answer : { status: answer, body: { reason: "x" } }]);
    await handleRefreshAccount(ctx);
    expect(ctx.state()).toMatchObject({
      activePanel: "account",
      sessionToken: "tok-1",
      accountSummary: summary,
      statusMessage: status,
      refreshingAccount: false,
    });
  });

  it("without a session sends nothing and goes to the sign-in; while busy does nothing", async () => {
    const none = context({ ...signedIn, sessionToken: "" });
    await handleRefreshAccount(none.ctx);
    expect(none.requests).toEqual([]);
    expect(none.ctx.state()).toMatchObject({ activePanel: "login", statusMessage: "登录状态已失效，请重新登录" });

    const busy = context({ ...signedIn, refreshingAccount: true, statusMessage: "正在刷新账户信息" });
    await handleRefreshAccount(busy.ctx);
    expect(busy.requests).toEqual([]);
    expect(busy.ctx.state().refreshingAccount).toBe(true);
  });

  it("shows the busy state while the request runs and drops a summary that arrives after sign-out", async () => {
    const { ctx } = context(signedIn, [{ status: 200, body: { ...summary, availablePelPoints: 5 } }]);
    const running = handleRefreshAccount(ctx);
    expect(ctx.state()).toMatchObject({ refreshingAccount: true, statusMessage: "正在刷新账户信息" });
    // The sign-out as the logout ends it.
    ctx.endSession();
    ctx.update({ sessionToken: "", accountSummary: null });
    await running;
    expect(ctx.state()).toMatchObject({ accountSummary: null, refreshingAccount: false });
  });
});

describe("handleCopyApiKey", () => {
  it("starts the write within the click and copies the service's base URL and key", async () => {
    const clipboard = fakeClipboard();
    const { ctx, requests } = context(signedIn, [{ status: 200, body: { baseUrl: "https://b.test", copyText: "apikey：sk-9" } }]);
    const running = handleCopyApiKey(ctx, clipboard.write);
    expect(clipboard.started()).toBe(1);
    expect(ctx.state()).toMatchObject({ copyingApiKey: true, apiKeyCopyNote: "", statusMessage: "正在复制 API KEY" });
    await running;
    expect(requests.map((request) => [request.route, request.body])).toEqual([["POST /account/api-key/ensure", {}]]);
    expect(clipboard.written).toEqual(["baseurl：https://b.test\napikey：sk-9"]);
    expect(ctx.state()).toMatchObject({ apiKeyCopyNote: "已复制", statusMessage: "API KEY 已复制", copyingApiKey: false });
  });

  it.each([
    ["the request fails", { status: 500 }, false],
    ["the clipboard refuses", { status: 200, body: { baseUrl: "b", apiKey: "k" } }, true],
  ])("writes nothing and says so when %s", async (_name, reply, refuse) => {
    const clipboard = fakeClipboard(refuse);
    const { ctx } = context({ ...signedIn, apiKeyCopyNote: "已复制" }, [reply]);
    await handleCopyApiKey(ctx, clipboard.write);
    expect(ctx.state()).toMatchObject({
      apiKeyCopyNote: "复制失败",
      statusMessage: "API KEY 复制失败，请稍后重试",
      copyingApiKey: false,
      activePanel: "account",
      accountSummary: summary,
    });
    expect(clipboard.written).toEqual([]);
  });

  it("without a session goes to the sign-in; while busy does nothing", async () => {
    const clipboard = fakeClipboard();
    const none = context({ ...signedIn, sessionToken: "" });
    await handleCopyApiKey(none.ctx, clipboard.write);
    expect(none.ctx.state()).toMatchObject({ activePanel: "login", statusMessage: "登录状态已失效，请重新登录" });
    const busy = context({ ...signedIn, copyingApiKey: true });
    await handleCopyApiKey(busy.ctx, clipboard.write);
    expect([none.requests.length, busy.requests.length, clipboard.started()]).toEqual([0, 0, 0]);
  });
});

describe("handlePurchase", () => {
  it("opens the payment prompt on the recharge panel for an active account, and the button closes it", () => {
    const { ctx } = context({ ...signedIn, activePanel: "account" });
    handlePurchase(ctx, "高级包");
    expect(ctx.state()).toMatchObject({
      paymentPrompt: "高级包 支付能力正在开通。当前可先联系客服处理，或稍后再试。",
      activePanel: "recharge",
    });
    closePaymentPrompt(ctx);
    expect(ctx.state()).toMatchObject({ paymentPrompt: "", activePanel: "recharge" });
  });

  it.each([
    ["signed out", null],
    ["inactive", { ...summary, status: "inactive" as const }],
  ])("sends a %s account to the sign-in", (_name, accountSummary) => {
    const { ctx } = context({ ...signedIn, accountSummary, activePanel: "recharge" });
    handlePurchase(ctx, "标准包");
    expect(ctx.state()).toMatchObject({ paymentPrompt: "", activePanel: "login", statusMessage: "请先登录账号，再继续购买或充值" });
  });
});

describe("support handlers", () => {
  it("copies the masked, trimmed diagnostics", async () => {
    const clipboard = fakeClipboard();
    const { ctx } = context({ diagnosticsText: "\n系统版本=Linux\nBearer  abc\n\n" });
    await handleCopyDiagnostics(ctx, clipboard.write);
    expect(clipboard.written).toEqual(["系统版本=Linux\nBearer  [REDACTED]"]);
    expect(ctx.state()).toMatchObject({ supportStatus: "已复制脱敏诊断信息，可直接发给客服。", diagnosticsExpanded: false });
    expect(ctx.state().diagnosticsText).toBe("\n系统版本=Linux\nBearer  abc\n\n");
  });

  it("opens the panel when the clipboard refuses", async () => {
    const { ctx } = context({});
    await handleCopyDiagnostics(ctx, fakeClipboard(true).write);
    expect(ctx.state()).toMatchObject({
      supportStatus: "已准备脱敏诊断信息，如系统未允许复制，可展开后手动复制。",
      diagnosticsExpanded: true,
    });
  });

  it("answers guide clicks and the WeChat button in the status line", () => {
    const { ctx } = context({});
    handleGuideClick(ctx, "快速入门");
    expect(ctx.state().supportStatus).toBe("快速入门指南正在整理中。当前可以先联系微信客服获取人工协助。");
    startWechatChat(ctx);
    expect(ctx.state().supportStatus).toBe("请扫码添加微信客服，发送问题描述和脱敏诊断信息。");
  });
});
