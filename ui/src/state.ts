// The page's one state record, its initial values and the values derived from it on each render.
import type { AccountSummary, AssistantBootstrap, AuthSettings, CodexDownloadInfo } from "./api";
import { diagnosticsStartText, withLastError } from "./diagnostics";
import type { DownloadProgress } from "./native";

export type PanelId = "login" | "setup" | "account" | "scenes" | "recharge" | "support";
export type AuthMode = "login" | "register";
export type SetupStepId = "detect" | "download" | "install" | "config" | "scenarios" | "complete";
export type SetupState = "idle" | "prepared";

export interface SetupErrorState {
  phase: string;
  message: string;
  detail?: string;
}

export interface AppUpdateState {
  status: "available";
  version: string;
}

export const allCategoriesLabel = "全部";
export const initialStatusMessage = "未登录";

export interface AssistantAppState {
  activePanel: PanelId;
  authMode: AuthMode;
  email: string;
  password: string;
  confirmPassword: string;
  verifyCode: string;
  turnstileToken: string;
  sessionToken: string;
  accountSummary: AccountSummary | null;
  bootstrap: AssistantBootstrap | null;
  authSettings: AuthSettings | null;
  diagnosticsText: string;
  statusMessage: string;
  supportStatus: string;
  diagnosticsExpanded: boolean;
  paymentPrompt: string;
  sceneQuery: string;
  helpQuery: string;
  selectedCategory: string;
  rememberedAccounts: string[];
  rememberPasswordChecked: boolean;
  setupState: SetupState;
  setupStep: SetupStepId;
  setupError: SetupErrorState | null;
  downloadProgress: DownloadProgress | null;
  codexDownloadInfo: CodexDownloadInfo | null;
  installedBaseScenarioIds: string[];
  installedCatalogueIds: string[];
  codexInstalled: boolean;
  authBusy: boolean;
  sendingCode: boolean;
  codeSent: boolean;
  initializing: boolean;
  manualInstallBusy: boolean;
  manualModalOpen: boolean;
  launching: boolean;
  installingScenarioId: string | null;
  openScenarioDetailId: string | null;
  loggingOut: boolean;
  appUpdate: AppUpdateState | null;
  updating: boolean;
  updatePercent: number | null;
  refreshingAccount: boolean;
  copyingApiKey: boolean;
  apiKeyCopyNote: string;
}

// `lastError`: the error line a page starts with, when it starts again after one.
export function initialAssistantAppState(lastError?: string): AssistantAppState {
  const diagnosticsText = lastError ? withLastError(diagnosticsStartText(), lastError) : diagnosticsStartText();
  return {
    activePanel: "login",
    authMode: "login",
    email: "",
    password: "",
    confirmPassword: "",
    verifyCode: "",
    turnstileToken: "",
    sessionToken: "",
    accountSummary: null,
    bootstrap: null,
    authSettings: null,
    diagnosticsText,
    statusMessage: initialStatusMessage,
    supportStatus: "诊断信息默认隐藏，复制给客服时会自动脱敏。",
    diagnosticsExpanded: false,
    paymentPrompt: "",
    sceneQuery: "",
    helpQuery: "",
    selectedCategory: allCategoriesLabel,
    rememberedAccounts: [],
    rememberPasswordChecked: false,
    setupState: "idle",
    setupStep: "detect",
    setupError: null,
    downloadProgress: null,
    codexDownloadInfo: null,
    installedBaseScenarioIds: [],
    installedCatalogueIds: [],
    codexInstalled: false,
    authBusy: false,
    sendingCode: false,
    codeSent: false,
    initializing: false,
    manualInstallBusy: false,
    manualModalOpen: false,
    launching: false,
    installingScenarioId: null,
    openScenarioDetailId: null,
    loggingOut: false,
    appUpdate: null,
    updating: false,
    updatePercent: null,
    refreshingAccount: false,
    copyingApiKey: false,
    apiKeyCopyNote: "",
  };
}

// The fields a sign-in and a sign-out reset to their initial values: what belonged to the
// previous account's session.
const sessionFields = [
  "bootstrap",
  "setupState",
  "setupStep",
  "setupError",
  "downloadProgress",
  "codexDownloadInfo",
  "installedBaseScenarioIds",
  "installedCatalogueIds",
  "codexInstalled",
] as const satisfies readonly (keyof AssistantAppState)[];

export function sessionResetPatch(): Partial<AssistantAppState> {
  const initial = initialAssistantAppState();
  return Object.fromEntries(sessionFields.map((field) => [field, initial[field]]));
}

export interface DerivedValues {
  signedIn: boolean;
  accountActive: boolean;
  prepared: boolean;
  accountEmailText: string;
  planText: string;
  accountStatusText: string;
  needsVerifyCode: boolean;
  needsHumanCheck: boolean;
}

export function deriveValues(state: AssistantAppState): DerivedValues {
  const summary = state.accountSummary;
  const accountActive = summary?.status === "active";
  const settings = state.authSettings;
  const registering = state.authMode === "register";
  return {
    signedIn: summary !== null,
    accountActive,
    prepared: state.setupState === "prepared",
    accountEmailText: summary?.email || "尚未登录",
    planText: summary?.planName || "登录后显示",
    accountStatusText: accountActive ? "正常可用" : "待登录",
    needsVerifyCode: registering && settings?.email_verify_enabled === true,
    needsHumanCheck: registering && settings?.turnstile_enabled === true && !!settings.turnstile_site_key,
  };
}

export function panelClassName(panel: PanelId, activePanel: PanelId): string {
  return panel === activePanel ? "assistant-panel active" : "assistant-panel";
}
