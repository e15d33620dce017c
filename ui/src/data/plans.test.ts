import { describe, expect, it } from "vitest";
import { rechargePacks, subscriptionPlans } from "./plans";

describe("plan and pack tables", () => {
  it.each([...subscriptionPlans, ...rechargePacks].map((offer) => [offer.id, offer] as const))(
    "%s: the total is what is bought plus what is given, and the price is in yuan",
    (_id, offer) => {
      expect(offer.totalPelPoints).toBe(offer.purchasedPelPoints + offer.bonusPelPoints);
      expect(offer.price).toMatch(/^\u00a5\d+$/);
    },
  );

  it("has one recommended plan and one highlighted pack", () => {
    expect(subscriptionPlans.filter((plan) => plan.recommended).map((plan) => plan.id)).toEqual(["standard-monthly"]);
    expect(rechargePacks.filter((pack) => pack.highlighted).map((pack) => pack.id)).toEqual(["recharge-648"]);
  });
});
