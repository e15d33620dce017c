// The sign-in and registration panel with the recently used accounts.
import type { FormEvent } from "react";
import { TurnstileWidget } from "../components/TurnstileWidget";
import { initialStatusMessage, type AssistantAppState, type AuthMode, type DerivedValues } from "../state";
import type { StatePatch } from "../handlers/context";
import { authLogoPath } from "../images";

const benefits = ["⚡ GPT最新模型即开即用", "◎ 专业创作流程", "▣ 余额清晰透明"];

export interface LoginPanelActions {
  change(patch: StatePatch): void;
  submit(): void;
  switchMode(mode: AuthMode): void;
  sendCode(): void;
  selectAccount(account: string): void;
  turnstile: { onToken(token: string): void; onExpire(): void; onError(): void };
}

export interface LoginPanelProps {
  className: string;
  state: AssistantAppState;
  derived: DerivedValues;
  actions: LoginPanelActions;
}

function submitText(state: AssistantAppState): string {
  const registering = state.authMode === "register";
  if (state.authBusy) return registering ? "创建中" : "登录中";
  return registering ? "注册" : "登录";
}

function codeButtonText(state: AssistantAppState): string {
  if (state.sendingCode) return "发送中";
  return state.codeSent ? "重新发送" : "发送验证码";
}

export function LoginPanel({ className, state, derived, actions }: LoginPanelProps) {
  const registering = state.authMode === "register";
  const onSubmit = (event: FormEvent) => {
    event.preventDefault();
    actions.submit();
  };
  return (
    <div id="login-panel" className={className}>
      <div className="login-surface">
        <div className="login-brand-block">
          <img src={authLogoPath} alt="" />
          <div>
            <h1>岚栖 AI</h1>
            <p>低门槛体验下一代创意工具的魅力，将实用主义的极简设计与极致精准度完美融合，重塑您的创作方式</p>
          </div>
          <ul className="login-benefits" aria-label="产品能力">
            {benefits.map((benefit) => (
              <li key={benefit}>{benefit}</li>
            ))}
          </ul>
        </div>
        <form className="login-form" onSubmit={onSubmit}>
          <div>
            <h2>{registering ? "创建账号" : "欢迎回来"}</h2>
            <p></p>
          </div>
          <label className="auth-field">
            邮箱地址
            <input
              type="email"
              name="email"
              placeholder="name@example.com"
              autoComplete="email"
              required
              value={state.email}
              onChange={(event) => actions.change({ email: event.target.value })}
            />
          </label>
          <label className="auth-field">
            密码
            <input
              type="password"
              name={registering ? "pelmo-assistant-register-password" : "password"}
              autoComplete={registering ? "new-password" : "current-password"}
              minLength={6}
              required={!state.rememberPasswordChecked}
              value={state.password}
              onChange={(event) => actions.change({ password: event.target.value })}
            />
          </label>
          {registering && (
            <>
              <label className="auth-field">
                确认密码
                <input
                  type="password"
                  name="pelmo-assistant-register-confirm-password"
                  autoComplete="new-password"
                  minLength={6}
                  required
                  value={state.confirmPassword}
                  onChange={(event) => actions.change({ confirmPassword: event.target.value })}
                />
              </label>
              {derived.needsHumanCheck && (
                <TurnstileWidget siteKey={state.authSettings?.turnstile_site_key ?? ""} {...actions.turnstile} />
              )}
              {derived.needsVerifyCode && (
                <div className="auth-field">
                  <label htmlFor="pelmo-verify-code">邮箱验证码</label>
                  <div className="auth-code-row">
                    <input
                      id="pelmo-verify-code"
                      type="text"
                      name="verify-code"
                      inputMode="numeric"
                      pattern="[0-9]{6}"
                      autoComplete="one-time-code"
                      required
                      value={state.verifyCode}
                      onChange={(event) => actions.change({ verifyCode: event.target.value })}
                    />
                    <button
                      type="button"
                      className="auth-code-button"
                      disabled={state.sendingCode}
                      onClick={() => actions.sendCode()}
                    >
                      {codeButtonText(state)}
                    </button>
                  </div>
                </div>
              )}
            </>
          )}
          {!registering && (
            <label className="remember-password-option">
              <input
                type="checkbox"
                checked={state.rememberPasswordChecked}
                onChange={(event) => actions.change({ rememberPasswordChecked: event.target.checked })}
              />
              记住密码
            </label>
          )}
          <button type="submit" className="btn primary auth-submit" disabled={state.authBusy}>
            {submitText(state)}
          </button>
          <p className="auth-switch">
            {registering ? "已有账号？" : "还没有账号？"}
            <button type="button" onClick={() => actions.switchMode(registering ? "login" : "register")}>
              {registering ? "去登录" : "去注册"}
            </button>
          </p>
          <p className="auth-status" role="status">
            {state.statusMessage === initialStatusMessage ? "" : state.statusMessage}
          </p>
          {state.rememberedAccounts.length > 0 && (
            <div className="remembered-account-list" role="group" aria-label="最近登录">
              <span>最近登录</span>
              {state.rememberedAccounts.map((account) => (
                <button
                  type="button"
                  key={account}
                  className={account === state.email ? "active" : undefined}
                  onClick={() => actions.selectAccount(account)}
                >
                  {account}
                </button>
              ))}
            </div>
          )}
        </form>
      </div>
    </div>
  );
}
