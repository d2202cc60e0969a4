// An app built from scratch in the app editor (two states, a button, a form, a code task) and
// then chatted with through the button and its pop-up form, against the real studio; media and
// documents attached in the chat reach the app.
import { test } from "node:test";
import assert from "node:assert/strict";
import { answer_dialog, open_page, snap, use_studio } from "./studio.mjs";

// A 1 x 1 red PNG, and a tenth of a second of a 440 Hz tone as 8 kHz 8-bit mono WAV.
const DOT_PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==",
  "base64",
);
function beep_wav() {
  const rate = 8000;
  const samples = Buffer.alloc(rate / 10);
  for (let i = 0; i < samples.length; i++) samples[i] = 128 + Math.round(100 * Math.sin((2 * Math.PI * 440 * i) / rate));
  const head = Buffer.alloc(44);
  head.write("RIFF", 0);
  head.writeUInt32LE(36 + samples.length, 4);
  head.write("WAVEfmt ", 8);
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(1, 22);
  head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate, 28);
  head.writeUInt16LE(1, 32);
  head.writeUInt16LE(8, 34);
  head.write("data", 36);
  head.writeUInt32LE(samples.length, 40);
  return Buffer.concat([head, samples]);
}

const ctx = use_studio({ files: { "pics/dot.png": DOT_PNG, "sounds/beep.wav": beep_wav() } });

// Replaces a CodeMirror field's text without typing keys (no auto-closed brackets).
// Replaces the text of the code field `field` inside `scope` (a page or a part of it).
async function set_code(scope, field, text) {
  await scope.locator(`.field[data-field="${field}"] .cm-content`).click();
  await scope.page().keyboard.press("ControlOrMeta+A");
  await scope.page().keyboard.insertText(text);
}

async function set_json(page, field, value) {
  await page.locator(`.field[data-field="${field}"] .cm-content`).click();
  await page.keyboard.press("ControlOrMeta+A");
  await page.keyboard.insertText(JSON.stringify(value, null, 1));
}

test("an app of two states with a button, a form and a code task is built and chatted with", async () => {
  const page = await open_page(ctx.browser);
  await page.goto(`${ctx.studio.url}/app`);
  await page.getByRole("button", { name: "New app" }).click();
  await page.getByRole("dialog").getByLabel("Name").fill("Shouter");
  await page.getByRole("dialog").getByRole("button", { name: "Create" }).click();
  await page.waitForURL(/\/app\/detail\?id=/);
  const app_id = new URL(page.url()).searchParams.get("id");

  // The first state becomes the initial one.
  await page.getByRole("button", { name: "Add state" }).click();
  await page.getByTestId("rf__node-start").waitFor();
  await page.getByLabel("Message text").fill("Hello there");
  await page.getByRole("button", { name: "Add button" }).click();
  await page.getByLabel("Label of button 1").fill("Ask");
  await page.getByLabel("Event of button 1").fill("ask");
  await page.getByText("No transition for the event ask yet").waitFor();

  await page.getByRole("button", { name: "Add state" }).click();
  await page.getByTestId("rf__node-state").waitFor();
  await page.getByLabel("State name").fill("answer");
  await page.getByLabel("State name").press("Enter");
  await page.getByTestId("rf__node-answer").waitFor();
  await page.getByLabel("Message text").fill("You asked {{up.result}}");
  await set_json(page, "Inputs", { q: { type: "string", user_input: true, description: "Your question" } });
  // The code task, from the widget list, filled in through its widget's form.
  await page.getByLabel("Widget of the new task").selectOption("CodeRunnerWidget");
  await page.getByRole("button", { name: "Add task" }).click();
  const added = page.getByRole("region", { name: "Task code_runner" });
  await added.getByLabel("Task name").fill("up");
  await added.getByLabel("Task name").press("Enter");
  const task = page.getByRole("region", { name: "Task up" });
  await task.locator('.field[data-field="language"] select').selectOption("python");
  await set_code(task, "code", "def main(params):\n    return params['q'].upper()\n");
  await set_code(task, "params", JSON.stringify({ q: "{{q}}" }));
  await task.scrollIntoViewIfNeeded();
  await snap(page, "app-state-task");

  // Back to the first state: its button's event now leads to the answer.
  await page.getByTestId("rf__node-start").click();
  await page.getByLabel("New transition event").fill("ask");
  await page.getByLabel("New transition target").selectOption("answer");
  await page.getByRole("button", { name: "Add", exact: true }).click();
  await page.getByText("No transition for the event ask yet").waitFor({ state: "detached" });
  await page.getByTestId("rf__edge-ask:start->answer:0").waitFor({ state: "attached" });
  await snap(page, "app-editor");

  await page.getByRole("button", { name: "Save", exact: true }).click();
  await page.getByRole("status").getByText("Saved").waitFor();
  const stored = (await ctx.studio.api("/api/app/get_automata", { app_id })).data;
  assert.equal(stored.initial, "start");
  assert.deepEqual(Object.keys(stored.blocks), ["start", "answer"]);
  assert.deepEqual(stored.blocks.start.render.buttons, [{ content: "Ask", on_click: "ask" }]);
  assert.deepEqual(stored.blocks.start.transitions, { ask: { target: "answer" } });
  const [up] = stored.blocks.answer.blocks;
  assert.equal(up.name, "up");
  assert.equal(up.mode, "widget");
  assert.equal(up.widget_class_name, "CodeRunnerWidget");
  assert.deepEqual(up.inputs.params, { q: "{{q}}" });
  assert.match(up.inputs.code, /params\['q'\]\.upper\(\)/);

  // A release, then a change; opening the release brings its document back into the editor.
  await page.getByRole("button", { name: "Release" }).click();
  await answer_dialog(page, "Release a version", "Release", "v1");
  await page.getByRole("status").getByText("Released v1").waitFor();
  await page.getByTestId("rf__node-start").click();
  await page.getByLabel("Message text").fill("Changed");
  await page.getByLabel("Version").selectOption({ label: "v1" });
  await answer_dialog(page, "Discard unsaved changes?", "Discard and open");
  await page.getByRole("note").getByText("Showing the release v1").waitFor();
  await page.getByTestId("rf__node-start").click();
  assert.equal(await page.getByLabel("Message text").inputValue(), "Hello there");

  // Chat: the intro with its button, the button's form, and the reply of the code task.
  await page.getByRole("tab", { name: "Chat" }).click();
  await page.getByRole("button", { name: "Start chat" }).click();
  const conversation = page.getByRole("list", { name: "Conversation" });
  await conversation.getByText("Hello there").waitFor();
  await conversation.getByRole("button", { name: "Ask" }).click();
  const form = page.getByRole("dialog", { name: "Ask" });
  await form.getByLabel("Your question").fill("is it loud");
  await snap(page, "app-chat-form");
  await form.getByRole("button", { name: "Send" }).click();
  await conversation.getByText("You asked IS IT LOUD").waitFor();
  // The earlier message's button is spent.
  assert.equal(await conversation.getByRole("button", { name: "Ask" }).isDisabled(), true);
  await snap(page, "app-chat");
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

// Creates an app of `automata`, opens it, and starts its chat; the page and the conversation.
async function open_chat_of(name, automata) {
  const { data } = await ctx.studio.api("/api/create", { type: "app", name });
  await ctx.studio.api("/api/app/save", { app_id: data.id, automata, config: {}, reactflow: {} });
  const page = await open_page(ctx.browser);
  await page.goto(`${ctx.studio.url}/app/detail?id=${data.id}`);
  await page.getByTestId(`rf__node-${Object.keys(automata.blocks)[0]}`).waitFor();
  await page.getByRole("tab", { name: "Chat" }).click();
  await page.getByRole("button", { name: "Start chat" }).click();
  return { page, conversation: page.getByRole("list", { name: "Conversation" }) };
}

test("an app that cannot load shows the studio's reason in the chat", async () => {
  const { page, conversation } = await open_chat_of("Broken", { type: "automata", initial: "nowhere", blocks: { a: { type: "state", name: "a" } }, context: {} });
  await conversation.getByText("The app cannot start: the initial must be in the states").waitFor();
  await page.context().close();
});

test("a reply's picture and sound are shown in the chat from the studio's files", async () => {
  const { page, conversation } = await open_chat_of("Media", {
    type: "automata",
    initial: "show",
    blocks: { show: { type: "state", name: "show", render: { text: "Look and listen", image: "pics/dot.png", audio: "sounds/beep.wav" } } },
    context: {},
  });
  const reply = conversation.getByRole("listitem").filter({ hasText: "Look and listen" });
  await reply.waitFor();
  // The picture is loaded (not a broken image) and the sound's address serves the file.
  const picture = reply.locator("img");
  await picture.waitFor();
  await page.waitForFunction((img) => img.complete, await picture.elementHandle());
  assert.equal(await picture.evaluate((img) => img.naturalWidth), 1);
  const sound = await reply.locator("audio").evaluate((a) => a.src);
  const served = await page.evaluate(async (url) => {
    const res = await fetch(url);
    return { status: res.status, bytes: (await res.arrayBuffer()).byteLength };
  }, sound);
  assert.deepEqual(served, { status: 200, bytes: beep_wav().length });
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("a picture attached in the chat is uploaded and reaches the app's image input", async () => {
  const { page, conversation } = await open_chat_of("Attach", {
    type: "automata",
    initial: "ask",
    blocks: {
      ask: { type: "state", name: "ask", render: { text: "Send me a picture" }, transitions: { CHAT: { target: "show" } } },
      show: {
        type: "state",
        name: "show",
        inputs: { pic: { type: "image", source: "IM", user_input: true, description: "a picture" } },
        render: { text: "Got it", image: "{{pic}}" },
      },
    },
    context: {},
  });
  await conversation.getByText("Send me a picture").waitFor();
  await page.getByLabel("Attach files").setInputFiles({ name: "dot.png", mimeType: "image/png", buffer: DOT_PNG });
  await page.locator(".chat-box").getByRole("button", { name: "Send" }).click();
  const reply = conversation.getByRole("listitem").filter({ hasText: "Got it" });
  await reply.waitFor();
  // The reply shows the uploaded picture: the app's input held the upload's address.
  const picture = reply.locator("img");
  await picture.waitFor();
  await page.waitForFunction((img) => img.complete, await picture.elementHandle());
  assert.equal(await picture.evaluate((img) => img.naturalWidth), 1);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("a document attached in the chat reaches the app's file input", async () => {
  const { page, conversation } = await open_chat_of("Attach a document", {
    type: "automata",
    initial: "ask",
    blocks: {
      ask: { type: "state", name: "ask", render: { text: "Send me your notes" }, transitions: { CHAT: { target: "read" } } },
      read: { type: "state", name: "read", inputs: { notes: { type: "file", source: "IM", user_input: true, description: "notes" } }, render: { text: "Got {{notes}}" } },
    },
    context: {},
  });
  await conversation.getByText("Send me your notes").waitFor();
  await page.getByLabel("Attach files").setInputFiles({ name: "notes.docx", mimeType: "application/vnd.openxmlformats-officedocument.wordprocessingml.document", buffer: Buffer.from("PK") });
  await page.locator(".chat-box").getByRole("button", { name: "Send" }).click();
  // The reply names the uploaded file: the app's input held its address.
  await conversation.getByRole("listitem").filter({ hasText: /Got \S*notes\S*\.docx/ }).waitFor();
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
