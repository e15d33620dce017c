import { afterEach, describe, expect, it, vi } from "vitest";

afterEach(() => {
  vi.unstubAllEnvs();
  vi.resetModules();
});

async function load(env: Record<string, string>) {
  for (const [name, value] of Object.entries(env)) vi.stubEnv(name, value);
  vi.resetModules();
  return import("./deployment");
}

describe("deployment settings", () => {
  it.each([
    ["unset", {}, "https://www.pelmo.example/api", "https://relay.pelmo.example"],
    ["blank", { VITE_PELMO_API_BASE_URL: "  ", VITE_PELMO_RELAY_BASE_URL: "" }, "https://www.pelmo.example/api", "https://relay.pelmo.example"],
    [
      "given",
      { VITE_PELMO_API_BASE_URL: " http://127.0.0.1:5100/api ", VITE_PELMO_RELAY_BASE_URL: "http://127.0.0.1:5200" },
      "http://127.0.0.1:5100/api",
      "http://127.0.0.1:5200",
    ],
  ])("reads the hosts when the variables are %s", async (_, env, api, relay) => {
    const settings = await load(env);
    expect(settings.apiBaseUrl).toBe(api);
    expect(settings.relayBaseUrl).toBe(relay);
  });
});
