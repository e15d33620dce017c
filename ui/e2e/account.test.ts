// The account, recharge and support panels and the update pill in the built page.
import type { Page } from "playwright-core";
import { beforeEach, describe, expect, it } from "vitest";
import { apiRequests, artifactPath, stubAnswer, stubCalls, stubSend, useRig, type StubScript } from "./rig";

const rig = useRig();

const email = "zhao@pelmo.test";
const user = { email, password: "secret-1", planName: "标准包", availablePelPoints: 22030, planExpiresAt: "2027-01-31T12:00:00Z" };
beforeEach(async () => {
  await rig.service.control("/reset", {});
  await rig.service.control("/users", user);
});

const offeredUpdate = { rid: 7, currentVersion: "1.1.8", version: "1.2.0", date: null, body: "", rawJson: {} };

function shell(overrides: StubScript = {}): StubScript {
  return {
    save_assistant_token: { ok: null },
    clear_assistant_session: { ok: null },
    load_assistant_session: { ok: null },
    detect_codex_installation: { ok: { installed: false } },
    "plugin:updater|check": { ok: null },
    ...overrides,
  };
}

async function signIn(options: { shell?: StubScript; viewport?: { width: number; height: number } } = {}) {
  const opened = await rig.open({ shell: options.shell ?? shell(), viewport: options.viewport });
  const { page } = opened;
  await page.fill("#login-panel input[name=email]", email);
  await page.fill("#login-panel input[name=password]", user.password);
  await page.click(".auth-submit");
  await page.locator("#account-panel.active").waitFor();
  return opened;
}

const text = (page: Page, selector: string) => page.locator(selector).textContent();
const texts = (page: Page, selector: string) => page.locator(selector).allTextContents();
const accountStatus = (page: Page) => text(page, "#account-panel .scene-status");
const nav = (page: Page, label: string) => page.click(`.assistant-nav button:has-text("${label}")`);

async function waitForText(page: Page, selector: string, expected: string) {
  await page.waitForFunction(([s, e]) => document.querySelector(s)?.textContent === e, [selector, expected] as const);
}

// The web view refusing every clipboard write from now on.
function refuseClipboard(page: Page) {
  return page.evaluate(() => {
    const refuse = () => Promise.reject(new DOMException("denied", "NotAllowedError"));
    navigator.clipboard.write = refuse;
    navigator.clipboard.writeText = refuse;
  });
}

describe("account panel", () => {
  it("shows an active account's figures and offers initialisation and the key copy", async () => {
    const { page } = await signIn();
    expect(await texts(page, "#account-panel .metric-value")).toEqual(["22,030 岚点", "2027/1/31", "正常可用"]);
    expect(await texts(page, "#account-panel .connected-card button")).toEqual(["初始化 Codex", "API KEY 复制"]);
    expect(await text(page, "#account-panel .connected-card h3")).toBe("本机配置待完成");
    expect(await texts(page, "#account-panel .system-scene-strip span")).toEqual(["本机基础能力", "日常编码", "文档写作", "资料分析"]);
  });

  it("offers a signed-in account that is not active no action, and its buy buttons lead to the sign-in", async () => {
    await rig.service.control("/users", { ...user, status: "suspended" });
    const { page } = await signIn();
    expect(await texts(page, "#account-panel .metric-value")).toEqual(["22,030 岚点", "2027/1/31", "待登录"]);
    expect(await page.locator("#account-panel .connected-card button").count()).toBe(0);
    expect(await text(page, "#account-panel .connected-card h3")).toBe("登录后可手动准备本机配置");
    await nav(page, "套餐与充值");
    await page.click('button:has-text("选择高级包")');
    await page.locator("#login-panel.active").waitFor();
    expect(await text(page, "#login-panel .auth-status")).toBe("请先登录账号，再继续购买或充值");
    expect(await page.locator(".payment-prompt").count()).toBe(0);
  });

  it("refreshes the figures and checks for an update again", async () => {
    const { page } = await signIn();
    await rig.service.control("/users", { ...user, availablePelPoints: 5000.4 });
    await page.click(".metric-refresh-button");
    await waitForText(page, "#account-panel .scene-status", "账户信息已更新");
    expect(await text(page, "#account-panel .metric-card-balance .metric-value")).toBe("5,000 岚点");
    expect((await apiRequests(rig.service, "/account/summary")).length).toBe(2);
    await page.waitForFunction(() => (window as any).__PELMO_STUB__.calls.filter((c: any) => c.command === "plugin:updater|check").length === 2);
  });

  it.each([
    [401, "登录状态已失效，请重新登录"],
    [500, "刷新失败，请稍后重试"],
  ])("answered %s, stays on the panel with the session and says %s", async (status, message) => {
    const { page } = await signIn();
    await rig.service.control("/script", { method: "GET", path: "/account/summary", status, body: { reason: "X" } });
    await page.click(".metric-refresh-button");
    await waitForText(page, "#account-panel .scene-status", message);
    expect(await page.locator("#account-panel.active").count()).toBe(1);
    expect(await text(page, ".assistant-user-email")).toBe(email);
    expect(await text(page, "#account-panel .metric-card-balance .metric-value")).toBe("22,030 岚点");
    expect(await text(page, ".metric-refresh-button")).toBe("刷新");
    // The session is kept: the next refresh goes out with the same token and succeeds.
    await page.click(".metric-refresh-button");
    await waitForText(page, "#account-panel .scene-status", "账户信息已更新");
    const tokens = (await apiRequests(rig.service, "/account/summary")).map((request) => request.headers.authorization);
    expect(new Set(tokens).size).toBe(1);
  });

  it("copies the API key to the clipboard, and says so when the service or the clipboard fails", async () => {
    const { page, context } = await signIn();
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: rig.pageOrigin });
    await page.click('button:has-text("API KEY 复制")');
    await waitForText(page, "#account-panel .api-key-copy-note", "已复制");
    expect(await accountStatus(page)).toBe("API KEY 已复制");
    const key = `sk-pelmo-${Buffer.from(email).toString("hex").slice(0, 12)}`;
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(`baseurl：https://api.pelmo.example/v1\napikey：${key}`);

    await rig.service.control("/script", { method: "POST", path: "/account/api-key/ensure", status: 500 });
    await page.evaluate(() => navigator.clipboard.writeText("untouched"));
    await page.click('button:has-text("API KEY 复制")');
    await waitForText(page, "#account-panel .api-key-copy-note", "复制失败");
    expect(await accountStatus(page)).toBe("API KEY 复制失败，请稍后重试");
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("untouched");

    await refuseClipboard(page);
    await page.click('button:has-text("API KEY 复制")');
    await waitForText(page, "#account-panel .scene-status", "API KEY 复制失败，请稍后重试");
    expect(await text(page, "#account-panel .api-key-copy-note")).toBe("复制失败");
    expect(await page.locator("#account-panel.active").count()).toBe(1);
  });
});

describe("recharge panel", () => {
  it("selects the plan whose buy button is clicked and opens the payment prompt, which its button closes", async () => {
    const { page } = await signIn();
    await nav(page, "套餐与充值");
    expect(await texts(page, ".pelmo-plan-card.selected h3")).toEqual(["标准包"]);
    await page.click('button:has-text("选择高级包")');
    expect(await texts(page, ".pelmo-plan-card.selected h3")).toEqual(["高级包"]);
    const dialog = page.getByRole("alertdialog", { name: "支付能力正在开通" });
    expect(await dialog.locator("p").textContent()).toBe("高级包 支付能力正在开通。当前可先联系客服处理，或稍后再试。");
    expect(await page.locator("#recharge-panel.active").count()).toBe(1);
    await dialog.getByRole("button", { name: "知道了" }).click();
    expect(await page.locator(".payment-prompt").count()).toBe(0);

    await page.click('button:has-text("推荐购买")');
    expect(await dialog.locator("p").textContent()).toBe("Agent 重度包 支付能力正在开通。当前可先联系客服处理，或稍后再试。");
    expect(await texts(page, ".pelmo-plan-card.selected h3")).toEqual(["高级包"]);
  });
});

describe("support panel", () => {
  it("searches questions and guides and answers guide clicks", async () => {
    const { page } = await signIn();
    await nav(page, "帮助中心");
    await page.fill(".help-search input", "  CODEX ");
    expect(await texts(page, ".faq-card summary")).toEqual(["余额会如何消耗？⌄", "如何重新同步 Codex 配置？⌄"]);
    expect(await texts(page, ".guide-card strong")).toEqual(["Codex 配置说明"]);
    await page.click(".guide-card");
    expect(await text(page, ".support-diagnostics .status-line")).toBe(
      "Codex 配置说明指南正在整理中。当前可以先联系微信客服获取人工协助。",
    );
    await page.fill(".help-search input", "不存在的问题");
    expect(await text(page, ".faq-card p")).toBe("没有找到相关问题，可以联系微信客服获取人工协助。");
    expect(await page.locator(".guide-card").count()).toBe(0);
    await page.fill(".help-search input", "");
    await page.click(".faq-card summary >> nth=0");
    expect(await page.locator(".faq-card details >> nth=0").getAttribute("open")).toBe("");
  });

  it("copies the edited diagnostics masked, and opens the panel when the clipboard refuses", async () => {
    const { page, context } = await signIn();
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: rig.pageOrigin });
    await nav(page, "帮助中心");
    await page.click('button:has-text("查看脱敏诊断信息")');
    const area = page.getByRole("textbox", { name: "诊断信息编辑区" });
    const start = await area.inputValue();
    expect(start).toMatch(/^系统版本=.+\n应用版本=\d+\.\d+\.\d+\nCodex 状态=待初始化$/);
    await area.fill(`\n${start}\nAuthorization: Bearer  abc.def\nOPENAI_API_KEY=sk-1 rest\n\n`);
    expect(await text(page, ".diagnostics-panel pre")).toBe(
      `\n${start}\nAuthorization: Bearer  [REDACTED]\nOPENAI_API_KEY=[REDACTED] rest\n\n`,
    );
    await page.click('button:has-text("复制给客服")');
    await waitForText(page, ".support-diagnostics .status-line", "已复制脱敏诊断信息，可直接发给客服。");
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(
      `${start}\nAuthorization: Bearer  [REDACTED]\nOPENAI_API_KEY=[REDACTED] rest`,
    );
    expect(await area.inputValue()).toContain("Bearer  abc.def");

    await page.click('button:has-text("隐藏诊断信息")');
    expect(await page.locator(".diagnostics-panel").count()).toBe(0);
    await refuseClipboard(page);
    await page.click('button:has-text("复制给客服")');
    await waitForText(page, ".support-diagnostics .status-line", "已准备脱敏诊断信息，如系统未允许复制，可展开后手动复制。");
    expect(await page.locator(".diagnostics-panel").count()).toBe(1);
    expect(await text(page, ".diagnostics-panel pre")).toContain("Bearer  [REDACTED]");
  });
});

// The channel the page handed to the download: its id from the recorded arguments.
async function downloadChannel(page: Page): Promise<number> {
  await page.waitForFunction(() =>
    (window as any).__PELMO_STUB__.calls.some((c: any) => c.command === "plugin:updater|download_and_install"),
  );
  const [call] = await stubCalls(page, "plugin:updater|download_and_install");
  expect(call.args.rid).toBe(7);
  return Number(String(call.args.onEvent).replace("__PELMO_CHANNEL__:", ""));
}

const pillButton = ".assistant-update-pill button";

describe("update pill", () => {
  it("shows no pill when the check finds nothing, and no check runs outside the shell", async () => {
    const { page } = await signIn();
    await page.waitForFunction(() => (window as any).__PELMO_STUB__.calls.some((c: any) => c.command === "plugin:updater|check"));
    expect(await page.locator(".assistant-update-pill").count()).toBe(0);
    const plain = await rig.open();
    await plain.page.fill("#login-panel input[name=email]", email);
    await plain.page.fill("#login-panel input[name=password]", user.password);
    await plain.page.click(".auth-submit");
    await plain.page.locator("#account-panel.active").waitFor();
    expect(await plain.page.locator(".assistant-update-pill").count()).toBe(0);
  });

  it("downloads with a percentage once the size is known and 99 at most until finished", async () => {
    const { page } = await signIn({
      shell: shell({ "plugin:updater|check": { ok: offeredUpdate }, "plugin:updater|download_and_install": { hold: true } }),
    });
    await page.locator(pillButton).waitFor();
    expect([await text(page, ".assistant-update-label"), await text(page, pillButton)]).toEqual(["发现新版本", "立即更新"]);
    await page.click(pillButton);
    const channel = await downloadChannel(page);
    expect(await text(page, pillButton)).toBe("更新中");
    expect(await page.locator(pillButton).isDisabled()).toBe(true);
    expect(await accountStatus(page)).toBe("正在下载更新");
    const steps: [unknown, string][] = [
      [{ event: "Started", data: { contentLength: 1000 } }, "更新中 0%"],
      [{ event: "Progress", data: { chunkLength: 425 } }, "更新中 43%"],
      [{ event: "Progress", data: { chunkLength: 575 } }, "更新中 99%"],
      [{ event: "Finished" }, "更新中 100%"],
    ];
    for (const [message, label] of steps) {
      await stubSend(page, channel, message);
      await waitForText(page, pillButton, label);
    }
  });

  it("keeps an unknown size without a number and returns to the offer after a failed download", async () => {
    const { page } = await signIn({
      shell: shell({ "plugin:updater|check": { ok: offeredUpdate }, "plugin:updater|download_and_install": { hold: true } }),
    });
    await page.click(pillButton);
    const channel = await downloadChannel(page);
    await stubSend(page, channel, { event: "Started", data: {} });
    await stubSend(page, channel, { event: "Progress", data: { chunkLength: 4096 } });
    await waitForText(page, pillButton, "更新中");
    await page.evaluate(() => (window as any).__PELMO_STUB__.release("plugin:updater|download_and_install", { err: "signature mismatch" }));
    await waitForText(page, pillButton, "立即更新");
    expect(await page.locator(pillButton).isEnabled()).toBe(true);
    expect(await accountStatus(page)).toBe("更新失败，请稍后重试");

    // The offer stands: a second click downloads the same update again.
    await stubAnswer(page, "plugin:updater|download_and_install", { err: "network down" });
    await page.click(pillButton);
    await waitForText(page, "#account-panel .scene-status", "更新失败，请稍后重试");
    expect((await stubCalls(page, "plugin:updater|download_and_install")).length).toBe(2);
    expect((await stubCalls(page, "plugin:updater|check")).length).toBe(1);
  });
});

// Screenshots wait for the panel's fade-in to end.
async function shoot(page: Page, name: string, fullPage = false) {
  await page.evaluate(() => Promise.all(document.getAnimations().map((animation) => animation.finished)));
  await page.screenshot({ path: artifactPath(name), fullPage });
}

describe("screenshots", () => {
  it.each([
    [1180, 880],
    [760, 560],
  ])("keeps the account, recharge and support panels and the update pill at %i x %i", async (width, height) => {
    const { page } = await signIn({
      viewport: { width, height },
      shell: shell({ "plugin:updater|check": { ok: offeredUpdate }, "plugin:updater|download_and_install": { hold: true } }),
    });
    await page.locator(pillButton).waitFor();
    await shoot(page, `page-account-${width}x${height}.png`);
    await nav(page, "套餐与充值");
    await shoot(page, `page-recharge-${width}x${height}.png`);
    await nav(page, "帮助中心");
    await page.click('button:has-text("查看脱敏诊断信息")');
    await shoot(page, `page-support-${width}x${height}.png`, true);
    await page.click(pillButton);
    await stubSend(page, await downloadChannel(page), { event: "Started", data: { contentLength: 100 } });
    await stubSend(page, await downloadChannel(page), { event: "Progress", data: { chunkLength: 42 } });
    await waitForText(page, pillButton, "更新中 42%");
    await page.locator(".assistant-sidebar-top").screenshot({ path: artifactPath(`page-update-pill-${width}x${height}.png`) });
  });
});
