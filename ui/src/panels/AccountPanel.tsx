// The account panel: balance, expiry, status, the local configuration actions and the base
// abilities of this machine.
import { baseAbilities, formatExpiry, formatPoints, localConfiguration, notSignedInText } from "../format/account";
import type { AssistantAppState, DerivedValues } from "../state";

export interface AccountPanelActions {
  refreshAccount(): void;
  copyApiKey(): void;
  handleLaunchCodex(): void;
  startInitialization(): void;
}

export interface AccountPanelProps {
  className: string;
  state: AssistantAppState;
  derived: DerivedValues;
  actions: AccountPanelActions;
}

export function AccountPanel({ className, state, derived, actions }: AccountPanelProps) {
  const { accountSummary, codexInstalled } = state;
  const { accountActive: active, prepared } = derived;
  const configuration = localConfiguration(prepared, active);
  const launchOffered = active && prepared && codexInstalled;
  const initializationOffered = active && !prepared;
  return (
    <div id="account-panel" className={className}>
      <section className="account-brand-banner" aria-label="岚栖 AI 品牌介绍">
        <h2>
          Empower your ideas
          <br />
          with 岚栖 AI
        </h2>
        <p>开始使用你的 AI 创作与效率工具。</p>
        <span className="account-brand-mark" aria-hidden="true">
          Pelmo
        </span>
      </section>
      <div className="metric-row">
        <article className="metric-card metric-card-balance">
          <span className="eyebrow">剩余额度</span>
          <button
            type="button"
            className="metric-refresh-button"
            aria-label="刷新账户额度、套餐和到期时间"
            disabled={state.refreshingAccount}
            onClick={actions.refreshAccount}
          >
            {state.refreshingAccount ? "刷新中" : "刷新"}
          </button>
          <strong className="metric-value">
            {accountSummary ? formatPoints(accountSummary.availablePelPoints) : notSignedInText}
          </strong>
        </article>
        <article className="metric-card">
          <span className="eyebrow">到期时间</span>
          <strong className="metric-value">{formatExpiry(accountSummary?.planExpiresAt)}</strong>
        </article>
        <article className="metric-card">
          <span className="eyebrow">账号状态</span>
          <strong className="metric-value">{derived.accountStatusText}</strong>
        </article>
      </div>
      <section className="connected-card">
        <span className="eyebrow">本地配置</span>
        <h3>{configuration.title}</h3>
        <p>{configuration.text}</p>
        {active && (
          <div className="actions">
            {launchOffered && (
              <button type="button" className="btn primary" disabled={state.launching} onClick={actions.handleLaunchCodex}>
                {state.launching ? "启动中" : "启动 Codex"}
              </button>
            )}
            {initializationOffered && (
              <button
                type="button"
                className="btn primary"
                disabled={state.initializing}
                onClick={actions.startInitialization}
              >
                {state.initializing ? "初始化中" : "初始化 Codex"}
              </button>
            )}
            <button
              type="button"
              className="btn outline"
              disabled={state.copyingApiKey || state.initializing}
              onClick={actions.copyApiKey}
            >
              {state.copyingApiKey ? "复制中" : "API KEY 复制"}
            </button>
          </div>
        )}
        {active && state.apiKeyCopyNote !== "" && (
          <p className="status-line api-key-copy-note" role="status">
            {state.apiKeyCopyNote}
          </p>
        )}
        {prepared && !codexInstalled && <p className="status-line">正在确认 Codex 安装状态</p>}
      </section>
      <section className="system-scene-strip">
        <span className="eyebrow">本机基础能力</span>
        {/* Titles and even ids may repeat in the bootstrap: only the place in the list is unique. */}
        {baseAbilities(state.bootstrap?.scenarios, state.installedBaseScenarioIds).map((title, place) => (
          <span key={`${place}:${title}`}>{title}</span>
        ))}
      </section>
      {state.statusMessage !== "" && (
        <p className="scene-status" role="status">
          {state.statusMessage}
        </p>
      )}
    </div>
  );
}
