import { describe, expect, it } from "vitest";
import { faqItems, guideItems, searchFaq, searchGuides } from "./help";

const questions = (query: string) => searchFaq(query).map((item) => item.question);
const guides = (query: string) => searchGuides(query).map((item) => item.id);

describe("help search", () => {
  it("lists everything in order for an empty or blank query", () => {
    expect(questions("")).toEqual(faqItems.map((item) => item.question));
    expect(guides("   ")).toEqual(guideItems.map((item) => item.id));
  });

  it("finds Codex in any case in questions, answers, titles and descriptions", () => {
    for (const query of ["codex", " CODEX "]) {
      expect(questions(query)).toEqual(["余额会如何消耗？", "如何重新同步 Codex 配置？"]);
      expect(guides(query)).toEqual(["codex"]);
    }
  });

  it.each([
    ["an answer's words", "微信客服", ["如何重置我的密码？"], []],
    ["a description's words", "账单记录", [], ["balance"]],
    ["a title", "快速入门", [], ["quickstart"]],
    ["nothing", "退款", [], []],
  ])("matches %s", (_name, query, faq, guide) => {
    expect(questions(query)).toEqual(faq);
    expect(guides(query)).toEqual(guide);
  });

  it("joins question and answer with a space, so a query may span both", () => {
    const items = [{ question: "Alpha?", answer: "beta" }];
    expect(searchFaq("alpha? beta", items)).toEqual(items);
    expect(searchFaq("alpha?beta", items)).toEqual([]);
  });
});
