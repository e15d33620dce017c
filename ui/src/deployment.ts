// Deployment values, fixed when the page is built (VITE_PELMO_* environment variables).
// The defaults are the placeholder hosts the native side's build settings use too.
//
// Test builds of the shell point the page at local fixtures: they define
// `window.__PELMO_E2E_DEPLOYMENT__` before any page script runs. Release builds of the shell never
// define it, so there the built-in values hold.

export interface DeploymentOverrides {
  apiBaseUrl?: unknown;
  relayBaseUrl?: unknown;
}

declare global {
  interface Window {
    __PELMO_E2E_DEPLOYMENT__?: DeploymentOverrides;
  }
}

function setting(value: unknown, fallback: string): string {
  const trimmed = typeof value === "string" ? value.trim() : "";
  return trimmed ? trimmed : fallback;
}

function overrides(): DeploymentOverrides {
  if (typeof window === "undefined") return {};
  const given = window.__PELMO_E2E_DEPLOYMENT__;
  return given && typeof given === "object" ? given : {};
}

const builtApiBaseUrl = setting(import.meta.env.VITE_PELMO_API_BASE_URL, "https://www.pelmo.example/api");
const builtRelayBaseUrl = setting(import.meta.env.VITE_PELMO_RELAY_BASE_URL, "https://relay.pelmo.example");

export const apiBaseUrl = setting(overrides().apiBaseUrl, builtApiBaseUrl);
export const relayBaseUrl = setting(overrides().relayBaseUrl, builtRelayBaseUrl);
