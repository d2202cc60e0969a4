// The maker's platform widgets in the workflow editor's palette: grouped by usage after the
// studio's own widgets, added as tasks of the platform caller naming the widget, with the input
// form of the platform's own schema.
import { test } from "node:test";
import assert from "node:assert/strict";
import { open_page, use_studio } from "./studio.mjs";

const ctx = use_studio();

test("a platform widget from the palette becomes a task with the platform's input form", async () => {
  const { widget_list } = await ctx.studio.api_get("/api/widget/get_brannic_widget_list");
  const usage = widget_list[0].title;
  const widget = widget_list[0].items[0];

  const page = await open_page(ctx.browser);
  await page.goto(`${ctx.studio.url}/workflow`);
  await page.getByRole("button", { name: "New workflow" }).click();
  await page.getByRole("dialog").getByLabel("Name").fill("On the platform");
  await page.getByRole("dialog").getByRole("button", { name: "Create" }).click();
  await page.waitForURL(/\/workflow\/detail\?id=/);
  const flow_id = new URL(page.url()).searchParams.get("id");

  const group = page.getByRole("navigation", { name: "Widgets" }).locator("details").filter({ hasText: `Platform: ${usage}` });
  await group.locator(`[data-widget="${widget.widget_name}"]`).click();
  // The form is the platform's schema: its required fields are there.
  const schema = (await ctx.studio.api("/api/workflow/get_widget_schema", { widget_name: widget.name, brannic_widget_name: widget.widget_name })).input_schema;
  for (const field of schema.required ?? []) await page.locator(`.task-panel .field[data-field="${field}"]`).waitFor();

  await page.getByRole("button", { name: "Save", exact: true }).click();
  await page.getByRole("status").getByText("Saved").waitFor();
  const stored = (await ctx.studio.api("/api/workflow/get_tavrix", { flow_id })).data;
  const [task] = Object.values(stored.blocks);
  assert.equal(task.widget_class_name, "BrannicAnyWidgetCallerWidget");
  assert.equal(task.widget_name, widget.widget_name);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
