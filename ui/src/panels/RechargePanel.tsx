// Plans, recharge packs and the payment prompt.
export interface RechargePanelProps {
  className: string;
}

export function RechargePanel({ className }: RechargePanelProps) {
  return <div id="recharge-panel" className={className} />;
}
