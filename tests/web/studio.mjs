// Test support for the browser tests: the real studio binary in a scratch data directory on a
// free loopback port, and Debian's Chromium driven by playwright-core. Nothing here sleeps for a
// fixed time: every wait is for a state, bounded by a deadline.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before } from "node:test";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const repo = resolve(here, "../..");
const require = createRequire(join(repo, "web/package.json"));
const { chromium } = require("playwright-core");

export const CHROMIUM = process.env.WENDRAL_CHROMIUM ?? "/usr/bin/chromium";
const BINARY = process.env.WENDRAL_BINARY ?? join(repo, "build/wendral");

function free_port() {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

// The one waiting helper of the browser tests: polls `check` until it returns a truthy value
// (which is returned) or the deadline passes, then fails naming `what` and the last error.
export async function until(what, check, timeout_ms = 15_000) {
  const deadline = Date.now() + timeout_ms;
  let last_error;
  while (Date.now() < deadline) {
    try {
      const value = await check();
      if (value) return value;
    } catch (e) {
      last_error = e;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}${last_error ? `: ${last_error.message}` : ""}`);
}

// Starts build/wendral in a fresh data directory, with `env` added to its environment and
// `files` (path relative to the data directory: text) written there first; `stop()` ends it and
// removes the directory.
export async function start_studio({ env = {}, files = {} } = {}) {
  if (!existsSync(BINARY)) throw new Error(`${BINARY} is missing: build it with bash scripts/build.sh --target wendral`);
  const data_dir = mkdtempSync(join(tmpdir(), "wendral-web-"));
  const port = await free_port();
  const log_path = join(data_dir, "studio.log");
  const log = openSync(log_path, "w");
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(data_dir, "data", path)), { recursive: true });
    writeFileSync(join(data_dir, "data", path), text);
  }
  const child = spawn(BINARY, ["--port", String(port), "--disable_auto_launch"], {
    env: { ...process.env, ...env, WENDRAL_DATA_DIR: join(data_dir, "data") },
    stdio: ["ignore", log, log],
  });
  let exited = null;
  child.on("exit", (code) => (exited = code ?? -1));
  const url = `http://127.0.0.1:${port}`;
  try {
    await until(
      "the studio to answer",
      async () => {
        if (exited !== null) throw new Error(`the studio exited with ${exited}: ${readFileSync(log_path, "utf8")}`);
        const res = await fetch(`${url}/about`);
        return res.ok;
      },
      30_000,
    );
  } catch (e) {
    child.kill("SIGKILL");
    throw e;
  }
  return {
    url,
    data_dir: join(data_dir, "data"),
    log: () => readFileSync(log_path, "utf8"),
    async api(path, body = {}) {
      const res = await fetch(`${url}${path}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
      if (!res.ok) throw new Error(`${path} answered ${res.status}: ${await res.text()}`);
      return res.json();
    },
    async api_get(path) {
      const res = await fetch(`${url}${path}`);
      if (!res.ok) throw new Error(`${path} answered ${res.status}: ${await res.text()}`);
      return res.json();
    },
    async stop() {
      if (exited === null) {
        const gone = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
        await gone;
        clearTimeout(timer);
      }
      rmSync(data_dir, { recursive: true, force: true });
    },
  };
}

// Debian's Chromium, headless, with none of its own network traffic (this machine reaches no
// outside host). playwright-core gives every launch a new empty profile folder of its own. The
// install script installs Chromium, so its absence is a failure, not a skip.
export async function launch_browser() {
  if (!existsSync(CHROMIUM)) {
    throw new Error(`Chromium is not at ${CHROMIUM}: bash scripts/install-deps.sh installs Debian's chromium package`);
  }
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// Modules of web/src compiled by Vite into a scratch folder and imported, for tests of the editor's
// pure logic without a browser: `entries` maps a name to a path under web/src; the result maps
// the same names to the modules.
export async function load_web_modules(entries) {
  const { build } = await import(pathToFileURL(join(repo, "web/node_modules/vite/dist/node/index.js")).href);
  const out = mkdtempSync(join(tmpdir(), "wendral-web-modules-"));
  try {
    await build({
      configFile: false,
      logLevel: "silent",
      root: join(repo, "web"),
      build: {
        ssr: true,
        outDir: out,
        emptyOutDir: true,
        rollupOptions: {
          input: Object.fromEntries(Object.entries(entries).map(([name, path]) => [name, join(repo, "web/src", path)])),
          output: { format: "es", entryFileNames: "[name].mjs" },
        },
      },
    });
    const names = Object.keys(entries);
    const modules = await Promise.all(names.map((name) => import(pathToFileURL(join(out, `${name}.mjs`)).href)));
    return Object.fromEntries(names.map((name, i) => [name, modules[i]]));
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
}

// A test file's studio and browser: started before the file's first test (with `start_studio`'s
// options) and stopped after its last; `ctx.studio` and `ctx.browser` are set from then on.
export function use_studio(options = {}) {
  const ctx = { studio: undefined, browser: undefined };
  before(async () => {
    ctx.studio = await start_studio(options);
    ctx.browser = await launch_browser();
  });
  after(async () => {
    await ctx.browser?.close();
    await ctx.studio?.stop();
  });
  return ctx;
}

// A page that fails the test on any script error or failed request of the studio's own.
export async function open_page(browser, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1366, height: 820 }, ...options });
  const page = await context.newPage();
  page.problems = [];
  page.on("pageerror", (e) => page.problems.push(`script error: ${e.message}`));
  page.on("console", (m) => m.type() === "error" && page.problems.push(`console: ${m.text()}`));
  page.setDefaultTimeout(15_000);
  return page;
}

export function screenshot_dir() {
  return process.env.WENDRAL_SCREENSHOTS ?? null;
}

export async function snap(page, name) {
  const dir = screenshot_dir();
  if (dir) await page.screenshot({ path: join(dir, `${name}.png`), fullPage: false });
}

// Types `text` key by key into the code editor named `name` (its accessible name), after
// emptying it, as a person does: the editor's own bracket closing included.
export async function type_code(scope, name, text) {
  const field = scope.getByRole("textbox", { name, exact: true });
  await field.click();
  const page = scope.page ? scope.page() : scope;
  await page.keyboard.press("ControlOrMeta+A");
  await page.keyboard.press("Delete");
  await field.pressSequentially(text);
}

// The text of the code editor named `name`.
export const code_text = (scope, name) => scope.getByRole("textbox", { name, exact: true }).innerText();

// Answers the studio's own dialog: types `text` into its field when given, then presses `button`.
export async function answer_dialog(page, title, button, text) {
  const dialog = page.getByRole("dialog", { name: title });
  await dialog.waitFor();
  if (text !== undefined) await dialog.getByRole("textbox").fill(text);
  await dialog.getByRole("button", { name: button, exact: true }).click();
  await dialog.waitFor({ state: "hidden" });
}

// One app turn through the run stream: the data of its closing state_exit frame.
export async function app_turn(studio, session_id, body) {
  const res = await fetch(`${studio.url}/api/app/run`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ session_id, ...body }) });
  const text = await res.text();
  const frame = text.split("\n\n").find((f) => f.startsWith("event: state_exit"));
  if (!frame) throw new Error(`no state_exit in ${text}`);
  return JSON.parse(frame.slice(frame.indexOf("data:") + 5));
}
