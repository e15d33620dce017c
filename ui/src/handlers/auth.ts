// Sign-in, registration, the e-mail code, remembered accounts and logout.
import { PelmoApiError, apiErrorBody, getAccountSummary, loginWithPassword, registerAccount, sendVerifyCode } from "../api";
import { persistRememberedSession, rememberedPasswordMask } from "../rememberedAccounts";
import { allCategoriesLabel, deriveValues, sessionResetPatch, type AuthMode } from "../state";
import type { HandlerContext } from "./context";

export function hasErrorReason(error: unknown, reason: string): boolean {
  return error instanceof PelmoApiError && apiErrorBody(error.body).reason === reason;
}

export function verifyCodeErrorMessage(error: unknown): string {
  return hasErrorReason(error, "EMAIL_EXISTS") ? "该邮箱已注册，请直接登录" : "验证码发送失败，请稍后重试";
}

const sixDigits = /^[0-9]{6}$/;

async function ignoreFailure(work: () => Promise<unknown>): Promise<void> {
  try {
    await work();
  } catch {
    // A failed native clear changes nothing the user can act on.
  }
}

// The refusals of the registration form, checked before anything is sent.
function registrationRefusal(ctx: HandlerContext): string | null {
  const state = ctx.state();
  const { needsVerifyCode, needsHumanCheck } = deriveValues(state);
  if (state.password.trim() !== state.confirmPassword.trim()) return "两次输入的密码不一致";
  if (needsVerifyCode && !sixDigits.test(state.verifyCode.trim())) return "请输入 6 位邮箱验证码";
  if (needsHumanCheck && !state.turnstileToken) return "请先完成人机验证";
  return null;
}

// The session token of this submit, or the status text when it stops without one.
type TokenOutcome = { token: string } | { stop: string };

async function obtainSessionToken(ctx: HandlerContext, account: string, password: string): Promise<TokenOutcome> {
  const state = ctx.state();
  const { native, accounts } = ctx;
  if (state.authMode === "register") {
    const { needsVerifyCode, needsHumanCheck } = deriveValues(state);
    const token = await registerAccount(ctx.api, account, password, {
      verifyCode: needsVerifyCode ? state.verifyCode.trim() : undefined,
      turnstileToken: needsHumanCheck ? state.turnstileToken : undefined,
    });
    accounts.forgetPassword(account);
    await ignoreFailure(() => native.clearAssistantSession(account));
    ctx.update({ authMode: "login" });
    return { token };
  }
  if (password) {
    const token = await loginWithPassword(ctx.api, account, password);
    if (ctx.state().rememberPasswordChecked) {
      const saved = await persistRememberedSession(account, token, {
        saveToken: native.saveAssistantToken,
        rememberPassword: accounts.rememberPassword,
        forgetPassword: accounts.forgetPassword,
      });
      if (!saved) ctx.update({ rememberPasswordChecked: false });
    } else {
      accounts.forgetPassword(account);
      await ignoreFailure(() => native.clearAssistantSession(account));
    }
    return { token };
  }
  if (!state.rememberPasswordChecked) return { stop: "请输入密码" };
  const stored = await native.loadAssistantSession(account);
  return stored ? { token: stored } : { stop: "请输入密码登录，登录成功后会记住密码" };
}

export async function handleAuthSubmit(ctx: HandlerContext): Promise<void> {
  const start = ctx.state();
  const registering = start.authMode === "register";
  if (registering) {
    const refusal = registrationRefusal(ctx);
    if (refusal) {
      ctx.update({ statusMessage: refusal });
      return;
    }
  }
  ctx.update({ authBusy: true, statusMessage: registering ? "正在创建账号" : "正在登录" });
  const account = start.email.trim();
  const usesStoredToken = !registering && start.rememberPasswordChecked && start.password === rememberedPasswordMask;
  const password = usesStoredToken ? "" : start.password.trim();
  try {
    const outcome = await obtainSessionToken(ctx, account, password);
    if ("stop" in outcome) {
      ctx.update({ statusMessage: outcome.stop });
      return;
    }
    const { token } = outcome;
    const summary = await getAccountSummary(ctx.api, token);
    ctx.accounts.rememberAccount(account);
    ctx.beginSession();
    ctx.update({
      ...sessionResetPatch(),
      rememberedAccounts: ctx.accounts.readRememberedAccounts(),
      sessionToken: token,
      accountSummary: summary,
      statusMessage: summary.status === "active" ? "登录成功" : "账号暂不可用，请检查套餐或联系客服",
      activePanel: "account",
    });
  } catch {
    ctx.endSession();
    ctx.update({
      sessionToken: "",
      accountSummary: null,
      bootstrap: null,
      installedBaseScenarioIds: [],
      installedCatalogueIds: [],
      statusMessage: registering ? "注册失败，请检查邮箱、密码或稍后重试" : "登录失败，请检查邮箱、密码和网络",
    });
  } finally {
    ctx.update({ authBusy: false });
  }
}

export function switchAuthMode(ctx: HandlerContext, mode: AuthMode): void {
  ctx.update((state) => ({
    authMode: mode,
    email: mode === "register" ? "" : state.email,
    password: "",
    confirmPassword: "",
    verifyCode: "",
    turnstileToken: "",
    codeSent: false,
    rememberPasswordChecked: false,
    statusMessage: "",
  }));
}

export async function handleSendVerifyCode(ctx: HandlerContext): Promise<void> {
  const state = ctx.state();
  const email = state.email.trim();
  const { needsHumanCheck } = deriveValues(state);
  if (!email) {
    ctx.update({ statusMessage: "请先填写邮箱地址" });
    return;
  }
  if (needsHumanCheck && !state.turnstileToken) {
    ctx.update({ statusMessage: "请先完成人机验证" });
    return;
  }
  ctx.update({ sendingCode: true, statusMessage: "正在发送验证码" });
  try {
    const reply = await sendVerifyCode(ctx.api, email, needsHumanCheck ? state.turnstileToken : undefined);
    const { countdown } = reply;
    ctx.update({
      codeSent: true,
      statusMessage: countdown ? `验证码已发送，${countdown} 秒后可重试` : "验证码已发送，请查收邮箱",
    });
  } catch (error) {
    ctx.update({ statusMessage: verifyCodeErrorMessage(error) });
  } finally {
    ctx.update({ sendingCode: false });
  }
}

// Fills in the mask when the native store holds a token for the account.
async function offerStoredSession(ctx: HandlerContext, account: string): Promise<void> {
  try {
    const token = await ctx.native.loadAssistantSession(account);
    if (token) ctx.update({ rememberPasswordChecked: true, password: rememberedPasswordMask });
  } catch {
    // Without a readable stored token the user types the password.
  }
}

export async function selectRememberedAccount(ctx: HandlerContext, account: string): Promise<void> {
  ctx.update({
    email: account,
    password: "",
    rememberPasswordChecked: ctx.accounts.isPasswordRemembered(account),
    statusMessage: "",
  });
  await offerStoredSession(ctx, account);
}

// Start-up: the remembered accounts, and the last one filled in.
export async function restoreLastAccount(ctx: HandlerContext): Promise<void> {
  const { accounts } = ctx;
  ctx.update({ rememberedAccounts: accounts.readRememberedAccounts() });
  const last = accounts.lastRememberedAccount();
  if (!last) return;
  ctx.update({ email: last, rememberPasswordChecked: accounts.isPasswordRemembered(last), statusMessage: "" });
  await offerStoredSession(ctx, last);
}

export async function handleLogout(ctx: HandlerContext): Promise<void> {
  const email = ctx.state().accountSummary?.email;
  if (!email) {
    ctx.update({ activePanel: "login", statusMessage: "请登录账号" });
    return;
  }
  ctx.update({ loggingOut: true });
  if (!ctx.accounts.isPasswordRemembered(email)) {
    await ignoreFailure(() => ctx.native.clearAssistantSession(email));
  }
  ctx.endSession();
  ctx.update({
    ...sessionResetPatch(),
    sessionToken: "",
    accountSummary: null,
    paymentPrompt: "",
    sceneQuery: "",
    selectedCategory: allCategoriesLabel,
    rememberedAccounts: ctx.accounts.readRememberedAccounts(),
    email,
    password: "",
    statusMessage: "已退出登录",
    activePanel: "login",
    loggingOut: false,
  });
}

// The human-check widget's callbacks.
export const turnstileHandlers = (ctx: HandlerContext) => ({
  onToken: (token: string) => ctx.update({ turnstileToken: token }),
  onExpire: () => ctx.update({ turnstileToken: "", statusMessage: "人机验证已过期，请重新验证" }),
  onError: () => ctx.update({ turnstileToken: "", statusMessage: "人机验证加载失败，请刷新后重试" }),
});
