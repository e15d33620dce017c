import type { SetupErrorState } from "../state";
import { InstallerFileRow, RerunWizardButton, type InstallerFileInfo } from "./SetupParts";
import type { DownloadProgress } from "../native";

export interface ManualInstallModalProps {
  setupError: SetupErrorState;
  installer: InstallerFileInfo;
  downloadProgress: DownloadProgress | null;
  manualInstallBusy: boolean;
  initializing: boolean;
  onClose: () => void;
  onOpenDownloadedInstaller: () => void;
  onStartInitialization: () => void;
}

// Shown after the automatic install failed: offers the installer that the failed run kept.
// A click on the mask does not close it; only "×" does.
export function ManualInstallModal(props: ManualInstallModalProps) {
  const { setupError, manualInstallBusy, initializing } = props;
  return (
    <div className="modal-mask active setup-manual-modal" data-testid="assistant-manual-codex-modal" role="presentation">
      <div className="modal-card setup-manual-card" role="dialog" aria-modal="true" aria-labelledby="manual-codex-title">
        <button type="button" className="modal-close" aria-label="关闭手动安装提示" onClick={props.onClose}>
          ×
        </button>
        <span className="eyebrow">需要你确认一下</span>
        <h3 id="manual-codex-title">Codex 自动安装没有完成</h3>
        <p>安装包已经下载到本机。请选择打开安装包手动完成安装，安装完成后回到这里重新检测。</p>
        {setupError.detail && (
          <pre className="setup-error-detail" data-testid="assistant-manual-error-detail">
            {setupError.detail}
          </pre>
        )}
        <InstallerFileRow installer={props.installer} downloadProgress={props.downloadProgress} note="已下载" />
        <div className="setup-actions inline">
          <button
            type="button"
            className="btn primary"
            disabled={manualInstallBusy}
            onClick={props.onOpenDownloadedInstaller}
          >
            {manualInstallBusy ? "正在打开" : "打开安装包"}
          </button>
          <RerunWizardButton
            className="btn outline"
            label="我已安装，重新检测"
            busyLabel="检测中"
            initializing={initializing}
            onClick={props.onStartInitialization}
          />
        </div>
      </div>
    </div>
  );
}
