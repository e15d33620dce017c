// Sign-in, registration, remembered accounts and logout in the built page.
import type { Page } from "playwright-core";
import { beforeEach, describe, expect, it } from "vitest";
import { apiRequests, artifactPath, stubCalls, useRig, type StubScript } from "./rig";

const mask = "\u2022".repeat(8);
const accountKey = "pelmo.assistant.rememberedAccount";
const passwordKey = "pelmo.assistant.rememberedPasswordAccount";

const rig = useRig();
beforeEach(async () => {
  await rig.service.control("/reset", {});
  await rig.service.control("/users", { email: "li@pelmo.test", password: "secret-1" });
});

// A shell whose token store works: saves and clears succeed, nothing is stored yet.
const workingStore: StubScript = {
  save_assistant_token: { ok: null },
  clear_assistant_session: { ok: null },
  load_assistant_session: { ok: null },
  detect_codex_installation: { ok: { installed: false } },
  "plugin:updater|check": { ok: null },
};

async function fillSignIn(page: Page, email: string, password: string, remember: boolean) {
  await page.fill("#login-panel input[name=email]", email);
  await page.fill("#login-panel input[name=password]", password);
  const box = page.locator(".remember-password-option input");
  if ((await box.isChecked()) !== remember) await box.click();
  await page.click(".auth-submit");
}

const loginStatus = (page: Page) => page.locator("#login-panel .auth-status").textContent();
const storedList = (page: Page, key: string) => page.evaluate((k) => localStorage.getItem(k), key);

async function waitForAccountPanel(page: Page) {
  await page.locator("#account-panel.active").waitFor();
}

describe("sign-in", () => {
  it("signs in without remembering the password and clears any stored token", async () => {
    const { page } = await rig.open({ shell: workingStore });
    expect(await loginStatus(page)).toBe("");
    await fillSignIn(page, "  li@pelmo.test ", " secret-1 ", false);
    await waitForAccountPanel(page);

    const [login] = await apiRequests(rig.service, "/auth/login");
    expect(login.json).toEqual({ email: "li@pelmo.test", password: "secret-1" });
    const [summary] = await apiRequests(rig.service, "/account/summary");
    expect(summary.headers.authorization).toMatch(/^Bearer session-\d+-/);
    expect((await stubCalls(page)).filter((call) => call.command.endsWith("assistant_token") || call.command.endsWith("_session"))).toEqual([
      { command: "clear_assistant_session", args: { account: "li@pelmo.test" } },
    ]);
    expect(await storedList(page, accountKey)).toBe('["li@pelmo.test"]');
    expect(await storedList(page, passwordKey)).toBeNull();
    await expect(page.locator(".assistant-user-email").textContent()).resolves.toBe("li@pelmo.test");
    await expect(page.locator(".assistant-user-avatar").textContent()).resolves.toBe("L");
    await expect(page.locator(".assistant-status-pill").textContent()).resolves.toBe("正常可用");
    await expect(page.locator(".assistant-nav button.active").textContent()).resolves.toBe("♙我的账户");
  });

  it("remembers the password by storing the issued token natively and marking the account", async () => {
    const { page } = await rig.open({ shell: workingStore });
    await fillSignIn(page, "li@pelmo.test", "secret-1", true);
    await waitForAccountPanel(page);
    const [summary] = await apiRequests(rig.service, "/account/summary");
    const issued = summary.headers.authorization.slice("Bearer ".length);
    expect(await stubCalls(page, "save_assistant_token")).toEqual([
      { command: "save_assistant_token", args: { account: "li@pelmo.test", token: issued } },
    ]);
    expect(await stubCalls(page, "clear_assistant_session")).toEqual([]);
    expect(await storedList(page, passwordKey)).toBe('["li@pelmo.test"]');
  });

  it("unticks the box when the native save fails, and still signs in", async () => {
    const { page } = await rig.open({ shell: { ...workingStore, save_assistant_token: { err: "keyring locked" } } });
    await fillSignIn(page, "li@pelmo.test", "secret-1", true);
    await waitForAccountPanel(page);
    expect(await storedList(page, passwordKey)).toBeNull();
    expect(await page.locator(".remember-password-option input").isChecked()).toBe(false);
  });

  it("uses the stored token behind the mask and sends no password", async () => {
    await rig.service.control("/users", { email: "wang@pelmo.test", password: "other-1", token: "stored-token" });
    const { page } = await rig.open({
      shell: { ...workingStore, load_assistant_session: { ok: "stored-token" } },
      storage: { [accountKey]: '["wang@pelmo.test","li@pelmo.test"]', [passwordKey]: '["wang@pelmo.test"]' },
    });
    await expect.poll(() => page.inputValue("input[name=password]")).toBe(mask);
    expect(await page.inputValue("input[name=email]")).toBe("wang@pelmo.test");
    expect(await page.locator(".remember-password-option input").isChecked()).toBe(true);
    expect(await page.locator(".remembered-account-list button").allTextContents()).toEqual(["wang@pelmo.test", "li@pelmo.test"]);
    expect(await page.locator(".remembered-account-list button.active").textContent()).toBe("wang@pelmo.test");

    await page.click(".auth-submit");
    await waitForAccountPanel(page);
    expect(await apiRequests(rig.service, "/auth/login")).toEqual([]);
    const [summary] = await apiRequests(rig.service, "/account/summary");
    expect(summary.headers.authorization).toBe("Bearer stored-token");
    expect(await stubCalls(page, "load_assistant_session")).toContainEqual({
      command: "load_assistant_session",
      args: { account: "wang@pelmo.test" },
    });
  });

  it("sends the whole field as the password when a character follows the mask", async () => {
    const { page } = await rig.open({
      shell: { ...workingStore, load_assistant_session: { ok: "stored-token" } },
      storage: { [accountKey]: '["li@pelmo.test"]', [passwordKey]: '["li@pelmo.test"]' },
    });
    await expect.poll(() => page.inputValue("input[name=password]")).toBe(mask);
    await page.locator("input[name=password]").press("End");
    await page.locator("input[name=password]").pressSequentially("x");
    await page.click(".auth-submit");
    await page.locator("#login-panel .auth-status", { hasText: "登录失败，请检查邮箱、密码和网络" }).waitFor();
    const [login] = await apiRequests(rig.service, "/auth/login");
    expect(login.json).toEqual({ email: "li@pelmo.test", password: `${mask}x` });
  });

  it("stops without a request when the box is ticked, the field is empty and nothing is stored", async () => {
    const { page } = await rig.open({ shell: workingStore });
    await page.fill("input[name=email]", "li@pelmo.test");
    await page.click(".remember-password-option input");
    await page.click(".auth-submit");
    await page.locator("#login-panel .auth-status", { hasText: "请输入密码登录，登录成功后会记住密码" }).waitFor();
    expect(await stubCalls(page, "load_assistant_session")).toContainEqual({
      command: "load_assistant_session",
      args: { account: "li@pelmo.test" },
    });
    expect(await apiRequests(rig.service, "/auth/login")).toEqual([]);
    expect(await apiRequests(rig.service, "/account/summary")).toEqual([]);
    expect(await page.locator(".auth-submit").textContent()).toBe("登录");
  });

  it("leaves an empty password to the browser's own check when the box is not ticked", async () => {
    const { page } = await rig.open({ shell: workingStore });
    await page.fill("input[name=email]", "li@pelmo.test");
    await page.click(".auth-submit");
    expect(await page.locator("input[name=password]:invalid").count()).toBe(1);
    expect(await loginStatus(page)).toBe("");
    expect(await apiRequests(rig.service, "/auth/login")).toEqual([]);
  });

  it("opens the account panel for an account that is not active, with its notice", async () => {
    await rig.service.control("/users", { email: "zhao@pelmo.test", password: "secret-2", status: "suspended" });
    const { page } = await rig.open({ shell: workingStore });
    await fillSignIn(page, "zhao@pelmo.test", "secret-2", false);
    await waitForAccountPanel(page);
    await expect(page.locator("#account-panel .scene-status").textContent()).resolves.toBe("账号暂不可用，请检查套餐或联系客服");
    await expect(page.locator(".assistant-status-pill").textContent()).resolves.toBe("待登录");
  });

  it("reports a refused sign-in on the login panel and keeps the user signed out", async () => {
    const { page } = await rig.open({ shell: workingStore });
    await fillSignIn(page, "li@pelmo.test", "wrong-pass", false);
    await page.locator("#login-panel .auth-status", { hasText: "登录失败，请检查邮箱、密码和网络" }).waitFor();
    expect(await page.locator(".assistant-sidebar").count()).toBe(0);
    expect(await page.getAttribute("main", "class")).toBe("assistant-page-wrap logged-out");
  });

  it("signs in outside the native shell without calling it", async () => {
    const { page } = await rig.open();
    await fillSignIn(page, "li@pelmo.test", "secret-1", true);
    await waitForAccountPanel(page);
    // Outside the shell the save does nothing and succeeds, so the account is marked.
    expect(await storedList(page, passwordKey)).toBe('["li@pelmo.test"]');
    expect(await page.evaluate(() => "__PELMO__" in window)).toBe(false);
  });
});

describe("the status line", () => {
  it("shows on the login, setup and account panels and nowhere else", async () => {
    const { page } = await rig.open({ shell: workingStore });
    await fillSignIn(page, "li@pelmo.test", "secret-1", false);
    await waitForAccountPanel(page);
    const holders = await page.$$eval(".assistant-content [id$=-panel]", (panels) =>
      panels.filter((panel) => panel.textContent?.includes("登录成功")).map((panel) => panel.id),
    );
    expect(holders).toEqual(["login-panel", "setup-panel", "account-panel"]);
    expect(await page.locator("#setup-panel .setup-note").textContent()).toBe("登录成功");
    expect(await page.locator("#account-panel .scene-status").isVisible()).toBe(true);
  });
});

describe("registration", () => {
  it("registers with an e-mail code and the human check", async () => {
    await rig.service.control("/settings", { email_verify_enabled: true, turnstile_enabled: true, turnstile_site_key: "site-key-1" });
    const { page } = await rig.open({ shell: workingStore });
    await page.click(".auth-switch button");
    await expect(page.locator(".login-form h2").textContent()).resolves.toBe("创建账号");
    await page.locator(".turnstile-widget", { hasText: "人机验证通过" }).waitFor();
    expect(await page.evaluate(() => (window as unknown as { __TURNSTILE__: { renders: unknown[] } }).__TURNSTILE__.renders)).toEqual([
      { sitekey: "site-key-1" },
    ]);

    await page.fill("input[name=email]", "new@pelmo.test");
    await page.click(".auth-code-button");
    await page.locator(".auth-status", { hasText: "验证码已发送，60 秒后可重试" }).waitFor();
    expect(await page.locator(".auth-code-button").textContent()).toBe("重新发送");
    const [code] = await apiRequests(rig.service, "/auth/send-verify-code");
    expect(code.json).toEqual({ email: "new@pelmo.test", turnstile_token: "turnstile-token-1" });

    await page.fill("input[name=pelmo-assistant-register-password]", " secret-9 ");
    await page.fill("input[name=pelmo-assistant-register-confirm-password]", "secret-9");
    await page.fill("#pelmo-verify-code", "246810");
    await page.screenshot({ path: artifactPath("page-register-form-1180x880.png") });
    await page.click(".auth-submit");
    await waitForAccountPanel(page);
    const [register] = await apiRequests(rig.service, "/auth/register");
    expect(register.json).toEqual({
      email: "new@pelmo.test",
      password: "secret-9",
      verify_code: "246810",
      turnstile_token: "turnstile-token-1",
    });
    expect(await stubCalls(page, "clear_assistant_session")).toEqual([
      { command: "clear_assistant_session", args: { account: "new@pelmo.test" } },
    ]);
    expect(await storedList(page, accountKey)).toBe('["new@pelmo.test"]');
  });

  it("refuses a code request for an e-mail that is already registered", async () => {
    await rig.service.control("/settings", { email_verify_enabled: true });
    const { page } = await rig.open({ shell: workingStore });
    await page.click(".auth-switch button");
    await page.fill("input[name=email]", "li@pelmo.test");
    await page.click(".auth-code-button");
    await page.locator(".auth-status", { hasText: "该邮箱已注册，请直接登录" }).waitFor();
    expect(await page.locator(".auth-code-button").textContent()).toBe("发送验证码");
  });

  it("offers a plain registration form when the settings cannot be fetched", async () => {
    await rig.service.control("/script", { method: "GET", path: "/auth/settings", status: 500 });
    await rig.service.control("/settings", { email_verify_enabled: true, turnstile_enabled: true, turnstile_site_key: "k" });
    const { page } = await rig.open({ shell: workingStore });
    await page.click(".auth-switch button");
    expect(await page.locator("#pelmo-verify-code").count()).toBe(0);
    expect(await page.locator(".turnstile-widget").count()).toBe(0);
    await page.fill("input[name=email]", "plain@pelmo.test");
    await page.fill("input[name=pelmo-assistant-register-password]", "secret-3");
    await page.fill("input[name=pelmo-assistant-register-confirm-password]", "secret-3");
    await page.click(".auth-submit");
    // The fixture itself still asks for the code, so the registration is refused; what matters
    // is what the page sent.
    await page.locator(".auth-status", { hasText: "注册失败，请检查邮箱、密码或稍后重试" }).waitFor();
    const [register] = await apiRequests(rig.service, "/auth/register");
    expect(register.json).toEqual({ email: "plain@pelmo.test", password: "secret-3" });
  });

  it("reports a human-check script that cannot be loaded", async () => {
    await rig.service.control("/settings", { turnstile_enabled: true, turnstile_site_key: "k" });
    const { page } = await rig.open({ shell: workingStore, turnstile: "fail" });
    await page.click(".auth-switch button");
    await page.locator(".auth-status", { hasText: "人机验证加载失败，请刷新后重试" }).waitFor();
  });
});

describe("logout", () => {
  it("keeps the stored token of a marked account and clears an unmarked one's", async () => {
    const { page } = await rig.open({ shell: workingStore });
    await fillSignIn(page, "li@pelmo.test", "secret-1", true);
    await waitForAccountPanel(page);
    await page.click(".sidebar-logout");
    await page.locator("#login-panel.active").waitFor();
    expect(await stubCalls(page, "clear_assistant_session")).toEqual([]);
    expect(await page.locator(".remember-password-option input").isChecked()).toBe(true);
    expect(await page.inputValue("input[name=password]")).toBe("");
    expect(await page.inputValue("input[name=email]")).toBe("li@pelmo.test");
    expect(await loginStatus(page)).toBe("已退出登录");

    await page.click(".remember-password-option input");
    await page.fill("input[name=password]", "secret-1");
    await page.click(".auth-submit");
    await waitForAccountPanel(page);
    const clearsAtSignIn = (await stubCalls(page, "clear_assistant_session")).length;
    expect(clearsAtSignIn).toBe(1);
    await page.click(".sidebar-logout");
    await page.locator("#login-panel.active").waitFor();
    expect(await stubCalls(page, "clear_assistant_session")).toHaveLength(2);
    expect(await storedList(page, passwordKey)).toBeNull();
  });
});

describe("screenshots", () => {
  it.each([
    [1180, 880],
    [760, 560],
  ])("keeps the signed-out card and the signed-in frame at %i x %i", async (width, height) => {
    const { page } = await rig.open({ shell: workingStore, viewport: { width, height } });
    await page.screenshot({ path: artifactPath(`page-signed-out-${width}x${height}.png`) });
    await fillSignIn(page, "li@pelmo.test", "secret-1", false);
    await waitForAccountPanel(page);
    const sidebar = await page.locator(".assistant-sidebar").boundingBox();
    expect(sidebar && sidebar.width > 0 && sidebar.height > 0).toBe(true);
    await page.screenshot({ path: artifactPath(`page-signed-in-${width}x${height}.png`) });
  });
});
