import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createApiClient } from "../api";
import { AssistantApp } from "../AssistantApp";
import { rememberedAccountKey } from "../rememberedAccounts";
import { memoryStorage, recordingShell, scriptedFetch, type ServiceScript } from "../testing/handlerContext";
import { brokenNotice, PageErrorBoundary, restartedNotice } from "./PageErrorBoundary";

beforeEach(() => {
  // React reports every error a boundary catches; here they are the point.
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const settle = () => act(async () => {
  await new Promise((resolve) => setTimeout(resolve, 0));
});

interface PageOptions {
  // The part fails in every start of the page.
  always?: boolean;
  // It fails from the moment its button is clicked, and then also in the start that follows.
  failsAgainOnStart?: boolean;
  error?: string;
  storage?: Record<string, string>;
  service?: ServiceScript;
  shell?: Record<string, unknown>;
}

// The real page beside a part that fails to render: in every start of the page (`always`), or
// from the moment its button is clicked.
function renderPage({ always = false, failsAgainOnStart = false, error = "cannot render this", storage = {}, service, shell }: PageOptions = {}) {
  const fetch = scriptedFetch({ "GET /auth/settings": { status: 500 }, ...service });
  const native = shell ? recordingShell(shell) : null;
  const copied: string[] = [];
  const environment = {
    api: createApiClient("https://api.test/api", { fetch: fetch.fetch }),
    shell: () => native?.shell,
    storage: () => memoryStorage(storage),
    clipboard: async (text: string | Promise<string>) => void copied.push(await text),
  };
  let clicked = false;
  function Failing() {
    const [broken, setBroken] = useState(false);
    if (always || broken || (failsAgainOnStart && clicked)) throw new Error(error);
    const click = () => {
      clicked = true;
      setBroken(true);
    };
    return <button type="button" className="break-page" onClick={click} />;
  }
  const view = render(
    <PageErrorBoundary>
      {(restart) => (
        <>
          <Failing />
          <AssistantApp environment={environment} notice={restart?.notice} lastError={restart?.error} />
        </>
      )}
    </PageErrorBoundary>,
  );
  return { ...view, nativeCalls: native?.calls ?? [], copied };
}

// How the user gets to the failing part's button before it is clicked: a press of the pointer or
// of a key is something the user did; a click alone is not.
type Press = (button: Element) => void;
const pointerPress: Press = (button) => fireEvent.pointerDown(button);
const keyPress: Press = (button) => fireEvent.keyDown(button, { key: "Enter" });
const noPress: Press = () => {};

async function breakPage(container: HTMLElement, press = pointerPress) {
  const button = container.querySelector(".break-page")!;
  press(button);
  fireEvent.click(button);
  await settle();
}

const status = (container: HTMLElement) => container.querySelector("#login-panel.active .auth-status")?.textContent;

describe("PageErrorBoundary", () => {
  it("draws the page as it is while nothing fails", async () => {
    const { container } = renderPage();
    await settle();
    expect(container.querySelector("#login-panel.active form.login-form")).not.toBeNull();
    expect(status(container)).toBe("");
  });

  it.each([
    ["no remembered account", {}, ""],
    ["a remembered account filled in", { [rememberedAccountKey]: '["li@pelmo.test"]' }, "li@pelmo.test"],
  ])("starts a failed page again on the working sign-in panel with its notice: %s", async (_, storage, email) => {
    const { container } = renderPage({ storage });
    await settle();
    await breakPage(container);
    expect(container.querySelector("#login-panel.active form.login-form")).not.toBeNull();
    expect(container.querySelectorAll("#login-panel")).toHaveLength(1);
    expect((container.querySelector("input[name=email]") as HTMLInputElement).value).toBe(email);
    expect(status(container)).toBe(restartedNotice);
  });

  it.each([
    ["a pointer press", pointerPress],
    ["a key press", keyPress],
  ])("starts it again after each failure that follows something the user did: %s", async (_, press) => {
    const { container } = renderPage();
    await settle();
    await breakPage(container, press);
    fireEvent.change(container.querySelector("input[name=email]")!, { target: { value: "li@pelmo.test" } });
    await breakPage(container, press);
    expect(container.querySelector("#login-panel.active form.login-form")).not.toBeNull();
    expect((container.querySelector("input[name=email]") as HTMLInputElement).value).toBe("");
    expect(status(container)).toBe(restartedNotice);
  });

  it("shows the plain message when the page fails again after a restart with no press in between", async () => {
    const { container } = renderPage();
    await settle();
    await breakPage(container);
    await breakPage(container, noPress);
    expect(container.querySelector("form")).toBeNull();
    expect(status(container)).toBe(brokenNotice);
  });

  it("shows the sign-in frame with a plain message when the page fails again by itself", async () => {
    const { container } = renderPage({ always: true });
    await settle();
    expect(container.querySelector("form")).toBeNull();
    expect(status(container)).toBe(brokenNotice);
    expect(container.querySelector("#login-panel h1")!.textContent).toBe("岚栖 AI");
  });

  it("shows the plain message when the page fails on its start right after a restart that followed a user action", async () => {
    const { container } = renderPage({ failsAgainOnStart: true });
    await settle();
    await breakPage(container);
    expect(container.querySelector("form")).toBeNull();
    expect(status(container)).toBe(brokenNotice);
  });

  it("keeps the error's message as the one error line of the restarted page's diagnostics, masked in the copy", async () => {
    const { container, copied } = renderPage({ error: "token=abc cannot render\n  second line" });
    await settle();
    await breakPage(container);
    fireEvent.click(container.querySelector(".support-diagnostics > .btn.ghost")!);
    const text = (container.querySelector(".diagnostics-panel textarea") as HTMLTextAreaElement).value;
    expect(text.split("\n").slice(2)).toEqual(["Codex 状态=待初始化", "最近错误=token=abc cannot render second line"]);
    fireEvent.click(container.querySelector(".support-diagnostics .diagnostics-card .btn")!);
    await settle();
    expect(copied).toEqual([text.replace("token=abc", "token=[REDACTED]")]);
  });
});

describe("a wizard run of a page that was started again", () => {
  const summary = { userId: "u", email: "li@pelmo.test", planName: "专业版", planExpiresAt: null, availablePelPoints: 1, status: "active" };
  const bootstrap = {
    codexConfig: { configToml: 'model_provider = "pelmo"\n', authJson: "{}" },
    scenarios: [{ id: "basic-writing", title: "写作助手", description: "写文章", version: "1.0.0" }],
  };

  it.each([
    ["the configuration check", "check_pelmo_codex_config"],
    ["the Chinese interface", "prepare_pelmo_codex_desktop"],
  ])("held at %s, writes nothing and installs nothing once the page has started again", async (_, held) => {
    let answer!: (value: unknown) => void;
    const { container, nativeCalls } = renderPage({
      service: {
        "POST /auth/login": { body: { access_token: "tok" } },
        "GET /account/summary": { body: summary },
        "GET /assistant/bootstrap": { body: bootstrap },
      },
      shell: { detect_codex_installation: { installed: true }, [held]: new Promise((resolve) => (answer = resolve)) },
    });
    await settle();
    fireEvent.change(container.querySelector("input[name=email]")!, { target: { value: "li@pelmo.test" } });
    fireEvent.change(container.querySelector("input[name=password]")!, { target: { value: "secret-1" } });
    fireEvent.submit(container.querySelector("form.login-form")!);
    await settle();
    const start = [...container.querySelectorAll("#account-panel button")].find((button) => button.textContent === "初始化 Codex")!;
    fireEvent.click(start);
    await vi.waitFor(() => expect(nativeCalls.map((call) => call.command)).toContain(held));

    await breakPage(container);
    expect(status(container)).toBe(restartedNotice);
    const before = nativeCalls.length;
    answer({ matches: false });
    await settle();
    await settle();
    expect(nativeCalls.slice(before).map((call) => call.command).filter((command) => command !== "detect_codex_installation")).toEqual([]);
    expect(container.querySelector("#login-panel")!.className).toBe("assistant-panel active");
    expect(status(container)).toBe(restartedNotice);
    expect(container.querySelector(".assistant-sidebar")).toBeNull();
  });
});
