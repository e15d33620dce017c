import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AssistantApp } from "./AssistantApp";

afterEach(() => {
  cleanup();
  document.body.className = "";
});

describe("AssistantApp signed out", () => {
  it("renders the signed-out card with the sign-in panel as the one active panel and no sidebar", () => {
    const { container } = render(<AssistantApp />);
    const wrap = container.firstElementChild!;
    expect(wrap.tagName).toBe("MAIN");
    expect(wrap.className).toBe("assistant-page-wrap logged-out");
    const shell = wrap.firstElementChild!;
    expect(shell.tagName).toBe("SECTION");
    expect(shell.className).toBe("assistant-shell logged-out");
    expect(container.querySelector(".assistant-sidebar")).toBeNull();

    const active = container.querySelectorAll(".assistant-panel.active");
    expect(Array.from(active).map((panel) => [panel.id, panel.className])).toEqual([
      ["login-panel", "assistant-panel active"],
    ]);
    expect(active[0].closest(".assistant-content")).not.toBeNull();
    expect(active[0].firstElementChild!.className).toBe("login-surface");
  });

  it("shows the brand image by its served path with an empty alternative text", () => {
    const { container } = render(<AssistantApp />);
    const image = container.querySelector(".login-brand-block img")!;
    expect(image.getAttribute("src")).toBe("/assets/logo-auth.png");
    expect(image.getAttribute("alt")).toBe("");
    const benefits = within(screen.getByRole("list", { name: "产品能力" })).getAllByRole("listitem");
    expect(benefits.map((item) => item.textContent)).toEqual([
      "⚡ GPT最新模型即开即用",
      "◎ 专业创作流程",
      "▣ 余额清晰透明",
    ]);
  });

  it("keeps the page in place when the form is submitted and starts with an empty status line", () => {
    const { container } = render(<AssistantApp />);
    const form = container.querySelector<HTMLElement>("form.login-form")!;
    expect(within(form).getByRole("status").textContent).toBe("");
    // fireEvent answers false when a handler prevented the browser's own submit.
    expect(fireEvent.submit(form)).toBe(false);
  });

  it("marks the body while mounted and leaves its other classes alone", () => {
    document.body.classList.add("kept");
    const { unmount } = render(<AssistantApp />);
    expect(document.body.classList.contains("assistant-body")).toBe(true);
    unmount();
    expect(document.body.classList.contains("assistant-body")).toBe(false);
    expect(document.body.classList.contains("kept")).toBe(true);
  });
});

describe("page entry", () => {
  it("renders the frame into the root element", async () => {
    const root = document.createElement("div");
    root.id = "root";
    document.body.append(root);
    vi.resetModules();
    await act(async () => {
      await import("./main");
    });
    expect(root.querySelector("main.assistant-page-wrap #login-panel")).not.toBeNull();
    root.remove();
  });
});
