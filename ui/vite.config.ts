/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The page is embedded into the executable from <repo>/dist-ui/, so the build writes there and
// starts from an empty folder each time (a stale hashed bundle would otherwise be embedded too).
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "../dist-ui",
    emptyOutDir: true,
    assetsDir: "assets",
    // Images stay separate files: the shell serves them from the asset table by name.
    assetsInlineLimit: 0,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    css: true,
    // A browser start and a full page build share this machine with other builds. On two loaded
    // cores beside the window suites, a test that takes under a second alone took 34 s.
    testTimeout: 120_000,
  },
});
