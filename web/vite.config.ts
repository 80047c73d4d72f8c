import { defineConfig } from "vite";

// The window loads http://localhost:1420/ in development; a taken port must be
// an error, not a silent move to 1421 that the window would never find.
export default defineConfig({
  clearScreen: false,
  server: {
    host: "localhost",
    port: 1420,
    strictPort: true,
    // The window's content security policy lets the page connect to the IPC
    // only, so the hot-reload socket could never open: reload by hand.
    hmr: false,
  },
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    // The content security policy allows scripts and worklets from the page's
    // own origin only: no data: URLs, no inline helper scripts.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
  },
  worker: {
    format: "es",
  },
});
