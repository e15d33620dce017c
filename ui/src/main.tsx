import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles.css";
import { AssistantApp } from "./AssistantApp";
import { PageErrorBoundary } from "./components/PageErrorBoundary";

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <PageErrorBoundary>{(notice) => <AssistantApp notice={notice} />}</PageErrorBoundary>
    </StrictMode>,
  );
}
