// The page's last line of defence: a render error that nothing else caught starts the page again
// on the sign-in panel with a plain message, instead of leaving the window blank; the new page
// keeps the error's message as the diagnostics text's error line. A page that fails again before
// the user has done anything is not started a third time: the sign-in frame then shows the
// message alone.
import { Component, Fragment, type ReactNode } from "react";
import { authLogoPath } from "../images";

export const restartedNotice = "页面出现异常，已返回登录页，请重新登录";
export const brokenNotice = "页面出现异常，请关闭岚栖 AI 后重新打开";

// What a page started again is told: the notice of its sign-in panel and the error's message.
export interface PageRestart {
  notice: string;
  error: string;
}

interface PageErrorBoundaryProps {
  // The page, given the restart it follows (none at first).
  children: (restart: PageRestart | undefined) => ReactNode;
}

interface PageErrorBoundaryState {
  failed: boolean;
  restarts: number;
  brokenAgain: boolean;
  error: string;
}

function messageOf(error: unknown): string {
  return (error instanceof Error ? error.message.trim() : "") || String(error);
}

const userActions = ["pointerdown", "keydown"] as const;

export class PageErrorBoundary extends Component<PageErrorBoundaryProps, PageErrorBoundaryState> {
  state: PageErrorBoundaryState = { failed: false, restarts: 0, brokenAgain: false, error: "" };
  private actedSinceRestart = false;
  private readonly noteAction = () => {
    this.actedSinceRestart = true;
  };

  static getDerivedStateFromError(): Partial<PageErrorBoundaryState> {
    return { failed: true };
  }

  componentDidMount() {
    for (const action of userActions) document.addEventListener(action, this.noteAction, true);
  }

  componentWillUnmount() {
    for (const action of userActions) document.removeEventListener(action, this.noteAction, true);
  }

  componentDidCatch(error: unknown) {
    const again = this.state.restarts === 0 || this.actedSinceRestart;
    this.actedSinceRestart = false;
    if (again) this.setState((current) => ({ failed: false, restarts: current.restarts + 1, error: messageOf(error) }));
    else this.setState({ brokenAgain: true });
  }

  render() {
    if (this.state.brokenAgain) return <BrokenPage />;
    if (this.state.failed) return null;
    const { restarts, error } = this.state;
    const restart = restarts > 0 ? { notice: restartedNotice, error } : undefined;
    // A new key mounts a fresh page: nothing of the state that failed is kept.
    return <Fragment key={restarts}>{this.props.children(restart)}</Fragment>;
  }
}

// The sign-in frame without the form: what is left when the page cannot be drawn at all.
function BrokenPage() {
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
                </div>
              </div>
              <div className="login-form">
                <p className="auth-status" role="status">
                  {brokenNotice}
                </p>
              </div>
            </div>
          </div>
        </section>
      </section>
    </main>
  );
}
