// The monthly plans and recharge packs the recharge panel shows. Prices and points are the page's
// own display data; nothing here is fetched.

// What a plan and a pack have in common: points bought, points given, their total (the sum).
export interface PointsOffer {
  id: string;
  name: string;
  label: string;
  price: string;
  purchasedPelPoints: number;
  bonusPelPoints: number;
  totalPelPoints: number;
  audience: string;
  description: string;
  buttonLabel: string;
}

export interface SubscriptionPlan extends PointsOffer {
  recommended: boolean;
}

export interface RechargePack extends PointsOffer {
  apiEquivalent: string;
  highlighted: boolean;
}

export const subscriptionPlans: readonly SubscriptionPlan[] = [
  {
    id: "standard-monthly",
    name: "标准包",
    label: "日常推荐",
    price: "¥228",
    purchasedPelPoints: 1380,
    bonusPelPoints: 3170,
    totalPelPoints: 4550,
    audience: "适合每天都想用 AI 的用户。",
    description: "写作、学习、看资料、做研究、日常办公都更顺手。比基础包额度更充足，适合长期日常使用。",
    buttonLabel: "选择标准包",
    recommended: true,
  },
  {
    id: "advanced-monthly",
    name: "高级包",
    label: "高阶使用",
    price: "¥398",
    purchasedPelPoints: 2410,
    bonusPelPoints: 5900,
    totalPelPoints: 8310,
    audience: "适合高强度使用岚栖 AI 的用户。",
    description: "面向更长上下文、更复杂研究和持续高频任务，额度更充足，适合深度使用 AI 与 Agent 工作流。",
    buttonLabel: "选择高级包",
    recommended: false,
  },
];

// The number in each id is not the price.
export const rechargePacks: readonly RechargePack[] = [
  {
    id: "recharge-198",
    name: "日常补充包",
    label: "额度补充",
    price: "¥328",
    purchasedPelPoints: 1980,
    bonusPelPoints: 3960,
    totalPelPoints: 5940,
    apiEquivalent: "约对标官方 API $87 消耗",
    audience: "适合月包额度不够的用户。",
    description: "继续处理资料、写作、研究和更多日常任务，不用因为额度不够中断工作。",
    buttonLabel: "补充岚点",
    highlighted: false,
  },
  {
    id: "recharge-328",
    name: "Agent 入门包",
    label: "尝试智能体",
    price: "¥538",
    purchasedPelPoints: 3280,
    bonusPelPoints: 7220,
    totalPelPoints: 10500,
    apiEquivalent: "约对标官方 API $155 消耗",
    audience: "适合想开始体验 Agent 智能体的用户。",
    description: "可以尝试各类 Agent 智能体，也适合批量整理资料、多任务处理和连续使用。",
    buttonLabel: "尝试 Agent",
    highlighted: false,
  },
  {
    id: "recharge-648",
    name: "Agent 重度包",
    label: "强烈推荐",
    price: "¥1088",
    purchasedPelPoints: 6480,
    bonusPelPoints: 15550,
    totalPelPoints: 22030,
    apiEquivalent: "约对标官方 API $324 消耗",
    audience: "适合高强度使用 Agent 的用户。",
    description: "推荐给想深度使用各类 Agent 智能体的人。适合长时间运行、批量处理、复杂研究和重度自动化任务。",
    buttonLabel: "推荐购买",
    highlighted: true,
  },
];

export const pricingIntro: readonly string[] = [
  "日常使用选月包，轻松上手。",
  "想体验各类 Agent 智能体，或跑批量任务、高强度任务，推荐补充岚点。",
];

export const apiEquivalentNote =
  "官方 API 对标为按同等模型消耗估算，实际消耗会因模型、任务复杂度和使用方式不同而变化。";
