// The built page in Debian's chromium against the local service fixture (e2e/).
import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.test.ts"],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // Each file starts its own browser; two at a time share the machine with other builds.
    maxWorkers: 2,
  },
});
