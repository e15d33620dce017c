// The help centre's actions: the diagnostics copy, the guide cards and the WeChat button.
import { writeSystemClipboard, type ClipboardWriter } from "../clipboard";
import { prepareDiagnosticsForCopy } from "../diagnostics";
import type { HandlerContext } from "./context";

export async function handleCopyDiagnostics(
  ctx: HandlerContext,
  writeClipboard: ClipboardWriter = writeSystemClipboard,
): Promise<void> {
  const text = prepareDiagnosticsForCopy(ctx.state().diagnosticsText);
  try {
    await writeClipboard(text);
    ctx.update({ supportStatus: "已复制脱敏诊断信息，可直接发给客服。" });
  } catch {
    // Refused: open the panel so the user can copy the masked text by hand.
    ctx.update({
      supportStatus: "已准备脱敏诊断信息，如系统未允许复制，可展开后手动复制。",
      diagnosticsExpanded: true,
    });
  }
}

export function handleGuideClick(ctx: HandlerContext, title: string): void {
  ctx.update({ supportStatus: `${title}指南正在整理中。当前可以先联系微信客服获取人工协助。` });
}

export function startWechatChat(ctx: HandlerContext): void {
  ctx.update({ supportStatus: "请扫码添加微信客服，发送问题描述和脱敏诊断信息。" });
}
