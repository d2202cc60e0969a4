// What the editors do with the document a person is working on: JSON typed key by key stays as
// typed, templates inside JSON stay JSON, an opened release is named before it replaces the
// working copy and its inputs' defaults are shown, unsaved work is not left without a question, an app deleted elsewhere is kept as
// a new one, run results stay with their run, and failures read as the studio's sentences.
import { test } from "node:test";
import assert from "node:assert/strict";
import { answer_dialog, code_text, open_page, snap, type_code, until, use_studio } from "./studio.mjs";

const ctx = use_studio();

const code_task = (name, code, params = {}) => ({ type: "task", name, mode: "widget", widget_class_name: "CodeRunnerWidget", inputs: { language: "python", code, params } });

async function new_workflow(name, workflow) {
  const { data } = await ctx.studio.api("/api/create", { type: "workflow", name });
  if (workflow) await ctx.studio.api("/api/workflow/save", { flow_id: data.id, workflow: { type: "workflow", inputs: {}, outputs: {}, context: {}, ...workflow }, config: {}, reactflow: {} });
  return data.id;
}

async function open_workflow(flow_id, options) {
  const page = await open_page(ctx.browser, options);
  await page.goto(`${ctx.studio.url}/workflow/detail?id=${flow_id}`);
  await page.getByRole("tab", { name: "Workflow" }).waitFor();
  return page;
}

// Opens a task from the workflow panel's list of tasks.
async function select_task(page, name) {
  await page.getByRole("tab", { name: "Workflow" }).click();
  await page.getByRole("list").getByRole("button", { name, exact: true }).click();
  await page.getByLabel("Task name").waitFor();
}

async function save(page) {
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await page.getByRole("status").getByText("Saved").waitFor();
}

const store_workflow = (flow_id, workflow) =>
  ctx.studio.api("/api/workflow/save", { flow_id, workflow: { type: "workflow", inputs: {}, outputs: {}, context: {}, ...workflow }, config: {}, reactflow: {} });

const stored_workflow = async (flow_id) => (await ctx.studio.api("/api/workflow/get_tavrix", { flow_id })).data;

test("JSON typed key by key stays as typed, with a note while it is not JSON", async () => {
  const flow_id = await new_workflow("Typing", { blocks: [code_task("calc", "def main(params):\n    return 1\n")] });
  const page = await open_workflow(flow_id);
  await select_task(page, "calc");

  // Params of a task, and the workflow's Context: half-typed, the note; fully typed, the text as
  // typed and the value in the document.
  for (const [open, field] of [
    [() => select_task(page, "calc"), "Params"],
    [() => page.getByRole("tab", { name: "Workflow" }).click(), "Context (JSON)"],
  ]) {
    await open();
    await type_code(page, field, '{"a": 1, "b": 2}');
    assert.equal(await code_text(page, field), '{"a": 1, "b": 2}');
    await type_code(page, field, '{"a": ');
    await page.getByText(/not valid JSON/).waitFor();
    await page.getByRole("textbox", { name: field, exact: true }).pressSequentially('1, "b": 2}');
    assert.equal(await code_text(page, field), '{"a": 1, "b": 2}');
    await until(`the note under ${field} to go`, async () => (await page.getByText(/not valid JSON/).count()) === 0);
  }
  await save(page);
  const stored = await stored_workflow(flow_id);
  assert.deepEqual(stored.blocks[0].inputs.params, { a: 1, b: 2 });
  assert.deepEqual(stored.context, { a: 1, b: 2 });
  await page.context().close();

  // A state's Inputs in the app editor.
  const { data } = await ctx.studio.api("/api/create", { type: "app", name: "Typing app" });
  await ctx.studio.api("/api/app/save", { app_id: data.id, automata: { type: "automata", initial: "s", blocks: { s: { type: "state", name: "s" } }, context: {} }, config: {}, reactflow: {} });
  const app = await open_page(ctx.browser);
  await app.goto(`${ctx.studio.url}/app/detail?id=${data.id}`);
  await app.getByRole("tab", { name: "App" }).click();
  await app.getByRole("list").getByRole("button", { name: "s", exact: true }).click();
  const record = '{"q": {"type": "text", "user_input": true}}';
  await type_code(app, "Inputs", record);
  assert.equal(await code_text(app, "Inputs"), record);
  await app.getByRole("button", { name: "Save", exact: true }).click();
  await app.getByRole("status").getByText("Saved").waitFor();
  const automata = (await ctx.studio.api("/api/app/get_automata", { app_id: data.id })).data;
  assert.equal(automata.blocks.s.inputs.q.user_input, true);
  assert.deepEqual(app.problems, []);
  await app.context().close();
});

test("a template inside JSON stays JSON, and a whole-value template can be switched back", async () => {
  const flow_id = await new_workflow("Templates", { blocks: [code_task("calc", "def main(params):\n    return params['t']\n")], inputs: { topic: { type: "string", user_input: true } } });
  const page = await open_workflow(flow_id);
  await select_task(page, "calc");
  const params = page.getByRole("textbox", { name: "Params", exact: true });
  await params.click();
  await page.keyboard.press("ControlOrMeta+A");
  await page.keyboard.insertText('{"t": "{{topic}}"}');
  // Leave the task and come back: still a JSON editor holding the same object.
  await page.getByRole("tab", { name: "Workflow" }).click();
  await select_task(page, "calc");
  assert.deepEqual(JSON.parse(await code_text(page, "Params")), { t: "{{topic}}" });
  await save(page);
  assert.deepEqual((await stored_workflow(flow_id)).blocks[0].inputs.params, { t: "{{topic}}" });

  // The field's own {{ }} switch, named after the field, turns it into one template and back.
  const toggle = page.getByRole("button", { name: "Params: use a {{ }} expression" });
  await toggle.click();
  await page.getByPlaceholder("{{ expression }}").fill("{{ {'t': topic} }}");
  await toggle.click();
  await params.waitFor();
  await type_code(page, "Params", '{"t": 1}');
  await save(page);
  assert.deepEqual((await stored_workflow(flow_id)).blocks[0].inputs.params, { t: 1 });
  // Every switch has a name of its own.
  const names = await page.getByRole("button", { name: /use a \{\{ \}\} expression/ }).evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")));
  assert.equal(new Set(names).size, names.length, names.join(", "));
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("an opened release is named, and saving it says it becomes the working copy", async () => {
  const first = { type: "workflow", inputs: {}, outputs: {}, context: {}, blocks: [code_task("first", "def main(params):\n    return 1\n")] };
  const flow_id = await new_workflow("Releases", first);
  await ctx.studio.api("/api/workflow/release", { flow_id, workflow: first, metadata: {}, config: {}, reactflow: {}, version_name: "v1" });
  // Work went on in the working copy.
  await ctx.studio.api("/api/workflow/save", { flow_id, workflow: { ...first, outputs: { later: "{{first.result}}" } }, config: {}, reactflow: {} });
  const page = await open_workflow(flow_id, { viewport: { width: 390, height: 844 } });

  // The list shows names, not hashes, and fits the phone's width.
  const version = page.getByLabel("Version");
  const labels = await version.getByRole("option").allTextContents();
  assert.ok(labels.includes("v1") && !labels.some((l) => /[0-9a-f]{64}/.test(l)), labels.join(", "));
  const box = await version.boundingBox();
  assert.ok(box.x >= 0 && box.x + box.width <= 390, JSON.stringify(box));
  await version.selectOption({ label: "v1" });
  await page.getByRole("note").getByText("Showing the release v1: saving makes it the working copy.").waitFor();
  await snap(page, "workflow-release-opened-phone");
  await save(page);
  await until("the note to go", async () => (await page.getByRole("note").count()) === 0);
  assert.deepEqual((await stored_workflow(flow_id)).outputs, {});
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("an input's default shows the opened version's value", async () => {
  const released = { inputs: { topic: { type: "string", default_value: "cats", user_input: true }, n: { type: "integer", default_value: 1 } }, blocks: [code_task("t", "def main(params):\n    return 1\n")] };
  const flow_id = await new_workflow("Defaults", released);
  await ctx.studio.api("/api/workflow/release", { flow_id, workflow: await stored_workflow(flow_id), metadata: {}, config: {}, reactflow: {}, version_name: "v1" });
  const later = { ...released, inputs: { topic: { ...released.inputs.topic, default_value: "dogs" }, n: { ...released.inputs.n, default_value: 2 } } };
  await store_workflow(flow_id, later);
  const page = await open_workflow(flow_id);
  await page.getByRole("tab", { name: "Workflow" }).click();
  const topic = page.getByRole("textbox", { name: "Default of topic" });
  const n = page.getByRole("textbox", { name: "Default of n" });
  assert.deepEqual([await topic.inputValue(), await n.inputValue()], ["dogs", "2"]);

  await page.getByLabel("Version").selectOption({ label: "v1" });
  await page.getByRole("note").getByText("Showing the release v1").waitFor();
  await until("the release's defaults", async () => (await topic.inputValue()) === "cats" && (await n.inputValue()) === "1");

  // Typed into afterwards, the cell keeps what was typed and the document takes it.
  await n.fill("");
  await n.pressSequentially("12");
  assert.equal(await n.inputValue(), "12");
  await page.getByLabel("Version").selectOption({ label: "Working copy" });
  await answer_dialog(page, "Discard unsaved changes?", "Discard and open");
  await until("the working copy's defaults", async () => (await topic.inputValue()) === "dogs" && (await n.inputValue()) === "2");
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("a version opened later wins over an earlier one whose answer comes back last", async () => {
  const flow_id = await new_workflow("Quick switch", { blocks: [code_task("old", "def main(params):\n    return 1\n")] });
  await ctx.studio.api("/api/workflow/release", { flow_id, workflow: (await stored_workflow(flow_id)), metadata: {}, config: {}, reactflow: {}, version_name: "slow" });
  await ctx.studio.api("/api/workflow/save", { flow_id, workflow: { type: "workflow", inputs: {}, outputs: {}, context: {}, blocks: [code_task("new", "def main(params):\n    return 2\n")] }, config: {}, reactflow: {} });
  const page = await open_workflow(flow_id);
  // The release's document is held back until the working copy has been shown.
  let release_asked;
  const working_copy_shown = new Promise((done) => (release_asked = done));
  await page.route("**/api/workflow/get_tavrix", async (route) => {
    if (JSON.parse(route.request().postData()).version_name.startsWith("slow(")) await working_copy_shown;
    await route.continue();
  });
  const slow = (await ctx.studio.api("/api/workflow/get_version_list", { flow_id })).data.map((v) => v.version_name).find((v) => v.startsWith("slow("));
  await page.getByLabel("Version").selectOption(slow);
  await page.getByLabel("Version").selectOption("latest");
  const tasks = page.getByRole("list").getByRole("button", { name: "new", exact: true });
  await tasks.waitFor();
  release_asked();
  // The late answer of the release changes nothing.
  await until("the release's answer to arrive", () => page.evaluate(() => performance.getEntriesByType("resource").filter((e) => e.name.endsWith("get_tavrix")).length >= 3));
  await page.getByRole("list").getByRole("button", { name: "new", exact: true }).waitFor();
  assert.equal(await page.getByRole("list").getByRole("button", { name: "old", exact: true }).count(), 0);
  assert.equal(await page.getByRole("note").count(), 0);
  await page.context().close();
});

test("unsaved work is not left behind without a question", async () => {
  const flow_id = await new_workflow("Leaving", { blocks: [code_task("first", "def main(params):\n    return 1\n")] });
  const page = await open_workflow(flow_id);
  await type_code(page, "Context (JSON)", '{"k": 1}');
  await page.getByText("· unsaved").waitFor();

  // A top-bar link: the studio asks; staying keeps the page and its work.
  await page.getByRole("navigation", { name: "Screens" }).getByRole("link", { name: "Apps" }).click();
  await answer_dialog(page, "Leave without saving?", "Stay");
  assert.match(page.url(), /workflow\/detail/);
  assert.equal(await code_text(page, "Context (JSON)"), '{"k": 1}');

  // A reload: the browser asks.
  const asked = new Promise((done) => page.once("dialog", (d) => done(d.type()) || d.dismiss()));
  await page.evaluate(() => setTimeout(() => location.reload(), 0));
  assert.equal(await asked, "beforeunload");

  // Leaving after all goes to the link's screen.
  await page.getByRole("navigation", { name: "Screens" }).getByRole("link", { name: "Apps" }).click();
  await answer_dialog(page, "Leave without saving?", "Leave without saving");
  await page.waitForURL(/\/app$/);
  await page.context().close();
});

test("saving an app that another tab deleted offers to keep it as a new app", async () => {
  const { data } = await ctx.studio.api("/api/create", { type: "app", name: "Doomed", description: "kept" });
  const app_id = data.id;
  await ctx.studio.api("/api/app/save", { app_id, automata: { type: "automata", initial: "s", blocks: { s: { type: "state", name: "s" } }, context: {} }, config: {}, reactflow: {} });
  const page = await open_page(ctx.browser);
  await page.goto(`${ctx.studio.url}/app/detail?id=${app_id}`);
  await page.getByRole("button", { name: "Add state" }).click();
  await ctx.studio.api("/api/delete", { type: "app", id: app_id });

  await page.getByRole("button", { name: "Save", exact: true }).click();
  await answer_dialog(page, "This app was deleted", "Save as a new app");
  await page.waitForURL((url) => url.searchParams.get("id") && url.searchParams.get("id") !== app_id);
  const new_id = new URL(page.url()).searchParams.get("id");
  const listed = (await ctx.studio.api("/api/list", { type: "app" })).data;
  assert.deepEqual(listed.filter((i) => i.id === new_id).map((i) => [i.metadata.name, i.metadata.description]), [["Doomed", "kept"]]);
  assert.ok(!listed.some((i) => i.id === app_id));
  const automata = (await ctx.studio.api("/api/app/get_automata", { app_id: new_id })).data;
  assert.deepEqual(Object.keys(automata.blocks).sort(), ["s", "state"]);
  await page.context().close();
});

test("run results stay with the task that ran and with the document they ran on", async () => {
  const flow_id = await new_workflow("Results", { blocks: [code_task("code_runner", "def main(params):\n    return 1\n")] });
  const page = await open_workflow(flow_id);
  await page.getByRole("button", { name: "Run", exact: true }).click();
  await page.getByRole("button", { name: "Start run" }).click();
  await page.getByTestId("run-result").waitFor();
  const status_of = (name) => page.getByRole("list", { name: "Run timeline" }).getByRole("listitem").filter({ hasText: name });

  // Renamed, the task keeps its result; a new task under the old name has none.
  await select_task(page, "code_runner");
  await page.getByLabel("Task name").fill("first");
  await page.getByLabel("Task name").press("Enter");
  await page.getByRole("navigation", { name: "Widgets" }).getByRole("button", { name: "+ Code Runner" }).click();
  await page.getByLabel("Task name").waitFor();
  assert.equal(await page.getByLabel("Task name").inputValue(), "code_runner");
  const details = page.getByRole("complementary", { name: "Details" });
  assert.equal(await details.getByRole("heading", { name: "Outputs" }).count(), 0, "a never-run task shows run results");
  await page.getByRole("tab", { name: "Run" }).click();
  assert.equal(await status_of("code_runner").count(), 0);
  assert.equal(await status_of("first").getAttribute("data-status"), "succeeded");

  // Another version opened: no results at all.
  await page.getByLabel("Version").selectOption({ label: "Working copy" });
  await answer_dialog(page, "Discard unsaved changes?", "Discard and open");
  await until("the timeline to go", async () => (await page.getByRole("list", { name: "Run timeline" }).count()) === 0);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("failures and empty states read as sentences, not endpoints", async () => {
  const page = await open_page(ctx.browser);
  // An empty workflow cannot be saved; the studio says why.
  const flow_id = await new_workflow("Empty");
  await page.goto(`${ctx.studio.url}/workflow/detail?id=${flow_id}`);
  await page.getByRole("button", { name: "Save", exact: true }).click();
  const alert = page.getByRole("alert");
  await alert.getByText("There is nothing to save yet").waitFor();
  assert.doesNotMatch(await alert.innerText(), /\/api\/|tavrix/);

  // The studio not answering: the edits are kept.
  await page.getByRole("button", { name: "Add input" }).click();
  await answer_dialog(page, "Add an input", "Add", "x");
  await page.route("**/api/**", (route) => route.abort());
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await alert.getByText("The studio is not answering. Your edits are kept on this page").waitFor();
  await page.unroute("**/api/**");
  await page.getByText("· unsaved").waitFor();

  // A name of spaces is refused.
  await page.goto(`${ctx.studio.url}/workflow`);
  await page.getByRole("button", { name: "New workflow" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByLabel("Name").fill("   ");
  await dialog.getByRole("button", { name: "Create" }).click();
  await dialog.getByText("A name is needed").waitFor();

  await page.goto(`${ctx.studio.url}/app?view=comfy`);
  await page.getByText("No ComfyUI bundles yet.").waitFor();
  await page.context().close();
});
