// The help centre: questions, guides, the WeChat support card and the diagnostics text.
import { searchFaq, searchGuides } from "../data/help";
import { redactDiagnostics } from "../diagnostics";
import type { StatePatch } from "../handlers/context";
import type { AssistantAppState } from "../state";

export interface SupportPanelActions {
  change(patch: StatePatch): void;
  guideClick(title: string): void;
  startWechatChat(): void;
  copyDiagnostics(): void;
}

export interface SupportPanelProps {
  className: string;
  state: AssistantAppState;
  actions: SupportPanelActions;
}

export function SupportPanel({ className, state, actions }: SupportPanelProps) {
  const faq = searchFaq(state.helpQuery);
  const guides = searchGuides(state.helpQuery);
  return (
    <div id="support-panel" className={className}>
      <div className="assistant-heading">
        <div>
          <h2>帮助中心</h2>
          <p>查找常见问题的解答，或者联系我们的客服团队获取帮助。</p>
        </div>
      </div>
      <label className="help-search">
        <span aria-hidden="true">⌕</span>
        <input
          type="search"
          aria-label="搜索帮助内容"
          placeholder="搜索问题或关键词..."
          value={state.helpQuery}
          onChange={(event) => actions.change({ helpQuery: event.target.value })}
        />
      </label>
      <div className="help-layout">
        <div className="help-main">
          <section className="faq-card">
            <h3>常见问题 (FAQ)</h3>
            {faq.length > 0 ? (
              faq.map((item) => (
                <details key={item.question}>
                  <summary>
                    {item.question}
                    <span className="faq-chevron" aria-hidden="true">
                      ⌄
                    </span>
                  </summary>
                  <p>{item.answer}</p>
                </details>
              ))
            ) : (
              <p>没有找到相关问题，可以联系微信客服获取人工协助。</p>
            )}
          </section>
          <section className="help-guides">
            <h3>使用指南</h3>
            <div className="guide-grid">
              {guides.map((guide) => (
                <button key={guide.id} type="button" className="guide-card" onClick={() => actions.guideClick(guide.title)}>
                  <span aria-hidden="true">{guide.icon}</span>
                  <strong>{guide.title}</strong>
                  <span>{guide.description}</span>
                </button>
              ))}
            </div>
          </section>
        </div>
        <div className="help-aside">
          <section className="wechat-support-card" aria-label="微信专属客服">
            <span className="eyebrow">人工客服</span>
            <span aria-hidden="true">▱</span>
            <h3>微信专属客服</h3>
            <p>工作日 9:00 - 18:00</p>
            <div className="wechat-qr-placeholder" role="img" aria-label="微信客服二维码占位" />
            <p>扫码添加企业微信客服</p>
            <button type="button" className="btn primary" onClick={actions.startWechatChat}>
              在线发起会话
            </button>
          </section>
          <section className="support-diagnostics">
            <p className="status-line" role="status">
              {state.supportStatus}
            </p>
            <div className="diagnostics-card">
              <h3>复制诊断信息</h3>
              <p>包含系统版本、应用版本、Codex 安装状态和最近错误码。</p>
              <button type="button" className="btn primary" onClick={actions.copyDiagnostics}>
                复制给客服
              </button>
            </div>
            <button type="button" className="btn ghost" onClick={() => actions.change({ diagnosticsExpanded: !state.diagnosticsExpanded })}>
              {state.diagnosticsExpanded ? "隐藏诊断信息" : "查看脱敏诊断信息"}
            </button>
            {state.diagnosticsExpanded && (
              <div className="diagnostics-panel">
                <textarea
                  aria-label="诊断信息编辑区"
                  value={state.diagnosticsText}
                  onChange={(event) => actions.change({ diagnosticsText: event.target.value })}
                />
                <pre>{redactDiagnostics(state.diagnosticsText)}</pre>
              </div>
            )}
          </section>
        </div>
      </div>
    </div>
  );
}
