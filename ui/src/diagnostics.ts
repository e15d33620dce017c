// The diagnostics text the support staff receive: key=value lines kept in page memory.
import { version as applicationVersion } from "../package.json";

// The system as the web view reports it; the installed Windows version is not visible to a page.
function systemVersion(): string {
  if (typeof navigator === "undefined") return "未知";
  const data = (navigator as Navigator & { userAgentData?: { platform?: string } }).userAgentData;
  return data?.platform || navigator.platform || "未知";
}

export function diagnosticsStartText(): string {
  return [`系统版本=${systemVersion()}`, `应用版本=${applicationVersion}`, "Codex 状态=待初始化"].join("\n");
}
