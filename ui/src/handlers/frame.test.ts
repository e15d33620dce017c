import { describe, expect, it } from "vitest";
import type { AccountSummary } from "../api";
import { testContext } from "../testing/handlerContext";
import {
  fallbackAuthSettings,
  followInstallerProgress,
  loadAuthSettings,
  pointerDownClosesDetail,
  refreshAppUpdate,
  refreshCodexInstalled,
} from "./frame";

const summary: AccountSummary = { userId: "u1", email: "li@pelmo.test", planName: "专业版", planExpiresAt: null, availablePelPoints: 0, status: "active" };
const always = () => true;

describe("the detection effect", () => {
  it.each([
    ["installed", { installed: true }, true],
    ["not installed", { installed: false }, false],
    ["installed as text", { installed: "true" }, false],
    ["no object", null, false],
    ["a failure", new Error("powershell missing"), false],
  ])("inside the shell, a reply %s", async (_, reply, installed) => {
    const { ctx } = testContext({ state: { accountSummary: summary, codexInstalled: !installed }, shell: { detect_codex_installation: reply } });
    await refreshCodexInstalled(ctx, always);
    expect(ctx.state().codexInstalled).toBe(installed);
  });

  it("outside the shell, and when signed out, gives false", async () => {
    const outside = testContext({ state: { accountSummary: summary, codexInstalled: true }, shell: null });
    await refreshCodexInstalled(outside.ctx, always);
    expect(outside.ctx.state().codexInstalled).toBe(false);
    const signedOut = testContext({ state: { codexInstalled: true }, shell: { detect_codex_installation: { installed: true } } });
    await refreshCodexInstalled(signedOut.ctx, always);
    expect(signedOut.ctx.state().codexInstalled).toBe(false);
    expect(signedOut.nativeCalls).toEqual([]);
  });

  it("drops an answer that arrives after a later run started", async () => {
    const { ctx } = testContext({ state: { accountSummary: summary }, shell: { detect_codex_installation: { installed: true } } });
    await refreshCodexInstalled(ctx, () => false);
    expect(ctx.state().codexInstalled).toBe(false);
  });
});

describe("the update-check effect", () => {
  it("stores the check's result when signed in, null on a failure", async () => {
    const { ctx } = testContext({ state: { accountSummary: summary } });
    await refreshAppUpdate(ctx, async () => ({ status: "available", version: "1.2.0" }), always);
    expect(ctx.state().appUpdate).toEqual({ status: "available", version: "1.2.0" });
    await refreshAppUpdate(ctx, () => Promise.reject("updater failed"), always);
    expect(ctx.state().appUpdate).toBeNull();
  });

  it("clears the update state when signed out, without checking", async () => {
    const { ctx } = testContext({ state: { appUpdate: { status: "available", version: "2" }, updating: true, updatePercent: 40 } });
    let checked = false;
    await refreshAppUpdate(ctx, async () => ((checked = true), null), always);
    expect(ctx.state()).toMatchObject({ appUpdate: null, updating: false, updatePercent: null });
    expect(checked).toBe(false);
  });
});

describe("the settings effect", () => {
  it("falls back to registration without code or human check when the request fails", async () => {
    const { ctx } = testContext({ service: { "GET /auth/settings": { status: 503 } } });
    await loadAuthSettings(ctx, always);
    expect(ctx.state().authSettings).toEqual(fallbackAuthSettings);
    expect(fallbackAuthSettings).toEqual({ registration_enabled: true, email_verify_enabled: false, turnstile_enabled: false, turnstile_site_key: "" });
  });

  it("stores the reply, and drops it after unmount", async () => {
    const settings = { registration_enabled: false, email_verify_enabled: true, turnstile_enabled: false, turnstile_site_key: "" };
    const mounted = testContext({ service: { "GET /auth/settings": { body: settings } } });
    await loadAuthSettings(mounted.ctx, always);
    expect(mounted.ctx.state().authSettings).toEqual(settings);
    const unmounted = testContext({ service: { "GET /auth/settings": { body: settings } } });
    await loadAuthSettings(unmounted.ctx, () => false);
    expect(unmounted.ctx.state().authSettings).toBeNull();
  });
});

describe("the progress subscription", () => {
  const event = "pelmo://installer-download-progress";

  it("keeps each payload normalised until it is ended", async () => {
    const { ctx, shell } = testContext();
    const stop = followInstallerProgress(ctx);
    await Promise.resolve();
    shell!.emit(event, { fileName: "codex.msix", phase: "download", downloadedBytes: 5, percent: 250 });
    expect(ctx.state().downloadProgress).toEqual({ fileName: "codex.msix", phase: "download", downloadedBytes: 5, totalBytes: null, percent: 100, bytesPerSecond: null });
    stop();
    await Promise.resolve();
    expect(shell!.listening(event)).toBe(0);
  });

  it("ends a subscription that was established only after tear-down", async () => {
    const { ctx, shell } = testContext();
    const stop = followInstallerProgress(ctx);
    stop();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(shell!.listening(event)).toBe(0);
    expect(ctx.state().downloadProgress).toBeNull();
  });
});

describe("pointer-down on the document", () => {
  it("closes the details unless the target is inside a scenario detail", () => {
    document.body.innerHTML = '<details class="scenario-detail"><summary id="inside">x</summary></details><p id="outside">y</p>';
    expect(pointerDownClosesDetail(document.getElementById("inside"))).toBe(false);
    expect(pointerDownClosesDetail(document.getElementById("outside"))).toBe(true);
    expect(pointerDownClosesDetail(document)).toBe(true);
    expect(pointerDownClosesDetail(null)).toBe(true);
    document.body.innerHTML = "";
  });
});
