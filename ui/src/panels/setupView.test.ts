import { describe, expect, it } from "vitest";
import type { DownloadProgress } from "../native";
import { deriveSetupView, type SetupViewState } from "./setupView";

const installer = { status: "available", downloadUrl: "http://x/Codex.msix", fileName: "Codex.msix", sizeBytes: 100 };

function state(overrides: Partial<SetupViewState>): SetupViewState {
  return {
    setupState: "idle",
    setupStep: "detect",
    setupError: null,
    manualInstallBusy: false,
    manualModalOpen: false,
    downloadProgress: null,
    codexDownloadInfo: null,
    ...overrides,
  };
}

function progress(phase: string, percent: number | null = null): DownloadProgress {
  return { fileName: "Codex.msix", phase, downloadedBytes: 0, totalBytes: null, percent, bytesPerSecond: null };
}

describe("deriveSetupView: steps and percentages", () => {
  it.each([
    ["detect", 0, 17],
    ["download", 1, 33],
    ["install", 2, 50],
    ["config", 3, 67],
    ["scenarios", 4, 83],
    ["complete", 5, 100],
    ["not-a-step", 0, 17],
  ])("step %s is at index %d, %d %% overall", (setupStep, index, percent) => {
    const view = deriveSetupView(state({ setupStep }));
    expect([view.currentStepIndex, view.stepsDone, view.overallPercent]).toEqual([index, index, percent]);
  });

  it("counts all six steps done and 100 % once prepared, whatever the step", () => {
    const view = deriveSetupView(state({ setupState: "prepared", setupStep: "config" }));
    expect([view.currentStep.id, view.stepsDone, view.overallPercent, view.barPercent]).toEqual(["config", 6, 100, 100]);
    expect(view.rowStates).toEqual(["done", "done", "done", "done", "done", "done"]);
  });
});

describe("deriveSetupView: the bar", () => {
  it.each<[string, Partial<SetupViewState>, number | null]>([
    ["a download's percent", { setupStep: "download", downloadProgress: progress("download", 42.5) }, 42.5],
    ["a download of unknown size", { setupStep: "download", downloadProgress: progress("download") }, null],
    ["a download while prepared", { setupState: "prepared", downloadProgress: progress("download", 7) }, 7],
    ["the overall percent while looking for the installer", { setupStep: "download", downloadProgress: progress("metadata") }, 33],
    ["full while installing", { setupStep: "install", downloadProgress: progress("install") }, 100],
    ["overall at install without the install phase", { setupStep: "install", downloadProgress: progress("verify") }, 50],
    ["full on the last step", { setupStep: "complete" }, 100],
    ["overall on config", { setupStep: "config", downloadProgress: progress("done") }, 67],
  ])("%s", (_, overrides, bar) => {
    expect(deriveSetupView(state(overrides)).barPercent).toBe(bar);
  });
});

describe("deriveSetupView: manual install, modal and download panel", () => {
  const installError = { phase: "codex-install" as const, message: "Codex 自动安装失败，请使用手动安装兜底或联系客服" };

  it.each<[string, Partial<SetupViewState>, [boolean, boolean, boolean]]>([
    ["Codex already installed, past the installer steps", { setupStep: "config" }, [false, false, false]],
    ["detecting", { setupStep: "detect" }, [false, false, false]],
    ["the download step before any info", { setupStep: "download" }, [false, false, true]],
    ["installing with a known installer", { setupStep: "install", codexDownloadInfo: installer }, [false, false, true]],
    ["the install step with nothing known", { setupStep: "install" }, [false, false, false]],
    [
      "an install failure with the modal open",
      { setupStep: "install", setupError: installError, codexDownloadInfo: installer, manualModalOpen: true },
      [true, true, true],
    ],
    [
      "an install failure after the modal was closed",
      { setupStep: "install", setupError: installError, codexDownloadInfo: installer },
      [true, false, true],
    ],
    [
      "an install failure without a known installer",
      { setupStep: "install", setupError: installError, manualModalOpen: true },
      [false, false, false],
    ],
    [
      "a download failure with a known installer",
      { setupStep: "download", setupError: { phase: "codex-download", message: "m" }, codexDownloadInfo: installer, manualModalOpen: true },
      [false, false, true],
    ],
    [
      "a manual download running on another step",
      { setupStep: "config", manualInstallBusy: true, downloadProgress: progress("download", 3) },
      [false, false, true],
    ],
    ["busy with nothing to show", { setupStep: "config", manualInstallBusy: true }, [false, false, false]],
  ])("%s", (_, overrides, [manual, modal, panel]) => {
    const view = deriveSetupView(state(overrides));
    expect([view.manualInstallNeeded, view.modalShown, view.downloadPanelShown]).toEqual([manual, modal, panel]);
  });
});

describe("deriveSetupView: timeline rows", () => {
  it.each<[string, Partial<SetupViewState>, string[]]>([
    ["at the start", {}, ["active", "waiting", "waiting", "waiting", "waiting", "waiting"]],
    ["Codex already installed, on config", { setupStep: "config" }, ["done", "done", "done", "active", "waiting", "waiting"]],
    [
      "failed on install",
      { setupStep: "install", setupError: { phase: "codex-install", message: "m" } },
      ["done", "done", "failed", "waiting", "waiting", "waiting"],
    ],
    ["on the last step", { setupStep: "complete" }, ["done", "done", "done", "done", "done", "active"]],
  ])("%s", (_, overrides, rows) => {
    expect(deriveSetupView(state(overrides)).rowStates).toEqual(rows);
  });
});
