// Builds the editor into the folder the studio serves. Every page is rendered by the studio with
// `<base href="{{ request.base_url }}">`, so assets are linked relatively and resolve from the
// studio's root wherever a page lives.
import { defineConfig } from "vite";
import { resolve } from "node:path";

const here = import.meta.dirname;

export default defineConfig({
  root: here,
  base: "./",
  publicDir: resolve(here, "public"),
  oxc: { jsx: { runtime: "automatic" } },
  build: {
    outDir: resolve(here, "../src/servers/web-build"),
    emptyOutDir: true,
    target: "es2022",
    chunkSizeWarningLimit: 900,
    rollupOptions: {
      // React Flow marks itself "use client" for server frameworks; a static bundle has no use
      // for the directive, so the notice that it is dropped is noise.
      onwarn(warning, warn) {
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
      input: {
        index: resolve(here, "index.html"),
        app: resolve(here, "app.html"),
        app_detail: resolve(here, "app/detail.html"),
        workflow: resolve(here, "workflow.html"),
        workflow_detail: resolve(here, "workflow/detail.html"),
      },
    },
  },
});
