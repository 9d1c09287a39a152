import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// Served by the gateway under /ui/. The shared chunk holds the API client and the English texts
// so the entry stays small and the lazy pages and languages reuse it.
export default defineConfig({
  base: "/ui/",
  plugins: [react()],
  build: {
    outDir: process.env.ZUVO_WEB_OUT || "dist",
    emptyOutDir: true,
    chunkSizeWarningLimit: 1000,
    rollupOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
        manualChunks(id) {
          if (/\/src\/(api|i18n\/en|i18n\/index|prefs|router|state)\.tsx?$/.test(id)) return "DecisionSettings";
          if (/node_modules\/(react|react-dom|scheduler)\//.test(id)) return "DecisionSettings";
          return undefined;
        },
      },
    },
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
  },
} as never);
