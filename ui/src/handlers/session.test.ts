// Flows that outlive their session: a sign-out (and perhaps another account's sign-in) while a
// flow waits for the service or the native side. Whatever the answer, the flow must leave the page
// as the sign-out left it and ask nothing more of the service or the machine.
import { describe, expect, it, vi } from "vitest";
import { createApiClient, type AccountSummary, type AssistantBootstrap } from "../api";
import { scenarioCatalogue } from "../data/scenarios";
import type { AssistantAppState } from "../state";
import { testContext, type ServiceScript } from "../testing/handlerContext";
import { handleRefreshAccount } from "./account";
import { handleAuthSubmit, handleLogout } from "./auth";
import { rememberedPasswordMask } from "../rememberedAccounts";
import type { HandlerContext } from "./context";
import { handleInstallScenario, handleLaunchCodex } from "./launch";
import { handleManualInstallerDownload, handleOpenDownloadedInstaller, startInitialization } from "./wizard";

const accountA: AccountSummary = { userId: "u-a", email: "a@pelmo.test", planName: "专业版", availablePelPoints: 10, status: "active", planExpiresAt: null };
const accountB: AccountSummary = { userId: "u-b", email: "b@pelmo.test", planName: "体验版", availablePelPoints: 0, status: "active", planExpiresAt: null };
const bootstrap: AssistantBootstrap = {
  codexConfig: { configToml: 'model_provider = "pelmo"\n', authJson: '{"OPENAI_API_KEY":"sk-a"}' },
  scenarios: [{ id: "basic-writing", title: "写作助手", description: "写文章", version: "1.0.0" }],
};
const pause = "the pause between detections";
const installer = { status: "available", downloadUrl: "https://dl.test/Codex.msix", fileName: "Codex.msix", sizeBytes: 10 };

const signedInAsA: Partial<AssistantAppState> = {
  sessionToken: "tok-a",
  accountSummary: accountA,
  email: accountA.email,
  activePanel: "account",
  statusMessage: "登录成功",
  codexDownloadInfo: installer,
};

function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((done, fail) => {
    resolve = done;
    reject = fail;
  });
  return { promise, resolve, reject };
}

// What the sign-in and sign-out themselves ask; everything else is the flow's.
const ownCalls = new Set(["clear_assistant_session"]);
const ownRoutes = new Set(["POST /auth/login", "GET /account/summary"]);

// A signed-in page whose service and native side answer at once, except for one native command,
// service route or the wizard's pause between detections (`stall`), which waits until the test
// answers it.
function stalledContext(stall: string, native: Record<string, unknown> = {}, service: ServiceScript = {}) {
  const held = deferred();
  const answers: Record<string, unknown> = { detect_codex_installation: { installed: true }, ...native };
  const isCommand = !stall.includes(" ") && stall !== pause;
  if (isCommand) answers[stall] = held.promise;
  const harness = testContext({
    state: signedInAsA,
    shell: answers,
    service: {
      "GET /assistant/bootstrap": { body: bootstrap },
      "GET /downloads": { body: { codexDesktop: { windowsX64: installer } } },
      "GET /account/summary": { body: accountB },
      "POST /auth/login": { body: { access_token: "tok-b" } },
      ...service,
    },
  });
  const started: string[] = [];
  const scripted = harness.ctx.api.fetchImpl;
  let paused = false;
  const ctx: HandlerContext = {
    ...harness.ctx,
    sleep: async () => {
      if (stall !== pause) return;
      paused = true;
      await held.promise;
    },
    api: createApiClient("https://api.test/api", {
      fetch: async (url, init) => {
        const route = `${init?.method ?? "GET"} ${new URL(url).pathname.replace(/^\/api/, "")}`;
        started.push(route);
        if (route === stall) await held.promise;
        return scripted(url, init);
      },
    }),
  };
  const reached = () => paused || harness.nativeCalls.some((call) => call.command === stall) || started.includes(stall);
  // The flow's calls and requests made after the stalled one.
  const flowActivity = () => [
    ...harness.nativeCalls.map((call) => call.command).filter((command) => !ownCalls.has(command)),
    ...started.filter((route) => !ownRoutes.has(route)),
  ];
  return { ctx, held, reached, flowActivity };
}

async function signInAsB(ctx: HandlerContext) {
  ctx.update({ email: accountB.email, password: "secret-b" });
  await handleAuthSubmit(ctx);
  expect(ctx.state()).toMatchObject({ sessionToken: "tok-b", accountSummary: accountB, activePanel: "account" });
}

type Flow = [name: string, run: (ctx: HandlerContext) => Promise<void>, stall: string, native?: Record<string, unknown>];

const writingRow = scenarioCatalogue.find((row) => row.id === "founder-product-plan")!;

// Each flow, held at one of its awaits; the answer then arrives in a session that is not its own.
const flows: Flow[] = [
  ["the wizard at its first detection", startInitialization, "detect_codex_installation"],
  ["the wizard at the download and install", startInitialization, "download_and_install_codex", { detect_codex_installation: { installed: false } }],
  ["the wizard at the installer lookup", startInitialization, "GET /downloads", { detect_codex_installation: { installed: false } }],
  ["the wizard while it waits for Codex to appear", startInitialization, pause, { detect_codex_installation: { installed: false } }],
  ["the wizard at the bootstrap fetch", startInitialization, "GET /assistant/bootstrap"],
  ["the wizard at the configuration check", startInitialization, "check_pelmo_codex_config"],
  ["the wizard at the Chinese interface", startInitialization, "prepare_pelmo_codex_desktop"],
  ["the scene install at the bootstrap fetch", (ctx) => handleInstallScenario(ctx, writingRow), "GET /assistant/bootstrap"],
  ["the scene install at the native install", (ctx) => handleInstallScenario(ctx, writingRow), "install_selected_pelmo_scenarios"],
  ["the manual download", handleManualInstallerDownload, "download_and_open_installer"],
  ["the opening of the kept installer", handleOpenDownloadedInstaller, "open_downloaded_installer"],
  ["the launch at its detection", handleLaunchCodex, "detect_codex_installation"],
  ["the launch itself", handleLaunchCodex, "launch_codex_desktop"],
  ["the account refresh", handleRefreshAccount, "GET /account/summary"],
];

const endings: [string, (held: ReturnType<typeof deferred>) => void][] = [
  ["succeeds", (held) => held.resolve(null)],
  ["fails", (held) => held.reject(new Error("Deployment failed with HRESULT: 0x80073CF3\nsecond line"))],
];

const afterwards: [string, (ctx: HandlerContext) => Promise<void>][] = [
  ["signed out", handleLogout],
  ["another account signed in", async (ctx) => {
    await handleLogout(ctx);
    await signInAsB(ctx);
  }],
];

const busyFields = ["initializing", "manualInstallBusy", "launching", "installingScenarioId", "refreshingAccount"] as const;

describe("a flow that ends after its session has gone", () => {
  const cases = flows.flatMap(([name, run, stall, native]) =>
    afterwards.flatMap(([after, leave]) =>
      endings
        // The refresh's request is the one the next sign-in makes too: it is held for a sign-out
        // only. A pause does not fail.
        .filter(() => !(stall === "GET /account/summary" && after !== "signed out"))
        .filter(([ending]) => !(stall === pause && ending === "fails"))
        .map(([ending, answer]) => [name, after, ending, run, stall, native, leave, answer] as const),
    ),
  );

  it.each(cases)("%s, %s meanwhile, then %s: the page stays as it is", async (_name, _after, _ending, run, stall, native, leave, answer) => {
    const { ctx, held, reached, flowActivity } = stalledContext(stall, native);
    const running = run(ctx);
    await vi.waitFor(() => expect(reached()).toBe(true));
    const activityBefore = flowActivity();
    await leave(ctx);
    const left = ctx.state();

    answer(held);
    await running;

    const idle = Object.fromEntries(busyFields.map((field) => [field, field === "installingScenarioId" ? null : false]));
    expect(ctx.state()).toEqual({ ...left, ...idle });
    expect(flowActivity()).toEqual(activityBefore);
  });

  // The same account signs in again with the token it kept: the same token text, another session.
  async function signInAgainWithKeptToken(ctx: HandlerContext) {
    ctx.update({ email: accountA.email, rememberPasswordChecked: true, password: rememberedPasswordMask });
    await handleAuthSubmit(ctx);
    expect(ctx.state()).toMatchObject({ sessionToken: "tok-a", accountSummary: accountA, statusMessage: "登录成功" });
  }

  const meanwhile: [string, (ctx: HandlerContext) => Promise<void>, AccountSummary, boolean][] = [
    ["a refresh that gives the e-mail in other letters", async (ctx) => {
      await handleRefreshAccount(ctx);
      expect(ctx.state().accountSummary?.email).toBe("A@Pelmo.Test");
    }, { ...accountA, email: "A@Pelmo.Test" }, true],
    ["a sign-out, then a sign-in of the same account with its kept token", async (ctx) => {
      await handleLogout(ctx);
      await signInAgainWithKeptToken(ctx);
    }, accountA, false],
    ["a second sign-in with the kept token, without a sign-out", signInAgainWithKeptToken, accountA, false],
  ];

  it.each(meanwhile)("a wizard run held at the Chinese interface, %s meanwhile: it goes on only in its own session", async (_, between, summary, goesOn) => {
    const { ctx, held, reached, flowActivity } = stalledContext(
      "prepare_pelmo_codex_desktop",
      { load_assistant_session: "tok-a" },
      { "GET /account/summary": { body: summary } },
    );
    const running = startInitialization(ctx);
    await vi.waitFor(() => expect(reached()).toBe(true));
    await between(ctx);
    const left = ctx.state();
    const activityBefore = flowActivity();
    held.resolve(null);
    await running;
    if (goesOn) {
      expect(ctx.state()).toMatchObject({
        setupState: "prepared",
        setupStep: "complete",
        installedBaseScenarioIds: ["basic-writing"],
        activePanel: "account",
        initializing: false,
      });
      expect(flowActivity().sort()).toEqual([...activityBefore, "install_selected_pelmo_scenarios"].sort());
    } else {
      expect(ctx.state()).toEqual({ ...left, initializing: false });
      expect(flowActivity()).toEqual(activityBefore);
    }
  });
});
