// Plans and recharge packs; every buy button leads to the payment prompt.
import { RechargePackGrid } from "../components/RechargePackGrid";
import { SubscriptionPlanGrid } from "../components/SubscriptionPlanGrid";
import { apiEquivalentNote, pricingIntro, rechargePacks, subscriptionPlans } from "../data/plans";


export interface RechargePanelActions {
  purchase(name: string): void;
}

export interface RechargePanelProps {
  className: string;
  actions: RechargePanelActions;
}

export function RechargePanel({ className, actions }: RechargePanelProps) {
  const buyButton = (name: string, label: string, actionClassName: string) => (
    <button type="button" className={actionClassName} onClick={() => actions.purchase(name)}>
      {label}
    </button>
  );
  return (
    <div id="recharge-panel" className={className}>
      <div className="assistant-heading">
        <div>
          <span className="eyebrow">充值中心</span>
          <h2>套餐与充值包</h2>
          {pricingIntro.map((line) => (
            <p key={line}>{line}</p>
          ))}
        </div>
      </div>
      <section className="pricing-block">
        <span className="eyebrow">包月套餐</span>
        <h3>日常使用选月包</h3>
        <SubscriptionPlanGrid
          plans={subscriptionPlans}
          renderPlanAction={(plan, { actionClassName }) => buyButton(plan.name, plan.buttonLabel, actionClassName)}
        />
      </section>
      <section className="pricing-block">
        <span className="eyebrow">充值包</span>
        <h3>Agent 和高强度任务补充岚点</h3>
        <RechargePackGrid
          packs={rechargePacks}
          renderPackAction={(pack, { actionClassName }) => buyButton(pack.name, pack.buttonLabel, actionClassName)}
        />
      </section>
      <p className="pricing-api-note">{apiEquivalentNote}</p>
    </div>
  );
}
