// The frame's start-up work: Codex detection, the update check, the sign-in settings.
import { getAuthSettings, type AuthSettings } from "../api";
import { normalizeDownloadProgress } from "../native";
import type { AppUpdateState } from "../state";
import type { HandlerContext } from "./context";

// Used when the settings cannot be fetched: registration without e-mail code or human check.
export const fallbackAuthSettings: AuthSettings = {
  registration_enabled: true,
  email_verify_enabled: false,
  turnstile_enabled: false,
  turnstile_site_key: "",
};

// `isCurrent` tells whether this run's answer still counts (the component is mounted and no
// later run has started).
export type Liveness = () => boolean;

export async function refreshCodexInstalled(ctx: HandlerContext, isCurrent: Liveness): Promise<void> {
  if (ctx.state().accountSummary === null) {
    ctx.update({ codexInstalled: false });
    return;
  }
  let installed = false;
  try {
    const reply = await ctx.native.detectCodexInstallation();
    const result = reply.native ? (reply.result as unknown) : null;
    installed = typeof result === "object" && result !== null && (result as { installed?: unknown }).installed === true;
  } catch {
    installed = false;
  }
  if (isCurrent()) ctx.update({ codexInstalled: installed });
}

export async function refreshAppUpdate(
  ctx: HandlerContext,
  check: () => Promise<AppUpdateState | null>,
  isCurrent: Liveness,
): Promise<void> {
  if (ctx.state().accountSummary === null) {
    ctx.update({ appUpdate: null, updating: false, updatePercent: null });
    return;
  }
  let appUpdate: AppUpdateState | null = null;
  try {
    appUpdate = await check();
  } catch {
    appUpdate = null;
  }
  if (isCurrent()) ctx.update({ appUpdate });
}

export async function loadAuthSettings(ctx: HandlerContext, isCurrent: Liveness): Promise<void> {
  let settings: AuthSettings;
  try {
    settings = await getAuthSettings(ctx.api);
  } catch {
    settings = fallbackAuthSettings;
  }
  if (isCurrent()) ctx.update({ authSettings: settings });
}

// A pointer-down closes the open scenario details unless it lands inside one.
export function pointerDownClosesDetail(target: EventTarget | null): boolean {
  return !(target instanceof Element) || target.closest(".scenario-detail") === null;
}

// Subscribes to the installer progress; the returned function ends the subscription, also when
// it is called before the subscription was established.
export function followInstallerProgress(ctx: HandlerContext): () => void {
  let alive = true;
  let stop: (() => void) | null = null;
  ctx.native
    .listenInstallerDownloadProgress((payload) => {
      if (alive) ctx.update({ downloadProgress: normalizeDownloadProgress(payload) });
    })
    .then(
      (unlisten) => {
        if (alive) stop = unlisten;
        else unlisten();
      },
      () => {},
    );
  return () => {
    alive = false;
    stop?.();
  };
}
