// The launch of Codex and the scenes panel in the built page.
import type { Page } from "playwright-core";
import { beforeEach, describe, expect, it } from "vitest";
import { apiRequests, artifactPath, stubAnswer, stubCalls, useRig, type StubScript } from "./rig";
import {
  codexShell,
  diagnosticsText,
  errorLines,
  missing,
  openSignedIn,
  releaseHeld,
  resetService,
  startWizard,
  waitForCall,
} from "./signedIn";

const rig = useRig();
beforeEach(async () => {
  await resetService(rig);
});

const launchButton = (page: Page) => page.locator("#account-panel button", { hasText: /^(启动 Codex|启动中)$/ });
const accountStatus = (page: Page) => page.locator("#account-panel .scene-status");
const setupAlert = (page: Page) => page.locator("#setup-panel.active .setup-inline-alert");

// Signs in, runs the wizard and waits for the launch button.
async function prepared(shell: StubScript) {
  const page = await openSignedIn(rig, codexShell(shell));
  await startWizard(page);
  await launchButton(page).waitFor();
  return page;
}

function proxyReply(configProxy: Record<string, unknown>) {
  return { ok: { launched: { installed: true, path: "C:\\Codex\\Codex.exe", platform: "windows" }, configProxy } };
}

describe("the launch", () => {
  it.each([
    ["a running proxy", { enabled: true, allowedHosts: ["chatgpt.com"], closedReason: null }, "Codex 已启动"],
    ["no proxy asked for", { enabled: false, allowedHosts: [], closedReason: "not_requested" }, "Codex 已启动"],
    [
      "a relay that refused the session",
      { enabled: false, allowedHosts: [], closedReason: "汉化服务认证失败，请重新登录后再试" },
      "Codex 已启动，但汉化代理未连接（汉化服务认证失败，请重新登录后再试）。",
    ],
  ])("starts Codex through the proxy with %s", async (_, configProxy, status) => {
    const page = await prepared({ launch_codex_desktop: { hold: true } });
    await launchButton(page).click();
    await waitForCall(page, "launch_codex_desktop");
    expect(await launchButton(page).textContent()).toBe("启动中");
    expect(await launchButton(page).isDisabled()).toBe(true);
    expect(await accountStatus(page).textContent()).toBe("正在启动 Codex");
    await releaseHeld(page, "launch_codex_desktop", proxyReply(configProxy));
    await expect.poll(() => accountStatus(page).textContent()).toBe(status);
    expect(await launchButton(page).isDisabled()).toBe(false);

    const [summary] = await apiRequests(rig.service, "/account/summary");
    expect(await stubCalls(page, "launch_codex_desktop")).toEqual([
      {
        command: "launch_codex_desktop",
        args: {
          input: {
            accessToken: summary.headers.authorization.slice("Bearer ".length),
            relayBaseUrl: "http://127.0.0.1:9/relay",
            workspaceRoot: "~/Pelmo Workspace",
            restart: true,
          },
        },
      },
    ]);
    expect(await page.locator("#account-panel.active").count()).toBe(1);
    expect(errorLines(await diagnosticsText(page))).toEqual([]);
  });

  it("sends the user to the setup panel when the native side rejects the launch", async () => {
    const page = await prepared({ launch_codex_desktop: { err: " failed to start Codex: No such file or directory (os error 2) " } });
    await launchButton(page).click();
    await setupAlert(page).waitFor();
    expect(await setupAlert(page).locator("h4").textContent()).toBe("当前步骤遇到问题");
    expect(await setupAlert(page).locator("p").textContent()).toBe("Codex 启动失败，请重新执行初始化。");
    expect(await accountStatus(page).textContent()).toBe("Codex 启动失败，请检查本机安装或重新执行初始化");
    const rows = await page.$$eval("#setup-panel .setup-list li", (items) => items.map((item) => item.className || "-"));
    expect(rows).toEqual(["done", "done", "done", "done", "done", "done"]);
    expect(errorLines(await diagnosticsText(page))).toEqual([
      "最近错误=codex-install：Codex 启动失败，请重新执行初始化。；failed to start Codex: No such file or directory (os error 2)",
    ]);
    // The machine stays prepared, but the launch is hidden until Codex is detected again.
    await page.locator(".assistant-nav button", { hasText: "我的账户" }).click();
    expect(await page.locator("#account-panel .connected-card h3").textContent()).toBe("本机配置正常");
  });

  it("launches nothing when Codex is no longer detected", async () => {
    const page = await prepared({});
    await stubAnswer(page, "detect_codex_installation", missing);
    await launchButton(page).click();
    await setupAlert(page).waitFor();
    expect(await setupAlert(page).locator("p").textContent()).toBe("未检测到可用的 Codex，请重新执行初始化。");
    expect(await stubCalls(page, "launch_codex_desktop")).toEqual([]);
    expect(errorLines(await diagnosticsText(page))).toEqual([]);
  });
});

const cards = (page: Page) => page.locator("#scenes-panel article.scene-card");
const cardTitles = (page: Page) => cards(page).locator("h3").allTextContents();
const install = (page: Page, id: string) => page.getByTestId(`assistant-scene-install-${id}`);

async function openScenes(page: Page) {
  await page.locator(".assistant-nav button", { hasText: "使用场景" }).click();
  await page.locator("#scenes-panel.active").waitFor();
}

describe("the scenes panel", () => {
  it("filters by tab and by a search across the joined fields", async () => {
    const page = await openSignedIn(rig, codexShell());
    await openScenes(page);
    expect(await cards(page).count()).toBe(10);
    const search = page.getByRole("textbox", { name: "搜索使用场景" });

    await search.fill("bp");
    expect(await cardTitles(page)).toEqual(["Startup Mentor帮你写融资BP"]);
    await search.fill("BP");
    expect(await cardTitles(page)).toEqual(["Startup Mentor帮你写融资BP"]);
    await search.fill("小红书");
    expect(await cardTitles(page)).toEqual(["Brand Marketer帮你写小红书笔记"]);
    await search.fill("   ");
    expect(await cards(page).count()).toBe(10);
    await search.fill("没有这种场景");
    expect(await page.locator("#scenes-panel .scene-empty h3").textContent()).toBe("没有找到匹配的使用场景");

    await search.fill("");
    await page.getByRole("tab", { name: "学习辅导" }).click();
    expect(await cardTitles(page)).toEqual(["物理老师帮你讲复杂知识", "Learning Coach帮你做学习路线"]);
    expect(await cards(page).evaluateAll((all) => all.map((card) => card.className))).toEqual([
      "scene-card scene-tone-1",
      "scene-card scene-tone-2",
    ]);
    expect(await page.getByRole("tab", { name: "学习辅导" }).getAttribute("aria-pressed")).toBe("true");

    // The tab and the search survive a visit to another panel.
    await search.fill("路线");
    await page.locator(".assistant-nav button", { hasText: "我的账户" }).click();
    await openScenes(page);
    expect(await cardTitles(page)).toEqual(["Learning Coach帮你做学习路线"]);
    for (const [width, height] of [
      [1180, 880],
      [760, 560],
    ]) {
      await page.setViewportSize({ width, height });
      await page.screenshot({ fullPage: true, path: artifactPath(`scenes-filtered-${width}x${height}.png`) });
    }
  });

  it("keeps one details popover open and closes it by a second click or a pointer-down outside", async () => {
    const page = await openSignedIn(rig, codexShell());
    await openScenes(page);
    const details = page.locator("#scenes-panel details.scenario-detail");
    const openOnes = () => details.evaluateAll((all) => all.map((d, i) => ((d as HTMLDetailsElement).open ? i : -1)).filter((i) => i >= 0));
    const trigger = (index: number) => details.nth(index).locator("summary");

    await trigger(0).click();
    expect(await openOnes()).toEqual([0]);
    await trigger(4).click();
    expect(await openOnes()).toEqual([4]);
    expect(await details.nth(4).locator(".scenario-detail-panel").isVisible()).toBe(true);
    for (const [width, height] of [
      [1180, 880],
      [760, 560],
    ]) {
      await page.setViewportSize({ width, height });
      await details.nth(4).scrollIntoViewIfNeeded();
      await page.screenshot({ fullPage: true, path: artifactPath(`scenes-popover-${width}x${height}.png`) });
    }
    await page.setViewportSize({ width: 1180, height: 880 });
    // A pointer-down inside the open popover keeps it open.
    await details.nth(4).locator(".scenario-detail-panel").click();
    expect(await openOnes()).toEqual([4]);
    await trigger(4).click();
    expect(await openOnes()).toEqual([]);
    await trigger(1).click();
    await page.locator("#scenes-panel .scene-hero h2").click();
    expect(await openOnes()).toEqual([]);
  });

  it("installs one row, fetching the bootstrap first, and marks only that row", async () => {
    const page = await openSignedIn(rig, codexShell({ install_selected_pelmo_scenarios: { hold: true } }));
    await openScenes(page);
    await install(page, "founder-product-plan").click();
    await waitForCall(page, "install_selected_pelmo_scenarios");

    expect(await install(page, "founder-product-plan").textContent()).toBe("安装中");
    const disabled = await page.locator("#scenes-panel .scene-install-trigger").evaluateAll((all) =>
      all.map((button) => (button as HTMLButtonElement).disabled),
    );
    expect(disabled).toEqual(Array(10).fill(true));
    expect(await accountStatus(page).textContent()).toBe("正在安装 创始人帮你写产品方案");
    expect((await apiRequests(rig.service)).map((request) => request.path)).toContain("/assistant/bootstrap");
    expect(await stubCalls(page, "install_selected_pelmo_scenarios")).toEqual([
      {
        command: "install_selected_pelmo_scenarios",
        args: {
          input: {
            sourceRoot: "~/.codex/pelmo-scenarios",
            targetRoot: "~/.codex/skills",
            scenarioIds: ["basic-writing"],
            scenarios: [{ id: "basic-writing", title: "写作助手", description: "写文章", version: "1.0.0" }],
          },
        },
      },
    ]);

    await releaseHeld(page, "install_selected_pelmo_scenarios", { ok: { installedIds: ["basic-writing"] } });
    await expect.poll(() => install(page, "founder-product-plan").textContent()).toBe("已安装");
    expect(await install(page, "founder-product-plan").getAttribute("class")).toBe("btn outline scene-install-trigger installed");
    expect(await install(page, "creator-short-video").textContent()).toBe("未安装");
    expect(await install(page, "creator-short-video").isDisabled()).toBe(false);
    expect(await accountStatus(page).textContent()).toBe("创始人帮你写产品方案 已安装到本地，可直接开始使用");

    // The install alone prepares the machine: the account panel offers the launch.
    await page.locator(".assistant-nav button", { hasText: "我的账户" }).click();
    await launchButton(page).waitFor();
    expect(await page.locator("#account-panel .system-scene-strip span:not(.eyebrow)").allTextContents()).toEqual(["写作助手"]);

    // A second row with the same base scenario installs again, with the bootstrap already held.
    await openScenes(page);
    await stubAnswer(page, "install_selected_pelmo_scenarios", { ok: { installedIds: ["basic-writing"] } });
    await install(page, "creator-short-video").click();
    await expect.poll(() => install(page, "creator-short-video").textContent()).toBe("已安装");
    expect(await stubCalls(page, "install_selected_pelmo_scenarios")).toHaveLength(2);
    expect(await apiRequests(rig.service, "/assistant/bootstrap")).toHaveLength(1);
  });

  it.each([
    [
      "a base scenario the bootstrap does not offer",
      { scenarios: [{ id: "basic-coding", title: "编码助手", description: "写代码", version: "1.0.0" }] },
      {},
      "创始人帮你写产品方案 的安装能力正在准备中",
      0,
    ],
    ["a failed native install", null, { install_selected_pelmo_scenarios: { err: "invalid scenario id" } }, "创始人帮你写产品方案 安装失败，请稍后重试或联系客服", 1],
  ])("marks nothing after %s", async (_, bootstrap, shell, status, installs) => {
    if (bootstrap) await rig.service.control("/bootstrap", { codexConfig: { configToml: "", authJson: "{}" }, ...bootstrap });
    const page = await openSignedIn(rig, codexShell(shell as StubScript));
    await openScenes(page);
    await install(page, "founder-product-plan").click();
    await expect.poll(() => accountStatus(page).textContent()).toBe(status);
    expect(await install(page, "founder-product-plan").textContent()).toBe("未安装");
    expect(await stubCalls(page, "install_selected_pelmo_scenarios")).toHaveLength(installs);
    await page.locator(".assistant-nav button", { hasText: "我的账户" }).click();
    expect(await page.locator("#account-panel .connected-card h3").textContent()).toBe("本机配置待完成");
  });

  it("reports a failed bootstrap fetch as a failed install", async () => {
    await rig.service.control("/script", { method: "GET", path: "/assistant/bootstrap", status: 503 });
    const page = await openSignedIn(rig, codexShell());
    await openScenes(page);
    await install(page, "coach-learning-path").click();
    await expect.poll(() => accountStatus(page).textContent()).toBe("Learning Coach帮你做学习路线 安装失败，请稍后重试或联系客服");
    expect(await stubCalls(page, "install_selected_pelmo_scenarios")).toEqual([]);
    expect(errorLines(await diagnosticsText(page))).toEqual([]);
  });

  it("sends an account that is not active to the login panel", async () => {
    await rig.service.control("/users", { email: "idle@pelmo.test", password: "secret-2", status: "suspended" });
    const { page } = await rig.open({ shell: codexShell() });
    await page.fill("#login-panel input[name=email]", "idle@pelmo.test");
    await page.fill("#login-panel input[name=password]", "secret-2");
    await page.click(".auth-submit");
    await page.locator("#account-panel.active").waitFor();
    await openScenes(page);
    await install(page, "founder-product-plan").click();
    await page.locator("#login-panel.active").waitFor();
    expect(await page.locator("#login-panel .auth-status").textContent()).toBe("请先登录账号，再安装本地场景");
    expect(await stubCalls(page, "install_selected_pelmo_scenarios")).toEqual([]);
  });
});
