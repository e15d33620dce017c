// The help centre's questions and guides, and its search.

export interface FaqItem {
  question: string;
  answer: string;
}

export interface GuideItem {
  id: string;
  title: string;
  description: string;
  icon: string;
}

export const faqItems: readonly FaqItem[] = [
  { question: "如何重置我的密码？", answer: "在登录页可直接切换注册；忘记密码时请联系微信客服协助重置。" },
  {
    question: "套餐和充值包有什么区别？",
    answer: "套餐适合持续使用，每月获得固定额度；充值包适合临时加量，余额可叠加使用。",
  },
  {
    question: "余额会如何消耗？",
    answer: "使用模型、场景或 Codex 能力时会按实际消耗扣减，可在账户页查看剩余额度。",
  },
  {
    question: "如何重新同步 Codex 配置？",
    answer: "进入“我的账户”，点击“重新执行初始化”，系统会为当前登录账号重新写入本机配置。",
  },
];

export const guideItems: readonly GuideItem[] = [
  { id: "quickstart", title: "快速入门", description: "5 分钟了解登录、初始化和开始使用的核心流程。", icon: "↗" },
  { id: "scenes", title: "使用场景", description: "安装适合写作、分析、内容和效率任务的预设场景。", icon: "✦" },
  { id: "balance", title: "充值与账单", description: "管理套餐、充值包、余额消耗和账单记录。", icon: "▭" },
  { id: "codex", title: "Codex 配置说明", description: "了解首次登录、切换账号和重新初始化时会发生什么。", icon: "⌁" },
];

// An entry matches when the trimmed, lower-cased query occurs in its two texts joined by a space.
function matches(query: string, first: string, second: string): boolean {
  const wanted = query.trim().toLowerCase();
  return wanted === "" || `${first.toLowerCase()} ${second.toLowerCase()}`.includes(wanted);
}

export function searchFaq(query: string, items: readonly FaqItem[] = faqItems): FaqItem[] {
  return items.filter((item) => matches(query, item.question, item.answer));
}

export function searchGuides(query: string, items: readonly GuideItem[] = guideItems): GuideItem[] {
  return items.filter((item) => matches(query, item.title, item.description));
}
