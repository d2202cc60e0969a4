// The pure logic behind building by hand, without a browser: pasting tasks and states under new
// names, what deleting an edge removes, wiring a reference into an input, what a task's templates
// can name and which names are unknown, completing an open template, adding a transition, and
// the grouping of undo steps. Compiled from web/src by Vite into a scratch folder.
import { before, test } from "node:test";
import assert from "node:assert/strict";
import { load_web_modules } from "./studio.mjs";

let wf, builder, refs, app, history;
before(async () => {
  ({ wf, builder, refs, app, history } = await load_web_modules({ wf: "workflow/model.ts", builder: "workflow/builder.ts", refs: "editor/references.ts", app: "app/model.ts", history: "editor/history.ts" }));
});

const task = (name, inputs, more = {}) => ({ type: "task", name, mode: "widget", widget_class_name: "CodeRunnerWidget", inputs, ...more });

test("pasted tasks get free names and read each other under them", () => {
  const doc = wf.normalize_workflow({
    inputs: { n: { type: "integer" } },
    blocks: [
      task("a", { x: "{{n}}" }),
      task("b", { y: "{{a.result}} and {{ c.result }} and {{ 'a.result' }}" }, { transitions: { ALWAYS: { target: "a" } } }),
      task("c", {}),
      task("a_1", {}),
    ],
  });
  const { doc: pasted, names } = builder.paste_tasks(doc, [doc.blocks[0], doc.blocks[1]]);
  // "a" and "a_1" are taken: the copy of a is a_2; b's copy is b_1.
  assert.deepEqual(names, { a: "a_2", b: "b_1" });
  const [copy_a, copy_b] = pasted.blocks.slice(4);
  assert.equal(copy_a.name, "a_2");
  assert.deepEqual(copy_a.inputs, { x: "{{n}}" });
  // The reference to a pasted task follows it; one to a task not pasted stays; quoted text stays.
  assert.equal(copy_b.inputs.y, "{{a_2.result}} and {{ c.result }} and {{ 'a.result' }}");
  assert.deepEqual(copy_b.transitions, { ALWAYS: { target: "a_2" } });
  // The originals are untouched.
  assert.deepEqual(pasted.blocks.slice(0, 4), doc.blocks);
  // Copies of copies: b_1 pasted again gives b_2, which still reads a_2 (not pasted with it).
  const again = builder.paste_tasks(pasted, [copy_b]);
  assert.deepEqual(again.names, { b_1: "b_2" });
  assert.equal(again.doc.blocks.at(-1).inputs.y, "{{a_2.result}} and {{ c.result }} and {{ 'a.result' }}");
});

test("a reference wired into an input", () => {
  const cases = [
    // current value, text field, result
    [undefined, true, "{{a.result}}"],
    ["", true, "{{a.result}}"],
    ["Summarize:", true, "Summarize: {{a.result}}"],
    ["Already {{a.result}}", true, "Already {{a.result}}"],
    [5, false, "{{a.result}}"],
    ["python", false, "{{a.result}}"],
  ];
  for (const [current, text, expected] of cases) assert.equal(builder.with_reference(current, "{{a.result}}", text), expected, JSON.stringify(current));
  const doc = wf.normalize_workflow({ blocks: [task("a", {}), task("b", { code: "x" })] });
  const wired = builder.wire(doc, "b", "params", "{{a.result}}", false);
  assert.deepEqual(wired.blocks[1].inputs, { code: "x", params: "{{a.result}}" });
  assert.deepEqual(wf.graph_edges(wired).map((e) => e.id), ["reference:@@@start->a", "reference:a->b", "reference:b->@@@end"]);
  assert.deepEqual(builder.wire(doc, wf.END, "total", "{{b.result}}", false).outputs, { total: "{{b.result}}" });
});

test("deleting an edge removes the reference it stands for", () => {
  const doc = wf.normalize_workflow({
    inputs: { n: {} },
    blocks: [
      task("a", { x: "{{n}}" }),
      task("b", { whole: "{{a.result}}", mixed: "Sum: {{a.x + 1}} of {{ n }}", other: "{{ c.y }}", nested: { k: ["{{a.z}}", 1] } }, { transitions: { ALWAYS: "c" } }),
      task("c", {}),
    ],
    outputs: { total: "{{b.result}}", kept: "{{c.y}}" },
  });
  const without_a = builder.remove_edge(doc, "a", "b", "reference");
  assert.deepEqual(without_a.blocks[1].inputs, { mixed: "Sum: of {{ n }}", other: "{{ c.y }}", nested: { k: [null, 1] } });
  assert.deepEqual(builder.remove_edge(doc, "b", wf.END, "reference").outputs, { kept: "{{c.y}}" });
  assert.equal(builder.remove_edge(doc, "b", "c", "always").blocks[1].transitions.ALWAYS, undefined);
  // Edges that stand for nothing removable: from the inputs node, or drawn for order only.
  assert.equal(builder.remove_edge(doc, wf.START, "a", "reference"), null);
  assert.equal(builder.remove_edge(doc, "a", "c", "reference"), null);
});

test("what a task's templates can name, and the names nothing provides", () => {
  const doc = wf.normalize_workflow({
    inputs: { topic: {} },
    context: { style: "short" },
    blocks: [task("first", {}), task("second", { x: "{{first.result}}" }), task("third", { y: "{{second.result}}" }), task("side", {})],
  });
  const outputs = () => ["result"];
  const at_second = builder.workflow_scope(doc, "second", outputs);
  const labels = at_second.refs.map((r) => r.label);
  assert.deepEqual(labels, ["topic", "context", "context.style", "first", "first.result", "side", "side.result"]);
  // The outputs see every task.
  assert.ok(builder.workflow_scope(doc, null, outputs).refs.some((r) => r.label === "third.result"));

  const cases = [
    ["{{first.result}} {{topic}} {{context.style}}", []],
    ["{{ nobody.result }} and {{ nobody }}", ["nobody"]],
    ["{{ len(first.result) + max(1, 2) }}", []],
    ["{{ [w.upper() for w in first.result] }}", []],
    ["{{ sorted(first.result, key=lambda r: r['n']) }}", []],
    ["{{ 'ghost' + \"x\" }}", []],
    ['{{ {"a": 1} }}', []],
    ["{{ json.dumps(ghost) if True else None }}", ["ghost"]],
    ["no template: ghost", []],
    ["{{third.result}}", []],
  ];
  for (const [text, unknown] of cases) assert.deepEqual(refs.unknown_names(text, at_second), unknown, text);
  // Where the unknown name stands, for the underline.
  assert.deepEqual(refs.unknown_spans("ab {{ 'q' + ghost }}", at_second), [{ from: 12, to: 17, name: "ghost" }]);
  assert.deepEqual(refs.unknown_names("{{ ghost }}", { ...at_second, open: true }), []);
});

test("completing an open template", () => {
  const cases = [
    // text, caret, what is typed there (null: no open template)
    ["Hi {{", 5, ""],
    ["Hi {{ fir", 9, "fir"],
    ["Hi {{first.re", 13, "first.re"],
    ["Hi {{first}} then", 17, null],
    ["{{a}} {{b", 9, "b"],
    ["no braces", 4, null],
  ];
  for (const [text, caret, typed] of cases) assert.deepEqual(refs.open_reference(text, caret)?.typed ?? null, typed, text);
  assert.deepEqual(refs.insert_reference("Hi {{fir and", { from: 5, typed: "fir" }, "first.result"), { text: "Hi {{first.result}} and", caret: 19 });
  assert.deepEqual(refs.insert_reference("Hi {{fir}}", { from: 5, typed: "fir" }, "first.result"), { text: "Hi {{first.result}}", caret: 17 });
  const offered = [{ label: "first" }, { label: "first.result" }, { label: "context.first" }, { label: "topic" }];
  assert.deepEqual(refs.matching(offered, "first").map((r) => r.label), ["first", "first.result", "context.first"]);
});

test("states pasted and transitions added by a drag", () => {
  const doc = app.normalize_automata({
    initial: "start",
    blocks: { start: { transitions: { go: "end", back: { target: "start" } } }, end: {} },
  });
  const { doc: pasted, names } = app.paste_states(doc, [doc.states[0]]);
  assert.deepEqual(names, { start: "start_1" });
  assert.deepEqual(pasted.states[2].transitions, { go: "end", back: { target: "start_1" } });
  assert.equal(pasted.initial, "start");

  const added = app.add_transition(doc, "end", "start", "ALWAYS");
  assert.deepEqual(added.states[1].transitions, { ALWAYS: { target: "start" } });
  assert.deepEqual(app.add_transition(doc, app.ANY_STATE, "end", "help").transitions, { help: { target: "end" } });
  assert.match(app.add_transition(doc, "start", "end", "go"), /start already has a transition on go/);
  assert.match(app.add_transition(doc, "start", "end", "two words"), /blank/);
  assert.deepEqual(app.remove_transition(doc, "start", "go", "end").states[0].transitions, { back: { target: "start" } });
});

test("undo steps: typing into one field is one step, other changes each their own", () => {
  const h = new history.History();
  const snap = (n) => ({ doc: n, positions: {} });
  const field = {};
  h.record(snap(0), null, 1000);
  h.record(snap(1), field, 2000);
  h.record(snap(2), field, 2500);
  h.record(snap(3), field, 3000);
  // Another field, or the same one after a pause, starts a new step.
  h.record(snap(4), {}, 3100);
  h.record(snap(5), null, 3200);
  h.record(snap(6), null, 3300);
  const undone = [];
  let now = snap(7);
  for (let step; (step = h.undo(now)); now = step) undone.push(step.doc);
  assert.deepEqual(undone, [6, 5, 4, 1, 0]);
  assert.equal(h.can_redo, true);
  assert.equal(h.redo(now).doc, 1);
  // A new change drops what could be redone.
  h.record(snap(1), null, 9000);
  assert.equal(h.can_redo, false);
});
