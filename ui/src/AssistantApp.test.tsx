import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createApiClient, type AccountSummary } from "./api";
import { AssistantApp, type AppEnvironment } from "./AssistantApp";
import type { NativeShell } from "./native";
import { memoryStorage, recordingShell, scriptedFetch, type ServiceScript } from "./testing/handlerContext";

// jsdom does not scroll; the window's scrolling is recorded instead.
let scrollTo: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  scrollTo = vi.spyOn(window, "scrollTo").mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  document.body.className = "";
  vi.restoreAllMocks();
});

const summary: AccountSummary = { userId: "u", email: "li@pelmo.test", planName: "专业版", planExpiresAt: null, availablePelPoints: 1, status: "active" };

function renderApp(options: { service?: ServiceScript; shell?: NativeShell; storage?: Record<string, string> } = {}) {
  const service = scriptedFetch({ "GET /auth/settings": { status: 500 }, ...options.service });
  const environment: Partial<AppEnvironment> = {
    api: createApiClient("https://api.test/api", { fetch: service.fetch }),
    shell: () => options.shell,
    storage: () => memoryStorage(options.storage),
  };
  const view = render(<AssistantApp environment={environment} />);
  return { ...view, sent: service.sent };
}

const settle = () => act(async () => {
  await new Promise((resolve) => setTimeout(resolve, 0));
});

async function signIn(email = "li@pelmo.test") {
  fireEvent.change(screen.getByLabelText("邮箱地址"), { target: { value: email } });
  fireEvent.change(screen.getByLabelText("密码"), { target: { value: "secret-1" } });
  fireEvent.submit(document.querySelector("form.login-form")!);
  await settle();
  await settle();
}

const signInService = (account: AccountSummary): ServiceScript => ({
  "POST /auth/login": { body: { access_token: "tok" } },
  "GET /account/summary": { body: account },
});

describe("the frame signed out", () => {
  it("renders the signed-out card with the six panels in order, login the one active", async () => {
    const { container } = renderApp();
    await settle();
    const wrap = container.firstElementChild!;
    expect([wrap.tagName, wrap.className]).toEqual(["MAIN", "assistant-page-wrap logged-out"]);
    expect(wrap.firstElementChild!.className).toBe("assistant-shell logged-out");
    expect(container.querySelector(".assistant-sidebar")).toBeNull();
    const panels = [...container.querySelectorAll(".assistant-content > [id]")].map((panel) => [panel.id, panel.className]);
    expect(panels).toEqual([
      ["login-panel", "assistant-panel active"],
      ["setup-panel", "assistant-panel"],
      ["account-panel", "assistant-panel"],
      ["scenes-panel", "assistant-panel"],
      ["recharge-panel", "assistant-panel"],
      ["support-panel", "assistant-panel"],
    ]);
  });

  it("shows the brand block and starts with an empty status line although the status is 未登录", async () => {
    const { container } = renderApp();
    await settle();
    expect(container.querySelector(".login-brand-block img")!.getAttribute("src")).toBe("/assets/logo-auth.png");
    const benefits = within(screen.getByRole("list", { name: "产品能力" })).getAllByRole("listitem");
    expect(benefits.map((item) => item.textContent)).toEqual(["⚡ GPT最新模型即开即用", "◎ 专业创作流程", "▣ 余额清晰透明"]);
    expect(container.querySelector("#login-panel .auth-status")!.textContent).toBe("");
    expect(container.querySelector("#setup-panel .setup-note")!.textContent).toBe("未登录");
  });

  it("marks the body while mounted and leaves its other classes alone", () => {
    document.body.classList.add("kept");
    const { unmount } = renderApp();
    expect(document.body.classList.contains("assistant-body")).toBe(true);
    unmount();
    expect([...document.body.classList]).toEqual(["kept"]);
  });

  it("offers a registration form without code or human check when the settings fail", async () => {
    const { container } = renderApp();
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "去注册" }));
    expect(container.querySelector("h2")!.textContent).toBe("创建账号");
    expect(container.querySelector("input[name=pelmo-assistant-register-confirm-password]")).not.toBeNull();
    expect(container.querySelector(".turnstile-widget")).toBeNull();
    expect(screen.queryByLabelText("邮箱验证码")).toBeNull();
    expect(container.querySelector(".remember-password-option")).toBeNull();
  });

  it("asks for code and human check in register mode when the settings say so", async () => {
    const { container } = renderApp({
      service: { "GET /auth/settings": { body: { registration_enabled: false, email_verify_enabled: true, turnstile_enabled: true, turnstile_site_key: "k" } } },
    });
    await settle();
    expect(container.querySelector(".turnstile-widget")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "去注册" }));
    expect(screen.getByRole("group", { name: "人机验证" })).toBeTruthy();
    const code = screen.getByLabelText("邮箱验证码");
    expect([code.getAttribute("inputmode"), code.getAttribute("pattern"), code.getAttribute("autocomplete")]).toEqual(["numeric", "[0-9]{6}", "one-time-code"]);
    expect(container.querySelector(".auth-code-button")!.textContent).toBe("发送验证码");
  });
});

describe("the frame signed in", () => {
  it("shows the sidebar with the user card, the navigation and the logout", async () => {
    const { container } = renderApp({ service: signInService(summary) });
    await signIn();
    expect(container.firstElementChild!.className).toBe("assistant-page-wrap");
    const card = screen.getByRole("group", { name: "当前账号" });
    expect(card.querySelector(".assistant-user-avatar")!.textContent).toBe("L");
    expect(card.querySelector(".assistant-user-email")!.getAttribute("title")).toBe("li@pelmo.test");
    expect(card.querySelector(".assistant-plan-pill")!.textContent).toBe("专业版");
    expect(card.querySelector(".assistant-status-pill")!.textContent).toBe("正常可用");
    const nav = screen.getByRole("navigation", { name: "产品导航" });
    expect([...nav.querySelectorAll("button")].map((button) => [button.textContent, button.className])).toEqual([
      ["♙我的账户", "active"],
      ["✦使用场景", ""],
      ["▭套餐与充值", ""],
      ["?帮助中心", ""],
    ]);
    fireEvent.click(within(nav).getByText("帮助中心"));
    expect(container.querySelector("#support-panel")!.className).toBe("assistant-panel active");
    expect(container.querySelector("#account-panel")!.className).toBe("assistant-panel");
    expect(nav.querySelector("button.active")!.textContent).toBe("?帮助中心");
    expect(container.querySelector(".sidebar-logout")!.textContent).toBe("↪退出登录");
  });

  it("opens a panel at the top of the document whenever the active panel changes", async () => {
    const { container } = renderApp({ service: signInService(summary) });
    await settle();
    scrollTo.mockClear();
    await signIn();
    const top = { top: 0, left: 0, behavior: "instant" };
    expect(scrollTo.mock.calls).toEqual([[top]]);
    const nav = screen.getByRole("navigation", { name: "产品导航" });
    fireEvent.click(within(nav).getByText("帮助中心"));
    fireEvent.click(within(nav).getByText("帮助中心"));
    expect(scrollTo.mock.calls).toEqual([[top], [top]]);
    fireEvent.click(container.querySelector(".sidebar-logout")!);
    await settle();
    expect(container.querySelector("#login-panel")!.className).toBe("assistant-panel active");
    expect(scrollTo.mock.calls).toEqual([[top], [top], [top]]);
  });

  it.each([
    ["not active", { ...summary, status: "suspended" as const }, "L", "li@pelmo.test", "待登录", "专业版"],
    ["with an empty e-mail and plan", { ...summary, email: "", planName: "" }, "P", "尚未登录", "正常可用", "登录后显示"],
    ["with an e-mail of null", { ...summary, email: null }, "P", "尚未登录", "正常可用", "专业版"],
    ["with a plan that is an object", { ...summary, planName: { name: "专业版" } }, "L", "li@pelmo.test", "正常可用", "登录后显示"],
    ["with a number for the user", { ...summary, userId: 7 }, "L", "li@pelmo.test", "正常可用", "专业版"],
    ["with a status of another type", { ...summary, status: ["active"] }, "L", "li@pelmo.test", "待登录", "专业版"],
  ])("shows an account %s", async (_, account, initial, email, status, plan) => {
    const { container } = renderApp({ service: signInService(account as AccountSummary) });
    await signIn();
    expect(container.querySelector(".assistant-user-avatar")!.textContent).toBe(initial);
    expect(container.querySelector(".assistant-user-email")!.textContent).toBe(email);
    expect(container.querySelector(".assistant-status-pill")!.textContent).toBe(status);
    expect(container.querySelector(".assistant-plan-pill")!.textContent).toBe(plan);
  });

  it("detects Codex and checks for an update after the sign-in, inside the shell", async () => {
    const native = recordingShell({ detect_codex_installation: { installed: true }, "plugin:updater|check": null });
    renderApp({ service: signInService(summary), shell: native.shell });
    await settle();
    expect(native.calls.map((call) => call.command)).not.toContain("detect_codex_installation");
    await signIn();
    expect(native.calls.map((call) => call.command)).toEqual(expect.arrayContaining(["detect_codex_installation", "plugin:updater|check"]));
  });
});

describe("start-up effects", () => {
  it("restores the last account with the mask when its token is stored", async () => {
    const native = recordingShell({ load_assistant_session: "stored" });
    const { container } = renderApp({
      shell: native.shell,
      storage: { "pelmo.assistant.rememberedAccount": '["li@pelmo.test"]', "pelmo.assistant.rememberedPasswordAccount": '["li@pelmo.test"]' },
    });
    await settle();
    expect((screen.getByLabelText("邮箱地址") as HTMLInputElement).value).toBe("li@pelmo.test");
    expect((screen.getByLabelText("密码") as HTMLInputElement).value).toBe("\u2022".repeat(8));
    expect((container.querySelector(".remember-password-option input") as HTMLInputElement).checked).toBe(true);
    expect(screen.getByRole("group", { name: "最近登录" }).querySelector("button.active")!.textContent).toBe("li@pelmo.test");
  });
});

describe("page entry", () => {
  it("renders the frame into the root element", async () => {
    const root = document.createElement("div");
    root.id = "root";
    document.body.append(root);
    vi.resetModules();
    const page = await act(async () => import("./main"));
    expect(root.querySelector("main.assistant-page-wrap #login-panel")).not.toBeNull();
    // Unmounted here, or its start-up calls would answer into a document already gone.
    act(() => page.pageRoot!.unmount());
    root.remove();
  });
});
