// Builds the editor into the folder the studio serves (scripts/build-web.sh names it in
// WENDRAL_WEB_OUT; by default the checkout's build/web-build). Every page is rendered by the
// studio with `<base href="{{ request.base_url }}">`, so assets are linked relatively and resolve
// from the studio's root wherever a page lives.
//
// Runs on Node.js 18 (Debian 12's) and newer: no `import.meta.dirname`, no toolchain package that
// asks for a newer Node.
import { defineConfig, type Plugin } from "vite";
import { readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants as zlib, gzipSync } from "node:zlib";

const here = fileURLToPath(new URL(".", import.meta.url));
const out = process.env.WENDRAL_WEB_OUT ? resolve(process.env.WENDRAL_WEB_OUT) : resolve(here, "../build/web-build");

// Text files the studio may send compressed. Pages (.html) are left out: the studio renders them
// per request, so a compressed copy of the template would be of no use.
const COMPRESSIBLE = /\.(js|mjs|css|svg|json|txt|map|wasm)$/;
// Below this size compression saves less than its headers cost.
const MIN_BYTES = 1024;

function* files_under(dir: string): Generator<string> {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) yield* files_under(path);
    else if (entry.isFile()) yield path;
  }
}

// Writes a .br and a .gz copy beside every compressible file of the build, at the strongest
// settings: it happens once per build, and the studio picks the copy the browser accepts.
function precompress(): Plugin {
  return {
    name: "wendral-precompress",
    apply: "build",
    closeBundle() {
      for (const path of files_under(out)) {
        if (!COMPRESSIBLE.test(path) || statSync(path).size < MIN_BYTES) continue;
        const data = readFileSync(path);
        writeFileSync(`${path}.gz`, gzipSync(data, { level: 9 }));
        writeFileSync(
          `${path}.br`,
          brotliCompressSync(data, {
            params: { [zlib.BROTLI_PARAM_QUALITY]: 11, [zlib.BROTLI_PARAM_SIZE_HINT]: data.length },
          }),
        );
      }
    },
  };
}

export default defineConfig({
  root: here,
  base: "./",
  publicDir: resolve(here, "public"),
  esbuild: { jsx: "automatic" },
  plugins: [precompress()],
  build: {
    outDir: out,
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
      // Hashed names: the studio sends what is under assets/ as never changing.
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
});
