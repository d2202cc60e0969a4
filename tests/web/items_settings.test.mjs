// The item lists and the settings screen in a real browser against the real studio: create,
// rename, duplicate and delete workflows and apps through the editor's own dialogs, and an API
// key saved masked and shown on request.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { open_page, snap, use_studio } from "./studio.mjs";

const ctx = use_studio();

const names = async (type) => (await ctx.studio.api("/api/list", { type })).data.map((i) => i.metadata.name).sort();

for (const type of ["workflow", "app"]) {
  test(`${type}s: create, rename, duplicate and delete from the list`, async () => {
    const page = await open_page(ctx.browser);
    await page.goto(`${ctx.studio.url}/${type}`);
    await page.getByText(`No ${type}s yet.`).waitFor();

    await page.getByRole("button", { name: `New ${type}` }).click();
    const create = page.getByRole("dialog");
    await create.getByLabel("Name").fill("Alpha");
    await create.getByLabel("Description").fill("first one");
    await create.getByRole("button", { name: "Create" }).click();
    // Creating opens the new item's editor.
    await page.waitForURL(new RegExp(`/${type}/detail\\?id=`));
    const id = new URL(page.url()).searchParams.get("id");
    assert.deepEqual(await names(type), ["Alpha"]);

    await page.goto(`${ctx.studio.url}/${type}`);
    const row = (name) => page.locator(".item", { has: page.locator(".item-name", { hasText: new RegExp(`^${name}$`) }) });
    await row("Alpha").waitFor();
    await row("Alpha").getByRole("button", { name: "Rename" }).click();
    await page.getByRole("dialog").getByLabel("Name").fill("Beta");
    await page.getByRole("dialog").getByRole("button", { name: "Rename" }).click();
    await row("Beta").waitFor();
    // A rename keeps the other members of the metadata.
    const renamed = (await ctx.studio.api("/api/list", { type })).data.find((i) => i.id === id);
    assert.equal(renamed.metadata.description, "first one");

    await row("Beta").getByRole("button", { name: "Duplicate" }).click();
    await page.getByRole("dialog").getByLabel("Name").fill("Gamma");
    await page.getByRole("dialog").getByRole("button", { name: "Duplicate" }).click();
    await row("Gamma").waitFor();
    assert.deepEqual(await names(type), ["Beta", "Gamma"]);

    // Search narrows the list without asking the studio again.
    await page.getByLabel("Search").fill("gam");
    await row("Beta").waitFor({ state: "detached" });
    await page.getByLabel("Search").fill("");
    await row("Beta").waitFor();

    // Delete asks first; cancelling keeps the item.
    await row("Beta").getByRole("button", { name: "Delete" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("dialog").waitFor({ state: "hidden" });
    assert.deepEqual(await names(type), ["Beta", "Gamma"]);
    await row("Beta").getByRole("button", { name: "Delete" }).click();
    await snap(page, `${type}-delete-dialog`);
    await page.getByRole("dialog").getByRole("button", { name: "Delete" }).click();
    await row("Beta").waitFor({ state: "detached" });
    assert.deepEqual(await names(type), ["Gamma"]);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
}

test("settings: a key is masked, shown on request, saved and loaded back", async () => {
  const page = await open_page(ctx.browser);
  await page.goto(`${ctx.studio.url}/app?view=settings`);
  await page.getByRole("heading", { name: "Settings" }).waitFor();
  await page.getByLabel("Model location").fill("/models/here");
  await page.getByRole("button", { name: "Add entry" }).click();
  await page.getByLabel("Name", { exact: true }).last().fill("OPENAI_API_KEY");
  const value = page.getByLabel("Value of OPENAI_API_KEY");
  await value.fill("sk-secret-123");
  // A new entry is shown while it is typed; hiding it masks it.
  assert.equal(await value.getAttribute("type"), "text");
  await page.getByRole("button", { name: "Hide" }).click();
  assert.equal(await value.getAttribute("type"), "password");
  await page.getByRole("button", { name: "Save settings" }).click();
  await page.getByRole("status").getByText("Saved").waitFor();

  const stored = JSON.parse(readFileSync(join(ctx.studio.data_dir, "settings.json"), "utf8"));
  assert.equal(stored.envs.OPENAI_API_KEY, "sk-secret-123");
  assert.equal(stored.model_location, "/models/here");

  await page.reload();
  const loaded = page.getByLabel("Value of OPENAI_API_KEY");
  await loaded.waitFor();
  assert.equal(await loaded.getAttribute("type"), "password");
  assert.equal(await loaded.inputValue(), "sk-secret-123");
  assert.equal(await page.getByLabel("Model location").inputValue(), "/models/here");
  await snap(page, "settings");
  await page.getByRole("button", { name: "Show" }).click();
  assert.equal(await loaded.getAttribute("type"), "text");

  // The update channel is saved as soon as it is chosen.
  await page.getByLabel("Update channel").selectOption("beta");
  await page.getByRole("status").getByText("Saving the channel: done").waitFor();
  assert.deepEqual(await (await fetch(`${ctx.studio.url}/api/update_channel`)).json(), { update_channel: "beta" });

  // Removing the entry and saving removes it from the file.
  await page.getByRole("button", { name: "Remove OPENAI_API_KEY" }).click();
  await page.getByRole("button", { name: "Save settings" }).click();
  await page.getByRole("status").getByText("Saved").waitFor();
  const after_remove = await ctx.studio.api("/api/settings/env/load");
  assert.deepEqual(after_remove.envs, []);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("a workflow created from a template opens with the template's tasks", async () => {
  const page = await open_page(ctx.browser);
  await page.goto(`${ctx.studio.url}/workflow`);
  await page.getByRole("button", { name: "New workflow" }).click();
  const create = page.getByRole("dialog");
  await create.getByLabel("Name").fill("From template");
  await create.getByLabel("Start from").selectOption({ label: "Summarise Text" });
  await create.getByRole("button", { name: "Create" }).click();
  await page.waitForURL(/\/workflow\/detail\?id=/);
  await page.getByTestId("rf__node-writer").waitFor();
  const flow_id = new URL(page.url()).searchParams.get("id");
  const stored = (await ctx.studio.api("/api/workflow/get_tavrix", { flow_id })).data;
  assert.deepEqual(stored.blocks.map((t) => t.name), ["writer"]);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
