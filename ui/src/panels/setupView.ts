// What the setup panel derives from the page state at each render.
import { setupSteps, type SetupStep } from "../data/setupSteps";
import type { DownloadProgress } from "../native";
import type { SetupErrorState } from "../state";

export interface SetupViewState {
  setupState: "idle" | "prepared";
  setupStep: string;
  setupError: SetupErrorState | null;
  manualInstallBusy: boolean;
  manualModalOpen: boolean;
  downloadProgress: DownloadProgress | null;
  codexDownloadInfo: object | null;
}

export type StepRowState = "done" | "failed" | "active" | "waiting";

export interface SetupView {
  currentStepIndex: number;
  currentStep: SetupStep;
  stepsDone: number;
  overallPercent: number;
  barPercent: number | null;
  manualInstallNeeded: boolean;
  modalShown: boolean;
  downloadPanelShown: boolean;
  rowStates: StepRowState[];
}

export function deriveSetupView(state: SetupViewState): SetupView {
  const prepared = state.setupState === "prepared";
  const found = setupSteps.findIndex((step) => step.id === state.setupStep);
  const currentStepIndex = found < 0 ? 0 : found;
  const overallPercent = prepared
    ? 100
    : Math.max(8, Math.round(((currentStepIndex + 1) / setupSteps.length) * 100));

  const phase = state.downloadProgress?.phase;
  let barPercent: number | null;
  if (phase === "download") barPercent = state.downloadProgress!.percent;
  else if (state.setupStep === "complete" || prepared || (state.setupStep === "install" && phase === "install"))
    barPercent = 100;
  else barPercent = overallPercent;

  const manualInstallNeeded = state.setupError?.phase === "codex-install" && state.codexDownloadInfo != null;
  const inInstallerSteps = state.setupStep === "download" || state.setupStep === "install";
  const downloadPanelShown =
    (inInstallerSteps || manualInstallNeeded || state.manualInstallBusy) &&
    (state.codexDownloadInfo != null || state.downloadProgress != null || state.setupStep === "download");

  const rowStates = setupSteps.map((_, index): StepRowState => {
    if (prepared || index < currentStepIndex) return "done";
    if (index === currentStepIndex) return state.setupError ? "failed" : "active";
    return "waiting";
  });

  return {
    currentStepIndex,
    currentStep: setupSteps[currentStepIndex],
    stepsDone: prepared ? setupSteps.length : currentStepIndex,
    overallPercent,
    barPercent,
    manualInstallNeeded,
    modalShown: manualInstallNeeded && state.manualModalOpen,
    downloadPanelShown,
    rowStates,
  };
}
