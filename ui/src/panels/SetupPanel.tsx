import { createPortal } from "react-dom";
import { ManualInstallModal } from "../components/ManualInstallModal";
import { InstallerFileRow, RerunWizardButton, type InstallerFileInfo } from "../components/SetupParts";
import { setupSteps } from "../data/setupSteps";
import {
  formatDownloadProgress,
  formatPercent,
  formatRemainingTime,
  formatSpeed,
} from "../format/download";
import type { DownloadProgress } from "../native";
import { deriveSetupView, type SetupView, type SetupViewState, type StepRowState } from "./setupView";

export interface SetupPanelState extends SetupViewState {
  codexDownloadInfo: InstallerFileInfo | null;
  initializing: boolean;
  statusMessage: string;
}

export interface SetupPanelProps {
  className: string;
  state: SetupPanelState;
  onStartInitialization: () => void;
  onManualInstallerDownload: () => void;
  onOpenDownloadedInstaller: () => void;
  onOpenSupport: () => void;
  onCloseManualModal: () => void;
}

const rowLabels: Record<StepRowState, string> = { done: "完成", failed: "需处理", active: "进行中", waiting: "等待" };

// The setup wizard's progress and what the user can do next. It owns no state: every button runs
// a handler of the wizard.
export function SetupPanel(props: SetupPanelProps) {
  const { state } = props;
  const view = deriveSetupView(state);
  const installerStep = state.setupStep === "download" || state.setupStep === "install";

  let chip = "当前步骤";
  if (view.manualInstallNeeded) chip = "需要处理";
  else if (state.setupStep === "complete") chip = "即将完成";

  let title = view.currentStep.title;
  let text = view.currentStep.description;
  if (view.manualInstallNeeded) {
    title = "需要手动安装 Codex";
    text = "自动安装没有完成。安装包已保留，请打开安装包手动完成安装，安装后回到这里重新检测。";
  } else if (installerStep) {
    title = "下载并安装 Codex";
    text = "Codex 安装包较大，下载会花一些时间。完成后系统会自动尝试安装到当前用户目录。";
  }

  return (
    <div id="setup-panel" className={props.className}>
      <div className="setup-hero">
        <div>
          <span className="eyebrow">一次性准备</span>
          <h2>正在准备本机环境</h2>
          <p>我们会自动完成 Codex 安装、账号连接和基础场景准备。遇到无法自动完成的步骤，会在当前环节给出处理方式。</p>
        </div>
        <section className="setup-summary-card" aria-label="整体初始化进度">
          <span>整体进度</span>
          <strong>
            {view.stepsDone} / {setupSteps.length}
          </strong>
          <span>{view.currentStep.title}</span>
        </section>
      </div>
      <section className="setup-workspace">
        <article className={view.manualInstallNeeded ? "setup-current-card needs-action" : "setup-current-card"}>
          <div className="setup-current-top">
            <span className={state.setupError ? "setup-state-chip error" : "setup-state-chip"}>{chip}</span>
            <button type="button" className="btn outline compact" onClick={props.onOpenSupport}>
              联系支持
            </button>
          </div>
          <h3>{title}</h3>
          <p>{text}</p>
          {view.downloadPanelShown && <DownloadPanel view={view} state={state} />}
          <NextAction {...props} view={view} />
        </article>
        <article className="setup-timeline-card">
          <h3>准备步骤</h3>
          <ol className="setup-list">
            {setupSteps.map((step, index) => {
              const rowState = view.rowStates[index];
              return (
                <li key={step.id} className={rowState === "waiting" ? undefined : rowState}>
                  <span className="setup-step-badge">{rowState === "done" ? "✓" : index + 1}</span>
                  <div>
                    <strong>{step.title}</strong>
                    <p>{step.description}</p>
                  </div>
                  <span>{rowLabels[rowState]}</span>
                </li>
              );
            })}
          </ol>
        </article>
      </section>
      {/* The modal covers the whole window, so it is drawn at the body: inside the panel, the
          panel's entry animation would make the panel its containing block. */}
      {view.modalShown &&
        createPortal(
          <ManualInstallModal
            setupError={state.setupError!}
            installer={state.codexDownloadInfo!}
            downloadProgress={state.downloadProgress}
            manualInstallBusy={state.manualInstallBusy}
            initializing={state.initializing}
            onClose={props.onCloseManualModal}
            onOpenDownloadedInstaller={props.onOpenDownloadedInstaller}
            onStartInitialization={props.onStartInitialization}
          />,
          document.body,
        )}
    </div>
  );
}

function DownloadPanel({ view, state }: { view: SetupView; state: SetupPanelState }) {
  const progress: DownloadProgress | null = state.downloadProgress;
  const progressText = formatDownloadProgress(progress, state.codexDownloadInfo);
  const bar = view.barPercent;
  const figures: [string, string][] = [
    ["下载进度", progressText],
    ["下载速度", formatSpeed(progress?.bytesPerSecond)],
    ["预计剩余", formatRemainingTime(progress)],
    ["安装包", state.codexDownloadInfo?.fileName || progress?.fileName || "Codex 安装包"],
  ];
  return (
    <div className="setup-download-panel" data-testid="assistant-setup-download-panel">
      <div className="setup-download-meta">
        <strong>{formatPercent(bar)}</strong>
        <span>{progressText}</span>
      </div>
      <div
        className="setup-download-track"
        role="progressbar"
        aria-label="Codex 下载进度"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={bar ?? undefined}
      >
        <div style={{ width: `${bar ?? 12}%` }} />
      </div>
      <div className="setup-download-stats">
        {figures.map(([caption, value]) => (
          <div key={caption}>
            <span>{caption}</span>
            <strong>{value}</strong>
          </div>
        ))}
      </div>
    </div>
  );
}

// Exactly one of: the manual-install alert, the generic failure alert, or the status note.
function NextAction(props: SetupPanelProps & { view: SetupView }) {
  const { state, view } = props;
  const error = state.setupError;
  if (view.manualInstallNeeded && error) {
    const installer = state.codexDownloadInfo!;
    return (
      <div className="setup-inline-alert" role="alert">
        <h4>需要手动安装 Codex</h4>
        <p>{error.message}</p>
        {error.detail && (
          <pre className="setup-error-detail" data-testid="assistant-setup-error-detail">
            {error.detail}
          </pre>
        )}
        <InstallerFileRow installer={installer} downloadProgress={state.downloadProgress} note="已保留在本机" />
        <div className="setup-actions inline">
          <button
            type="button"
            className="btn primary"
            data-testid="assistant-download-codex"
            disabled={state.manualInstallBusy || installer.status !== "available"}
            onClick={props.onManualInstallerDownload}
          >
            {state.manualInstallBusy ? "正在打开" : "打开安装包"}
          </button>
          <RerunWizardButton
            className="btn outline"
            testId="assistant-init-action"
            label="我已安装，重新检测"
            busyLabel="检测中"
            initializing={state.initializing}
            onClick={props.onStartInitialization}
          />
        </div>
      </div>
    );
  }
  if (error) {
    return (
      <div className="setup-inline-alert" role="alert">
        <h4>当前步骤遇到问题</h4>
        <p>{error.message}</p>
        <div className="setup-actions inline">
          <RerunWizardButton
            className="btn primary"
            testId="assistant-init-action"
            label="重新尝试"
            busyLabel="重试中"
            initializing={state.initializing}
            onClick={props.onStartInitialization}
          />
          <button type="button" className="btn outline" onClick={props.onOpenSupport}>
            联系支持
          </button>
        </div>
      </div>
    );
  }
  return (
    <p className="setup-note" role="status">
      {state.statusMessage || "正在继续处理，请保持应用打开。"}
    </p>
  );
}
