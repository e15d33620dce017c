// Helpers of the setup, launch and scenes tests: a signed-in page over a shell stub whose Codex
// steps all succeed unless a test says otherwise.
import type { Page } from "playwright-core";
import type { PageRig, StubAnswer, StubScript } from "./rig";

export const MiB = 1024 * 1024;
export const account = { email: "li@pelmo.test", password: "secret-1" };

export const installer = {
  status: "available",
  downloadUrl: "https://download.pelmo.test/codex/Codex-x64.msix",
  fileName: "Codex-x64.msix",
  sha256: "ab".repeat(32),
  sizeBytes: 150 * MiB,
};
export const installerInput = { url: installer.downloadUrl, fileName: installer.fileName, sha256: installer.sha256 };

export const installed = { ok: { installed: true, path: "C:\\Codex\\Codex.exe", platform: "windows" } };
export const missing = { ok: { installed: false, path: null, platform: "windows" } };

// Every Codex step succeeds and Codex is installed.
export function codexShell(overrides: Partial<Record<string, StubAnswer | StubAnswer[]>> = {}): StubScript {
  return {
    save_assistant_token: { ok: null },
    clear_assistant_session: { ok: null },
    load_assistant_session: { ok: null },
    "plugin:updater|check": { ok: null },
    detect_codex_installation: installed,
    download_and_install_codex: { ok: { path: "/tmp/pelmo-downloads/Codex-x64.msix", sha256: installer.sha256 } },
    download_and_open_installer: { ok: { path: "/tmp/pelmo-downloads/Codex-x64.msix", sha256: installer.sha256 } },
    open_downloaded_installer: { ok: { path: "/tmp/pelmo-downloads/Codex-x64.msix" } },
    check_pelmo_codex_config: { ok: { configRoot: "/home/li/.codex", matches: false } },
    initialize_pelmo_codex_config: { ok: { configRoot: "/home/li/.codex", backupCreated: true } },
    prepare_pelmo_codex_desktop: { ok: { configRoot: "/home/li/.codex", locale: "zh-CN" } },
    install_selected_pelmo_scenarios: { ok: { installedIds: ["basic-coding", "basic-writing", "basic-analysis"] } },
    launch_codex_desktop: {
      ok: {
        launched: installed.ok,
        configProxy: { enabled: true, allowedHosts: ["chatgpt.com"], blockedHosts: [], bytesProxied: 0, closedReason: null },
      },
    },
    ...overrides,
  } as StubScript;
}

export async function resetService(rig: PageRig) {
  await rig.service.control("/reset", {});
  await rig.service.control("/users", account);
}

export async function signIn(page: Page) {
  await page.fill("#login-panel input[name=email]", account.email);
  await page.fill("#login-panel input[name=password]", account.password);
  await page.click(".auth-submit");
  await page.locator("#account-panel.active").waitFor();
}

// Opens the page, signs in and waits for the detection that follows the sign-in.
export async function openSignedIn(rig: PageRig, shell: StubScript | undefined, viewport?: { width: number; height: number }) {
  const { page } = await rig.open({ shell, viewport });
  await signIn(page);
  return page;
}

export async function startWizard(page: Page) {
  await page.locator("#account-panel button", { hasText: "初始化 Codex" }).click();
}

export function releaseHeld(page: Page, command: string, answer: StubAnswer): Promise<number> {
  return page.evaluate(
    ([name, value]) =>
      (window as unknown as { __PELMO_STUB__: { release(c: unknown, a: unknown): number } }).__PELMO_STUB__.release(name, value),
    [command, answer] as const,
  );
}

// Waits until a held command has been called (it is pending in the stub).
export async function waitForCall(page: Page, command: string, count = 1) {
  await page.waitForFunction(
    ([name, n]) =>
      (window as unknown as { __PELMO_STUB__: { calls: { command: string }[] } }).__PELMO_STUB__.calls.filter((c) => c.command === name)
        .length >= (n as number),
    [command, count] as const,
  );
}

// The native commands the page called, without the frame's own (updater, events).
export async function codexCommands(page: Page): Promise<string[]> {
  const calls = await page.evaluate(
    () => (window as unknown as { __PELMO_STUB__: { calls: { command: string }[] } }).__PELMO_STUB__.calls,
  );
  return calls.map((call) => call.command).filter((command) => !command.startsWith("plugin:") && !command.includes("assistant_"));
}

// The diagnostics text as the help centre's editor holds it.
export async function diagnosticsText(page: Page): Promise<string> {
  await page.locator(".assistant-nav button", { hasText: "帮助中心" }).click();
  const toggle = page.locator("#support-panel button", { hasText: "查看脱敏诊断信息" });
  if (await toggle.count()) await toggle.click();
  return page.locator("#support-panel textarea").inputValue();
}

export const errorLines = (text: string) => text.split("\n").filter((line) => line.startsWith("最近错误="));
