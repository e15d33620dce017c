// The setup wizard: detect Codex (download and install it when missing), write the account's
// Codex configuration, switch Codex to Chinese and install the default scenarios; and the manual
// install that takes over when the automatic one fails.
import { getAssistantBootstrap, getDownloads, scenarioIdsOf, type CodexDownloadInfo } from "../api";
import {
  codexConfigRoot,
  codexLocale,
  defaultWorkspaceRoot,
  installerInput,
  scenarioSourceRoot,
  skillsTargetRoot,
  type DownloadProgress,
  type InstallerSource,
  type NativeCallResult,
} from "../native";
import { sessionBound, type HandlerContext } from "./context";
import {
  InitializationError,
  normalizeInitializationError,
  recordDiagnosticsError,
  setupErrorOf,
  toInitializationError,
  type InitializationPhase,
} from "./initializationError";

export const codexDetectionAttempts = 5;
export const codexDetectionPauseMs = 3000;

const unavailableInstallerMessage = "Codex 安装包暂时不可下载，请稍后重试或联系客服";
const installerOpenedStatus = "Codex 安装包已打开，请按提示完成安装后重新检测";
const scenarioWarning = "本机基础场景安装失败，账户配置已完成，可稍后在使用场景页重试。";

export function codexInstalledIn(reply: NativeCallResult): boolean {
  const result = reply.result as { installed?: unknown } | null | undefined;
  return typeof result === "object" && result !== null && result.installed === true;
}

// Codex counts as missing only when the native shell said so; outside it detection is skipped.
const missingCodex = (reply: NativeCallResult) => reply.native && !codexInstalledIn(reply);

type UsableInstaller = CodexDownloadInfo & InstallerSource & { status: "available" };

function usableInstaller(info: CodexDownloadInfo | null | undefined): info is UsableInstaller {
  return !!info && info.status === "available" && !!info.downloadUrl && !!info.fileName;
}

// The progress drawn before the first event of a download arrives.
function downloadStartProgress(info: UsableInstaller): DownloadProgress {
  const size = typeof info.sizeBytes === "number" ? info.sizeBytes : null;
  return {
    fileName: info.fileName,
    phase: "download",
    downloadedBytes: 0,
    totalBytes: size,
    percent: size ? 0 : null,
    bytesPerSecond: null,
  };
}

// Runs one step; its failure becomes an InitializationError of the step's phase and message.
async function step<T>(run: () => Promise<T>, phase: InitializationPhase, message: string): Promise<T> {
  try {
    return await run();
  } catch (error) {
    throw toInitializationError(error, phase, message);
  }
}

// The Windows x64 installer that the service offers, whatever its status; null when the request
// fails or the reply has no such entry.
export async function resolveCodexDownload(ctx: HandlerContext): Promise<CodexDownloadInfo | null> {
  try {
    const downloads = await getDownloads(ctx.api);
    return downloads?.codexDesktop?.windowsX64 ?? null;
  } catch {
    return null;
  }
}

// Detects until Codex is found, pausing between tries; a freshly installed package can take a
// moment to register. Returns the last reply; a failed detection ends the retries.
export async function detectCodexWithRetry(ctx: HandlerContext): Promise<NativeCallResult> {
  let reply = await ctx.native.detectCodexInstallation();
  for (let attempts = 1; missingCodex(reply) && attempts < codexDetectionAttempts; attempts += 1) {
    await ctx.sleep(codexDetectionPauseMs);
    reply = await ctx.native.detectCodexInstallation();
  }
  return reply;
}

// Downloads and installs Codex when the native shell reports it missing.
async function ensureCodexInstalled(ctx: HandlerContext, remember: (info: CodexDownloadInfo | null) => void) {
  if (!missingCodex(await ctx.native.detectCodexInstallation())) return;
  ctx.update({
    activePanel: "setup",
    setupStep: "download",
    statusMessage: "正在获取 Codex 下载信息",
    downloadProgress: {
      fileName: "Codex 安装包",
      phase: "metadata",
      downloadedBytes: 0,
      totalBytes: null,
      percent: null,
      bytesPerSecond: null,
    },
  });
  const installer = await resolveCodexDownload(ctx);
  remember(installer);
  ctx.update({ codexDownloadInfo: installer });
  if (!usableInstaller(installer)) throw new InitializationError("codex-download", unavailableInstallerMessage);

  ctx.update({ statusMessage: "正在下载 Codex 安装包", setupStep: "download", downloadProgress: downloadStartProgress(installer) });
  await ctx.waitForPaint();
  try {
    await ctx.native.downloadAndInstallCodex(installerInput(installer));
  } catch (error) {
    ctx.update({ manualModalOpen: true });
    throw toInitializationError(error, "codex-install", "Codex 自动安装失败，请使用手动安装兜底或联系客服");
  }

  ctx.update({ statusMessage: "正在确认 Codex 安装结果" });
  if (missingCodex(await detectCodexWithRetry(ctx))) {
    throw new InitializationError("codex-install", "Codex 安装后未检测到，请重新安装或联系客服");
  }
  ctx.update({ codexInstalled: true });
}

export async function runInitialization(ctx: HandlerContext, sessionToken: string): Promise<void> {
  if (!sessionToken) throw new Error("missing session");
  // Everything the run finds is for the session that started it; a sign-out ends it quietly.
  const run = sessionBound(ctx);
  let installer: CodexDownloadInfo | null = null;
  run.update({
    initializing: true,
    setupError: null,
    downloadProgress: null,
    codexDownloadInfo: null,
    manualModalOpen: false,
    setupStep: "detect",
    codexInstalled: false,
    statusMessage: "正在检测 Codex 是否已安装",
  });
  try {
    await ensureCodexInstalled(run, (info) => (installer = info));

    const bootstrap = await step(
      () => getAssistantBootstrap(run.api, sessionToken),
      "config",
      "当前账号连接信息获取失败，请检查网络后重试",
    );
    run.update({ bootstrap });
    const scenarioIds = scenarioIdsOf(bootstrap.scenarios);

    run.update({ setupStep: "config", statusMessage: "正在检查当前账号专属连接" });
    const check = await step(
      () => run.native.checkBootstrapConfig(bootstrap, codexConfigRoot, run.now()),
      "config",
      "当前账号连接检查失败，请重新执行初始化或联系支持",
    );
    const matches = check.native && (check.result as { matches?: unknown } | null)?.matches === true;
    if (!matches) {
      run.update({ statusMessage: "正在配置当前账号专属连接" });
      await step(
        () => run.native.initializeBootstrapConfig(bootstrap, codexConfigRoot, run.now()),
        "config",
        "当前账号连接写入失败，请重新执行初始化或联系支持",
      );
    }

    run.update({ statusMessage: "正在准备 Codex 中文界面" });
    await step(
      () =>
        run.native.preparePelmoCodexDesktop({
          configRoot: codexConfigRoot,
          locale: codexLocale,
          workspaceRoot: defaultWorkspaceRoot,
          restart: false,
        }),
      "config",
      "Codex 中文界面准备失败，请重新执行初始化或联系支持",
    );

    run.update({ setupStep: "scenarios", statusMessage: "正在准备本机基础能力" });
    let warning = "";
    try {
      await run.native.installBootstrapScenarios(bootstrap, scenarioSourceRoot, skillsTargetRoot, scenarioIds);
    } catch {
      warning = scenarioWarning;
    }

    run.update((current) => ({
      setupStep: "complete",
      setupState: "prepared",
      installedBaseScenarioIds: warning ? [] : scenarioIds,
      codexInstalled: true,
      statusMessage: warning,
      diagnosticsText: current.diagnosticsText.replace("Codex 状态=待初始化", "Codex 状态=已完成初始化准备"),
      activePanel: "account",
    }));
  } catch (failure) {
    const error = normalizeInitializationError(failure);
    run.update((current) => ({
      codexDownloadInfo: installer,
      setupError: setupErrorOf(error),
      setupStep: error.phase === "codex-install" ? "install" : current.setupStep,
      diagnosticsText: recordDiagnosticsError(current.diagnosticsText, error),
      setupState: "idle",
      statusMessage: error.message,
      activePanel: "setup",
    }));
  } finally {
    ctx.update({ initializing: false });
  }
}

// The one way the page starts the wizard: only for a signed-in, active account.
export async function startInitialization(ctx: HandlerContext): Promise<void> {
  const state = ctx.state();
  if (state.accountSummary?.status !== "active") {
    ctx.update({ statusMessage: "请先登录账号，再进行初始化", activePanel: "login" });
    return;
  }
  ctx.update({ activePanel: "setup" });
  // An active account always has a token; a run without one has nothing to show.
  await runInitialization(ctx, state.sessionToken).catch(() => {});
}

// Downloads the installer again and opens it for the user to install by hand.
export async function handleManualInstallerDownload(ctx: HandlerContext): Promise<void> {
  const run = sessionBound(ctx);
  const info = run.state().codexDownloadInfo;
  if (!usableInstaller(info)) {
    run.update({ statusMessage: unavailableInstallerMessage });
    return;
  }
  run.update({
    manualInstallBusy: true,
    setupError: null,
    manualModalOpen: false,
    setupStep: "download",
    downloadProgress: downloadStartProgress(info),
    statusMessage: "正在下载 Codex 安装包",
  });
  try {
    await run.waitForPaint();
    await run.native.downloadAndOpenInstaller(installerInput(info));
    run.update({
      setupStep: "install",
      setupError: { phase: "codex-install", message: "请在打开的安装包里完成 Codex 安装，安装完成后回到这里重新检测。" },
      statusMessage: installerOpenedStatus,
    });
  } catch {
    const message = "Codex 安装包下载失败，请稍后重试或联系客服";
    run.update({ setupError: { phase: "codex-download", message }, statusMessage: message });
  } finally {
    ctx.update({ manualInstallBusy: false });
  }
}

// Opens the installer the failed run kept; when it is gone, downloads it again.
export async function handleOpenDownloadedInstaller(ctx: HandlerContext): Promise<void> {
  const run = sessionBound(ctx);
  const info = run.state().codexDownloadInfo;
  if (!usableInstaller(info)) {
    run.update({ statusMessage: "Codex 安装包暂时不可打开，请稍后重试或联系客服" });
    return;
  }
  run.update({ manualInstallBusy: true });
  try {
    await run.native.openDownloadedInstaller(installerInput(info));
    run.update({ manualModalOpen: false, statusMessage: installerOpenedStatus });
  } catch {
    await handleManualInstallerDownload(run);
  } finally {
    ctx.update({ manualInstallBusy: false });
  }
}
