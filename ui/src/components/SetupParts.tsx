import { formatBytes } from "../format/download";
import type { DownloadProgress } from "../native";

// Small pieces shared by the setup panel and the manual-install modal.

export interface InstallerFileInfo {
  status?: string;
  fileName?: string;
  sizeBytes?: number;
}

// The kept installer's name and size, as the manual-install alert and modal show it.
export function InstallerFileRow(props: {
  installer: InstallerFileInfo;
  downloadProgress: DownloadProgress | null;
  note: string;
}) {
  const { installer, downloadProgress } = props;
  return (
    <div className="setup-file-row">
      <span>{installer.fileName || "Codex 安装包"}</span>
      <span>{formatBytes(installer.sizeBytes ?? downloadProgress?.totalBytes)}</span>
      <span>{props.note}</span>
    </div>
  );
}

// A button that runs the whole wizard again; it reads busyLabel and is disabled while a run is on.
export function RerunWizardButton(props: {
  className: string;
  label: string;
  busyLabel: string;
  initializing: boolean;
  testId?: string;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      className={props.className}
      data-testid={props.testId}
      disabled={props.initializing}
      onClick={props.onClick}
    >
      {props.initializing ? props.busyLabel : props.label}
    </button>
  );
}
