// The launch of Codex through the local proxy, and the scenes panel's actions.
import { getAssistantBootstrap, scenarioIdsOf } from "../api";
import { baseScenarioIdsFor, mergeIds, type ScenarioCatalogueEntry } from "../data/scenarios";
import { defaultRelayBaseUrl, defaultWorkspaceRoot, scenarioSourceRoot, skillsTargetRoot } from "../native";
import { sessionBound, type HandlerContext } from "./context";
import { errorDetail, InitializationError, recordDiagnosticsError, setupErrorOf } from "./initializationError";
import { codexInstalledIn } from "./wizard";

interface LaunchReply {
  configProxy?: { enabled?: unknown; closedReason?: unknown } | null;
}

// "Codex 已启动", or the same with the reason the proxy did not come up. A launch without a token
// reports "not_requested", which is no failure.
export function launchStatusText(reply: unknown): string {
  const proxy = (reply as LaunchReply | null | undefined)?.configProxy;
  if (proxy && proxy.enabled === false && proxy.closedReason !== "not_requested") {
    return `Codex 已启动，但汉化代理未连接（${proxy.closedReason ?? ""}）。`;
  }
  return "Codex 已启动";
}

export async function handleLaunchCodex(ctx: HandlerContext): Promise<void> {
  // A launch that ends after a sign-out neither starts Codex for the next account nor reports.
  const run = sessionBound(ctx);
  run.update({ launching: true, statusMessage: "正在启动 Codex" });
  try {
    let detected = false;
    try {
      const reply = await run.native.detectCodexInstallation();
      detected = reply.native && codexInstalledIn(reply);
    } catch {
      detected = false;
    }
    if (!detected) {
      run.update({
        codexInstalled: false,
        setupStep: "detect",
        setupError: { phase: "codex-install", message: "未检测到可用的 Codex，请重新执行初始化。" },
        activePanel: "setup",
      });
      return;
    }

    let reply;
    try {
      reply = await run.native.launchCodexDesktop({
        accessToken: run.state().sessionToken,
        relayBaseUrl: defaultRelayBaseUrl,
        workspaceRoot: defaultWorkspaceRoot,
        restart: true,
      });
    } catch (failure) {
      const error = new InitializationError("codex-install", "Codex 启动失败，请重新执行初始化。", errorDetail(failure));
      run.update((current) => ({
        codexInstalled: false,
        setupStep: "detect",
        setupError: setupErrorOf(error),
        diagnosticsText: recordDiagnosticsError(current.diagnosticsText, error),
        activePanel: "setup",
        statusMessage: "Codex 启动失败，请检查本机安装或重新执行初始化",
      }));
      return;
    }
    run.update({ codexInstalled: true, statusMessage: launchStatusText(reply.result) });
  } finally {
    ctx.update({ launching: false });
  }
}

// Installs the base scenarios behind one catalogue row, fetching the bootstrap when the page has
// none yet. Several rows share a base scenario; each row is marked on its own.
export async function handleInstallScenario(ctx: HandlerContext, row: ScenarioCatalogueEntry): Promise<void> {
  const state = ctx.state();
  if (state.accountSummary?.status !== "active") {
    ctx.update({ statusMessage: "请先登录账号，再安装本地场景", activePanel: "login" });
    return;
  }
  if (!state.sessionToken) {
    ctx.update({ statusMessage: "登录状态已失效，请重新登录后再安装", activePanel: "login" });
    return;
  }
  const preparing = `${row.name} 的安装能力正在准备中`;
  const installedText = `${row.name} 已安装到本地，可直接开始使用`;
  const baseIds = baseScenarioIdsFor(row.id);
  if (baseIds.length === 0) {
    ctx.update({ statusMessage: preparing });
    return;
  }
  if (state.installedCatalogueIds.includes(row.id)) {
    ctx.update({ statusMessage: installedText });
    return;
  }

  // An install that ends after a sign-out marks nothing for the next account.
  const run = sessionBound(ctx);
  run.update({ installingScenarioId: row.id, activePanel: "scenes", statusMessage: `正在安装 ${row.name}` });
  try {
    let bootstrap = run.state().bootstrap;
    if (!bootstrap) {
      bootstrap = await getAssistantBootstrap(run.api, state.sessionToken);
      run.update({ bootstrap });
    }
    const offered = new Set(scenarioIdsOf(bootstrap.scenarios));
    const ids = baseIds.filter((id) => offered.has(id));
    if (ids.length === 0) {
      run.update({ statusMessage: preparing });
      return;
    }
    await run.native.installBootstrapScenarios(bootstrap, scenarioSourceRoot, skillsTargetRoot, ids);
    run.update((current) => ({
      installedBaseScenarioIds: mergeIds(current.installedBaseScenarioIds, ids),
      installedCatalogueIds: mergeIds(current.installedCatalogueIds, [row.id]),
      setupState: "prepared",
      statusMessage: installedText,
    }));
  } catch {
    run.update({ statusMessage: `${row.name} 安装失败，请稍后重试或联系客服` });
  } finally {
    ctx.update({ installingScenarioId: null });
  }
}

// The summary of a card opens its popover, or closes it when it is the open one.
export function toggleScenarioDetail(ctx: HandlerContext, id: string): void {
  ctx.update((current) => ({ openScenarioDetailId: current.openScenarioDetailId === id ? null : id }));
}
