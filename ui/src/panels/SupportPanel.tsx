// The help centre and the diagnostics text.
export interface SupportPanelProps {
  className: string;
}

export function SupportPanel({ className }: SupportPanelProps) {
  return <div id="support-panel" className={className} />;
}
