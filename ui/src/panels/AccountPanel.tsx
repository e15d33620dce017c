// The account panel: balance, expiry, status and the local configuration actions.
import type { AssistantAppState } from "../state";

export interface AccountPanelProps {
  className: string;
  state: AssistantAppState;
}

export function AccountPanel({ className, state }: AccountPanelProps) {
  return (
    <div id="account-panel" className={className}>
      {state.statusMessage && <p className="scene-status">{state.statusMessage}</p>}
    </div>
  );
}
