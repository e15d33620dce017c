import type { ReactNode } from "react";
import type { RechargePack } from "../data/plans";
import { PointsLines } from "./SubscriptionPlanGrid";

export interface PackActionOptions {
  actionClassName: string;
}

export interface RechargePackGridProps {
  packs: readonly RechargePack[];
  renderPackAction: (pack: RechargePack, options: PackActionOptions) => ReactNode;
}

export const packActionClass = "btn primary pelmo-recharge-pack-button";

export function RechargePackGrid({ packs, renderPackAction }: RechargePackGridProps) {
  return (
    <div className="pelmo-recharge-pack-grid">
      {packs.map((pack) => (
        <article
          key={pack.id}
          className={pack.highlighted ? "pelmo-recharge-pack-card highlighted" : "pelmo-recharge-pack-card"}
          aria-label={pack.name}
        >
          <span className="pelmo-recharge-pack-badge">{pack.label}</span>
          <span className="eyebrow">充值包</span>
          <h3>{pack.name}</h3>
          <strong className="pelmo-recharge-pack-price">{pack.price}</strong>
          <PointsLines {...pack} />
          <p className="pelmo-recharge-pack-api">{pack.apiEquivalent}</p>
          <p className="pelmo-recharge-pack-audience">{pack.audience}</p>
          <p className="pelmo-recharge-pack-description">{pack.description}</p>
          {renderPackAction(pack, { actionClassName: packActionClass })}
        </article>
      ))}
    </div>
  );
}
