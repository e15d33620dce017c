// Deployment values, fixed when the page is built (VITE_PELMO_* environment variables).
// The defaults are the placeholder hosts the native side's build settings use too.

function setting(value: string | undefined, fallback: string): string {
  const trimmed = value?.trim();
  return trimmed ? trimmed : fallback;
}

export const apiBaseUrl = setting(import.meta.env.VITE_PELMO_API_BASE_URL, "https://www.pelmo.example/api");
export const relayBaseUrl = setting(import.meta.env.VITE_PELMO_RELAY_BASE_URL, "https://relay.pelmo.example");
