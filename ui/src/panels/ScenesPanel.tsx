// The scenario catalogue.
export interface ScenesPanelProps {
  className: string;
}

export function ScenesPanel({ className }: ScenesPanelProps) {
  return <div id="scenes-panel" className={className} />;
}
