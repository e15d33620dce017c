import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles.css";
import { AssistantApp } from "./AssistantApp";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <AssistantApp />
  </StrictMode>,
);
