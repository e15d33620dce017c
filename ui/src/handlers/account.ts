// The account panel's refresh and API-key copy, and the buy buttons of the recharge panel.
import { ensureAccountApiKey, getAccountSummary, PelmoApiError } from "../api";
import { writeSystemClipboard, type ClipboardWriter } from "../clipboard";
import { formatApiKeyCopyText } from "../format/account";
import { deriveValues } from "../state";
import { sessionBound, type HandlerContext } from "./context";

export const sessionExpiredText = "登录状态已失效，请重新登录";

// Without a session token there is nothing to ask the service: back to the sign-in.
function requireSession(ctx: HandlerContext): string | null {
  const token = ctx.state().sessionToken;
  if (token) return token;
  ctx.update({ statusMessage: sessionExpiredText, activePanel: "login" });
  return null;
}

export async function handleRefreshAccount(ctx: HandlerContext): Promise<void> {
  const token = requireSession(ctx);
  if (token === null || ctx.state().refreshingAccount) return;
  // An answer that arrives after a sign-out or a change of account must not bring it back.
  const run = sessionBound(ctx);
  run.update({ refreshingAccount: true, statusMessage: "正在刷新账户信息" });
  try {
    const summary = await getAccountSummary(run.api, token);
    run.update({ accountSummary: summary, statusMessage: "账户信息已更新" });
  } catch (error) {
    const expired = error instanceof PelmoApiError && (error.statusCode === 401 || error.statusCode === 403);
    run.update({ statusMessage: expired ? sessionExpiredText : "刷新失败，请稍后重试" });
  } finally {
    ctx.update({ refreshingAccount: false });
  }
}

export async function handleCopyApiKey(
  ctx: HandlerContext,
  writeClipboard: ClipboardWriter = writeSystemClipboard,
): Promise<void> {
  const token = requireSession(ctx);
  if (token === null || ctx.state().copyingApiKey) return;
  ctx.update({ copyingApiKey: true, apiKeyCopyNote: "", statusMessage: "正在复制 API KEY" });
  try {
    // Handed to the clipboard before the key arrives: the write must begin within the click.
    await writeClipboard(ensureAccountApiKey(ctx.api, token).then(formatApiKeyCopyText));
    ctx.update({ apiKeyCopyNote: "已复制", statusMessage: "API KEY 已复制" });
  } catch {
    ctx.update({ apiKeyCopyNote: "复制失败", statusMessage: "API KEY 复制失败，请稍后重试" });
  } finally {
    ctx.update({ copyingApiKey: false });
  }
}

// Payment is not open yet: an active account sees the prompt, any other is sent to sign in.
export function handlePurchase(ctx: HandlerContext, name: string): void {
  if (!deriveValues(ctx.state()).accountActive) {
    ctx.update({ statusMessage: "请先登录账号，再继续购买或充值", activePanel: "login" });
    return;
  }
  ctx.update({ paymentPrompt: `${name} 支付能力正在开通。当前可先联系客服处理，或稍后再试。`, activePanel: "recharge" });
}

export function closePaymentPrompt(ctx: HandlerContext): void {
  ctx.update({ paymentPrompt: "" });
}
