// A workflow's run history, trying one task alone, and workflow files, in the browser against the
// real studio: a run is opened from the history and run again; one task runs with its references
// filled from the last run; a workflow is exported as a file and imported back as a new one, and
// a file that is no workflow is refused in words.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { open_page, snap, use_studio } from "./studio.mjs";

const ctx = use_studio();

// A copy of the shipped text pipeline: a Python task counts words, a JavaScript one writes a line.
async function pipeline(page) {
  const { data } = await ctx.studio.api("/api/examples/use", { id: "text-pipeline" });
  await page.goto(`${ctx.studio.url}/workflow/detail?id=${data.id}`);
  await page.getByTestId("rf__node-summary").waitFor();
  return data;
}

test("a run is opened from the history and run again with the same inputs", async () => {
  const page = await open_page(ctx.browser);
  const { id: flow_id } = await pipeline(page);
  await page.getByRole("tab", { name: "Run" }).click();
  await page.getByRole("form", { name: "Run inputs" }).getByRole("textbox", { name: /^text/ }).pressSequentially("one two three");
  await page.getByRole("button", { name: "Start run" }).click();
  const result = page.getByTestId("run-result");
  assert.deepEqual(JSON.parse(await result.locator("pre").innerText()), { count: 3, summary: "SUMMARY: 3 WORDS, THE LONGEST IS THREE" });

  await page.getByRole("tab", { name: "History" }).click();
  const runs = page.getByRole("table", { name: "Past runs" });
  await runs.getByRole("row").nth(1).waitFor();
  assert.equal(await runs.getByRole("row").count(), 2); // the header and one run
  assert.match(await runs.getByRole("row").nth(1).innerText(), /succeeded[\s\S]*text = one two three/);
  await snap(page, "runs-history");

  await runs.getByRole("button", { name: /^Open the run of / }).click();
  const past = page.getByRole("region", { name: "Past run" });
  const timeline = past.getByRole("list", { name: "Timeline of the run" });
  await timeline.getByRole("button", { name: /words/ }).click();
  await timeline.getByText('"count": 3').waitFor();
  assert.deepEqual(JSON.parse(await past.getByLabel("Inputs of the run").innerText()), { text: "one two three" });
  assert.deepEqual(JSON.parse(await past.getByLabel("Outputs of the run").innerText()), { count: 3, summary: "SUMMARY: 3 WORDS, THE LONGEST IS THREE" });
  await snap(page, "runs-past-run");

  await past.getByRole("button", { name: "Re-run with these inputs" }).click();
  await page.getByRole("tab", { name: "Run", selected: true }).waitFor();
  assert.equal(await page.getByRole("form", { name: "Run inputs" }).getByRole("textbox", { name: /^text/ }).inputValue(), "one two three");
  await page.getByRole("button", { name: "Start run" }).waitFor(); // the re-run has ended
  await result.waitFor();
  const { data, total } = await ctx.studio.api("/api/workflow/run_history", { flow_id });
  assert.equal(total, 2);
  assert.deepEqual(data.map((r) => [r.status, r.inputs]), [["succeeded", { text: "one two three" }], ["succeeded", { text: "one two three" }]]);
  await page.getByRole("tab", { name: "History" }).click();
  await runs.getByRole("row").nth(2).waitFor();
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("one task is tried alone with its references filled from the last run", async () => {
  const page = await open_page(ctx.browser);
  const { id: flow_id } = await pipeline(page);
  await page.getByRole("tab", { name: "Run" }).click();
  await page.getByRole("button", { name: "Start run" }).click();
  await page.getByTestId("run-result").waitFor();

  await page.getByTestId("rf__node-summary").click();
  await page.getByRole("tab", { name: "Try" }).click();
  const trial = page.getByRole("region", { name: "Try task summary" });
  const inputs = trial.getByRole("textbox", { name: "Inputs of summary (JSON)" });
  const filled = JSON.parse(await inputs.inputValue());
  assert.equal(filled.params.line, "Summary: 6 words, the longest is Small");
  assert.equal(filled.language, "javascript");

  // Changed before the run, key by key: only this task runs, with what was typed.
  filled.params.line = "";
  await inputs.fill(JSON.stringify(filled));
  await inputs.press("End");
  const at = JSON.stringify(filled).indexOf('"line":""') + 8;
  for (let i = JSON.stringify(filled).length; i > at; i--) await inputs.press("ArrowLeft");
  await inputs.pressSequentially("tried alone");
  await trial.getByRole("button", { name: "Run this task" }).click();
  const outcome = page.getByTestId("try-result");
  await outcome.waitFor();
  assert.equal(await outcome.getAttribute("data-status"), "succeeded");
  await outcome.getByText('"result": "TRIED ALONE"').waitFor();
  await snap(page, "runs-try-task");
  // A trial is not a run of the workflow: the history holds the one real run.
  assert.equal((await ctx.studio.api("/api/workflow/run_history", { flow_id })).total, 1);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("a workflow is exported as a file and imported back; another file is refused", async () => {
  const page = await open_page(ctx.browser, { acceptDownloads: true });
  // The third copy of the example in this ctx.studio, so its name is "Text pipeline (3)".
  const { id: flow_id, name } = await pipeline(page);
  assert.equal(name, "Text pipeline (3)");
  const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Export file" }).click()]);
  assert.equal(download.suggestedFilename(), "Text_pipeline_3.workflow.json");
  const path = await download.path();
  const file = JSON.parse(readFileSync(path, "utf8"));
  const stored = (await ctx.studio.api("/api/workflow/get_tavrix", { flow_id })).data;
  assert.deepEqual(file.workflow.blocks, stored.blocks);

  await page.goto(`${ctx.studio.url}/workflow`);
  const chooser = page.getByLabel("Workflow file to import");
  await chooser.setInputFiles({ name: "notes.json", mimeType: "application/json", buffer: Buffer.from('{"notes": ["not a workflow"]}') });
  await page.getByRole("alert").getByText("notes.json is not a workflow file").waitFor();
  await chooser.setInputFiles({ name: "broken.json", mimeType: "application/json", buffer: Buffer.from("{ nope") });
  await page.getByRole("alert").getByText("broken.json is not a workflow file: it is not JSON.").waitFor();
  await snap(page, "runs-import-refused");

  await page.getByRole("button", { name: "Import workflow" }).waitFor();
  await chooser.setInputFiles(path);
  await page.waitForURL(/\/workflow\/detail\?id=/);
  const new_id = new URL(page.url()).searchParams.get("id");
  assert.notEqual(new_id, flow_id);
  await page.getByTestId("rf__node-summary").waitFor();
  const imported = (await ctx.studio.api("/api/workflow/get_tavrix", { flow_id: new_id })).data;
  assert.deepEqual(imported, stored);
  const listed = (await ctx.studio.api("/api/list", { type: "workflow" })).data.find((i) => i.id === new_id);
  assert.equal(listed.metadata.name, "Text pipeline (3)");
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
