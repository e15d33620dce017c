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
    sleep: async () => {},
    waitForPaint: async () => {},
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

// Answers as the service may give them, each as the user meets it. The records are read, not
// validated: what the page reads of another type counts as absent, the rest is never looked at.
describe("answers that the records allow", () => {
  const text = (container: HTMLElement, selector: string) => container.querySelector(selector)?.textContent;
  const button = (container: HTMLElement, selector: string, label: string) =>
    [...container.querySelectorAll<HTMLButtonElement>(selector)].find((element) => element.textContent === label)!;
  const registerSettings = { email_verify_enabled: true, turnstile_enabled: false, turnstile_site_key: "" };
  const bootstrap = {
    codexConfig: { configToml: 'model_provider = "pelmo"\n', authJson: "{}" },
    scenarios: [{ id: "basic-writing", title: "写作助手" }, { id: "basic-analysis", title: "分析助手", description: "做分析" }],
  };
  const installerWithout = (field: string) => {
    const entry: Record<string, unknown> = { status: "available", downloadUrl: "https://dl.test/Codex.msix", fileName: "Codex.msix" };
    delete entry[field];
    return { body: { codexDesktop: { windowsX64: entry } } };
  };
  const codexMissing = () => recordingShell({ detect_codex_installation: { installed: false }, download_and_install_codex: new Promise(() => {}) });

  async function startWizard(container: HTMLElement) {
    await signIn();
    fireEvent.click(button(container, "#account-panel button", "初始化 Codex"));
    await settle();
    await settle();
  }

  async function openRegistration(container: HTMLElement) {
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "去注册" }));
    fireEvent.change(screen.getByLabelText("邮箱地址"), { target: { value: "new@pelmo.test" } });
    expect(container.querySelector(".auth-code-button")).not.toBeNull();
  }

  type Row = [answer: string, service: ServiceScript, shell: ReturnType<typeof recordingShell> | null, see: (view: ReturnType<typeof renderApp>, shell: ReturnType<typeof recordingShell> | null) => Promise<void>];
  const rows: Row[] = [
    ["an account summary without email", signInService({ ...summary, email: undefined }), null, async ({ container }) => {
      await signIn();
      expect(text(container, "#account-panel .scene-status")).toBe("登录成功");
      expect([text(container, ".assistant-user-avatar"), text(container, ".assistant-user-email")]).toEqual(["P", "尚未登录"]);
      fireEvent.click(container.querySelector(".sidebar-logout")!);
      await settle();
      expect(container.querySelector("#login-panel")!.className).toBe("assistant-panel active");
      expect(text(container, "#login-panel .auth-status")).toBe("请登录账号");
    }],
    ["a summary without availablePelPoints", signInService({ ...summary, availablePelPoints: undefined }), null, async ({ container }) => {
      await signIn();
      expect(text(container, "#account-panel .scene-status")).toBe("登录成功");
      expect(text(container, ".metric-card-balance .metric-value")).toBe("0 岚点");
    }],
    ["a summary without planExpiresAt or planName, also in a refresh", {
      "POST /auth/login": { body: { access_token: "tok" } },
      "GET /account/summary": { body: { email: "li@pelmo.test", availablePelPoints: 1, status: "active" } },
    }, null, async ({ container }) => {
      await signIn();
      expect(text(container, "#account-panel .scene-status")).toBe("登录成功");
      expect(text(container, ".assistant-plan-pill")).toBe("登录后显示");
      expect(text(container, "#account-panel .metric-card:nth-child(2) .metric-value")).toBe("登录后显示");
      fireEvent.click(container.querySelector(".metric-refresh-button")!);
      await settle();
      expect(text(container, "#account-panel .scene-status")).toBe("账户信息已更新");
    }],
    ["a summary whose userId is a number", signInService({ ...summary, userId: 7 } as unknown as AccountSummary), null, async ({ container }) => {
      await signIn();
      expect([text(container, "#account-panel .scene-status"), text(container, ".assistant-user-email")]).toEqual(["登录成功", "li@pelmo.test"]);
    }],
    ["a summary without userId", signInService({ ...summary, userId: undefined }), null, async ({ container }) => {
      await signIn();
      expect([text(container, "#account-panel .scene-status"), text(container, ".assistant-user-email")]).toEqual(["登录成功", "li@pelmo.test"]);
    }],
    ["settings without registration_enabled", { "GET /auth/settings": { body: registerSettings } }, null, async ({ container, sent }) => {
      await openRegistration(container);
      expect(screen.getByLabelText("邮箱验证码")).toBeTruthy();
      fireEvent.change(screen.getByLabelText("密码"), { target: { value: "secret-1" } });
      fireEvent.change(screen.getByLabelText("确认密码"), { target: { value: "secret-1" } });
      fireEvent.submit(container.querySelector("form.login-form")!);
      await settle();
      expect(text(container, "#login-panel .auth-status")).toBe("请输入 6 位邮箱验证码");
      expect(sent.map((request) => request.route)).not.toContain("POST /auth/register");
    }],
    ["a sign-in reply whose token key after access_token holds an object", {
      "POST /auth/login": { body: { access_token: "t", token: { value: "other" } } },
      "GET /account/summary": { body: summary },
    }, null, async ({ container, sent }) => {
      await signIn();
      expect(text(container, "#account-panel .scene-status")).toBe("登录成功");
      expect(sent.find((request) => request.route === "GET /account/summary")!.headers.authorization).toBe("Bearer t");
    }],
    ["a code reply with countdown \"60\"", { "GET /auth/settings": { body: registerSettings }, "POST /auth/send-verify-code": { body: { countdown: "60" } } }, null, async ({ container }) => {
      await openRegistration(container);
      fireEvent.click(container.querySelector(".auth-code-button")!);
      await settle();
      expect([text(container, "#login-panel .auth-status"), text(container, ".auth-code-button")]).toEqual(["验证码已发送，请查收邮箱", "重新发送"]);
    }],
    ["a code reply whose body is JSON null", { "GET /auth/settings": { body: registerSettings }, "POST /auth/send-verify-code": { body: "null" } }, null, async ({ container }) => {
      await openRegistration(container);
      fireEvent.click(container.querySelector(".auth-code-button")!);
      await settle();
      expect([text(container, "#login-panel .auth-status"), text(container, ".auth-code-button")]).toEqual(["验证码已发送，请查收邮箱", "重新发送"]);
    }],
    ["a bootstrap whose scenarios lack description or version, in the wizard", { ...signInService(summary), "GET /assistant/bootstrap": { body: bootstrap } },
      recordingShell({ detect_codex_installation: { installed: true } }), async ({ container }, native) => {
        await startWizard(container);
        expect(text(container, "#account-panel .connected-card h3")).toBe("本机配置正常");
        expect(native!.calls.map((call) => call.command)).toEqual(expect.arrayContaining(["initialize_pelmo_codex_config", "install_selected_pelmo_scenarios"]));
        const install = native!.calls.find((call) => call.command === "install_selected_pelmo_scenarios")!.args;
        expect(install).toEqual({ input: expect.objectContaining({ scenarioIds: ["basic-writing", "basic-analysis"], scenarios: bootstrap.scenarios }) });
        expect([...container.querySelectorAll(".system-scene-strip > span:not(.eyebrow)")].map((item) => item.textContent)).toEqual(["写作助手", "分析助手"]);
      }],
    ["a bootstrap whose scenarios lack description or version, in a scene install", { ...signInService(summary), "GET /assistant/bootstrap": { body: bootstrap } },
      recordingShell({ detect_codex_installation: { installed: true } }), async ({ container }, native) => {
        await signIn();
        fireEvent.click(container.querySelector("[data-testid=assistant-scene-install-teacher-complex-learning]")!);
        await settle();
        expect(text(container, "#account-panel .scene-status")).toBe("物理老师帮你讲复杂知识 已安装到本地，可直接开始使用");
        const install = native!.calls.find((call) => call.command === "install_selected_pelmo_scenarios")!.args;
        expect(install).toEqual({ input: expect.objectContaining({ scenarioIds: ["basic-analysis"], scenarios: [bootstrap.scenarios[1]] }) });
      }],
    ["a downloads entry without downloadUrl", { ...signInService(summary), "GET /downloads": installerWithout("downloadUrl") }, codexMissing(), async ({ container }, native) => {
      await startWizard(container);
      expect(container.querySelector("#setup-panel")!.className).toBe("assistant-panel active");
      expect(text(container, "#setup-panel .setup-inline-alert p")).toBe("Codex 安装包暂时不可下载，请稍后重试或联系客服");
      expect(native!.calls.map((call) => call.command)).not.toContain("download_and_install_codex");
    }],
    ["a downloads entry without fileName", { ...signInService(summary), "GET /downloads": installerWithout("fileName") }, codexMissing(), async ({ container }, native) => {
      await startWizard(container);
      expect(text(container, "#setup-panel .setup-inline-alert p")).toBe("Codex 安装包暂时不可下载，请稍后重试或联系客服");
      expect(native!.calls.map((call) => call.command)).not.toContain("download_and_install_codex");
    }],
    ["a downloads entry whose sizeBytes is a text", {
      ...signInService(summary),
      "GET /downloads": { body: { codexDesktop: { windowsX64: { status: "available", downloadUrl: "https://dl.test/Codex.msix", fileName: "Codex.msix", sizeBytes: "12 MB" } } } },
    }, codexMissing(), async ({ container }, native) => {
      await startWizard(container);
      expect(text(container, "#setup-panel .setup-note")).toBe("正在下载 Codex 安装包");
      expect(container.querySelector("[data-testid=assistant-setup-download-panel]")!.textContent).toContain("Codex.msix");
      expect(native!.calls.find((call) => call.command === "download_and_install_codex")!.args).toEqual({
        input: { url: "https://dl.test/Codex.msix", fileName: "Codex.msix" },
      });
    }],
  ];

  it.each(rows)("%s", async (_, service, native, see) => {
    const view = renderApp({ service, shell: native?.shell });
    await see(view, native);
  });

  it("fails the wizard at its configuration check, with the check's own text, when the bootstrap has no configuration texts", async () => {
    const refusal = "invalid args `input` for command `check_pelmo_codex_config`: missing field `configToml`";
    const native = recordingShell({ detect_codex_installation: { installed: true }, check_pelmo_codex_config: new Error(refusal) });
    const { container } = renderApp({
      service: { ...signInService(summary), "GET /assistant/bootstrap": { body: { codexConfig: { configToml: 1 }, scenarios: bootstrap.scenarios } } },
      shell: native.shell,
    });
    await startWizard(container);
    expect(container.querySelector("#setup-panel")!.className).toBe("assistant-panel active");
    expect(text(container, "#setup-panel .setup-inline-alert p")).toBe("当前账号连接检查失败，请重新执行初始化或联系支持");
    const check = native.calls.find((call) => call.command === "check_pelmo_codex_config")!.args as { input: object };
    expect(Object.keys(JSON.parse(JSON.stringify(check.input)))).toEqual(["configRoot", "timestamp"]);
    expect(native.calls.map((call) => call.command)).not.toContain("initialize_pelmo_codex_config");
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
