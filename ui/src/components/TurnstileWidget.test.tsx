import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// Each test starts with a page that has not loaded the provider's script yet.
async function freshModule() {
  vi.resetModules();
  return import("./TurnstileWidget");
}

const providerScript = () => document.head.querySelector<HTMLScriptElement>("script[data-pelmo-turnstile]");

beforeEach(() => {
  delete window.turnstile;
  document.head.innerHTML = "";
});
afterEach(() => cleanup());

describe("loadTurnstileScript", () => {
  it("adds the provider's script once and resolves on its load", async () => {
    const { loadTurnstileScript } = await freshModule();
    const first = loadTurnstileScript();
    expect(loadTurnstileScript()).toBe(first);
    const script = providerScript()!;
    expect([script.src, script.async, script.defer, script.dataset.pelmoTurnstile]).toEqual([
      "https://challenges.cloudflare.com/turnstile/v0/api.js?render=explicit",
      true,
      true,
      "true",
    ]);
    script.dispatchEvent(new Event("load"));
    await expect(first).resolves.toBeUndefined();
    expect(document.head.querySelectorAll("script")).toHaveLength(1);
  });

  it("stays failed after a failed load, without trying again", async () => {
    const { loadTurnstileScript } = await freshModule();
    const first = loadTurnstileScript();
    providerScript()!.dispatchEvent(new Event("error"));
    await expect(first).rejects.toThrow("turnstile failed to load");
    await expect(loadTurnstileScript()).rejects.toThrow("turnstile failed to load");
    expect(document.head.querySelectorAll("script")).toHaveLength(1);
  });

  it("waits for a script element already in the document, and is done when the provider is there", async () => {
    const existing = document.createElement("script");
    existing.dataset.pelmoTurnstile = "true";
    document.head.append(existing);
    const { loadTurnstileScript } = await freshModule();
    const waiting = loadTurnstileScript();
    existing.dispatchEvent(new Event("load"));
    await expect(waiting).resolves.toBeUndefined();
    expect(document.head.querySelectorAll("script")).toHaveLength(1);

    const again = await freshModule();
    window.turnstile = { render: () => "w", remove: () => {} };
    await expect(again.loadTurnstileScript()).resolves.toBeUndefined();
  });
});

describe("TurnstileWidget", () => {
  it("draws the widget with the site key and callbacks, and removes it on unmount", async () => {
    const { TurnstileWidget } = await freshModule();
    const render_ = vi.fn((_element: HTMLElement, _options: Record<string, unknown>) => "widget-1");
    const remove = vi.fn();
    window.turnstile = { render: render_, remove };
    const callbacks = { onToken: vi.fn(), onExpire: vi.fn(), onError: vi.fn() };
    const view = render(<TurnstileWidget siteKey="site-1" {...callbacks} />);
    await act(async () => {});
    const group = view.getByRole("group", { name: "人机验证" });
    expect(group.className).toBe("turnstile-widget");
    expect(render_).toHaveBeenCalledTimes(1);
    const [element, options] = render_.mock.calls[0];
    expect(element.parentElement).toBe(group);
    expect(options).toEqual({ sitekey: "site-1", callback: callbacks.onToken, "expired-callback": callbacks.onExpire, "error-callback": callbacks.onError });
    view.unmount();
    expect(remove).toHaveBeenCalledWith("widget-1");
  });

  it("reports a failed load through onError", async () => {
    const { TurnstileWidget } = await freshModule();
    const onError = vi.fn();
    render(<TurnstileWidget siteKey="k" onToken={() => {}} onExpire={() => {}} onError={onError} />);
    await act(async () => {
      providerScript()!.dispatchEvent(new Event("error"));
    });
    expect(onError).toHaveBeenCalledTimes(1);
  });
});
