// The scenes panel's catalogue: display rows built into the page, the service's base scenarios
// behind each row, the category tabs and the filter of the panel.
import { allCategoriesLabel } from "../state";

export interface ScenarioCatalogueEntry {
  id: string;
  name: string;
  category: string;
  description: string;
  cost: string;
  audience: string;
  usage: string;
}

export const scenarioCatalogue: readonly ScenarioCatalogueEntry[] = [
  {
    id: "founder-product-plan",
    category: "写作方案",
    name: "创始人帮你写产品方案",
    cost: "预计消耗：12 岚点",
    description: "让创始人把一个想法写成能打动团队的产品方案。",
    audience: "需要把零散想法整理成产品方案、需求说明或提案的人。",
    usage: "输入想法、目标用户和约束条件，直接生成可继续修改的产品方案。",
  },
  {
    id: "creator-short-video",
    category: "短视频脚本",
    name: "Video Creator帮你写短视频脚本",
    cost: "预计消耗：8 岚点",
    description: "让 Video Creator 帮你把开头、冲突和结尾一次设计好。",
    audience: "需要做短视频、直播切片或爆点内容的人。",
    usage: "输入视频主题和目标平台，自动生成可拍摄的分镜脚本。",
  },
  {
    id: "designer-release-note",
    category: "写作发布",
    name: "设计总监帮你写产品发布稿",
    cost: "预计消耗：9 岚点",
    description: "让设计总监把发布内容写得克制、清楚、很高级。",
    audience: "要发布新产品、功能更新或版本公告的人。",
    usage: "输入功能信息和发布目标，生成适合对外发布的文案。",
  },
  {
    id: "mentor-fundraising-bp",
    category: "方案策划",
    name: "Startup Mentor帮你写融资BP",
    cost: "预计消耗：12 岚点",
    description: "让 Startup Mentor 把你的想法写成投资人愿意看的融资BP。",
    audience: "正在准备融资材料、项目计划或商业提案的人。",
    usage: "输入项目背景、市场机会和商业模式，生成可继续打磨的融资BP。",
  },
  {
    id: "marketer-xiaohongshu-note",
    category: "爆款内容",
    name: "Brand Marketer帮你写小红书笔记",
    cost: "预计消耗：5 岚点",
    description: "让 Brand Marketer 帮你把内容做得更有传播感。",
    audience: "要做种草、分享和流量内容的人。",
    usage: "输入卖点、风格和人群，自动生成适合小红书的笔记。",
  },
  {
    id: "consultant-public-account",
    category: "爆款内容",
    name: "商业顾问帮你写公众号文章",
    cost: "预计消耗：8 岚点",
    description: "让商业顾问把商业洞察写成一篇想转发的公众号文章。",
    audience: "想把观点、案例和商业判断写成文章的人。",
    usage: "输入主题、观点和案例，自动生成适合公众号发布的成稿。",
  },
  {
    id: "teacher-complex-learning",
    category: "学习辅导",
    name: "物理老师帮你讲复杂知识",
    cost: "预计消耗：6 岚点",
    description: "让物理老师把复杂问题讲到小白一听就懂。",
    audience: "想把知识讲清楚、学明白或教会别人的人。",
    usage: "输入概念或难题，自动拆成通俗易懂的解释。",
  },
  {
    id: "operator-execution-plan",
    category: "效率工具",
    name: "Ops Director帮你推进会议执行方案",
    cost: "预计消耗：6 岚点",
    description: "让 Ops Director 帮你把会议从讨论变成行动。",
    audience: "需要把会议纪要、行动项和负责人整理清楚的人。",
    usage: "输入会议结论，自动生成可执行的推进方案。",
  },
  {
    id: "analyst-decision-analysis",
    category: "决策分析",
    name: "Risk Analyst帮你做决策分析",
    cost: "预计消耗：7 岚点",
    description: "让 Risk Analyst 帮你看清偏差、风险和更优选择。",
    audience: "在多个选项之间犹豫、需要更理性判断的人。",
    usage: "输入备选方案和顾虑，输出结构化的决策分析。",
  },
  {
    id: "coach-learning-path",
    category: "学习辅导",
    name: "Learning Coach帮你做学习路线",
    cost: "预计消耗：7 岚点",
    description: "让 Learning Coach 帮你把学习路径排得清楚又能落地。",
    audience: "想系统学习一门技能、但不知道怎么开始的人。",
    usage: "输入目标和当前水平，自动生成分阶段学习路线。",
  },
];

// The service's scenario templates (bootstrap `scenarios` ids) that each catalogue row installs.
export const scenarioBaseIds: Readonly<Record<string, readonly string[]>> = {
  "founder-product-plan": ["basic-writing"],
  "creator-short-video": ["basic-writing"],
  "designer-release-note": ["basic-writing"],
  "mentor-fundraising-bp": ["basic-writing"],
  "marketer-xiaohongshu-note": ["basic-writing"],
  "consultant-public-account": ["basic-writing"],
  "teacher-complex-learning": ["basic-analysis"],
  "operator-execution-plan": ["basic-analysis"],
  "analyst-decision-analysis": ["basic-analysis"],
  "coach-learning-path": ["basic-analysis"],
};

export function baseScenarioIdsFor(catalogueId: string): string[] {
  return Object.hasOwn(scenarioBaseIds, catalogueId) ? [...scenarioBaseIds[catalogueId]] : [];
}

export const scenarioCategories: readonly string[] = [
  allCategoriesLabel,
  ...new Set(scenarioCatalogue.map((row) => row.category)),
];

// Rows of the selected tab whose joined text fields hold the query; a query may span two fields.
export function visibleScenarios(selectedCategory: string, sceneQuery: string): ScenarioCatalogueEntry[] {
  const query = sceneQuery.trim().toLowerCase();
  return scenarioCatalogue.filter((row) => {
    if (selectedCategory !== allCategoriesLabel && selectedCategory !== row.category) return false;
    if (!query) return true;
    const text = [row.name, row.category, row.description, row.audience, row.usage].join(" ").toLowerCase();
    return text.includes(query);
  });
}

// The union of two id lists, each id once, in the order of first occurrence.
export function mergeIds(first: readonly string[], second: readonly string[]): string[] {
  return [...new Set([...first, ...second])];
}
