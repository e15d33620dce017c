import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { rechargePacks, subscriptionPlans, type SubscriptionPlan } from "../data/plans";
import { PaymentPromptModal } from "./PaymentPromptModal";
import { RechargePackGrid } from "./RechargePackGrid";
import { SubscriptionPlanGrid } from "./SubscriptionPlanGrid";
import { UpdatePill } from "./UpdatePill";

afterEach(cleanup);

const threePlans: SubscriptionPlan[] = [
  { ...subscriptionPlans[1], id: "a", name: "甲", recommended: false },
  { ...subscriptionPlans[0], id: "b", name: "乙", recommended: true },
  { ...subscriptionPlans[1], id: "c", name: "丙", recommended: false },
];

const planAction = (plan: SubscriptionPlan, { actionClassName }: { actionClassName: string }) => (
  <button type="button" className={actionClassName}>
    {plan.buttonLabel}
  </button>
);

function cards(container: HTMLElement) {
  return Array.from(container.querySelectorAll("article")).map((card) => ({
    name: card.querySelector("h3")!.textContent,
    className: card.className,
    current: card.getAttribute("aria-current"),
    badge: card.querySelector(".pelmo-selected-badge")?.textContent ?? null,
    action: card.querySelector("button")!.className,
  }));
}

const selectedOf = (container: HTMLElement) => cards(container).filter((card) => card.current === "true").map((c) => c.name);

describe("SubscriptionPlanGrid", () => {
  it("starts on the recommended plan and marks the selected card, its badge and its action", () => {
    const { container } = render(<SubscriptionPlanGrid plans={subscriptionPlans} renderPlanAction={planAction} />);
    expect(container.firstElementChild!.className).toBe("pelmo-plan-grid");
    expect(cards(container)).toEqual([
      {
        name: "标准包",
        className: "pelmo-plan-card selected",
        current: "true",
        badge: "当前选择",
        action: "btn primary pelmo-plan-action pelmo-plan-action-primary",
      },
      { name: "高级包", className: "pelmo-plan-card", current: null, badge: null, action: "btn outline pelmo-plan-action" },
    ]);
    const first = container.querySelector("article")!;
    expect(Array.from(first.children).map((child) => child.textContent)).toEqual([
      "日常推荐",
      "当前选择",
      "标准包",
      "¥228",
      "买 1380 岚点送 3170 岚点最终得 4550 岚点",
      "适合每天都想用 AI 的用户。",
      subscriptionPlans[0].description,
      "选择标准包",
    ]);
    expect(within(first).getByRole("list", { name: "标准包岚点额度" })).toBeTruthy();
  });

  it.each([
    ["the default given", "c", threePlans, "丙"],
    ["the recommended plan", undefined, threePlans, "乙"],
    ["the first plan when none is recommended", undefined, threePlans.map((p) => ({ ...p, recommended: false })), "甲"],
  ])("uncontrolled, starts on %s", (_name, defaultSelectedPlanId, plans, selected) => {
    const { container } = render(
      <SubscriptionPlanGrid plans={plans} renderPlanAction={planAction} defaultSelectedPlanId={defaultSelectedPlanId} />,
    );
    expect(selectedOf(container)).toEqual([selected]);
  });

  it("uncontrolled, a click anywhere on a card, its button too, moves the selection and reports it", () => {
    const changes = vi.fn();
    const { container } = render(
      <SubscriptionPlanGrid plans={threePlans} renderPlanAction={planAction} onSelectedPlanChange={changes} />,
    );
    fireEvent.click(screen.getAllByText(threePlans[2].description)[1]);
    expect(selectedOf(container)).toEqual(["丙"]);
    fireEvent.click(container.querySelectorAll("article button")[0]);
    expect(selectedOf(container)).toEqual(["甲"]);
    expect(changes.mock.calls).toEqual([["c"], ["a"]]);
  });

  it("controlled, shows the caller's choice and only reports clicks", () => {
    const changes = vi.fn();
    const { container, rerender } = render(
      <SubscriptionPlanGrid plans={threePlans} renderPlanAction={planAction} selectedPlanId="a" onSelectedPlanChange={changes} />,
    );
    fireEvent.click(container.querySelectorAll("article")[2]);
    expect(changes).toHaveBeenCalledWith("c");
    expect(selectedOf(container)).toEqual(["甲"]);
    rerender(<SubscriptionPlanGrid plans={threePlans} renderPlanAction={planAction} selectedPlanId="c" />);
    expect(selectedOf(container)).toEqual(["丙"]);
  });
});

describe("RechargePackGrid", () => {
  it("shows each pack labelled by its name, highlights the marked one and gives the action its class", () => {
    const render_ = vi.fn((pack, { actionClassName }) => <button className={actionClassName}>{pack.buttonLabel}</button>);
    const { container } = render(<RechargePackGrid packs={rechargePacks} renderPackAction={render_} />);
    const packCards = screen.getAllByRole("article");
    expect(packCards.map((card) => [card.getAttribute("aria-label"), card.className])).toEqual([
      ["日常补充包", "pelmo-recharge-pack-card"],
      ["Agent 入门包", "pelmo-recharge-pack-card"],
      ["Agent 重度包", "pelmo-recharge-pack-card highlighted"],
    ]);
    expect(Array.from(packCards[2].children).map((child) => child.textContent)).toEqual([
      "强烈推荐",
      "充值包",
      "Agent 重度包",
      "¥1088",
      "买 6480 岚点送 15550 岚点最终得 22030 岚点",
      "约对标官方 API $324 消耗",
      "适合高强度使用 Agent 的用户。",
      rechargePacks[2].description,
      "推荐购买",
    ]);
    expect(container.querySelectorAll("button.btn.primary.pelmo-recharge-pack-button")).toHaveLength(3);
    expect(render_.mock.calls.map(([pack]) => pack.id)).toEqual(["recharge-198", "recharge-328", "recharge-648"]);
  });
});

describe("PaymentPromptModal", () => {
  it("is absent without a message and an alert dialog with one, closed by its button", () => {
    const close = vi.fn();
    const { container, rerender } = render(<PaymentPromptModal message="" onClose={close} />);
    expect(container.innerHTML).toBe("");
    rerender(<PaymentPromptModal message="标准包 支付能力正在开通。" onClose={close} />);
    const dialog = screen.getByRole("alertdialog", { name: "支付能力正在开通" });
    expect(dialog.closest(".modal-mask")!.className).toBe("modal-mask payment-prompt active");
    expect(within(dialog).getByText("标准包 支付能力正在开通。")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "知道了" }));
    expect(close).toHaveBeenCalledTimes(1);
  });
});

describe("UpdatePill", () => {
  it.each([
    [false, null, "立即更新", false],
    [true, null, "更新中", true],
    [true, 0, "更新中 0%", true],
    [true, 99, "更新中 99%", true],
    [true, 100, "更新中 100%", true],
  ])("updating %s at %s reads %s", (updating, percent, label, disabled) => {
    const onUpdate = vi.fn();
    const { container } = render(<UpdatePill updating={updating} updatePercent={percent} onUpdate={onUpdate} />);
    expect(container.firstElementChild!.className).toBe("assistant-update-pill");
    expect(container.querySelector(".assistant-update-label")!.textContent).toBe("发现新版本");
    const button = screen.getByRole("button");
    expect([button.textContent, (button as HTMLButtonElement).disabled]).toEqual([label, disabled]);
    fireEvent.click(button);
    expect(onUpdate).toHaveBeenCalledTimes(disabled ? 0 : 1);
  });
});
