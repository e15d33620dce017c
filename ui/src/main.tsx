import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles.css";
import { AssistantApp } from "./AssistantApp";
import { PageErrorBoundary } from "./components/PageErrorBoundary";

const element = document.getElementById("root");

// The page's one React root; exported so that a test can unmount it before its document goes.
export const pageRoot = element ? createRoot(element) : null;
pageRoot?.render(
  <StrictMode>
    <PageErrorBoundary>
      {(restart) => <AssistantApp notice={restart?.notice} lastError={restart?.error} />}
    </PageErrorBoundary>
  </StrictMode>,
);
