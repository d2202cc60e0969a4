// A language-model task's reply shows in the timeline while it streams: a loopback fake of the
// chat completions API sends part of the reply and holds the rest until the page shows it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { launch_browser, open_page, start_studio } from "./studio.mjs";

let fake;
let studio;
let browser;
let release;
const released = new Promise((r) => (release = r));
const calls = [];

function chunk(content, finish = null) {
  const delta = content === null ? {} : { content };
  return `data: ${JSON.stringify({ id: "c", object: "chat.completion.chunk", created: 0, model: "gpt-4o", choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
}

before(async () => {
  const answer = (req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", async () => {
      calls.push({ path: req.url, body: JSON.parse(body) });
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      res.write(chunk("Hello"));
      res.write(chunk(", wor"));
      // The rest waits for the test, at most 20 seconds, so a broken test cannot hang the run.
      await Promise.race([released, new Promise((r) => setTimeout(r, 20_000).unref())]);
      res.end(chunk("ld") + chunk(null, "stop") + "data: [DONE]\n\n");
    });
  };
  // A plain Node server: it answers any Expect header with 417, so this also shows the studio
  // sends none.
  fake = createServer(answer);
  await new Promise((r) => fake.listen(0, "127.0.0.1", r));
  studio = await start_studio({ env: { OPENAI_BASE_URL: `http://127.0.0.1:${fake.address().port}/v1`, OPENAI_API_KEY: "sk-fake" } });
  browser = await launch_browser();
});
after(async () => {
  release();
  await browser?.close();
  await studio?.stop();
  fake?.closeAllConnections();
  await new Promise((r) => fake?.close(r));
});

test("a streamed reply fills in the running task's row before the task ends", async () => {
  const { data } = await studio.api("/api/create", { type: "workflow", name: "Chatty" });
  await studio.api("/api/workflow/save", {
    flow_id: data.id,
    workflow: {
      type: "workflow",
      inputs: {},
      context: {},
      blocks: [{ type: "task", name: "gpt", mode: "widget", widget_class_name: "GPTWidget", inputs: { user_prompt: "Say hello", stream: true } }],
      outputs: { reply: "{{gpt.reply}}" },
    },
    config: {},
    reactflow: {},
  });
  const page = await open_page(browser);
  await page.goto(`${studio.url}/workflow/detail?id=${data.id}`);
  await page.getByTestId("rf__node-gpt").waitFor();
  await page.getByRole("tab", { name: "Run" }).click();
  await page.getByRole("button", { name: "Start run" }).click();
  const row = page.locator('.timeline li[data-node="gpt"]');
  await row.locator("pre.partial", { hasText: "Hello, wor" }).waitFor();
  assert.equal(await row.getAttribute("data-status"), "running");
  release();
  await row.and(page.locator('[data-status="succeeded"]')).waitFor();
  assert.deepEqual(JSON.parse(await page.getByTestId("run-result").locator("pre").innerText()), { reply: "Hello, world" });
  assert.equal(calls.length, 1);
  assert.equal(calls[0].body.stream, true);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
