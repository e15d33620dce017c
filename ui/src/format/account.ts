// Display texts of the account panel and the API-key copy text.
import { scenarioFields, type ScenarioInstallTemplate } from "../api";

const pointsFormat = new Intl.NumberFormat("zh-CN", { maximumFractionDigits: 0 });

// A balance in points: whole, never negative; anything that is not a finite number counts as 0.
export function formatPoints(amount: unknown): string {
  const points = typeof amount === "number" && Number.isFinite(amount) ? Math.max(0, Math.round(amount)) : 0;
  return `${pointsFormat.format(points)} 岚点`;
}

export const notSignedInText = "登录后显示";

// The plan's expiry as the zh-CN locale writes a date (year/month/day, no leading zeros). A text
// that is no date at all is shown as it came rather than as "Invalid Date".
export function formatExpiry(planExpiresAt: string | null | undefined): string {
  if (typeof planExpiresAt !== "string" || planExpiresAt === "") return notSignedInText;
  const date = new Date(planExpiresAt);
  return Number.isNaN(date.getTime()) ? planExpiresAt : date.toLocaleDateString("zh-CN");
}

export interface ApiKeyCopySource {
  baseUrl?: string;
  apiKey?: string | null;
  copyText?: string | null;
}

const apiKeyLabel = "apikey：";

// The key from the service's ready-made copy text: the rest of the first line that starts with
// "apikey：" and holds something after it. Carriage returns end a line as line feeds do.
export function apiKeyFromCopyText(text: string | null | undefined): string | undefined {
  if (typeof text !== "string") return undefined;
  for (const line of text.split(/\r|\n/)) {
    if (line.startsWith(apiKeyLabel) && line.length > apiKeyLabel.length) return line.slice(apiKeyLabel.length);
  }
  return undefined;
}

export function formatApiKeyCopyText(info: ApiKeyCopySource): string {
  const key = typeof info.apiKey === "string" ? info.apiKey : (apiKeyFromCopyText(info.copyText) ?? "");
  return `baseurl：${info.baseUrl ?? ""}\n${apiKeyLabel}${key}`;
}

export const fallbackBaseAbilities: readonly string[] = ["日常编码", "文档写作", "资料分析"];

export interface LocalConfiguration {
  title: string;
  text: string;
}

export function localConfiguration(prepared: boolean, accountActive: boolean): LocalConfiguration {
  if (prepared) {
    return { title: "本机配置正常", text: "当前账号的本机配置已准备好，可以直接启动 Codex 使用岚栖 AI。" };
  }
  if (accountActive) return { title: "本机配置待完成", text: "需要使用 Codex 时，可手动执行初始化。" };
  return { title: "登录后可手动准备本机配置", text: "登录后可复制连接信息，也可按需初始化 Codex。" };
}

// The installed base scenarios by title in the bootstrap's order, else the fallback abilities. A
// scenario without a title has nothing to show.
export function baseAbilities(
  scenarios: readonly ScenarioInstallTemplate[] | null | undefined,
  installedBaseScenarioIds: readonly string[],
): readonly string[] {
  const titles = (scenarios ?? []).flatMap((scenario) => {
    const { id, title } = scenarioFields(scenario);
    return id !== undefined && title !== undefined && installedBaseScenarioIds.includes(id) ? [title] : [];
  });
  return titles.length > 0 ? titles : fallbackBaseAbilities;
}
