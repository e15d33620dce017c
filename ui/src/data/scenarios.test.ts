import { describe, expect, it } from "vitest";
import { allCategoriesLabel } from "../state";
import {
  baseScenarioIdsFor,
  mergeIds,
  scenarioBaseIds,
  scenarioCatalogue,
  scenarioCategories,
  visibleScenarios,
} from "./scenarios";

const ids = (rows: { id: string }[]) => rows.map((row) => row.id);

describe("the scenario catalogue", () => {
  it("has the ten rows in order, each with a base scenario", () => {
    expect(ids([...scenarioCatalogue])).toEqual([
      "founder-product-plan",
      "creator-short-video",
      "designer-release-note",
      "mentor-fundraising-bp",
      "marketer-xiaohongshu-note",
      "consultant-public-account",
      "teacher-complex-learning",
      "operator-execution-plan",
      "analyst-decision-analysis",
      "coach-learning-path",
    ]);
    expect(Object.keys(scenarioBaseIds).sort()).toEqual(ids([...scenarioCatalogue]).sort());
  });

  it("maps rows to their base scenarios and unknown ids to none, handing out copies", () => {
    expect(baseScenarioIdsFor("founder-product-plan")).toEqual(["basic-writing"]);
    expect(baseScenarioIdsFor("coach-learning-path")).toEqual(["basic-analysis"]);
    expect(baseScenarioIdsFor("no-such-row")).toEqual([]);
    expect(baseScenarioIdsFor("constructor")).toEqual([]);
    baseScenarioIdsFor("founder-product-plan").push("changed");
    expect(baseScenarioIdsFor("founder-product-plan")).toEqual(["basic-writing"]);
  });

  it("offers the all tab first, then each category once in the order it first occurs", () => {
    expect(scenarioCategories).toEqual([
      "全部",
      "写作方案",
      "短视频脚本",
      "写作发布",
      "方案策划",
      "爆款内容",
      "学习辅导",
      "效率工具",
      "决策分析",
    ]);
  });
});

describe("visibleScenarios", () => {
  it.each<[string, string, string, string[]]>([
    ["BP in upper case", allCategoriesLabel, "BP", ["mentor-fundraising-bp"]],
    ["bp in lower case with blanks around it", allCategoriesLabel, "  bp ", ["mentor-fundraising-bp"]],
    ["小红书", allCategoriesLabel, "小红书", ["marketer-xiaohongshu-note"]],
    ["the learning tab", "学习辅导", "", ["teacher-complex-learning", "coach-learning-path"]],
    ["the learning tab and a query of blanks", "学习辅导", "   ", ["teacher-complex-learning", "coach-learning-path"]],
    ["a query in another tab", "学习辅导", "BP", []],
    ["a query across the name and the category", allCategoriesLabel, "决策分析 决策", ["analyst-decision-analysis"]],
    ["a query across the audience and the usage", allCategoriesLabel, "的人。 输入会议", ["operator-execution-plan"]],
    ["the cost is not searched", allCategoriesLabel, "预计消耗", []],
    ["a tab must match exactly", "学习", "", []],
  ])("%s", (_, category, query, expected) => {
    expect(ids(visibleScenarios(category, query))).toEqual(expected);
  });

  it("shows every row of the all tab for a query of blanks", () => {
    expect(ids(visibleScenarios(allCategoriesLabel, " \t "))).toEqual(ids([...scenarioCatalogue]));
  });
});

describe("mergeIds", () => {
  it.each<[string[], string[], string[]]>([
    [[], [], []],
    [["a"], [], ["a"]],
    [[], ["b", "b"], ["b"]],
    [["a", "b"], ["b", "c", "a", "d"], ["a", "b", "c", "d"]],
    [["b", "a", "b"], ["a"], ["b", "a"]],
  ])("%j with %j gives %j", (first, second, merged) => {
    expect(mergeIds(first, second)).toEqual(merged);
  });
});
