// Examples on the empty pages, and moving apps, in the browser against the real studio: each
// offline example is started from its page and run; an app is exported and imported, backed up
// with the download's progress, recovered into the same studio under a strategy with the result
// table; an app of an older layout is checked, then migrated.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { open_page, snap, use_studio } from "./studio.mjs";

const ctx = use_studio();

test("the empty workflow page offers the examples; the text pipeline runs as shipped", async () => {
  const page = await open_page(ctx.browser);
  await page.goto(`${ctx.studio.url}/workflow`);
  const examples = page.getByRole("region", { name: "Examples" });
  await examples.getByText("Text pipeline").waitFor();
  // The one that needs an outside server says so.
  const model = examples.getByRole("listitem").filter({ hasText: "Model chat" });
  await model.getByText("needs a server", { exact: true }).waitFor();
  await model.getByText(/OPENAI_BASE_URL/).waitFor();
  await snap(page, "runs-examples-workflows");

  await examples.getByRole("button", { name: "Use the example Text pipeline" }).click();
  await page.waitForURL(/\/workflow\/detail\?id=/);
  await page.getByTestId("rf__node-words").waitFor();
  await page.getByRole("tab", { name: "Run" }).click();
  await page.getByRole("button", { name: "Start run" }).click();
  const result = page.getByTestId("run-result");
  assert.deepEqual(JSON.parse(await result.locator("pre").innerText()), { count: 6, summary: "SUMMARY: 6 WORDS, THE LONGEST IS SMALL" });

  // The page is no longer empty, so it offers no examples.
  await page.goto(`${ctx.studio.url}/workflow`);
  await page.getByRole("list", { name: "Workflows" }).getByText("Text pipeline").waitFor();
  assert.equal(await page.getByRole("region", { name: "Examples" }).count(), 0);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("the empty app page offers the quiz, which is chatted with as shipped", async () => {
  const page = await open_page(ctx.browser);
  await page.goto(`${ctx.studio.url}/app`);
  const examples = page.getByRole("region", { name: "Examples" });
  await examples.getByRole("button", { name: "Use the example Quiz chat" }).click();
  await page.waitForURL(/\/app\/detail\?id=/);
  await page.getByTestId("rf__node-welcome").waitFor();
  await page.getByRole("tab", { name: "Chat" }).click();
  await page.getByRole("button", { name: "Start chat" }).click();
  const conversation = page.getByRole("list", { name: "Conversation" });
  await conversation.getByText("Welcome to the quiz! Your score is 0.").waitFor();
  await conversation.getByRole("button", { name: "Answer a question" }).click();
  const form = page.getByRole("dialog", { name: "Answer a question" });
  await form.getByLabel("What is 6 x 7?").pressSequentially("42");
  await form.getByRole("button", { name: "Send" }).click();
  await conversation.getByText("Right, 42! Score: 1.").waitFor();
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("apps are exported, imported, backed up with progress, recovered under a strategy", async () => {
  const { data: quiz } = await ctx.studio.api("/api/examples/use", { id: "quiz-chat" });
  const before = (await ctx.studio.api("/api/list", { type: "app" })).data.map((a) => a.id);
  const page = await open_page(ctx.browser, { acceptDownloads: true });
  await page.goto(`${ctx.studio.url}/app`);
  await page.getByRole("navigation", { name: "Screens" }).getByRole("link", { name: "Move & back up" }).click();
  await page.getByRole("heading", { name: "Move and back up apps" }).waitFor();

  // Export one app and import the file: a new app with the same document.
  const exporting = page.getByRole("form", { name: "Export an app" });
  await exporting.getByLabel("App to export").selectOption({ value: quiz.id });
  const [exported] = await Promise.all([page.waitForEvent("download"), exporting.getByRole("button", { name: "Export" }).click()]);
  const export_path = await exported.path();
  assert.equal(JSON.parse(readFileSync(export_path, "utf8")).success, true);
  const importing = page.getByRole("form", { name: "Import an app" });
  await importing.getByLabel("App file").setInputFiles({ name: "notes.json", mimeType: "application/json", buffer: Buffer.from("[1, 2]") });
  await importing.getByRole("button", { name: "Import" }).click();
  await importing.getByRole("alert").getByText("notes.json is not an app file").waitFor();
  await importing.getByLabel("App file").setInputFiles(export_path);
  await importing.getByRole("button", { name: "Import" }).click();
  await importing.getByRole("status").getByText(`Imported ${quiz.name}`).waitFor();
  const apps = (await ctx.studio.api("/api/list", { type: "app" })).data;
  assert.equal(apps.length, before.length + 1);
  const copy = apps.find((a) => !before.includes(a.id));
  assert.equal(copy.metadata.name, quiz.name);
  const original_doc = (await ctx.studio.api("/api/app/get_automata", { app_id: quiz.id })).data;
  assert.deepEqual((await ctx.studio.api("/api/app/get_automata", { app_id: copy.id })).data.blocks, original_doc.blocks);

  // A backup, downloaded with its progress shown.
  const backup = page.getByRole("group", { name: "Back up" });
  const [archive] = await Promise.all([page.waitForEvent("download"), backup.getByRole("button", { name: "Download a backup" }).click()]);
  assert.match(archive.suggestedFilename(), /^\d{8}_\d+_backup\.zip$/);
  const progress = backup.getByRole("progressbar", { name: "Backup download" });
  assert.equal(await progress.getAttribute("value"), await progress.getAttribute("max"));
  await backup.getByRole("status").getByText(/^Saved .*backup\.zip/).waitFor();
  const archive_path = await archive.path();

  // Recovered into the same ctx.studio, keeping what exists. The archive carries each working copy
  // as a version named after the backup, so the first recovery adds it as a version; the second
  // finds it there and keeps the incoming one beside it; skipping leaves it alone.
  const recovery = page.getByRole("form", { name: "Recover from a backup" });
  const results = recovery.getByRole("table", { name: "Recovery results" });
  const recover = async (strategy) => {
    await recovery.getByLabel("Backup archive").setInputFiles(archive_path);
    await recovery.getByRole("radio", { name: strategy }).check();
    await recovery.getByRole("button", { name: "Recover" }).click();
    await recovery.getByRole("status").getByText(`Recovery completed successfully · ${apps.length} apps already existed`).waitFor();
    await results.waitFor();
    return results.getByRole("row").filter({ hasText: quiz.id }).innerText();
  };
  const keep = "Keep what exists and add the backup's copy beside it";
  assert.match(await recover(keep), /copied[\s\S]*_backup\(\w+\): copied/);
  await recovery.getByRole("button", { name: "Recover" }).waitFor();
  assert.match(await recover(keep), /backup created[\s\S]*_backup\(\w+\): backup created/);
  await results.scrollIntoViewIfNeeded();
  await snap(page, "runs-moving");
  const versions = (await ctx.studio.api("/api/app/get_version_list", { app_id: quiz.id })).data.map((v) => v.version_name);
  assert.equal(versions.filter((v) => /_backup\(\w+\)(_copy)?$/.test(v)).length, 2, String(versions));
  assert.match(await recover("Keep what exists and skip the backup's copy"), /skipped[\s\S]*: skipped/);

  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("an app of an older layout is checked, then migrated, each version's result shown", async () => {
  const { data } = await ctx.studio.api("/api/create", { type: "app", name: "Old one" });
  const automata = { type: "automata", initial: "a", context: {}, blocks: { a: { type: "state", name: "a", inputs: {}, transitions: {}, blocks: [] } } };
  await ctx.studio.api("/api/app/save", { app_id: data.id, automata, config: {}, reactflow: {} });
  await ctx.studio.api("/api/edit", { type: "app", id: data.id, name: "Old one", version: "v0.2.0" });
  const page = await open_page(ctx.browser);
  await page.goto(`${ctx.studio.url}/app?view=moving`);
  const migration = page.getByRole("group", { name: "Migrate an app" });
  await migration.getByLabel("App to check").selectOption({ label: "Old one" });
  await migration.getByRole("button", { name: "Check" }).click();
  await migration.getByRole("status").getByText("App data needs migration (1 versions)").waitFor();
  const versions = migration.getByRole("table", { name: "Versions to migrate" });
  await versions.getByRole("row", { name: /latest needs migration/ }).waitFor();
  await migration.getByRole("button", { name: "Migrate" }).click();
  await migration.getByRole("status").getByText("App data migration completed successfully").waitFor();
  await versions.getByRole("row", { name: /latest migrated/ }).waitFor();
  await versions.scrollIntoViewIfNeeded();
  await snap(page, "runs-migration");
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
