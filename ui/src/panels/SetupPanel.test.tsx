import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { DownloadProgress } from "../native";
import { SetupPanel, type SetupPanelState } from "./SetupPanel";

afterEach(cleanup);

const MiB = 1024 * 1024;
const installer = { status: "available", downloadUrl: "http://x/Codex.msix", fileName: "Codex.msix", sizeBytes: 150 * MiB };
const installFailure = {
  phase: "codex-install" as const,
  message: "Codex 自动安装失败，请使用手动安装兜底或联系客服",
  detail: "Add-AppxPackage failed: 0x80073CF3",
};

function downloading(overrides: Partial<DownloadProgress> = {}): DownloadProgress {
  return {
    fileName: "Codex.msix",
    phase: "download",
    downloadedBytes: 30 * MiB,
    totalBytes: 150 * MiB,
    percent: 20,
    bytesPerSecond: 2 * MiB,
    ...overrides,
  };
}

function renderPanel(overrides: Partial<SetupPanelState> = {}) {
  const handlers = {
    onStartInitialization: vi.fn(),
    onManualInstallerDownload: vi.fn(),
    onOpenDownloadedInstaller: vi.fn(),
    onOpenSupport: vi.fn(),
    onCloseManualModal: vi.fn(),
  };
  const state: SetupPanelState = {
    setupState: "idle",
    setupStep: "detect",
    setupError: null,
    initializing: false,
    manualInstallBusy: false,
    manualModalOpen: false,
    downloadProgress: null,
    codexDownloadInfo: null,
    statusMessage: "",
    ...overrides,
  };
  const { container } = render(<SetupPanel className="assistant-panel active" state={state} {...handlers} />);
  return { container, handlers };
}

const text = (element: Element | null) => element?.textContent ?? null;

describe("SetupPanel", () => {
  it("shows the hero, the summary and the current step while detecting, with the status note", () => {
    const { container } = renderPanel({ statusMessage: "正在检测 Codex 是否已安装" });
    const panel = container.querySelector("#setup-panel")!;
    expect(panel.className).toBe("assistant-panel active");
    expect(text(panel.querySelector(".setup-hero .eyebrow"))).toBe("一次性准备");
    expect(text(panel.querySelector(".setup-hero h2"))).toBe("正在准备本机环境");
    const summary = screen.getByLabelText("整体初始化进度");
    expect(summary.className).toBe("setup-summary-card");
    expect(text(summary)).toBe("整体进度0 / 6检测 Codex");
    expect(text(panel.querySelector(".setup-state-chip"))).toBe("当前步骤");
    expect(text(panel.querySelector(".setup-current-card h3"))).toBe("检测 Codex");
    expect(text(panel.querySelector(".setup-current-card > p"))).toBe("确认本机是否已经安装 Codex。");
    expect(panel.querySelector("[data-testid=assistant-setup-download-panel]")).toBeNull();
    expect(panel.querySelector(".setup-inline-alert")).toBeNull();
    expect(text(screen.getByRole("status"))).toBe("正在检测 Codex 是否已安装");
  });

  it("falls back to the keep-open note when there is no status", () => {
    renderPanel({ setupStep: "config" });
    expect(text(screen.getByRole("status"))).toBe("正在继续处理，请保持应用打开。");
  });

  it("draws the download figures while the installer downloads", () => {
    const { container } = renderPanel({ setupStep: "download", downloadProgress: downloading(), codexDownloadInfo: installer });
    expect(text(container.querySelector(".setup-current-card h3"))).toBe("下载并安装 Codex");
    const panel = screen.getByTestId("assistant-setup-download-panel");
    expect(text(panel.querySelector(".setup-download-meta"))).toBe("20%30.0 MB / 150 MB");
    const track = screen.getByLabelText("Codex 下载进度");
    expect(track.className).toBe("setup-download-track");
    expect((track.firstElementChild as HTMLElement).style.width).toBe("20%");
    const figures = Array.from(panel.querySelectorAll(".setup-download-stats > *")).map((figure) => [
      text(figure.querySelector("span")),
      text(figure.querySelector("strong")),
    ]);
    expect(figures).toEqual([
      ["下载进度", "30.0 MB / 150 MB"],
      ["下载速度", "2.0 MB/s"],
      ["预计剩余", "1 分钟"],
      ["安装包", "Codex.msix"],
    ]);
  });

  it("draws an unknown percent as a 12 % bar in progress, the file name from the progress", () => {
    renderPanel({
      setupStep: "download",
      downloadProgress: downloading({ fileName: "from-event.msix", percent: null, totalBytes: null, bytesPerSecond: null }),
    });
    const panel = screen.getByTestId("assistant-setup-download-panel");
    expect(text(panel.querySelector(".setup-download-meta strong"))).toBe("处理中");
    expect((screen.getByLabelText("Codex 下载进度").firstElementChild as HTMLElement).style.width).toBe("12%");
    expect(Array.from(panel.querySelectorAll(".setup-download-stats strong"), text)).toEqual([
      "已下载 30.0 MB",
      "计算中",
      "计算中",
      "from-event.msix",
    ]);
  });

  it("offers the manual install in the alert, with the detail and the kept file", () => {
    const { container, handlers } = renderPanel({
      setupStep: "install",
      setupError: installFailure,
      codexDownloadInfo: installer,
      downloadProgress: downloading({ phase: "install" }),
    });
    const card = container.querySelector(".setup-current-card")!;
    expect(card.className).toBe("setup-current-card needs-action");
    expect(text(card.querySelector(".setup-state-chip"))).toBe("需要处理");
    expect(card.querySelector(".setup-state-chip")!.className).toBe("setup-state-chip error");
    expect(text(card.querySelector("h3"))).toBe("需要手动安装 Codex");
    const alert = screen.getByRole("alert");
    expect(text(alert.querySelector("h4"))).toBe("需要手动安装 Codex");
    expect(text(alert.querySelector("p"))).toBe(installFailure.message);
    expect(text(screen.getByTestId("assistant-setup-error-detail"))).toBe(installFailure.detail);
    expect(Array.from(alert.querySelectorAll(".setup-file-row span"), text)).toEqual(["Codex.msix", "150 MB", "已保留在本机"]);
    expect(screen.queryByRole("status")).toBeNull();
    expect(text(screen.getByTestId("assistant-setup-download-panel").querySelector("strong"))).toBe("100%");

    fireEvent.click(screen.getByTestId("assistant-download-codex"));
    fireEvent.click(screen.getByTestId("assistant-init-action"));
    fireEvent.click(within(card as HTMLElement).getByText("联系支持"));
    expect(handlers.onManualInstallerDownload).toHaveBeenCalledTimes(1);
    expect(handlers.onStartInitialization).toHaveBeenCalledTimes(1);
    expect(handlers.onOpenSupport).toHaveBeenCalledTimes(1);
    expect(screen.queryByTestId("assistant-manual-codex-modal")).toBeNull();
  });

  it.each<[string, Partial<SetupPanelState>, string, boolean, string, boolean]>([
    ["busy", { manualInstallBusy: true }, "正在打开", true, "我已安装，重新检测", false],
    ["detecting again", { initializing: true }, "打开安装包", false, "检测中", true],
    ["an installer no longer available", { codexDownloadInfo: { ...installer, status: "offline" } }, "打开安装包", true, "我已安装，重新检测", false],
  ])("labels and disables the alert's buttons while %s", (_, overrides, openText, openDisabled, checkText, checkDisabled) => {
    renderPanel({ setupStep: "install", setupError: installFailure, codexDownloadInfo: installer, ...overrides });
    const open = screen.getByTestId("assistant-download-codex") as HTMLButtonElement;
    const check = screen.getByTestId("assistant-init-action") as HTMLButtonElement;
    expect([text(open), open.disabled, text(check), check.disabled]).toEqual([openText, openDisabled, checkText, checkDisabled]);
  });

  it("shows the size from the progress and a generic name when the installer lacks them", () => {
    renderPanel({
      setupStep: "install",
      setupError: { phase: "codex-install", message: "Codex 安装后未检测到，请重新安装或联系客服" },
      codexDownloadInfo: { status: "available" },
      downloadProgress: downloading({ totalBytes: 1536 }),
    });
    const alert = screen.getByRole("alert");
    expect(Array.from(alert.querySelectorAll(".setup-file-row span"), text)).toEqual(["Codex 安装包", "1.5 KB", "已保留在本机"]);
    expect(screen.queryByTestId("assistant-setup-error-detail")).toBeNull();
  });

  it("shows a failure of another phase as the generic alert without its detail", () => {
    const { container, handlers } = renderPanel({
      setupStep: "config",
      setupError: { phase: "config", message: "当前账号连接写入失败，请重新执行初始化或联系支持", detail: "denied" },
      statusMessage: "当前账号连接写入失败，请重新执行初始化或联系支持",
    });
    const alert = screen.getByRole("alert");
    expect(text(alert.querySelector("h4"))).toBe("当前步骤遇到问题");
    expect(Array.from(alert.querySelectorAll("p"), text)).toEqual(["当前账号连接写入失败，请重新执行初始化或联系支持"]);
    expect(alert.querySelector("pre")).toBeNull();
    expect(text(container.querySelector(".setup-state-chip"))).toBe("当前步骤");
    const retry = screen.getByTestId("assistant-init-action");
    expect(text(retry)).toBe("重新尝试");
    fireEvent.click(retry);
    fireEvent.click(within(alert).getByText("联系支持"));
    expect(handlers.onStartInitialization).toHaveBeenCalledTimes(1);
    expect(handlers.onOpenSupport).toHaveBeenCalledTimes(1);
  });

  it("reads the retry button as retrying while a run is in progress", () => {
    renderPanel({ setupError: { phase: "unknown", message: "m" }, initializing: true });
    const retry = screen.getByTestId("assistant-init-action") as HTMLButtonElement;
    expect([text(retry), retry.disabled]).toEqual(["重试中", true]);
  });

  it("lists the timeline with badges, labels and classes", () => {
    const { container } = renderPanel({
      setupStep: "install",
      setupError: { phase: "codex-install", message: "m" },
    });
    const rows = Array.from(container.querySelectorAll(".setup-timeline-card .setup-list li"));
    expect(text(container.querySelector(".setup-timeline-card h3"))).toBe("准备步骤");
    expect(rows.map((row) => [row.className, text(row.querySelector(".setup-step-badge")), text(row.lastElementChild)])).toEqual([
      ["done", "✓", "完成"],
      ["done", "✓", "完成"],
      ["failed", "3", "需处理"],
      ["", "4", "等待"],
      ["", "5", "等待"],
      ["", "6", "等待"],
    ]);
    expect(text(rows[3].querySelector("strong"))).toBe("写入 Pelmo 配置");
  });

  it("reads soon done on the last step", () => {
    const { container } = renderPanel({ setupStep: "complete" });
    expect(text(container.querySelector(".setup-state-chip"))).toBe("即将完成");
    expect(text(container.querySelector(".setup-current-card h3"))).toBe("完成初始化");
  });
});

describe("ManualInstallModal in the setup panel", () => {
  const failed = { setupStep: "install", setupError: installFailure, codexDownloadInfo: installer, manualModalOpen: true };

  it("shows the dialog with its texts, the detail and the downloaded file", () => {
    renderPanel(failed);
    const mask = screen.getByTestId("assistant-manual-codex-modal");
    expect(mask.className).toBe("modal-mask active setup-manual-modal");
    expect(mask.getAttribute("role")).toBe("presentation");
    const dialog = screen.getByRole("dialog", { name: "Codex 自动安装没有完成" });
    expect(dialog.className).toBe("modal-card setup-manual-card");
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(text(dialog.querySelector(".eyebrow"))).toBe("需要你确认一下");
    expect(text(dialog.querySelector("p"))).toBe("安装包已经下载到本机。请选择打开安装包手动完成安装，安装完成后回到这里重新检测。");
    expect(text(screen.getByTestId("assistant-manual-error-detail"))).toBe(installFailure.detail);
    expect(Array.from(dialog.querySelectorAll(".setup-file-row span"), text)).toEqual(["Codex.msix", "150 MB", "已下载"]);
  });

  it("runs its buttons, and the mask does not close it", () => {
    const { handlers } = renderPanel(failed);
    const dialog = screen.getByRole("dialog");
    fireEvent.click(screen.getByTestId("assistant-manual-codex-modal"));
    expect(handlers.onCloseManualModal).not.toHaveBeenCalled();
    fireEvent.click(within(dialog).getByRole("button", { name: "关闭手动安装提示" }));
    fireEvent.click(within(dialog).getByRole("button", { name: "打开安装包" }));
    fireEvent.click(within(dialog).getByRole("button", { name: "我已安装，重新检测" }));
    expect(handlers.onCloseManualModal).toHaveBeenCalledTimes(1);
    expect(handlers.onOpenDownloadedInstaller).toHaveBeenCalledTimes(1);
    expect(handlers.onManualInstallerDownload).not.toHaveBeenCalled();
    expect(handlers.onStartInitialization).toHaveBeenCalledTimes(1);
  });

  it("disables its buttons while busy, stays hidden once closed and leaves out a missing detail", () => {
    renderPanel({ ...failed, manualInstallBusy: true, initializing: true, codexDownloadInfo: { ...installer, status: "offline" } });
    const dialog = screen.getByRole("dialog");
    const [open, check] = ["正在打开", "检测中"].map((name) => within(dialog).getByRole("button", { name }) as HTMLButtonElement);
    expect([open.disabled, check.disabled]).toEqual([true, true]);
    cleanup();
    renderPanel({ ...failed, manualModalOpen: false });
    expect(screen.queryByTestId("assistant-manual-codex-modal")).toBeNull();
    cleanup();
    renderPanel({ ...failed, setupError: { phase: "codex-install", message: "m" } });
    expect(screen.queryByTestId("assistant-manual-error-detail")).toBeNull();
  });
});
