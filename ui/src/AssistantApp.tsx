// The page frame. Until the signed-in frame and its panels exist, it shows the signed-out card.
export function AssistantApp() {
  return (
    <main className="assistant-page-wrap logged-out">
      <section className="assistant-shell logged-out">
        <div className="assistant-panel active" id="login-panel"></div>
      </section>
    </main>
  );
}
