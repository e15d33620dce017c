import { useEffect } from "react";

export const authLogoPath = "/assets/logo-auth.png";

const benefits = ["⚡ GPT最新模型即开即用", "◎ 专业创作流程", "▣ 余额清晰透明"];

// The page frame. Signed out it is the centred card holding the sign-in panel; the signed-in
// sidebar and the other panels join the content column once they exist.
export function AssistantApp() {
  useEffect(() => {
    document.body.classList.add("assistant-body");
    return () => document.body.classList.remove("assistant-body");
  }, []);

  return (
    <main className="assistant-page-wrap logged-out">
      <section className="assistant-shell logged-out">
        <section className="assistant-content">
          <div id="login-panel" className="assistant-panel active">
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
              <form className="login-form" onSubmit={(event) => event.preventDefault()}>
                <div>
                  <h2>欢迎回来</h2>
                  <p></p>
                </div>
                <label className="auth-field">
                  邮箱地址
                  <input type="email" name="email" placeholder="name@example.com" autoComplete="email" required />
                </label>
                <label className="auth-field">
                  密码
                  <input type="password" name="password" autoComplete="current-password" minLength={6} required />
                </label>
                <label className="remember-password-option">
                  <input type="checkbox" />
                  记住密码
                </label>
                <button type="submit" className="btn primary auth-submit">
                  登录
                </button>
                <p className="auth-switch">
                  还没有账号？
                  <button type="button">去注册</button>
                </p>
                <p className="auth-status" role="status"></p>
              </form>
            </div>
          </div>
        </section>
      </section>
    </main>
  );
}
