import { defineConfig } from "vite";

// The window loads http://localhost:1420/ in development; a taken port must be
// an error, not a silent move to 1421 that the window would never find.
export default defineConfig({
  clearScreen: false,
  server: {
    host: "localhost",
    port: 1420,
    strictPort: true,
  },
  build: {
    outDir: "../dist",
    emptyOutDir: true,
  },
});
