// A custom widget whose input form depends on what the task already holds (a class with a
// dynamic schema): the editors ask the catalogue again as the inputs change and the form follows.
import { test } from "node:test";
import assert from "node:assert/strict";
import { open_page, use_studio } from "./studio.mjs";

const PICKER = `
from pydantic import Field

from tavrix import WIDGETS, BaseWidget, InputsSchema


@WIDGETS.register_module()
class Picker(BaseWidget):
    NAME = "Picker"
    CATEGORY = "Tools/Picking"
    dynamic_schema_mode = True

    class InputsSchema(InputsSchema):
        kind: str = Field("fruit", description="what to pick from")

    @classmethod
    def get_dynamic_schema(cls, request):
        choices = {"fruit": ["apple", "pear"], "tool": ["saw", "drill"]}.get(request.get("kind") or "fruit", [])
        return {"input_schema": {"properties": {"choice": {"title": "Choice", "type": "string", "enum": choices}}}}

    def execute(self, environ, config):
        return {"picked": config.get("choice")}
`;

const ctx = use_studio({ files: { "custom_widgets/picking/__init__.py": PICKER } });

async function choices(page) {
  const select = page.locator('.field[data-field="choice"] select');
  await select.waitFor();
  return (await select.locator("option").allTextContents()).filter((t) => t && t !== "—");
}

async function wait_for_choices(page, expected) {
  const deadline = Date.now() + 10_000;
  let seen;
  while (Date.now() < deadline) {
    seen = await choices(page);
    if (JSON.stringify(seen) === JSON.stringify(expected)) return;
    await page.waitForTimeout(100);
  }
  assert.deepEqual(seen, expected);
}

test("a widget's dynamic form follows the task's inputs in the workflow editor", async () => {
  const page = await open_page(ctx.browser);
  await page.goto(`${ctx.studio.url}/workflow`);
  await page.getByRole("button", { name: "New workflow" }).click();
  await page.getByRole("dialog").getByLabel("Name").fill("Picking");
  await page.getByRole("dialog").getByRole("button", { name: "Create" }).click();
  await page.waitForURL(/\/workflow\/detail\?id=/);
  await page.getByRole("button", { name: "+ Picker" }).click();
  await page.getByTestId("rf__node-picker").waitFor();
  await wait_for_choices(page, ["apple", "pear"]);
  await page.locator('.field[data-field="kind"] textarea').fill("tool");
  await wait_for_choices(page, ["saw", "drill"]);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("the same form follows a state task's inputs in the app editor", async () => {
  const page = await open_page(ctx.browser);
  await page.goto(`${ctx.studio.url}/app`);
  await page.getByRole("button", { name: "New app" }).click();
  await page.getByRole("dialog").getByLabel("Name").fill("Picking app");
  await page.getByRole("dialog").getByRole("button", { name: "Create" }).click();
  await page.waitForURL(/\/app\/detail\?id=/);
  await page.getByRole("button", { name: "Add state" }).click();
  await page.getByTestId("rf__node-start").waitFor();
  await page.getByLabel("Widget of the new task").selectOption("Picker");
  await page.getByRole("button", { name: "Add task" }).click();
  const task = page.getByRole("region", { name: "Task picker" });
  await task.waitFor();
  await wait_for_choices(page, ["apple", "pear"]);
  await task.locator('.field[data-field="kind"] textarea').fill("tool");
  await wait_for_choices(page, ["saw", "drill"]);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
