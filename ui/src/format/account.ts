// Display texts of the account panel and the API-key copy text.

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
  baseUrl: string;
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
  return `baseurl：${info.baseUrl}\n${apiKeyLabel}${key}`;
}
