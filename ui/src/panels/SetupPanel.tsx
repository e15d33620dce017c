// The setup panel: the wizard's steps, the download display and the manual install.
import type { AssistantAppState } from "../state";

export interface SetupPanelProps {
  className: string;
  state: AssistantAppState;
}

export function SetupPanel({ className, state }: SetupPanelProps) {
  return (
    <div id="setup-panel" className={className}>
      {state.setupError === null && (
        <p className="setup-note" role="status">
          {state.statusMessage || "正在继续处理，请保持应用打开。"}
        </p>
      )}
    </div>
  );
}
