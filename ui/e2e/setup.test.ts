// The setup wizard, the setup panel and the manual install in the built page.
import type { Page } from "playwright-core";
import { beforeEach, describe, expect, it } from "vitest";
import { apiRequests, artifactPath, stubAnswer, stubCalls, stubEmit, useRig, type StubScript } from "./rig";
import {
  codexCommands,
  codexShell,
  diagnosticsText,
  errorLines,
  installed,
  installer,
  installerInput,
  MiB,
  missing,
  openSignedIn,
  releaseHeld,
  resetService,
  startWizard,
  waitForCall,
} from "./signedIn";

const progressEvent = "pelmo://installer-download-progress";

const rig = useRig();
beforeEach(async () => {
  await resetService(rig);
  await rig.service.control("/downloads", { codexDesktop: { windowsX64: installer } });
});

const setup = "#setup-panel";
const timeline = (page: Page) =>
  page.$$eval(`${setup} .setup-list li`, (rows) => rows.map((row) => `${row.className || "-"}:${row.lastElementChild!.textContent}`));
const alert = (page: Page) => page.locator(`${setup} .setup-inline-alert`);

async function waitForFailure(page: Page) {
  await page.locator(`${setup}.active .setup-inline-alert`).waitFor();
  await page.locator(`${setup} [data-testid=assistant-init-action]:not([disabled])`).waitFor();
}

async function waitForCompletion(page: Page) {
  await page.locator("#account-panel.active .connected-card h3", { hasText: "本机配置正常" }).waitFor();
}

describe("a run that completes", () => {
  it("downloads and installs a missing Codex, then writes the configuration and the scenarios", async () => {
    const page = await openSignedIn(rig, codexShell({ detect_codex_installation: missing, download_and_install_codex: { hold: true } }));
    await startWizard(page);
    await waitForCall(page, "download_and_install_codex");

    // The installer is being fetched: the panel shows the download with the service's figures.
    expect(await page.locator(`${setup}.active .setup-current-card h3`).textContent()).toBe("下载并安装 Codex");
    const panel = page.getByTestId("assistant-setup-download-panel");
    expect(await panel.locator(".setup-download-meta").textContent()).toBe("0%大小待确认 / 150 MB");
    expect(await page.locator(`${setup} .setup-note`).textContent()).toBe("正在下载 Codex 安装包");
    expect(await timeline(page)).toEqual(["done:完成", "active:进行中", "-:等待", "-:等待", "-:等待", "-:等待"]);
    expect(await stubCalls(page, "download_and_install_codex")).toEqual([
      { command: "download_and_install_codex", args: { input: installerInput } },
    ]);

    await stubEmit(page, progressEvent, {
      fileName: installer.fileName,
      phase: "download",
      downloadedBytes: 60 * MiB,
      totalBytes: 150 * MiB,
      percent: 40,
      bytesPerSecond: 1.5 * MiB,
    });
    await expect.poll(() => panel.locator(".setup-download-meta").textContent()).toBe("40%60.0 MB / 150 MB");
    expect(await panel.locator(".setup-download-stats strong").allTextContents()).toEqual([
      "60.0 MB / 150 MB",
      "1.5 MB/s",
      "1 分钟",
      installer.fileName,
    ]);
    expect(await panel.locator(".setup-download-track > *").evaluate((fill) => (fill as HTMLElement).style.width)).toBe("40%");
    for (const [width, height] of [
      [1180, 880],
      [760, 560],
    ]) {
      await page.setViewportSize({ width, height });
      await page.screenshot({ fullPage: true, path: artifactPath(`setup-downloading-${width}x${height}.png`) });
    }

    await stubEmit(page, progressEvent, { fileName: installer.fileName, phase: "install", downloadedBytes: 0 });
    await expect.poll(() => panel.locator(".setup-download-meta").textContent()).toBe("33%安装包已就绪，正在安装 Codex");
    await stubAnswer(page, "detect_codex_installation", installed);
    await releaseHeld(page, "download_and_install_codex", { ok: { path: "/tmp/x.msix", sha256: installer.sha256 } });
    await waitForCompletion(page);

    expect((await codexCommands(page)).filter((command) => command !== "detect_codex_installation")).toEqual([
      "download_and_install_codex",
      "check_pelmo_codex_config",
      "initialize_pelmo_codex_config",
      "prepare_pelmo_codex_desktop",
      "install_selected_pelmo_scenarios",
    ]);
    const [check] = await stubCalls(page, "check_pelmo_codex_config");
    const [write] = await stubCalls(page, "initialize_pelmo_codex_config");
    for (const call of [check, write]) {
      expect(call.args.input).toMatchObject({
        configRoot: "~/.codex",
        configToml: 'model_provider = "pelmo"\n',
        authJson: '{"OPENAI_API_KEY":"sk-fixture"}',
      });
      expect((call.args.input as { timestamp: string }).timestamp).toMatch(/^\d{8}T\d{6}Z$/);
    }
    expect(await stubCalls(page, "prepare_pelmo_codex_desktop")).toEqual([
      {
        command: "prepare_pelmo_codex_desktop",
        args: { input: { configRoot: "~/.codex", locale: "zh-CN", workspaceRoot: "~/Pelmo Workspace", restart: false } },
      },
    ]);
    const [scenarios] = await stubCalls(page, "install_selected_pelmo_scenarios");
    expect(scenarios.args.input).toMatchObject({
      sourceRoot: "~/.codex/pelmo-scenarios",
      targetRoot: "~/.codex/skills",
      scenarioIds: ["basic-coding", "basic-writing", "basic-analysis"],
    });
    const [bootstrap] = await apiRequests(rig.service, "/assistant/bootstrap");
    expect(bootstrap.headers.authorization).toMatch(/^Bearer session-/);

    // The account panel offers the launch and lists the installed base abilities.
    await page.locator("#account-panel button", { hasText: "启动 Codex" }).waitFor();
    expect(await page.locator("#account-panel .system-scene-strip span:not(.eyebrow)").allTextContents()).toEqual([
      "编码助手",
      "写作助手",
      "分析助手",
    ]);
    expect(await page.locator("#account-panel .scene-status").count()).toBe(0);
    for (const [width, height] of [
      [1180, 880],
      [760, 560],
    ]) {
      await page.setViewportSize({ width, height });
      await page.screenshot({ fullPage: true, path: artifactPath(`setup-completed-${width}x${height}.png`) });
    }
    const diagnostics = await diagnosticsText(page);
    expect(diagnostics).toContain("Codex 状态=已完成初始化准备");
    expect(diagnostics).not.toContain("待初始化");
    expect(errorLines(diagnostics)).toEqual([]);
  });

  it("goes from detect straight to the configuration when Codex is installed, and skips a matching write", async () => {
    const page = await openSignedIn(
      rig,
      codexShell({ check_pelmo_codex_config: { ok: { configRoot: "/home/li/.codex", matches: true } }, install_selected_pelmo_scenarios: { hold: true } }),
    );
    await startWizard(page);
    await waitForCall(page, "install_selected_pelmo_scenarios");
    expect(await timeline(page)).toEqual(["done:完成", "done:完成", "done:完成", "done:完成", "active:进行中", "-:等待"]);
    expect(await page.getByTestId("assistant-setup-download-panel").count()).toBe(0);
    expect(await page.locator(`${setup} .setup-summary-card`).textContent()).toBe("整体进度4 / 6安装默认场景");
    await page.screenshot({ fullPage: true, path: artifactPath("setup-scenarios-1180x880.png") });
    await releaseHeld(page, "install_selected_pelmo_scenarios", { ok: { installedIds: [] } });
    await waitForCompletion(page);
    expect((await codexCommands(page)).filter((command) => command !== "detect_codex_installation")).toEqual([
      "check_pelmo_codex_config",
      "prepare_pelmo_codex_desktop",
      "install_selected_pelmo_scenarios",
    ]);
    expect(await apiRequests(rig.service, "/downloads")).toEqual([]);
  });

  it("completes outside the native shell with every scenario of the bootstrap", async () => {
    const page = await openSignedIn(rig, undefined);
    await startWizard(page);
    await waitForCompletion(page);
    expect(await page.locator("#account-panel .system-scene-strip span:not(.eyebrow)").allTextContents()).toEqual([
      "编码助手",
      "写作助手",
      "分析助手",
    ]);
    // Outside the shell Codex is never detected, so the launch stays hidden.
    expect(await page.locator("#account-panel .status-line").textContent()).toBe("正在确认 Codex 安装状态");
    expect(await page.locator("#account-panel button", { hasText: "启动 Codex" }).count()).toBe(0);
    expect(await apiRequests(rig.service, "/downloads")).toEqual([]);
  });

  it("warns about failed default scenarios, completes, and records no base ability", async () => {
    const page = await openSignedIn(rig, codexShell({ install_selected_pelmo_scenarios: { err: "scenario is not managed by Pelmo" } }));
    await startWizard(page);
    await waitForCompletion(page);
    expect(await page.locator("#account-panel .scene-status").textContent()).toBe(
      "本机基础场景安装失败，账户配置已完成，可稍后在使用场景页重试。",
    );
    expect(await page.locator("#account-panel .system-scene-strip span:not(.eyebrow)").allTextContents()).toEqual([
      "日常编码",
      "文档写作",
      "资料分析",
    ]);
    expect(errorLines(await diagnosticsText(page))).toEqual([]);
  });

  it("still calls the scenario install, with two empty lists, for a bootstrap without scenarios", async () => {
    await rig.service.control("/bootstrap", { codexConfig: { configToml: "", authJson: "{}" }, scenarios: [] });
    const page = await openSignedIn(rig, codexShell());
    await startWizard(page);
    await waitForCompletion(page);
    const [scenarios] = await stubCalls(page, "install_selected_pelmo_scenarios");
    expect(scenarios.args.input).toMatchObject({ scenarioIds: [], scenarios: [] });
  });
});

interface FailureRow {
  name: string;
  shell?: StubScript;
  downloads?: unknown;
  bootstrapStatus?: number;
  phase: string;
  message: string;
  detail?: string;
  heading: string;
  rows: string[];
  modal: boolean;
  // Detections the run makes (one before the download, then the retries after the install).
  detections?: number;
}

const waiting = (n: number) => Array(n).fill("-:等待");
const failureRows: FailureRow[] = [
  {
    name: "no installer entry",
    shell: { detect_codex_installation: missing },
    downloads: { codexDesktop: {} },
    phase: "codex-download",
    message: "Codex 安装包暂时不可下载，请稍后重试或联系客服",
    heading: "当前步骤遇到问题",
    rows: ["done:完成", "failed:需处理", ...waiting(4)],
    modal: false,
  },
  {
    name: "an installer that is not available",
    shell: { detect_codex_installation: missing },
    downloads: { codexDesktop: { windowsX64: { ...installer, status: "maintenance" } } },
    phase: "codex-download",
    message: "Codex 安装包暂时不可下载，请稍后重试或联系客服",
    heading: "当前步骤遇到问题",
    rows: ["done:完成", "failed:需处理", ...waiting(4)],
    modal: false,
  },
  {
    name: "a failed automatic install",
    shell: { detect_codex_installation: missing, download_and_install_codex: { err: "failed to install Codex msix: 0x80073CF3" } },
    phase: "codex-install",
    message: "Codex 自动安装失败，请使用手动安装兜底或联系客服",
    detail: "failed to install Codex msix: 0x80073CF3",
    heading: "需要手动安装 Codex",
    rows: ["done:完成", "done:完成", "failed:需处理", ...waiting(3)],
    modal: true,
  },
  {
    name: "Codex still missing after five detections",
    shell: { detect_codex_installation: missing },
    phase: "codex-install",
    message: "Codex 安装后未检测到，请重新安装或联系客服",
    heading: "需要手动安装 Codex",
    rows: ["done:完成", "done:完成", "failed:需处理", ...waiting(3)],
    modal: false,
    detections: 6,
  },
  {
    name: "a failed bootstrap fetch",
    bootstrapStatus: 500,
    phase: "config",
    message: "当前账号连接信息获取失败，请检查网络后重试",
    detail: "Pelmo API request failed: 500",
    heading: "当前步骤遇到问题",
    rows: ["failed:需处理", ...waiting(5)],
    modal: false,
  },
  {
    name: "a failed configuration check",
    shell: { check_pelmo_codex_config: { err: "TOML parse error at line 1, column 5" } },
    phase: "config",
    message: "当前账号连接检查失败，请重新执行初始化或联系支持",
    detail: "TOML parse error at line 1, column 5",
    heading: "当前步骤遇到问题",
    rows: ["done:完成", "done:完成", "done:完成", "failed:需处理", ...waiting(2)],
    modal: false,
  },
  {
    name: "a failed configuration write",
    shell: { initialize_pelmo_codex_config: { err: "Permission denied (os error 13)" } },
    phase: "config",
    message: "当前账号连接写入失败，请重新执行初始化或联系支持",
    detail: "Permission denied (os error 13)",
    heading: "当前步骤遇到问题",
    rows: ["done:完成", "done:完成", "done:完成", "failed:需处理", ...waiting(2)],
    modal: false,
  },
  {
    name: "a failed Chinese interface",
    shell: { prepare_pelmo_codex_desktop: { err: "unsupported Codex locale" } },
    phase: "config",
    message: "Codex 中文界面准备失败，请重新执行初始化或联系支持",
    detail: "unsupported Codex locale",
    heading: "当前步骤遇到问题",
    rows: ["done:完成", "done:完成", "done:完成", "failed:需处理", ...waiting(2)],
    modal: false,
  },
  {
    name: "a detection the native side fails",
    shell: { detect_codex_installation: { err: " powershell command failed to run " } },
    phase: "unknown",
    message: "自动初始化遇到问题，请稍后重试或联系客服",
    detail: "powershell command failed to run",
    heading: "当前步骤遇到问题",
    rows: ["failed:需处理", ...waiting(5)],
    modal: false,
  },
];

describe("a run that fails", () => {
  it.each(failureRows)("$name", async (row) => {
    if (row.downloads) await rig.service.control("/downloads", row.downloads);
    if (row.bootstrapStatus) {
      await rig.service.control("/script", { method: "GET", path: "/assistant/bootstrap", status: row.bootstrapStatus });
    }
    const page = await openSignedIn(rig, codexShell(row.shell));
    const detectedBefore = (await stubCalls(page, "detect_codex_installation")).length;
    await startWizard(page);
    await waitForFailure(page);
    if (row.detections !== undefined) {
      expect((await stubCalls(page, "detect_codex_installation")).length - detectedBefore).toBe(row.detections);
    }

    expect(await alert(page).locator("h4").textContent()).toBe(row.heading);
    expect(await alert(page).locator("p").first().textContent()).toBe(row.message);
    expect(await timeline(page)).toEqual(row.rows);
    // The detail shows only in the manual-install alert.
    const detailShown = row.heading === "需要手动安装 Codex" && row.detail !== undefined;
    expect(await page.getByTestId("assistant-setup-error-detail").count()).toBe(detailShown ? 1 : 0);
    expect(await page.getByTestId("assistant-manual-codex-modal").count()).toBe(row.modal ? 1 : 0);
    if (row.modal) {
      expect(await page.getByTestId("assistant-manual-error-detail").textContent()).toBe(row.detail);
      // The modal covers the whole window, the sidebar too, until it is closed.
      await page.getByRole("button", { name: "关闭手动安装提示" }).click();
    }
    expect(await page.locator(".status-line, .scene-status").evaluateAll((lines) => lines.map((l) => l.textContent))).toContain(
      row.message,
    );

    const detail = row.detail ? `；${row.detail}` : "";
    expect(errorLines(await diagnosticsText(page))).toEqual([`最近错误=${row.phase}：${row.message}${detail}`]);
    await page.locator(".assistant-nav button", { hasText: "我的账户" }).click();
    expect(await page.locator("#account-panel .connected-card h3").textContent()).toBe("本机配置待完成");
    expect(await page.locator("#account-panel button", { hasText: "初始化 Codex" }).count()).toBe(1);
  }, 90_000);

  it("keeps one error line over two failures and turns a prepared machine back to idle", async () => {
    const page = await openSignedIn(rig, codexShell({ launch_codex_desktop: { err: "Codex is not installed" } }));
    await startWizard(page);
    await waitForCompletion(page);

    // A rejected launch leads to the setup panel's retry, and the second run fails.
    await page.locator("#account-panel button", { hasText: "启动 Codex" }).click();
    await page.locator(`${setup}.active .setup-inline-alert`).waitFor();
    await stubAnswer(page, "check_pelmo_codex_config", { err: "TOML parse error at line 3, column 1" });
    await page.getByTestId("assistant-init-action").click();
    await page.locator(`${setup} .setup-inline-alert p`, { hasText: "当前账号连接检查失败" }).waitFor();

    expect(errorLines(await diagnosticsText(page))).toEqual([
      "最近错误=config：当前账号连接检查失败，请重新执行初始化或联系支持；TOML parse error at line 3, column 1",
    ]);
    await page.locator(".assistant-nav button", { hasText: "我的账户" }).click();
    expect(await page.locator("#account-panel .connected-card h3").textContent()).toBe("本机配置待完成");
    expect(await page.locator("#account-panel button", { hasText: "启动 Codex" }).count()).toBe(0);
  });
});

describe("the manual install", () => {
  async function failedInstall(overrides: StubScript = {}) {
    const page = await openSignedIn(
      rig,
      codexShell({ detect_codex_installation: missing, download_and_install_codex: { err: "failed to install Codex msix: 0x80073CF3" }, ...overrides }),
    );
    await startWizard(page);
    await waitForFailure(page);
    await page.getByTestId("assistant-manual-codex-modal").waitFor();
    return page;
  }
  const modal = (page: Page) => page.getByTestId("assistant-manual-codex-modal");

  it("shows the modal over the setup panel with the kept installer", async () => {
    const page = await failedInstall();
    expect(await modal(page).locator(".setup-file-row").textContent()).toBe(`${installer.fileName}150 MB已下载`);
    expect(await alert(page).locator(".setup-file-row").textContent()).toBe(`${installer.fileName}150 MB已保留在本机`);
    for (const [width, height] of [
      [1180, 880],
      [760, 560],
    ]) {
      await page.setViewportSize({ width, height });
      await page.screenshot({ fullPage: true, path: artifactPath(`setup-manual-modal-${width}x${height}.png`) });
    }
    // A click on the mask leaves it open; the close button hides it and keeps the alert.
    await modal(page).click({ position: { x: 5, y: 5 } });
    expect(await modal(page).count()).toBe(1);
    await page.getByRole("button", { name: "关闭手动安装提示" }).click();
    expect(await modal(page).count()).toBe(0);
    expect(await alert(page).locator("h4").textContent()).toBe("需要手动安装 Codex");
  });

  it("opens the kept installer from the modal", async () => {
    const page = await failedInstall();
    await modal(page).getByRole("button", { name: "打开安装包" }).click();
    await expect.poll(() => modal(page).count()).toBe(0);
    expect(await stubCalls(page, "open_downloaded_installer")).toEqual([
      { command: "open_downloaded_installer", args: { input: installerInput } },
    ]);
    expect(await stubCalls(page, "download_and_open_installer")).toEqual([]);
    expect(await alert(page).locator("p").first().textContent()).toBe("Codex 自动安装失败，请使用手动安装兜底或联系客服");
  });

  it("downloads the installer again when the kept one is gone, then asks to install it by hand", async () => {
    const page = await failedInstall({
      open_downloaded_installer: { err: "installer not found in the download folder" },
      download_and_open_installer: { hold: true },
    });
    await modal(page).getByRole("button", { name: "打开安装包" }).click();
    await waitForCall(page, "download_and_open_installer");
    expect(await modal(page).count()).toBe(0);
    expect(await page.getByTestId("assistant-setup-download-panel").locator(".setup-download-meta").textContent()).toBe(
      "0%大小待确认 / 150 MB",
    );
    expect(await page.locator(`${setup} .setup-note`).textContent()).toBe("正在下载 Codex 安装包");
    await releaseHeld(page, "download_and_open_installer", { ok: { path: "/tmp/x.msix", sha256: installer.sha256 } });
    await alert(page).locator("p", { hasText: "请在打开的安装包里完成 Codex 安装，安装完成后回到这里重新检测。" }).waitFor();
    expect(await stubCalls(page, "download_and_open_installer")).toEqual([
      { command: "download_and_open_installer", args: { input: installerInput } },
    ]);
    expect(await timeline(page)).toEqual(["done:完成", "done:完成", "failed:需处理", ...waiting(3)]);
    // The manual path writes no diagnostics line of its own.
    expect(errorLines(await diagnosticsText(page))).toEqual([
      "最近错误=codex-install：Codex 自动安装失败，请使用手动安装兜底或联系客服；failed to install Codex msix: 0x80073CF3",
    ]);
  });

  it("downloads and opens the installer from the alert, and reports a failed download", async () => {
    const page = await failedInstall({ download_and_open_installer: { err: "HTTP status client error (404 Not Found)" } });
    await page.getByRole("button", { name: "关闭手动安装提示" }).click();
    await page.getByTestId("assistant-download-codex").click();
    await alert(page).locator("h4", { hasText: "当前步骤遇到问题" }).waitFor();
    expect(await alert(page).locator("p").textContent()).toBe("Codex 安装包下载失败，请稍后重试或联系客服");
    expect(await timeline(page)).toEqual(["done:完成", "failed:需处理", ...waiting(4)]);
    expect(await stubCalls(page, "open_downloaded_installer")).toEqual([]);
  });

  it("runs the whole wizard again from the modal once the user has installed Codex", async () => {
    const page = await failedInstall();
    await stubAnswer(page, "detect_codex_installation", installed);
    await modal(page).getByRole("button", { name: "我已安装，重新检测" }).click();
    await waitForCompletion(page);
    expect(errorLines(await diagnosticsText(page))).toHaveLength(1);
  });
});
