// The human-check widget of the registration form, drawn by the provider's script.
import { useEffect, useRef } from "react";

export const turnstileScriptUrl = "https://challenges.cloudflare.com/turnstile/v0/api.js?render=explicit";

interface TurnstileApi {
  render(element: HTMLElement, options: Record<string, unknown>): string | undefined;
  remove(widgetId: string): void;
}

declare global {
  interface Window {
    turnstile?: TurnstileApi;
  }
}

// One load per page; a failed load stays failed until the page is reloaded.
let scriptLoad: Promise<void> | null = null;

function waitForScript(script: HTMLScriptElement): Promise<void> {
  return new Promise((resolve, reject) => {
    script.addEventListener("load", () => resolve(), { once: true });
    script.addEventListener("error", () => reject(new Error("turnstile failed to load")), { once: true });
  });
}

export function loadTurnstileScript(): Promise<void> {
  if (typeof window === "undefined" || window.turnstile) return Promise.resolve();
  if (scriptLoad) return scriptLoad;
  const existing = document.querySelector<HTMLScriptElement>("script[data-pelmo-turnstile]");
  if (existing) {
    scriptLoad = waitForScript(existing);
  } else {
    const script = document.createElement("script");
    script.src = turnstileScriptUrl;
    script.async = true;
    script.defer = true;
    script.dataset.pelmoTurnstile = "true";
    scriptLoad = waitForScript(script);
    document.head.append(script);
  }
  return scriptLoad;
}

export interface TurnstileWidgetProps {
  siteKey: string;
  onToken: (token: string) => void;
  onExpire: () => void;
  onError: () => void;
}

export function TurnstileWidget({ siteKey, onToken, onExpire, onError }: TurnstileWidgetProps) {
  const holder = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let stale = false;
    let widgetId: string | undefined;
    loadTurnstileScript().then(
      () => {
        if (stale || !holder.current || !window.turnstile) return;
        widgetId = window.turnstile.render(holder.current, {
          sitekey: siteKey,
          callback: onToken,
          "expired-callback": onExpire,
          "error-callback": onError,
        });
      },
      () => {
        if (!stale) onError();
      },
    );
    return () => {
      stale = true;
      if (widgetId !== undefined && window.turnstile) window.turnstile.remove(widgetId);
    };
  }, [siteKey, onToken, onExpire, onError]);

  return (
    <div className="turnstile-widget" role="group" aria-label="人机验证">
      <div ref={holder} />
    </div>
  );
}
