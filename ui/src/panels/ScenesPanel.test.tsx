import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { scenarioCatalogue } from "../data/scenarios";
import { ScenesPanel, type ScenesPanelState } from "./ScenesPanel";

afterEach(cleanup);

function renderPanel(overrides: Partial<ScenesPanelState> = {}) {
  const handlers = {
    onSelectCategory: vi.fn(),
    onSceneQueryChange: vi.fn(),
    onInstallScenario: vi.fn(),
    onToggleScenarioDetail: vi.fn(),
  };
  const state: ScenesPanelState = {
    selectedCategory: "全部",
    sceneQuery: "",
    installingScenarioId: null,
    openScenarioDetailId: null,
    installedCatalogueIds: [],
    ...overrides,
  };
  const { container } = render(<ScenesPanel className="assistant-panel active" state={state} {...handlers} />);
  return { container, handlers };
}

const cards = (container: Element) => Array.from(container.querySelectorAll("article.scene-card"));
const installButton = (id: string) => screen.getByTestId(`assistant-scene-install-${id}`) as HTMLButtonElement;

describe("ScenesPanel", () => {
  it("shows the heading, nine tabs with the selected one pressed, and the search", () => {
    const { container, handlers } = renderPanel({ selectedCategory: "学习辅导", sceneQuery: "老师" });
    expect(container.querySelector("#scenes-panel > .scene-page")).not.toBeNull();
    expect(container.querySelector(".assistant-heading.scene-hero h2")!.textContent).toBe("使用场景");
    const tabs = within(screen.getByRole("tablist", { name: "使用场景分类" })).getAllByRole("tab");
    expect(tabs).toHaveLength(9);
    expect(tabs.map((tab) => [tab.textContent, tab.dataset.category, tab.getAttribute("aria-pressed"), tab.className])).toEqual([
      ["全部", "全部", "false", ""],
      ["写作方案", "写作方案", "false", ""],
      ["短视频脚本", "短视频脚本", "false", ""],
      ["写作发布", "写作发布", "false", ""],
      ["方案策划", "方案策划", "false", ""],
      ["爆款内容", "爆款内容", "false", ""],
      ["学习辅导", "学习辅导", "true", "active"],
      ["效率工具", "效率工具", "false", ""],
      ["决策分析", "决策分析", "false", ""],
    ]);
    fireEvent.click(tabs[5]);
    expect(handlers.onSelectCategory).toHaveBeenCalledWith("爆款内容");

    const search = screen.getByRole("textbox", { name: "搜索使用场景" }) as HTMLInputElement;
    expect([search.value, search.placeholder]).toEqual(["老师", "搜索场景..."]);
    expect(container.querySelector(".scene-search [aria-hidden=true]")!.textContent).toBe("⌕");
    fireEvent.change(search, { target: { value: "老师 " } });
    expect(handlers.onSceneQueryChange).toHaveBeenCalledWith("老师 ");
  });

  it("colours the cards by their position on screen", () => {
    const all = renderPanel();
    expect(cards(all.container).map((card) => card.className)).toEqual(
      [1, 2, 3, 4, 5, 6, 1, 2, 3, 4].map((tone) => `scene-card scene-tone-${tone}`),
    );
    cleanup();
    const learning = renderPanel({ selectedCategory: "学习辅导" });
    expect(cards(learning.container).map((card) => [card.querySelector("h3")!.textContent, card.className])).toEqual([
      ["物理老师帮你讲复杂知识", "scene-card scene-tone-1"],
      ["Learning Coach帮你做学习路线", "scene-card scene-tone-2"],
    ]);
  });

  it("fills a card with the row's category, name, description, cost and details", () => {
    const { container } = renderPanel({ sceneQuery: "BP" });
    const [card] = cards(container);
    const row = scenarioCatalogue[3];
    expect(card.querySelector(".scene-card-cover")!.getAttribute("aria-hidden")).toBe("true");
    expect(
      [".scene-card-cover", ".scene-card-body h3", ".scene-card-body p", ".skill-foot.scene-card-foot .scene-card-meta"].map(
        (selector) => card.querySelector(selector)!.textContent,
      ),
    ).toEqual([row.category, row.name, row.description, row.cost]);
    expect(Array.from(card.querySelectorAll(".scenario-detail-panel > *"), (node) => node.textContent)).toEqual([
      "适合用户",
      row.audience,
      "使用方式",
      row.usage,
    ]);
  });

  it("shows the empty card when nothing matches", () => {
    const { container } = renderPanel({ sceneQuery: "没有这种场景" });
    expect(cards(container)).toHaveLength(0);
    const empty = container.querySelector(".scene-card-grid .scene-empty")!;
    expect(empty.querySelector("h3")!.textContent).toBe("没有找到匹配的使用场景");
    expect(empty.querySelector("p")!.textContent).toBe("可以切换分类，或尝试搜索场景名称、类别和用途。");
  });

  it("labels the install buttons by the row's state and disables them during an install", () => {
    renderPanel({ installingScenarioId: "creator-short-video", installedCatalogueIds: ["founder-product-plan"] });
    const states = ["founder-product-plan", "creator-short-video", "designer-release-note"].map((id) => {
      const button = installButton(id);
      return [button.textContent, button.className, button.disabled];
    });
    expect(states).toEqual([
      ["已安装", "btn outline scene-install-trigger installed", true],
      ["安装中", "btn primary scene-install-trigger", true],
      ["未安装", "btn primary scene-install-trigger", true],
    ]);
  });

  it("installs a row that is not installed while nothing else installs", () => {
    const { handlers } = renderPanel({ installedCatalogueIds: ["founder-product-plan"] });
    expect(installButton("creator-short-video").disabled).toBe(false);
    fireEvent.click(installButton("creator-short-video"));
    expect(handlers.onInstallScenario).toHaveBeenCalledWith(scenarioCatalogue[1]);
  });

  it("opens exactly the popover the state names, and reports summary clicks without toggling", () => {
    const { container, handlers } = renderPanel({ openScenarioDetailId: "coach-learning-path" });
    const details = Array.from(container.querySelectorAll<HTMLDetailsElement>("details.scenario-detail"));
    expect(details.filter((detail) => detail.open)).toEqual([details[9]]);
    const summary = details[2].querySelector("summary")!;
    expect([summary.className, summary.textContent]).toEqual(["btn outline scenario-detail-trigger", "查看详情"]);
    const notPrevented = fireEvent.click(summary);
    expect(notPrevented).toBe(false);
    expect(details[2].open).toBe(false);
    expect(handlers.onToggleScenarioDetail).toHaveBeenCalledWith("designer-release-note");
  });
});
