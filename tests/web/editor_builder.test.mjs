// Building by hand in the editors, as a person does it: tasks dragged from the palette onto the
// graph, wired by dragging from one task's handle to another (the picker says which output goes
// into which input), undo and redo of the wiring, copy, paste and delete by key, a reference
// completed with the keyboard in a code field and in a text field, the shortcut list, tidy-up,
// and a run of what was built; in the app editor, a transition added by dragging between states.
import { test } from "node:test";
import assert from "node:assert/strict";
import { answer_dialog, open_page, snap, type_code, use_studio } from "./studio.mjs";

const ctx = use_studio();

const center = async (locator) => {
  const box = await locator.boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
};

// A drag with the mouse, in steps, as React Flow and the browser's drag and drop need it.
async function drag(page, from, to) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move((from.x + to.x) / 2, (from.y + to.y) / 2, { steps: 8 });
  await page.mouse.move(to.x, to.y, { steps: 8 });
  await page.mouse.up();
}

const node = (page, id) => page.getByTestId(`rf__node-${id}`);
const edge = (page, id) => page.getByTestId(`rf__edge-${id}`);

// Drags from the output handle of `source` to the input handle of `target`.
async function wire(page, source, target) {
  await drag(page, await center(node(page, source).locator(".react-flow__handle.source")), await center(node(page, target).locator(".react-flow__handle.target")));
}

async function new_item(page, kind, name) {
  await page.goto(`${ctx.studio.url}/${kind}`);
  await page.getByRole("button", { name: `New ${kind}` }).click();
  await page.getByRole("dialog").getByLabel("Name").fill(name);
  await page.getByRole("dialog").getByRole("button", { name: "Create" }).click();
  await page.waitForURL(new RegExp(`/${kind}/detail\\?id=`));
  return new URL(page.url()).searchParams.get("id");
}

// Moves through an open list of references with the arrow keys until `label` is the chosen one,
// then takes it with Enter.
async function choose_with_keys(page, list, label, { reads_first = false } = {}) {
  // The list follows the typing a moment later: the wanted entry is there before any arrow.
  await list.getByRole("option").filter({ hasText: label }).first().waitFor();
  // The code editor's list ignores the keys for its first 75 ms (against picks by accident), so
  // there the test, like a person, reads the list for a moment before choosing.
  if (reads_first) await page.waitForTimeout(250);
  for (let i = 0; i < 20; i++) {
    const chosen = list.locator('[aria-selected="true"]');
    if ((await chosen.count()) && (await chosen.innerText()).trim().startsWith(label)) {
      await page.keyboard.press("Enter");
      return;
    }
    await page.keyboard.press("ArrowDown");
  }
  const shown = (await list.count()) ? await list.innerText() : "(no list)";
  throw new Error(`${label} is not in the list: ${shown}; field: ${await page.evaluate(() => document.activeElement?.textContent)}`);
}

test("a workflow is built by dragging and wiring, edited by keys, completed by the keyboard and run", async () => {
  const page = await open_page(ctx.browser);
  const flow_id = await new_item(page, "workflow", "Built by hand");
  const canvas = page.getByLabel("Workflow graph");
  await node(page, "@@@start").waitFor();

  await page.getByRole("button", { name: "Add input" }).click();
  await answer_dialog(page, "Add an input", "Add", "n");
  await page.getByLabel("Type of n").selectOption("integer");

  // Three code tasks dragged from the palette onto the graph, each landing where it was dropped
  // (the view is fitted again after each, so where they stand is compared among them: the
  // drops go right and down, where the automatic layout would stack tasks without references).
  const code_runner = page.getByRole("navigation", { name: "Widgets" }).getByRole("button", { name: "+ Code Runner" });
  const box = await canvas.boundingBox();
  const drops = [0.3, 0.5, 0.7].map((f, i) => ({ x: box.x + box.width * f, y: box.y + box.height * (0.3 + 0.2 * i) }));
  const names = ["code_runner", "code_runner_1", "code_runner_2"];
  for (const [i, name] of names.entries()) {
    await drag(page, await center(code_runner), drops[i]);
    await node(page, name).waitFor();
  }
  const landed = await Promise.all(names.map((n) => node(page, n).boundingBox()));
  for (let i = 1; i < landed.length; i++) {
    assert.ok(landed[i].x > landed[i - 1].x + 20 && landed[i].y > landed[i - 1].y + 20, `the drops are not where they were dropped: ${JSON.stringify(landed)}`);
  }

  await node(page, "code_runner").click();
  await type_code(page, "Code", "def main(params):\nreturn {'x': params['x'] + 1}");
  await page.locator('.field[data-field="params"] .cm-content').click();
  await page.keyboard.press("ControlOrMeta+A");
  await page.keyboard.insertText('{"x": "{{n}}"}');
  await node(page, "code_runner_1").click();
  await type_code(page, "Code", "def main(params):\nreturn {'y': params['x'] * 10}");

  // Wiring by dragging: the picker offers the first task's outputs and the second's inputs.
  await wire(page, "code_runner", "code_runner_1");
  const picker = page.getByRole("dialog", { name: "Connect code_runner to code_runner_1" });
  await picker.waitFor();
  await snap(page, "wire-picker");
  assert.deepEqual(await picker.getByLabel("Output of code_runner").locator("option").allInnerTexts(), ["result"]);
  assert.deepEqual(await picker.getByLabel("Input of code_runner_1").locator("option").allInnerTexts(), ["language", "params", "code"]);
  await picker.getByLabel("Input of code_runner_1").selectOption("params");
  await picker.getByRole("button", { name: "Connect" }).click();
  const wired = edge(page, "reference:code_runner->code_runner_1");
  await wired.waitFor({ state: "attached" });

  // Undo and redo of the wiring: the buttons and the keys, with the focus on the graph.
  await page.getByRole("button", { name: "Undo", exact: true }).click();
  await wired.waitFor({ state: "detached" });
  await page.getByRole("button", { name: "Redo", exact: true }).click();
  await wired.waitFor({ state: "attached" });
  await canvas.locator(".react-flow__pane").click({ position: { x: 10, y: 10 } });
  await page.keyboard.press("ControlOrMeta+Z");
  await wired.waitFor({ state: "detached" });
  await page.keyboard.press("ControlOrMeta+Shift+Z");
  await wired.waitFor({ state: "attached" });

  // The third task's code reads the second task's result, completed from the list with the keys.
  await node(page, "code_runner_2").click();
  await type_code(page, "Code", "def main(params):\nreturn {{code_runner_1");
  const completions = page.locator(".cm-tooltip-autocomplete [role=listbox]");
  await completions.waitFor();
  await snap(page, "wire-code-completion");
  assert.ok(!(await completions.innerText()).includes("code_runner_2"), "a task is not offered to itself");
  await choose_with_keys(page, completions, "code_runner_1.result", { reads_first: true });
  await page.keyboard.press("End");
  await page.keyboard.type("['y'] + 1");
  await page.locator('.field[data-field="params"] .cm-content').click();
  await page.keyboard.press("ControlOrMeta+A");
  await page.keyboard.insertText("{}");
  await edge(page, "reference:code_runner_1->code_runner_2").waitFor({ state: "attached" });

  // A name nothing provides is underlined with a note, and kept.
  await type_code(page, "Code", "def main(params):\nreturn {{nobody.result}}");
  await page.getByRole("note").filter({ hasText: "Unknown reference nobody" }).waitFor();
  await page.locator(".cm-unknown-ref", { hasText: "nobody" }).waitFor();
  await type_code(page, "Code", "def main(params):\nreturn {{code_runner_1.result}}['y'] + 1");
  await page.getByRole("note").filter({ hasText: "Unknown reference" }).waitFor({ state: "detached" });

  // Copy and paste of two tasks: new names, and the copy of the reading task reads the copy.
  await node(page, "code_runner").click();
  await node(page, "code_runner_1").click({ modifiers: ["ControlOrMeta"] });
  await page.keyboard.press("ControlOrMeta+C");
  await page.keyboard.press("ControlOrMeta+V");
  await node(page, "code_runner_3").waitFor();
  await node(page, "code_runner_4").waitFor();
  await edge(page, "reference:code_runner_3->code_runner_4").waitFor({ state: "attached" });
  // The pasted tasks are the selection: duplicated, then deleted; with nine nodes the graph
  // shows a minimap.
  const minimap = canvas.locator(".react-flow__minimap");
  assert.equal(await minimap.count(), 0);
  await page.keyboard.press("ControlOrMeta+D");
  await edge(page, "reference:code_runner_5->code_runner_6").waitFor({ state: "attached" });
  await minimap.waitFor();
  await page.keyboard.press("Delete");
  await node(page, "code_runner_5").waitFor({ state: "detached" });
  await minimap.waitFor({ state: "detached" });
  await node(page, "code_runner_3").click();
  await node(page, "code_runner_4").click({ modifiers: ["ControlOrMeta"] });
  await page.keyboard.press("Delete");
  await node(page, "code_runner_3").waitFor({ state: "detached" });
  await node(page, "code_runner_4").waitFor({ state: "detached" });
  assert.equal(await node(page, "code_runner_1").count(), 1);

  // Deleting an edge offers to remove the reference it stands for; undo brings it back.
  await wired.click();
  await page.keyboard.press("Delete");
  await answer_dialog(page, "Remove the connection?", "Remove");
  await wired.waitFor({ state: "detached" });
  await page.keyboard.press("ControlOrMeta+Z");
  await wired.waitFor({ state: "attached" });

  // The workflow's output completed in a text field: "{{", a few letters, arrows and Enter.
  await page.getByRole("tab", { name: "Workflow" }).click();
  await page.getByRole("button", { name: "Add output" }).click();
  await answer_dialog(page, "Add an output", "Add", "total");
  const total = page.getByRole("combobox", { name: "Output total" });
  await total.fill("");
  await total.pressSequentially("{{code_runner_2");
  const offered = page.getByRole("listbox", { name: "References in reach" });
  await offered.waitFor();
  await snap(page, "wire-text-completion");
  await choose_with_keys(page, offered, "code_runner_2.result");
  assert.equal(await total.inputValue(), "{{code_runner_2.result}}");
  // Ctrl+Z in a text field is the field's own undo, not the document's: nothing can be redone.
  const redo = page.getByRole("button", { name: "Redo", exact: true });
  assert.equal(await redo.isDisabled(), true);
  await page.keyboard.press("ControlOrMeta+Z");
  assert.equal(await redo.isDisabled(), true);
  await total.fill("{{code_runner_2.result}}");

  // The shortcut list is one key away.
  await canvas.locator(".react-flow__pane").click({ position: { x: 10, y: 10 } });
  await page.keyboard.press("?");
  const shortcuts = page.getByRole("dialog", { name: "Keyboard shortcuts" });
  await shortcuts.getByRole("row", { name: /Undo/ }).waitFor();
  await snap(page, "wire-shortcuts");
  await page.keyboard.press("Escape");
  await shortcuts.waitFor({ state: "hidden" });

  // Tidy-up lays the chain out from left to right.
  await page.getByRole("button", { name: "Tidy up" }).click();
  await until_ordered(page, ["@@@start", ...names, "@@@end"]);
  await snap(page, "wire-tidied");

  await page.keyboard.press("ControlOrMeta+S");
  await page.getByRole("status").getByText("Saved").waitFor();
  const stored = (await ctx.studio.api("/api/workflow/get_tavrix", { flow_id })).data;
  assert.deepEqual(stored.blocks.map((t) => t.name), names);
  assert.equal(stored.blocks[1].inputs.params, "{{code_runner.result}}");
  assert.equal(stored.outputs.total, "{{code_runner_2.result}}");

  // The run: 4 + 1, times ten, plus one.
  await page.getByRole("tab", { name: "Run" }).click();
  await page.getByRole("form", { name: "Run inputs" }).getByRole("textbox", { name: /^n/ }).fill("4");
  await page.getByRole("button", { name: "Start run" }).click();
  await page.getByTestId("run-result").getByText('"total": 51').waitFor();
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

// Waits until the nodes stand from left to right in the given order.
async function until_ordered(page, ids) {
  const deadline = Date.now() + 10_000;
  let xs = [];
  while (Date.now() < deadline) {
    xs = [];
    for (const id of ids) xs.push((await node(page, id).boundingBox()).x);
    if (xs.every((x, i) => i === 0 || x > xs[i - 1])) return;
    await page.waitForTimeout(100);
  }
  throw new Error(`the nodes are not laid out left to right: ${ids.map((id, i) => `${id}=${xs[i]}`).join(", ")}`);
}

test("a transition is added in the app editor by dragging from one state to another", async () => {
  const page = await open_page(ctx.browser);
  const app_id = await new_item(page, "app", "Dragged");
  await page.getByRole("button", { name: "Add state" }).click();
  await node(page, "start").waitFor();
  await page.getByRole("button", { name: "Add state" }).click();
  await node(page, "state").waitFor();

  await wire(page, "start", "state");
  const picker = page.getByRole("dialog", { name: "Add a transition from start to state" });
  await picker.getByLabel("Event").selectOption("ALWAYS");
  await snap(page, "wire-transition-picker");
  await picker.getByRole("button", { name: "Add transition" }).click();
  await edge(page, "ALWAYS:start->state:0").waitFor({ state: "attached" });

  // The same event again from the same state is refused, with the reason.
  await wire(page, "start", "state");
  await picker.getByLabel("Event").selectOption("ALWAYS");
  await picker.getByRole("button", { name: "Add transition" }).click();
  await picker.getByRole("alert").getByText("start already has a transition on ALWAYS").waitFor();
  await picker.getByRole("button", { name: "Cancel" }).click();

  await page.getByRole("button", { name: "Save", exact: true }).click();
  await page.getByRole("status").getByText("Saved").waitFor();
  const stored = (await ctx.studio.api("/api/app/get_automata", { app_id })).data;
  assert.deepEqual(stored.blocks.start.transitions, { ALWAYS: { target: "state" } });
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
