import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { AccountSummary } from "../api";
import { deriveValues, initialAssistantAppState, type AssistantAppState } from "../state";
import { AccountPanel } from "./AccountPanel";
import { RechargePanel } from "./RechargePanel";
import { SupportPanel } from "./SupportPanel";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const activeAccount: AccountSummary = {
  userId: "u1",
  email: "user@example.com",
  planName: "标准包",
  planExpiresAt: "2026-03-05T08:00:00Z",
  availablePelPoints: 22030,
  status: "active",
};

const stateWith = (overrides: Partial<AssistantAppState>): AssistantAppState => ({
  ...initialAssistantAppState(),
  activePanel: "account",
  statusMessage: "",
  ...overrides,
});

function accountPanel(overrides: Partial<AssistantAppState> = {}) {
  const actions = { refreshAccount: vi.fn(), copyApiKey: vi.fn(), handleLaunchCodex: vi.fn(), startInitialization: vi.fn() };
  const panel = (changes: Partial<AssistantAppState>) => {
    const state = stateWith({ accountSummary: activeAccount, ...overrides, ...changes });
    return <AccountPanel className="assistant-panel active" state={state} derived={deriveValues(state)} actions={actions} />;
  };
  const view = render(panel({}));
  // Draws the same panel again with some of its state changed.
  const update = (changes: Partial<AssistantAppState>) => view.rerender(panel(changes));
  const card = view.container.querySelector(".connected-card") as HTMLElement;
  const buttons = () =>
    within(card)
      .queryAllByRole("button")
      .map((button) => `${button.textContent}${(button as HTMLButtonElement).disabled ? " (disabled)" : ""}`);
  return { ...view, actions, card, buttons, update };
}

describe("AccountPanel", () => {
  it("shows the balance, expiry and status of the account", () => {
    const { container } = accountPanel();
    expect(Array.from(container.querySelectorAll(".metric-card")).map((card) => card.textContent)).toEqual([
      "剩余额度刷新22,030 岚点",
      "到期时间2026/3/5",
      "账号状态正常可用",
    ]);
    expect(screen.getByRole("region", { name: "岚栖 AI 品牌介绍" }).textContent).toBe(
      "Empower your ideaswith 岚栖 AI开始使用你的 AI 创作与效率工具。Pelmo",
    );
  });

  it("shows the texts of a signed-out page", () => {
    const { container } = accountPanel({ accountSummary: null });
    expect(Array.from(container.querySelectorAll(".metric-value")).map((value) => value.textContent)).toEqual([
      "登录后显示",
      "登录后显示",
      "待登录",
    ]);
  });

  it.each([
    ["active, not prepared", "active", false, false, false, ["初始化 Codex", "API KEY 复制"], false],
    ["active, prepared, Codex found", "active", true, true, false, ["启动 Codex", "API KEY 复制"], false],
    ["active, prepared, detection pending", "active", true, false, false, ["API KEY 复制"], true],
    ["inactive", "suspended", false, false, false, [], false],
    ["inactive and prepared", "inactive", true, true, false, [], false],
    ["initialising", "active", false, false, true, ["初始化中 (disabled)", "API KEY 复制 (disabled)"], false],
  ])("%s offers %j", (_name, status, prepared, codexInstalled, initializing, offered, confirming) => {
    const { buttons, card } = accountPanel({
      accountSummary: { ...activeAccount, status: status as AccountSummary["status"] },
      setupState: prepared ? "prepared" : "idle",
      codexInstalled,
      initializing,
    });
    expect(buttons()).toEqual(offered);
    expect(within(card).queryByText("正在确认 Codex 安装状态") !== null).toBe(confirming);
  });

  it("shows busy buttons disabled and the copy note and status line when set", () => {
    const { buttons, container, card } = accountPanel({
      setupState: "prepared",
      codexInstalled: true,
      launching: true,
      copyingApiKey: true,
      refreshingAccount: true,
      apiKeyCopyNote: "已复制",
      statusMessage: "API KEY 已复制",
    });
    expect(buttons()).toEqual(["启动中 (disabled)", "复制中 (disabled)"]);
    expect(screen.getByRole("button", { name: "刷新账户额度、套餐和到期时间" }).textContent).toBe("刷新中");
    expect(within(card).getByRole("status").textContent).toBe("已复制");
    expect(container.querySelector(".scene-status")!.textContent).toBe("API KEY 已复制");
  });

  it("runs the handlers of its buttons", () => {
    const { actions, card } = accountPanel();
    fireEvent.click(screen.getByRole("button", { name: "刷新账户额度、套餐和到期时间" }));
    fireEvent.click(within(card).getByText("初始化 Codex"));
    fireEvent.click(within(card).getByText("API KEY 复制"));
    expect([actions.refreshAccount, actions.startInitialization, actions.copyApiKey].map((f) => f.mock.calls.length)).toEqual([
      1, 1, 1,
    ]);
  });

  it("lists the installed base scenarios, else the fallback abilities", () => {
    const strip = (overrides: Partial<AssistantAppState>) => {
      const { container } = accountPanel(overrides);
      const text = Array.from(container.querySelectorAll(".system-scene-strip span")).map((span) => span.textContent);
      cleanup();
      return text;
    };
    expect(strip({})).toEqual(["本机基础能力", "日常编码", "文档写作", "资料分析"]);
    expect(
      strip({
        bootstrap: {
          codexConfig: { configToml: "", authJson: "" },
          scenarios: [
            { id: "w", title: "写作", description: "", version: "1" },
            { id: "x", title: "其他", description: "", version: "1" },
          ],
        },
        installedBaseScenarioIds: ["w"],
      }),
    ).toEqual(["本机基础能力", "写作"]);
  });

  const template = (id: string, title: string) => ({ id, title, description: "", version: "1" });
  it.each([
    ["one title under two ids", [template("w", "写作"), template("w2", "写作"), template("c", "编码")], ["w", "w2", "c"], ["写作", "写作", "编码"], ["w2", "c"], ["写作", "编码"]],
    ["one id twice", [template("w", "写作"), template("w", "写作"), template("c", "编码")], ["w", "c"], ["写作", "写作", "编码"], ["c"], ["编码"]],
  ])("lists every installed scenario of %s, also once the list changes, without a key warning", (_name, scenarios, installed, shown, later, shownLater) => {
    const consoleError = vi.spyOn(console, "error");
    const { container, update } = accountPanel({ bootstrap: { codexConfig: { configToml: "", authJson: "" }, scenarios }, installedBaseScenarioIds: installed });
    const strip = () => Array.from(container.querySelectorAll(".system-scene-strip span:not(.eyebrow)")).map((span) => span.textContent);
    expect(strip()).toEqual(shown);
    update({ installedBaseScenarioIds: later });
    expect(strip()).toEqual(shownLater);
    const keyWarnings = consoleError.mock.calls.filter((call) => String(call[0]).includes("same key"));
    expect(keyWarnings).toEqual([]);
  });
});

describe("RechargePanel", () => {
  it("shows the tables and buys by name, selecting the plan whose button is clicked", () => {
    const onPurchase = vi.fn();
    const { container } = render(<RechargePanel className="assistant-panel active" actions={{ purchase: onPurchase }} />);
    expect(container.querySelector(".assistant-heading")!.textContent).toBe(
      "充值中心套餐与充值包日常使用选月包，轻松上手。想体验各类 Agent 智能体，或跑批量任务、高强度任务，推荐补充岚点。",
    );
    expect(Array.from(container.querySelectorAll(".pricing-block > h3")).map((h) => h.textContent)).toEqual([
      "日常使用选月包",
      "Agent 和高强度任务补充岚点",
    ]);
    fireEvent.click(screen.getByRole("button", { name: "选择高级包" }));
    fireEvent.click(screen.getByRole("button", { name: "推荐购买" }));
    expect(onPurchase.mock.calls).toEqual([["高级包"], ["Agent 重度包"]]);
    const selected = container.querySelector(".pelmo-plan-card.selected")!;
    expect(selected.querySelector("h3")!.textContent).toBe("高级包");
    expect(within(selected as HTMLElement).getByRole("button").className).toContain("pelmo-plan-action-primary");
    expect(container.querySelector(".pricing-api-note")!.textContent).toBe(
      "官方 API 对标为按同等模型消耗估算，实际消耗会因模型、任务复杂度和使用方式不同而变化。",
    );
  });
});

function supportPanel(overrides: Partial<AssistantAppState> = {}) {
  const state = stateWith({ diagnosticsText: "系统版本=Linux\ntoken=abc", ...overrides });
  const actions = { change: vi.fn(), guideClick: vi.fn(), startWechatChat: vi.fn(), copyDiagnostics: vi.fn() };
  return { ...render(<SupportPanel className="assistant-panel active" state={state} actions={actions} />), actions };
}

describe("SupportPanel", () => {
  it("lists the matching questions and guides and reports typing and guide clicks", () => {
    const { container, actions } = supportPanel({ helpQuery: "CODEX" });
    expect(Array.from(container.querySelectorAll(".faq-card summary")).map((s) => s.textContent)).toEqual([
      "余额会如何消耗？⌄",
      "如何重新同步 Codex 配置？⌄",
    ]);
    expect(Array.from(container.querySelectorAll("details")).every((d) => !d.open)).toBe(true);
    const guide = screen.getByRole("button", { name: /Codex 配置说明/ });
    fireEvent.click(guide);
    expect(actions.guideClick).toHaveBeenCalledWith("Codex 配置说明");
    fireEvent.change(screen.getByRole("searchbox", { name: "搜索帮助内容" }), { target: { value: "余额" } });
    expect(actions.change).toHaveBeenCalledWith({ helpQuery: "余额" });
  });

  it("says so when no question matches and leaves the guide grid empty", () => {
    const { container } = supportPanel({ helpQuery: "退款" });
    expect(container.querySelector(".faq-card p")!.textContent).toBe("没有找到相关问题，可以联系微信客服获取人工协助。");
    expect(container.querySelector(".guide-grid")!.children).toHaveLength(0);
  });

  it("shows the editable text and its masked form only when expanded", () => {
    const { container, actions } = supportPanel();
    expect(container.querySelector(".diagnostics-panel")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "查看脱敏诊断信息" }));
    expect(actions.change).toHaveBeenCalledWith({ diagnosticsExpanded: true });
    cleanup();
    const expanded = supportPanel({ diagnosticsExpanded: true, diagnosticsText: "\ntoken=abc\n" });
    const area = screen.getByRole("textbox", { name: "诊断信息编辑区" }) as HTMLTextAreaElement;
    expect(area.value).toBe("\ntoken=abc\n");
    expect(expanded.container.querySelector(".diagnostics-panel pre")!.textContent).toBe("\ntoken=[REDACTED]\n");
    fireEvent.click(screen.getByRole("button", { name: "隐藏诊断信息" }));
    expect(expanded.actions.change).toHaveBeenCalledWith({ diagnosticsExpanded: false });
    fireEvent.change(area, { target: { value: "edited" } });
    expect(expanded.actions.change).toHaveBeenCalledWith({ diagnosticsText: "edited" });
  });

  it("offers the WeChat card and the copy button", () => {
    const { actions } = supportPanel();
    const card = screen.getByRole("region", { name: "微信专属客服" });
    expect(within(card).getByRole("img", { name: "微信客服二维码占位" })).toBeTruthy();
    expect(card.textContent).toBe("人工客服▱微信专属客服工作日 9:00 - 18:00扫码添加企业微信客服在线发起会话");
    fireEvent.click(within(card).getByRole("button", { name: "在线发起会话" }));
    fireEvent.click(screen.getByRole("button", { name: "复制给客服" }));
    expect([actions.startWechatChat, actions.copyDiagnostics].map((f) => f.mock.calls.length)).toEqual([1, 1]);
  });
});
