// The editor's pure document logic, without a browser: the pieces are compiled from web/src by
// Vite into a scratch folder and checked with tables of cases.
import { before, test } from "node:test";
import assert from "node:assert/strict";
import { load_web_modules } from "./studio.mjs";

let wf, run, app;
before(async () => {
  ({ wf, run, app } = await load_web_modules({ wf: "workflow/model.ts", run: "workflow/run.ts", app: "app/model.ts" }));
});

test("names read by templates", () => {
  const cases = [
    ["{{a.result}}", ["a"]],
    ["x {{ a.b + c['k'] }} y {{d}}", ["a", "c", "d"]],
    ["{{ 'a.result' }} {{ \"b.x\" }}", []],
    ["{{ 'see a.result' + b.x }}", ["b"]],
    ["no template a.result", []],
    ["{{ f(a).x }}", ["f", "a"]],
    [{ deep: ["{{z.y}}", 3, null] }, ["z"]],
  ];
  for (const [value, names] of cases) assert.deepEqual(wf.referenced_names(value), names, JSON.stringify(value));
});

test("a stored workflow in the editor's shape", () => {
  assert.deepEqual(wf.normalize_workflow({}, "n"), { type: "workflow", name: "n", blocks: [], inputs: {}, outputs: {}, context: {} });
  const from_map = wf.normalize_workflow({ type: "workflow", blocks: { a: { type: "task" }, b: 5 }, extra: 1 });
  assert.deepEqual(from_map.blocks, [{ name: "a", type: "task" }]);
  assert.equal(from_map.extra, 1);
});

test("graph edges from references, inputs, outputs and ALWAYS transitions", () => {
  const doc = wf.normalize_workflow({
    inputs: { n: { type: "integer" } },
    blocks: [
      { type: "task", name: "a", inputs: { x: "{{n}}" } },
      { type: "task", name: "b", inputs: { y: "{{a.result}}" }, transitions: { ALWAYS: [{ target: "c" }] } },
      { type: "task", name: "c", inputs: {} },
    ],
    outputs: { o: "{{b.result}}" },
  });
  const edges = wf.graph_edges(doc).map((e) => `${e.kind}:${e.source}->${e.target}`).sort();
  assert.deepEqual(edges, [
    "always:b->c",
    "reference:@@@start->a",
    "reference:@@@start->c",
    "reference:a->b",
    "reference:b->@@@end",
  ]);
  assert.equal(wf.layer_of(doc).get("b"), 2);
});

test("renaming a task carries references and targets, nothing else", () => {
  const doc = wf.normalize_workflow({
    context: { a: 1 },
    blocks: [
      { type: "task", name: "a", inputs: { self: "{{a.x}}" } },
      { type: "task", name: "b", inputs: { p: "{{ a.result }} {{ 'a.result' }} {{ aa.x }} {{ x.a }}" }, transitions: { ALWAYS: "a" } },
    ],
    outputs: { o: "{{a.r}}", plain: "a.r" },
  });
  const renamed = wf.rename_task(doc, "a", "z");
  assert.deepEqual(renamed.blocks.map((t) => t.name), ["z", "b"]);
  assert.equal(renamed.blocks[0].inputs.self, "{{z.x}}");
  assert.equal(renamed.blocks[1].inputs.p, "{{ z.result }} {{ 'a.result' }} {{ aa.x }} {{ x.a }}");
  assert.equal(renamed.blocks[1].transitions.ALWAYS, "z");
  assert.deepEqual(renamed.outputs, { o: "{{z.r}}", plain: "a.r" });
  assert.deepEqual(renamed.context, { a: 1 });
  assert.equal("transitions" in renamed.blocks[0], false);
});

test("task names: new ones are free and valid, bad ones are refused", () => {
  const doc = wf.normalize_workflow({ inputs: { code_runner: {} }, blocks: [{ type: "task", name: "code_runner_1" }] });
  assert.equal(wf.unique_task_name(doc, wf.task_base_name("CodeRunnerWidget")), "code_runner_2");
  assert.equal(wf.task_base_name("GPTWidget"), "gpt");
  for (const [name, ok] of [["a", true], ["_b2", true], ["2a", false], ["a-b", false], ["inputs", false], ["", false]]) {
    assert.equal(wf.is_valid_task_name(name), ok, name);
  }
});

test("the run state follows the stream", () => {
  const frames = [
    { event: "queuing", data: { previous_tasks: 2 } },
    { event: "workflow_start", data: {} },
    { event: "node_start", data: { node_id: "a", create_time: 10, input: { x: 1 } } },
    { event: "node_running", data: { node_id: "a", output: { stream_output: "Hel", progress: 0.5 } } },
    { event: "node_running", data: { node_id: "a", output: { stream_output: "Hello" } } },
    { event: "node_running", data: { node_id: "a", output: { progress: 0.9, stream_output: null } } },
    { event: "heartbeat", data: {} },
    { event: "node_end", data: { node_id: "a", finish_time: 10.25, node_status: "succeeded", output: { r: 2 } } },
    { event: "node_start", data: { node_id: "b", create_time: 11 } },
    { event: "node_end", data: { node_id: "b", finish_time: 13.5, node_status: "failed", output: { error_message: "boom", error_message_detail: "Traceback…" } } },
    { event: "workflow_end", data: { node_status: "failed", output: { error_message: "boom", error_message_detail: "WENDRAL-1106 …" } } },
  ];
  const states = [];
  let s = run.start_run();
  for (const f of frames) states.push((s = run.apply_frame(s, f)));
  assert.equal(states[0].note, "Queued behind 2 runs");
  assert.equal(states[3].nodes.a.status, "running");
  // Each frame holds the whole output so far: shown as it is, kept when a frame has none.
  assert.equal(states[3].nodes.a.partial, "Hel");
  assert.equal(states[4].nodes.a.partial, "Hello");
  assert.equal(states[5].nodes.a.partial, "Hello");
  assert.equal(states[5].note, "a: 90%");
  assert.deepEqual(s.order, ["a", "b"]);
  assert.equal(run.duration(s.nodes.a), "250 ms");
  assert.equal(run.duration(s.nodes.b), "2.50 s");
  assert.deepEqual(run.node_error(s.nodes.b), { message: "boom", traceback: "Traceback…" });
  assert.equal(s.phase, "failed");
  assert.deepEqual(s.error, { message: "boom", detail: "WENDRAL-1106 …" });

  // A stream that closes without its end marker, and one that stops at a breakpoint.
  assert.equal(run.end_of_stream(run.start_run()).phase, "ended");
  const stopped = run.apply_frame(run.start_run(), { event: "breakpoint", data: { node_id: "b", node_status: "failed", output: { error_message: "no debug file" } } });
  assert.equal(stopped.phase, "breakpoint");
  assert.match(stopped.note, /breakpoint on b .*no debug file/);
  assert.equal(run.end_of_stream(stopped).phase, "breakpoint");
});

test("app documents: states as a map, renames and removals carry transitions", () => {
  const doc = app.normalize_automata({
    type: "automata",
    initial: "a",
    blocks: { a: { transitions: { go: "b", CHAT: [{ target: "b", condition: "{{x}}" }, { target: "a" }] } }, b: { transitions: { ALWAYS: { target: "a" } } } },
    transitions: { reset: "a" },
  });
  assert.deepEqual(doc.states.map((s) => s.name), ["a", "b"]);
  assert.deepEqual(
    app.app_edges(doc).map((e) => `${e.event}:${e.source}->${e.target}`),
    ["go:a->b", "CHAT:a->b", "CHAT:a->a", "ALWAYS:b->a", "reset:@@@any->a"],
  );
  const renamed = app.rename_state(doc, "a", "home");
  assert.equal(renamed.initial, "home");
  assert.deepEqual(renamed.transitions, { reset: "home" });
  assert.deepEqual(renamed.states[0].transitions.CHAT, [{ target: "b", condition: "{{x}}" }, { target: "home" }]);
  assert.deepEqual(renamed.states[1].transitions, { ALWAYS: { target: "home" } });
  assert.deepEqual(Object.keys(app.to_document(renamed).blocks), ["home", "b"]);

  const removed = app.remove_state(doc, "b");
  assert.deepEqual(removed.states.map((s) => s.name), ["a"]);
  assert.deepEqual(Object.keys(removed.states[0].transitions), []);
  assert.deepEqual(removed.transitions, { reset: "a" });

  for (const [name, problem] of [["go", ""], [".x", "an event name cannot start with ."], ["a b", "an event name cannot hold a blank"]]) {
    assert.equal(app.event_name_problem(name), problem, name);
  }
  assert.deepEqual(app.buttons_of({ name: "s", render: { buttons: [{ content: "A", on_click: "go" }, { content: "B", on_click: { event: "e", payload: {} } }] } }), [
    { content: "A", event: "go" },
    { content: "B", event: "e" },
  ]);
});
