// Runs, chat and the rest of the editor's surroundings: a breakpoint that stops a run and lets it
// resume, a failure without a traceback told as a sentence, inputs that must be JSON refused
// inline, the chat honouring a reply's upload limits and keeping its composer in view, a custom
// package that failed to load shown as such, headings, names and hints the keyboard and screen
// readers need, and the update check's wording.
import { test } from "node:test";
import assert from "node:assert/strict";
import { answer_dialog, app_turn, open_page, snap, until, use_studio } from "./studio.mjs";

const DOT_PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==", "base64");

const ctx = use_studio({ files: { "custom_widgets/broken_pkg/__init__.py": "import no_such_module_for_wendral\n" } });

const code_task = (name, code, params = {}, extra = {}) => ({ type: "task", name, mode: "widget", widget_class_name: "CodeRunnerWidget", inputs: { language: "python", code, params }, ...extra });

async function open_saved(kind, name, document) {
  const { data } = await ctx.studio.api("/api/create", { type: kind, name });
  const body = kind === "workflow" ? { flow_id: data.id, workflow: document } : { app_id: data.id, automata: document };
  await ctx.studio.api(`/api/${kind}/save`, { ...body, config: {}, reactflow: {} });
  const page = await open_page(ctx.browser);
  await page.goto(`${ctx.studio.url}/${kind}/detail?id=${data.id}`);
  await page.getByRole("tablist").waitFor();
  return page;
}

test("a run stops at a breakpoint with its state saved, and resumes from there", async () => {
  const page = await open_saved("workflow", "Paused", {
    type: "workflow",
    // The resumed run is given no inputs: the task after the breakpoint still reads factor's value.
    inputs: { factor: { type: "integer", default_value: 10 } },
    context: {},
    blocks: [
      code_task("first", "def main(params):\n    return 2\n"),
      code_task("second", "def main(params):\n    return params['x'] * params['f']\n", { x: "{{first.result}}", f: "{{factor}}" }, { breakpoint: true }),
    ],
    outputs: { total: "{{second.result}}" },
  });
  await page.getByRole("button", { name: "Run", exact: true }).click();
  await page.getByRole("button", { name: "Start run" }).click();
  const note = page.getByRole("status").filter({ hasText: "Stopped at the breakpoint on second" });
  await note.waitFor();
  assert.doesNotMatch(await note.innerText(), /not saved|cannot read/);
  await snap(page, "workflow-breakpoint");
  await page.getByRole("button", { name: "Resume from second" }).click();
  const result = page.getByTestId("run-result");
  await result.waitFor();
  assert.deepEqual(JSON.parse(await result.locator("pre").innerText()), { total: 20 });
  const timeline = page.getByRole("list", { name: "Run timeline" }).getByRole("listitem");
  assert.equal(await timeline.filter({ hasText: "first" }).getAttribute("data-status"), "succeeded");
  assert.equal(await timeline.filter({ hasText: "second" }).getAttribute("data-status"), "succeeded");
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("a task that fails without a traceback shows its error as a sentence, never None", async () => {
  const page = await open_saved("workflow", "Failing", {
    type: "workflow",
    inputs: {},
    context: {},
    blocks: [code_task("divide", "def main(params):\n    return params['x']\n", { x: "{{ 1 / 0 }}" })],
    outputs: {},
  });
  await page.getByRole("button", { name: "Run", exact: true }).click();
  await page.getByRole("button", { name: "Start run" }).click();
  const alert = page.getByRole("alert").filter({ hasText: "Run failed" });
  await alert.getByText("Error evaluating expression '1 / 0'").waitFor();
  const row = page.getByRole("list", { name: "Run timeline" }).getByRole("listitem").filter({ hasText: "divide" });
  assert.equal(await row.getAttribute("data-status"), "failed");
  await row.getByRole("button").click();
  await row.getByText("Error evaluating expression '1 / 0'").waitFor();
  for (const shown of [await alert.innerText(), await row.innerText()]) assert.doesNotMatch(shown, /\bNone\b/);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("object inputs refuse text that is not JSON, in the run form and in a button's form", async () => {
  const page = await open_saved("workflow", "Objects", {
    type: "workflow",
    inputs: { opts: { type: "object", user_input: true } },
    context: {},
    blocks: [code_task("echo", "def main(params):\n    return params['o']\n", { o: "{{opts}}" })],
    outputs: { out: "{{echo.result}}" },
  });
  await page.getByRole("button", { name: "Run", exact: true }).click();
  const opts = page.getByRole("form", { name: "Run inputs" }).getByRole("textbox", { name: /^opts/ });
  await opts.pressSequentially("{bad");
  await page.getByText(/opts: not valid JSON/).waitFor();
  await page.getByRole("button", { name: "Start run" }).click();
  assert.equal(await page.getByRole("list", { name: "Run timeline" }).count(), 0, "the run started with text for an object");
  await opts.fill("");
  await opts.pressSequentially('{"a": 1}');
  await page.getByRole("button", { name: "Start run" }).click();
  await page.getByTestId("run-result").getByText('"a": 1').waitFor();
  await page.context().close();

  // A button whose form asks for an object.
  const app = await open_saved("app", "Form objects", {
    type: "automata",
    initial: "ask",
    context: {},
    blocks: {
      ask: { type: "state", name: "ask", render: { text: "Press", buttons: [{ content: "Go", on_click: "go" }] }, transitions: { go: { target: "done" } } },
      done: { type: "state", name: "done", inputs: { cfg: { type: "object", user_input: true, description: "settings" } }, render: { text: "Got {{cfg['n']}}" } },
    },
  });
  await app.getByRole("tab", { name: "Chat" }).click();
  await app.getByRole("button", { name: "Start chat" }).click();
  await app.getByRole("button", { name: "Go" }).click();
  const form = app.getByRole("dialog", { name: "Go" });
  await form.getByLabel("settings").pressSequentially("{n: 1}");
  await form.getByRole("button", { name: "Send" }).click();
  await form.getByText(/not valid JSON/).waitFor();
  await form.getByLabel("settings").fill("");
  await form.getByLabel("settings").pressSequentially('{"n": 1}');
  await form.getByRole("button", { name: "Send" }).click();
  await app.getByRole("list", { name: "Conversation" }).getByText("Got 1").waitFor();
  await app.context().close();
});

const picture_app = {
  type: "automata",
  initial: "ask",
  context: {},
  blocks: {
    ask: { type: "state", name: "ask", render: { text: "Send two or three pictures" }, transitions: { CHAT: { target: "show" } } },
    show: {
      type: "state",
      name: "show",
      inputs: { pics: { type: "image", source: "IM", user_input: true, validations: [{ min_items: 2, max_items: 3 }] } },
      render: { text: "Got them" },
    },
  },
};

test("the chat honours a reply's upload limits, and the studio names a missing input", async () => {
  const page = await open_saved("app", "Pictures", picture_app);
  await page.getByRole("tab", { name: "Chat" }).click();
  await page.getByRole("button", { name: "Start chat" }).click();
  const conversation = page.getByRole("list", { name: "Conversation" });
  await conversation.getByText("Send two or three pictures").waitFor();
  const picker = page.getByLabel("Attach files");
  assert.equal(await picker.evaluate((i) => i.multiple), true);
  assert.match(await picker.getAttribute("accept"), /\.png/);
  const reply = page.getByRole("form", { name: "Reply" });
  await reply.getByText(/^Attach 2 to 3 images \(.*\.png/).waitFor();

  // One picture is refused before anything is sent; two go through.
  await picker.setInputFiles({ name: "one.png", mimeType: "image/png", buffer: DOT_PNG });
  await reply.getByRole("button", { name: "Send" }).click();
  await reply.getByRole("alert").getByText(/You chose 1\./).waitFor();
  assert.equal(await conversation.getByRole("listitem").count(), 1);
  await picker.setInputFiles([1, 2].map((n) => ({ name: `dot${n}.png`, mimeType: "image/png", buffer: DOT_PNG })));
  await reply.getByRole("button", { name: "Send" }).click();
  await conversation.getByText("Got them").waitFor();
  await page.context().close();

  // Sent without the pictures anyway, the turn fails naming the input.
  const { session_id } = await ctx.studio.api("/api/app/init_bot", { automata: picture_app });
  await app_turn(ctx.studio, session_id, { messageType: -1 });
  const failed = await app_turn(ctx.studio, session_id, { messageType: 1, message: "no pictures", embedObjs: [] });
  assert.equal(failed.node_status, "failed");
  assert.match(failed.output.runningError.msg, /^pics requires user_input=True/);
});

test("the chat's composer stays on screen however long the conversation", async () => {
  const page = await open_saved("app", "Echo", {
    type: "automata",
    initial: "hello",
    context: {},
    blocks: {
      hello: { type: "state", name: "hello", render: { text: "Say something" }, transitions: { CHAT: { target: "echo" } } },
      echo: { type: "state", name: "echo", inputs: { said: { type: "text", source: "IM", user_input: true } }, render: { text: "You said {{said}}" }, transitions: { CHAT: { target: "echo" } } },
    },
  });
  await page.getByRole("tab", { name: "Chat" }).click();
  await page.getByRole("button", { name: "Start chat" }).click();
  const conversation = page.getByRole("list", { name: "Conversation" });
  const message = page.getByRole("textbox", { name: "Message" });
  for (let i = 1; i <= 8; i++) {
    await message.pressSequentially(`line ${i}`);
    await message.press("Enter");
    await conversation.getByText(`You said line ${i}`).waitFor();
  }
  // The composer and the last reply are inside both the window and the panel's visible part.
  const visible = (locator) =>
    locator.evaluate((el) => {
      const box = el.getBoundingClientRect();
      const panel = el.closest("aside").getBoundingClientRect();
      return box.top >= Math.max(0, panel.top) - 1 && box.bottom <= Math.min(innerHeight, panel.bottom) + 1;
    });
  assert.ok(await visible(message), "the composer scrolled out of view");
  const last = conversation.getByText("You said line 8");
  await until("the last reply to be in view above the composer", async () => {
    const composer = await page.getByRole("form", { name: "Reply" }).boundingBox();
    const reply = await last.boundingBox();
    return (await visible(last)) && reply.y + reply.height <= composer.y + 1;
  });
  await snap(page, "app-chat-long");
  await page.context().close();
});

test("a custom package that failed to load is a load error, not a widget to add", async () => {
  const page = await open_saved("workflow", "Palette", { type: "workflow", inputs: {}, outputs: {}, context: {}, blocks: [] });
  const palette = page.getByRole("navigation", { name: "Widgets" });
  const errors = palette.getByRole("region", { name: "Widget packages that failed to load" });
  await errors.getByText("broken_pkg").waitFor();
  assert.match(await errors.innerText(), /no_such_module_for_wendral/);
  assert.equal(await palette.getByRole("button", { name: /broken_pkg/ }).count(), 0);
  await page.context().close();
});

test("headings, names and the way out of a code editor serve keyboard and screen-reader users", async () => {
  const page = await open_saved("app", "Accessible", { type: "automata", initial: "s", context: {}, blocks: { s: { type: "state", name: "s" } } });
  // The way back to the list is underlined, not told by colour alone.
  const crumb = page.getByRole("heading", { level: 1 }).getByRole("link", { name: "Apps" });
  assert.match(await crumb.evaluate((a) => getComputedStyle(a).textDecorationLine), /underline/);
  // Headings go down one level at a time.
  await page.getByRole("tab", { name: "App" }).click();
  const levels = await page.getByRole("heading").evaluateAll((hs) => hs.map((h) => Number(h.tagName.slice(1))));
  levels.reduce((before, level) => {
    assert.ok(level <= before + 1, `heading levels ${levels.join(", ")}`);
    return level;
  }, 0);
  // A code editor says how to leave it with the keyboard.
  const context = page.getByRole("textbox", { name: "Context", exact: true });
  const hint = await context.evaluate((el) => document.getElementById(el.getAttribute("aria-describedby"))?.textContent);
  assert.match(hint, /Esc, then Tab/);
  await context.click();
  await page.keyboard.press("Escape");
  await page.keyboard.press("Tab");
  assert.notEqual(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Context");
  await page.context().close();
});

// The studio answers a check without a release hub with its own reason; the page says it in
// one sentence, whichever way the answer comes.
test("the update check without a release hub says checks are not configured", async () => {
  const page = await open_page(ctx.browser);
  for (const answer of [
    { status: 200, body: { configured: false, current_version: "dev", has_new_stable: false } },
    { status: 503, body: { detail: "update checks are not configured: no release hub is set" } },
  ]) {
    await page.route("**/api/check_repo_status", (route) => route.fulfill({ status: answer.status, contentType: "application/json", body: JSON.stringify(answer.body) }));
    await page.goto(`${ctx.studio.url}/app?view=settings`);
    await page.getByRole("button", { name: "Check for updates" }).click();
    await page.getByText("Update checks are not configured for this studio").waitFor();
    assert.equal(await page.getByRole("alert").count(), 0);
    await page.unroute("**/api/check_repo_status");
  }
  await page.context().close();
});

test("a restart asks first, in the studio's own dialog", async () => {
  const page = await open_page(ctx.browser);
  await page.goto(`${ctx.studio.url}/app?view=settings`);
  await page.getByRole("button", { name: "Restart the studio" }).click();
  await answer_dialog(page, "Restart the studio?", "Cancel");
  assert.equal(await until("the studio to still answer", () => ctx.studio.api_get("/healthz")).then((h) => h.status), "success");
  await page.context().close();
});
