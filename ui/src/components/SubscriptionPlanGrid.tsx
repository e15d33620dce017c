import { useState, type ReactNode } from "react";
import type { PointsOffer, SubscriptionPlan } from "../data/plans";

export interface PlanActionOptions {
  actionClassName: string;
  selected: boolean;
}

export interface SubscriptionPlanGridProps {
  plans: readonly SubscriptionPlan[];
  renderPlanAction: (plan: SubscriptionPlan, options: PlanActionOptions) => ReactNode;
  selectedPlanId?: string;
  defaultSelectedPlanId?: string;
  onSelectedPlanChange?: (planId: string) => void;
}

export const selectedPlanActionClass = "btn primary pelmo-plan-action pelmo-plan-action-primary";
export const planActionClass = "btn outline pelmo-plan-action";

// The three point lines of a plan or pack card, plain integers.
export function PointsLines({ name, purchasedPelPoints, bonusPelPoints, totalPelPoints }: PointsOffer) {
  return (
    <ul className="pelmo-points-lines" aria-label={`${name}岚点额度`}>
      <li>买 {purchasedPelPoints} 岚点</li>
      <li>送 {bonusPelPoints} 岚点</li>
      <li>最终得 {totalPelPoints} 岚点</li>
    </ul>
  );
}

function initialPlanId(plans: readonly SubscriptionPlan[], defaultSelectedPlanId?: string): string | undefined {
  return defaultSelectedPlanId ?? (plans.find((plan) => plan.recommended) ?? plans[0])?.id;
}

// Monthly plans as cards. The selection is the caller's when it passes `selectedPlanId`, else the
// grid's own, which starts at the default, else the recommended plan, else the first.
export function SubscriptionPlanGrid({
  plans,
  renderPlanAction,
  selectedPlanId,
  defaultSelectedPlanId,
  onSelectedPlanChange,
}: SubscriptionPlanGridProps) {
  const [ownChoice, setOwnChoice] = useState(() => initialPlanId(plans, defaultSelectedPlanId));
  const controlled = selectedPlanId !== undefined;
  const selectedId = controlled ? selectedPlanId : ownChoice;

  const select = (planId: string) => {
    if (!controlled) setOwnChoice(planId);
    onSelectedPlanChange?.(planId);
  };

  return (
    <div className="pelmo-plan-grid">
      {plans.map((plan) => {
        const selected = plan.id === selectedId;
        return (
          <article
            key={plan.id}
            className={selected ? "pelmo-plan-card selected" : "pelmo-plan-card"}
            aria-current={selected ? "true" : undefined}
            onClick={() => select(plan.id)}
          >
            <span className="pelmo-plan-badge">{plan.label}</span>
            {selected && <span className="pelmo-selected-badge">当前选择</span>}
            <h3>{plan.name}</h3>
            <strong className="pelmo-plan-price">{plan.price}</strong>
            <PointsLines {...plan} />
            <p className="pelmo-plan-audience">{plan.audience}</p>
            <p className="pelmo-plan-description">{plan.description}</p>
            {renderPlanAction(plan, { actionClassName: selected ? selectedPlanActionClass : planActionClass, selected })}
          </article>
        );
      })}
    </div>
  );
}
