// The six steps of the setup wizard, in the order the setup panel's timeline lists them.

import type { SetupStepId } from "../state";

export interface SetupStep {
  id: SetupStepId;
  title: string;
  description: string;
}

export const setupSteps: readonly SetupStep[] = [
  { id: "detect", title: "检测 Codex", description: "确认本机是否已经安装 Codex。" },
  { id: "download", title: "下载 Codex", description: "未安装时自动下载匹配当前系统的安装包。" },
  { id: "install", title: "安装 Codex", description: "优先静默安装到当前用户目录，无需管理员密码。" },
  { id: "config", title: "写入 Pelmo 配置", description: "保留原配置，仅同步当前账号的 Pelmo 连接。" },
  { id: "scenarios", title: "安装默认场景", description: "准备编码、写作和分析三项基础能力。" },
  { id: "complete", title: "完成初始化", description: "初始化完成后自动进入账户页。" },
];
