import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createApiClient } from "../api";
import { AssistantApp } from "../AssistantApp";
import { rememberedAccountKey } from "../rememberedAccounts";
import { memoryStorage, scriptedFetch } from "../testing/handlerContext";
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

// The real page beside a part that fails to render: in every start of the page (`always`), or
// from the moment its button is clicked.
function renderPage({ always = false, storage = {} }: { always?: boolean; storage?: Record<string, string> } = {}) {
  const service = scriptedFetch({ "GET /auth/settings": { status: 500 } });
  const environment = {
    api: createApiClient("https://api.test/api", { fetch: service.fetch }),
    shell: () => undefined,
    storage: () => memoryStorage(storage),
  };
  function Failing() {
    const [broken, setBroken] = useState(false);
    if (always || broken) throw new Error("cannot render this");
    return <button type="button" className="break-page" onClick={() => setBroken(true)} />;
  }
  return render(
    <PageErrorBoundary>
      {(notice) => (
        <>
          <Failing />
          <AssistantApp environment={environment} notice={notice} />
        </>
      )}
    </PageErrorBoundary>,
  );
}

async function breakPage(container: HTMLElement) {
  const button = container.querySelector(".break-page")!;
  fireEvent.pointerDown(button);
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

  it("starts it again after each failure that follows something the user did", async () => {
    const { container } = renderPage();
    await settle();
    await breakPage(container);
    fireEvent.change(container.querySelector("input[name=email]")!, { target: { value: "li@pelmo.test" } });
    await breakPage(container);
    expect(container.querySelector("#login-panel.active form.login-form")).not.toBeNull();
    expect((container.querySelector("input[name=email]") as HTMLInputElement).value).toBe("");
    expect(status(container)).toBe(restartedNotice);
  });

  it("shows the sign-in frame with a plain message when the page fails again by itself", async () => {
    const { container } = renderPage({ always: true });
    await settle();
    expect(container.querySelector("form")).toBeNull();
    expect(status(container)).toBe(brokenNotice);
    expect(container.querySelector("#login-panel h1")!.textContent).toBe("岚栖 AI");
  });
});
