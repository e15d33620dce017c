// The whole page: holds the one state record, runs the start-up work, draws the frame and wires
// each panel to its handlers.
import { useEffect, useMemo, useRef, useState } from "react";
import { createApiClient, type PelmoApiClient } from "./api";
import { writeSystemClipboard, type ClipboardWriter } from "./clipboard";
import { PaymentPromptModal } from "./components/PaymentPromptModal";
import { UpdatePill } from "./components/UpdatePill";
import type { ScenarioCatalogueEntry } from "./data/scenarios";
import { apiBaseUrl } from "./deployment";
import * as account from "./handlers/account";
import * as auth from "./handlers/auth";
import { createStateCell, sleep, waitForPaint, type HandlerContext } from "./handlers/context";
import {
  followInstallerProgress,
  loadAuthSettings,
  pointerDownClosesDetail,
  refreshAppUpdate,
  refreshCodexInstalled,
} from "./handlers/frame";
import * as launch from "./handlers/launch";
import * as support from "./handlers/support";
import { checkForAppUpdate, handleUpdateAction } from "./handlers/update";
import * as wizard from "./handlers/wizard";
import { bindNative, pageShell, type ShellLookup } from "./native";
import { AccountPanel, type AccountPanelActions } from "./panels/AccountPanel";
import { LoginPanel, type LoginPanelActions } from "./panels/LoginPanel";
import { RechargePanel, type RechargePanelActions } from "./panels/RechargePanel";
import { ScenesPanel } from "./panels/ScenesPanel";
import { SetupPanel } from "./panels/SetupPanel";
import { SupportPanel, type SupportPanelActions } from "./panels/SupportPanel";
import { createRememberedAccountStore } from "./rememberedAccounts";
import { deriveValues, initialAssistantAppState, panelClassName, type AssistantAppState, type PanelId } from "./state";

export interface NavItem {
  id: PanelId;
  label: string;
  icon: string;
}

export const navItems: NavItem[] = [
  { id: "account", label: "我的账户", icon: "♙" },
  { id: "scenes", label: "使用场景", icon: "✦" },
  { id: "recharge", label: "套餐与充值", icon: "▭" },
  { id: "support", label: "帮助中心", icon: "?" },
];

// What the page reaches outside itself. The page uses the real ones; tests pass their own.
export interface AppEnvironment {
  api: PelmoApiClient;
  shell: ShellLookup;
  storage: () => Storage | undefined;
  now: () => Date;
  sleep: (ms: number) => Promise<void>;
  waitForPaint: () => Promise<void>;
  clipboard: ClipboardWriter;
}

function createContext(
  initial: AssistantAppState,
  publish: (next: AssistantAppState) => void,
  environment: Partial<AppEnvironment>,
): HandlerContext {
  const shell = environment.shell ?? pageShell;
  return {
    ...createStateCell(initial, publish),
    api: environment.api ?? createApiClient(apiBaseUrl),
    native: bindNative(shell),
    accounts: createRememberedAccountStore(environment.storage),
    now: environment.now ?? (() => new Date()),
    sleep: environment.sleep ?? sleep,
    waitForPaint: environment.waitForPaint ?? waitForPaint,
  };
}

function userInitial(email: string | undefined): string {
  return (email ? email.charAt(0) : "Pelmo".charAt(0)).toUpperCase();
}

export interface AssistantAppProps {
  environment?: Partial<AppEnvironment>;
  // A message for the sign-in panel when the page starts again after a failure.
  notice?: string;
  // The message of that failure, which the diagnostics text keeps as its error line.
  lastError?: string;
}

export function AssistantApp({ environment = {}, notice, lastError }: AssistantAppProps) {
  const [state, setState] = useState<AssistantAppState>(() => initialAssistantAppState(lastError));
  const contextRef = useRef<HandlerContext | null>(null);
  contextRef.current ??= createContext(state, setState, environment);
  const ctx = contextRef.current;
  const shell = environment.shell ?? pageShell;
  const derived = deriveValues(state);

  // A page that goes away ends its session: what it started stops touching the machine.
  useEffect(() => {
    ctx.setPageShown(true);
    return () => ctx.setPageShown(false);
  }, [ctx]);

  useEffect(() => {
    document.body.classList.add("assistant-body");
    return () => document.body.classList.remove("assistant-body");
  }, []);

  useEffect(() => {
    let current = true;
    void refreshCodexInstalled(ctx, () => current);
    return () => {
      current = false;
    };
  }, [ctx, state.accountSummary, state.setupState]);

  useEffect(() => {
    let current = true;
    void refreshAppUpdate(ctx, () => checkForAppUpdate(shell), () => current);
    return () => {
      current = false;
    };
  }, [ctx, shell, state.accountSummary]);

  useEffect(() => followInstallerProgress(ctx), [ctx]);

  // The document scrolls as a whole: a panel that becomes active opens at its top, not where the
  // one before it had been scrolled to.
  useEffect(() => {
    window.scrollTo({ top: 0, left: 0, behavior: "instant" });
  }, [state.activePanel]);

  useEffect(() => {
    const onPointerDown = (event: PointerEvent) => {
      if (pointerDownClosesDetail(event.target)) ctx.update({ openScenarioDetailId: null });
    };
    document.addEventListener("pointerdown", onPointerDown);
    return () => document.removeEventListener("pointerdown", onPointerDown);
  }, [ctx]);

  useEffect(() => {
    let mounted = true;
    void loadAuthSettings(ctx, () => mounted);
    return () => {
      mounted = false;
    };
  }, [ctx]);

  useEffect(() => {
    void auth.restoreLastAccount(ctx);
  }, [ctx]);

  // After the restore above, which clears the status line when it fills in an account.
  useEffect(() => {
    if (notice) ctx.update({ statusMessage: notice });
  }, [ctx, notice]);

  const clipboard = environment.clipboard ?? writeSystemClipboard;
  const accountActions = useMemo<AccountPanelActions>(
    () => ({
      refreshAccount: () => void account.handleRefreshAccount(ctx),
      copyApiKey: () => void account.handleCopyApiKey(ctx, clipboard),
      handleLaunchCodex: () => void launch.handleLaunchCodex(ctx),
      startInitialization: () => void wizard.startInitialization(ctx),
    }),
    [ctx, clipboard],
  );
  const rechargeActions = useMemo<RechargePanelActions>(
    () => ({ purchase: (name) => account.handlePurchase(ctx, name) }),
    [ctx],
  );
  const supportActions = useMemo<SupportPanelActions>(
    () => ({
      change: (patch) => ctx.update(patch),
      guideClick: (title) => support.handleGuideClick(ctx, title),
      startWechatChat: () => support.startWechatChat(ctx),
      copyDiagnostics: () => void support.handleCopyDiagnostics(ctx, clipboard),
    }),
    [ctx, clipboard],
  );

  const loginActions = useMemo<LoginPanelActions>(
    () => ({
      change: (patch) => ctx.update(patch),
      submit: () => void auth.handleAuthSubmit(ctx),
      switchMode: (mode) => auth.switchAuthMode(ctx, mode),
      sendCode: () => void auth.handleSendVerifyCode(ctx),
      selectAccount: (account) => void auth.selectRememberedAccount(ctx, account),
      turnstile: auth.turnstileHandlers(ctx),
    }),
    [ctx],
  );

  const setupActions = useMemo(
    () => ({
      onStartInitialization: () => void wizard.startInitialization(ctx),
      onManualInstallerDownload: () => void wizard.handleManualInstallerDownload(ctx),
      onOpenDownloadedInstaller: () => void wizard.handleOpenDownloadedInstaller(ctx),
      onOpenSupport: () => ctx.update({ activePanel: "support" }),
      onCloseManualModal: () => ctx.update({ manualModalOpen: false }),
    }),
    [ctx],
  );

  const scenesActions = useMemo(
    () => ({
      onSelectCategory: (selectedCategory: string) => ctx.update({ selectedCategory }),
      onSceneQueryChange: (sceneQuery: string) => ctx.update({ sceneQuery }),
      onInstallScenario: (row: ScenarioCatalogueEntry) => void launch.handleInstallScenario(ctx, row),
      onToggleScenarioDetail: (id: string) => launch.toggleScenarioDetail(ctx, id),
    }),
    [ctx],
  );

  const signedOut = derived.signedIn ? "" : " logged-out";
  const panel = (id: PanelId) => panelClassName(id, state.activePanel);

  return (
    <main className={`assistant-page-wrap${signedOut}`}>
      <section className={`assistant-shell${signedOut}`}>
        {derived.signedIn && (
          <aside className="assistant-sidebar">
            <div className="assistant-sidebar-top">
              {state.appUpdate !== null && (
                <UpdatePill
                  updating={state.updating}
                  updatePercent={state.updatePercent}
                  onUpdate={() => void handleUpdateAction(ctx, shell)}
                />
              )}
              <div className="assistant-user-card" role="group" aria-label="当前账号">
                <span className="assistant-user-avatar">{userInitial(state.accountSummary?.email)}</span>
                <div className="assistant-user-meta">
                  <span className="assistant-user-caption">当前账号</span>
                  <span className="assistant-user-email" title={derived.accountEmailText}>
                    {derived.accountEmailText}
                  </span>
                  <span className="assistant-user-pills">
                    <span className="assistant-plan-pill">{derived.planText}</span>
                    <span className="assistant-status-pill">{derived.accountStatusText}</span>
                  </span>
                </div>
              </div>
            </div>
            <nav className="assistant-nav" aria-label="产品导航">
              {navItems.map((item) => (
                <button
                  type="button"
                  key={item.id}
                  className={item.id === state.activePanel ? "active" : undefined}
                  onClick={() => ctx.update({ activePanel: item.id })}
                >
                  <span aria-hidden="true">{item.icon}</span>
                  {item.label}
                </button>
              ))}
            </nav>
            <div className="assistant-sidebar-footer">
              <button
                type="button"
                className="sidebar-logout"
                disabled={state.loggingOut}
                onClick={() => void auth.handleLogout(ctx)}
              >
                {state.loggingOut ? (
                  "正在退出"
                ) : (
                  <>
                    <span aria-hidden="true">↪</span>
                    退出登录
                  </>
                )}
              </button>
            </div>
          </aside>
        )}
        <section className="assistant-content">
          <LoginPanel className={panel("login")} state={state} derived={derived} actions={loginActions} />
          <SetupPanel className={panel("setup")} state={state} {...setupActions} />
          <AccountPanel className={panel("account")} state={state} derived={derived} actions={accountActions} />
          <ScenesPanel className={panel("scenes")} state={state} {...scenesActions} />
          <RechargePanel className={panel("recharge")} actions={rechargeActions} />
          <PaymentPromptModal message={state.paymentPrompt} onClose={() => account.closePaymentPrompt(ctx)} />
          <SupportPanel className={panel("support")} state={state} actions={supportActions} />
        </section>
      </section>
    </main>
  );
}
