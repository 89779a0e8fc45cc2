/// <reference types="vitest/config" />
import { defineConfig } from "vite";

// The build output is embedded into tarnel-server, which serves it under a
// strict Content-Security-Policy (scripts only from files of its own, no
// eval): no inline scripts, no source maps, hashed names under assets/.
export default defineConfig({
  base: "/",
  oxc: {
    jsx: { runtime: "automatic", importSource: "preact" },
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: false,
    assetsDir: "assets",
    // Fonts and icons stay files of their own: no data: URLs in the CSS.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
    chunkSizeWarningLimit: 600,
  },
  test: {
    include: ["test/**/*.test.ts", "test/**/*.test.tsx"],
    environment: "node",
  },
});
