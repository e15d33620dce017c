import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles.css";
import { AssistantApp } from "./AssistantApp";

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <AssistantApp />
    </StrictMode>,
  );
}
