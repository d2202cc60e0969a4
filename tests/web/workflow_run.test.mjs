// A workflow built in the browser editor and run there: an input, two code tasks from the
// palette where the second reads the first's result, an output, save, and a run whose timeline
// fills in while the run goes on; then a failing run that shows its error and traceback.
import { test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { answer_dialog, open_page, snap, use_studio } from "./studio.mjs";

const ctx = use_studio();

// Replaces the text of a CodeMirror field. insertText types no keys, so no bracket is closed
// and no line indented behind the test's back.
async function set_code(page, field, text) {
  const content = page.locator(`.field[data-field="${field}"] .cm-content`);
  await content.click();
  await page.keyboard.press("ControlOrMeta+A");
  await page.keyboard.insertText(text);
}

async function add_named(page, what, name) {
  await page.getByRole("button", { name: `Add ${what}` }).click();
  await answer_dialog(page, `Add an ${what}`, "Add", name);
}

test("a workflow of two code tasks is built, saved and run with a live timeline", async () => {
  const flag = join(ctx.studio.data_dir, "release-first-task");
  const page = await open_page(ctx.browser);
  await page.goto(`${ctx.studio.url}/workflow`);
  await page.getByRole("button", { name: "New workflow" }).click();
  await page.getByRole("dialog").getByLabel("Name").fill("Two steps");
  await page.getByRole("dialog").getByRole("button", { name: "Create" }).click();
  await page.waitForURL(/\/workflow\/detail\?id=/);
  const flow_id = new URL(page.url()).searchParams.get("id");
  await page.getByRole("heading", { name: /Two steps/ }).waitFor();

  // The workflow's input n, asked of the user, an integer.
  await add_named(page, "input", "n");
  await page.getByLabel("Type of n").selectOption("integer");

  // Two code tasks from the palette; the graph gets a node for each.
  const code_runner = page.getByRole("button", { name: "+ Code Runner" });
  await code_runner.click();
  await page.getByTestId("rf__node-code_runner").waitFor();
  await page.locator('.field[data-field="language"] select').waitFor();
  await set_code(
    page,
    "code",
    "import os, time\ndef main(params):\n    while not os.path.exists(params['flag']):\n        time.sleep(0.05)\n    return params['x'] + 1\n",
  );
  await set_code(page, "params", JSON.stringify({ x: "{{n}}", flag }));

  await code_runner.click();
  await page.getByTestId("rf__node-code_runner_1").waitFor();
  await page.getByLabel("Task name").fill("times_ten");
  await page.getByLabel("Task name").press("Enter");
  await page.getByTestId("rf__node-times_ten").waitFor();
  await set_code(page, "code", "def main(params):\n    return params['y'] * 10\n");
  await set_code(page, "params", '{"y": "{{code_runner.result}}"}');
  // The reference is drawn as an edge from the first task to the second.
  await page.getByTestId("rf__edge-reference:code_runner->times_ten").waitFor({ state: "attached" });
  await snap(page, "workflow-editor");

  await page.getByRole("tab", { name: "Workflow" }).click();
  await add_named(page, "output", "total");
  await page.getByLabel("Output total", { exact: true }).fill("{{times_ten.result}}");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await page.getByRole("status").getByText("Saved").waitFor();

  const stored = (await ctx.studio.api("/api/workflow/get_tavrix", { flow_id })).data;
  assert.deepEqual(
    stored.blocks.map((t) => [t.name, t.widget_class_name, t.inputs.params]),
    [
      ["code_runner", "CodeRunnerWidget", { x: "{{n}}", flag }],
      ["times_ten", "CodeRunnerWidget", { y: "{{code_runner.result}}" }],
    ],
  );
  assert.deepEqual(stored.inputs.n, { type: "integer", user_input: true });
  assert.deepEqual(stored.outputs, { total: "{{times_ten.result}}" });
  const flow = await ctx.studio.api("/api/workflow/get_flow", { flow_id });
  assert.deepEqual(flow.reactflow.nodes.map((n) => n.id).sort(), ["@@@end", "@@@start", "code_runner", "times_ten"]);

  // Run: the first task shows as running while it waits for the flag, the second has not
  // started; then the flag is set and the timeline fills in.
  await page.getByRole("tab", { name: "Run" }).click();
  await page.getByRole("form", { name: "Run inputs" }).getByRole("textbox", { name: /^n/ }).fill("4");
  await page.getByRole("button", { name: "Start run" }).click();
  const row = (id) => page.locator(`.timeline li[data-node="${id}"]`);
  await row("code_runner").and(page.locator('[data-status="running"]')).waitFor();
  await page.locator('[data-testid="rf__node-code_runner"] .wf-node[data-status="running"]').waitFor();
  assert.equal(await row("times_ten").count(), 0);
  await snap(page, "workflow-running");
  writeFileSync(flag, "");
  await row("times_ten").and(page.locator('[data-status="succeeded"]')).waitFor();
  const result = page.getByTestId("run-result");
  await result.waitFor();
  assert.deepEqual(JSON.parse(await result.locator("pre").innerText()), { total: 50 });
  assert.equal(await row("code_runner").getAttribute("data-status"), "succeeded");
  await page.locator('[data-testid="rf__node-times_ten"] .wf-node[data-status="succeeded"]').waitFor();

  // A task's inputs and outputs open on click.
  await row("times_ten").getByRole("button").click();
  await row("times_ten").locator(".node-run").getByText('"result": 50').waitFor();
  await snap(page, "workflow-succeeded");

  // A failing task: its row and the run show the error with the traceback.
  await page.getByTestId("rf__node-times_ten").click();
  await set_code(page, "code", "def main(params):\n    return params['y'] / 0\n");
  await page.getByRole("tab", { name: "Run" }).click();
  await page.getByRole("button", { name: "Start run" }).click();
  await row("times_ten").and(page.locator('[data-status="failed"]')).waitFor();
  const failure = page.locator(".run-panel > .run-error");
  await failure.getByText("division by zero").first().waitFor();
  assert.match(await failure.locator(".traceback").innerText(), /ZeroDivisionError/);
  await snap(page, "workflow-failed");
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("renaming a task carries its references; the JSON beside the graph follows; releases are listed", async () => {
  const { data } = await ctx.studio.api("/api/create", { type: "workflow", name: "Rename me" });
  const flow_id = data.id;
  const py = (code, params) => ({ type: "task", name: "", mode: "widget", widget_class_name: "CodeRunnerWidget", inputs: { language: "python", code, params } });
  await ctx.studio.api("/api/workflow/save", {
    flow_id,
    workflow: {
      type: "workflow",
      inputs: {},
      context: { "first.result": "not a reference" },
      blocks: [
        { ...py("def main(params):\n    return 1\n", {}), name: "first" },
        { ...py("def main(params):\n    return params['a']\n", { a: "{{ first.result }}", quoted: "{{ 'first.result' }}" }), name: "second" },
      ],
      outputs: { out: "{{second.result + first.result}}" },
    },
    config: {},
    reactflow: {},
  });
  const page = await open_page(ctx.browser);
  await page.goto(`${ctx.studio.url}/workflow/detail?id=${flow_id}`);
  await page.getByTestId("rf__edge-reference:first->second").waitFor({ state: "attached" });

  await page.getByTestId("rf__node-first").click();
  await page.getByLabel("Task name").fill("2bad");
  await page.getByText('"2bad" is not a valid task name').waitFor();
  await page.getByLabel("Task name").fill("start");
  await page.getByLabel("Task name").press("Enter");
  await page.getByTestId("rf__edge-reference:start->second").waitFor({ state: "attached" });

  await page.getByRole("button", { name: "JSON", exact: true }).click();
  const json = page.locator(".json-side .cm-content");
  await json.getByText('"{{ start.result }}"').waitFor();

  await page.getByRole("button", { name: "Save", exact: true }).click();
  await page.getByRole("status").getByText("Saved").waitFor();
  const stored = (await ctx.studio.api("/api/workflow/get_tavrix", { flow_id })).data;
  assert.deepEqual(stored.blocks.map((t) => t.name), ["start", "second"]);
  // Names inside quotes and context keys are text, not references.
  assert.deepEqual(stored.blocks[1].inputs.params, { a: "{{ start.result }}", quoted: "{{ 'first.result' }}" });
  assert.deepEqual(stored.outputs, { out: "{{second.result + start.result}}" });
  assert.deepEqual(stored.context, { "first.result": "not a reference" });

  await page.getByRole("button", { name: "Release" }).click();
  await answer_dialog(page, "Release a version", "Release", "v1");
  await page.getByRole("status").getByText("Released v1").waitFor();
  const versions = (await ctx.studio.api("/api/workflow/get_version_list", { flow_id })).data.map((v) => v.version_name);
  assert.ok(versions.some((v) => v.startsWith("v1(")), versions.join(", "));
  await page.getByLabel("Version").getByRole("option", { name: "v1", exact: true }).waitFor({ state: "attached" });
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
