import { readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, describe, expect, it, vi } from "vitest";

afterEach(() => {
  vi.unstubAllEnvs();
  vi.resetModules();
  delete window.__PELMO_E2E_DEPLOYMENT__;
});

async function load(env: Record<string, string>) {
  for (const [name, value] of Object.entries(env)) vi.stubEnv(name, value);
  vi.resetModules();
  return import("./deployment");
}

// The native side's defaults: the CMake cache variables of the repository's build.
function cmakeDefault(variable: string): string {
  const cmake = readFileSync(resolve(dirname(fileURLToPath(import.meta.url)), "../../CMakeLists.txt"), "utf8");
  const match = new RegExp(`set\\(${variable} "([^"]*)" CACHE`).exec(cmake);
  if (!match) throw new Error(`${variable} not found`);
  return match[1];
}

describe("deployment settings", () => {
  it.each([
    ["unset", {}, cmakeDefault("PELMO_API_BASE_URL"), cmakeDefault("PELMO_RELAY_BASE_URL")],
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

  it("gives the wrappers the relay host of the same build setting", async () => {
    vi.stubEnv("VITE_PELMO_RELAY_BASE_URL", "https://relay.other.example");
    vi.resetModules();
    const { defaultRelayBaseUrl } = await import("./native");
    expect(defaultRelayBaseUrl).toBe("https://relay.other.example");
  });

  it("takes the fixture URLs a test build of the shell defines, ignoring blank ones", async () => {
    window.__PELMO_E2E_DEPLOYMENT__ = { apiBaseUrl: "http://127.0.0.1:7/api", relayBaseUrl: "  " };
    const settings = await load({ VITE_PELMO_RELAY_BASE_URL: "https://relay.built.example" });
    expect(settings.apiBaseUrl).toBe("http://127.0.0.1:7/api");
    expect(settings.relayBaseUrl).toBe("https://relay.built.example");
  });
});
