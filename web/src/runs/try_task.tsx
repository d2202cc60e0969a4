// Try one task alone: its inputs as it would get them, references filled from the last run's
// values (the run's inputs and context, and the outputs of the tasks that ran), editable as JSON,
// then run as a one-task workflow through the studio's run endpoint.
import { useEffect, useRef, useState } from "react";
import { run_workflow, type Json, type JsonObject } from "../api";
import { json_problem } from "../json_field";
import { END, START, type Task, type WorkflowDoc } from "../workflow/model";
import { NodeRunDetails } from "../workflow/run_panel";
import { IDLE, apply_frame, end_of_stream, start_run, type RunState } from "../workflow/run";
import "./runs.css";

const is_object = (v: unknown): v is JsonObject => !!v && typeof v === "object" && !Array.isArray(v);
const WHOLE = /^\s*\{\{\s*([A-Za-z_]\w*(?:\.\w+)*)\s*\}\}\s*$/;
const PART = /\{\{\s*([A-Za-z_]\w*(?:\.\w+)*)\s*\}\}/g;

// The values a run's templates saw: the start node's output holds the inputs and the context,
// each finished task's output sits under its name.
export function values_of_run(doc: WorkflowDoc, run: RunState): JsonObject {
  const values: JsonObject = { context: doc.context };
  for (const [key, input] of Object.entries(doc.inputs)) {
    if (is_object(input) && input.default_value !== undefined && typeof input.default_value !== "string") values[key] = input.default_value;
  }
  const start = run.nodes[START]?.output;
  if (is_object(start)) Object.assign(values, start);
  for (const [id, node] of Object.entries(run.nodes)) {
    if (id !== START && id !== END && node.status === "succeeded") values[id] = node.output;
  }
  return values;
}

function lookup(values: JsonObject, path: string): { found: boolean; value: Json } {
  let at: Json = values;
  for (const part of path.split(".")) {
    if (!is_object(at) || !(part in at)) return { found: false, value: null };
    at = at[part];
  }
  return { found: true, value: at };
}

// `value` with every plain reference it can resolve replaced: a whole-text reference by the value
// itself, one inside text by its text. Expressions and unknown names stay as written.
export function fill_references(value: Json, values: JsonObject): Json {
  if (typeof value === "string") {
    const whole = WHOLE.exec(value);
    if (whole) {
      const hit = lookup(values, whole[1]);
      return hit.found ? hit.value : value;
    }
    return value.replace(PART, (text, path: string) => {
      const hit = lookup(values, path);
      if (!hit.found) return text;
      return typeof hit.value === "string" ? hit.value : JSON.stringify(hit.value);
    });
  }
  if (Array.isArray(value)) return value.map((v) => fill_references(v, values));
  if (is_object(value)) return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, fill_references(v, values)]));
  return value;
}

export function TryTask({ doc, task, last_run }: { doc: WorkflowDoc; task: Task; last_run: RunState }) {
  const prefill = () => JSON.stringify(fill_references(is_object(task.inputs) ? task.inputs : {}, values_of_run(doc, last_run)), null, 2);
  const [text, set_text] = useState(prefill);
  const [run, set_run] = useState<RunState>(IDLE);
  const abort = useRef<AbortController | null>(null);
  useEffect(() => () => abort.current?.abort(), []);
  const problem = json_problem(text, "object");

  const start = async () => {
    if (problem) return;
    abort.current?.abort();
    const controller = new AbortController();
    abort.current = controller;
    const { transitions: _t, breakpoint: _b, ...alone } = task;
    // A name of its own, so trying a task never shares cached results with the workflow's runs.
    const workflow = { type: "workflow", name: `${String(doc.name || "workflow")}__try_${task.name}`, context: doc.context, inputs: {}, outputs: {}, blocks: [{ ...alone, inputs: JSON.parse(text) as Json }] };
    let state = start_run();
    set_run(state);
    try {
      await run_workflow({ workflow, user_input: {} }, (frame) => {
        state = apply_frame(state, frame);
        set_run(state);
      }, controller.signal);
      if (!controller.signal.aborted) set_run(end_of_stream(state));
    } catch (e) {
      if (!controller.signal.aborted) set_run({ ...state, phase: "failed", error: { message: e instanceof Error ? e.message : String(e), detail: "" }, note: "" });
    }
  };

  const node = run.nodes[task.name];
  return (
    <section className="try-task" aria-label={`Try task ${task.name}`}>
      <p className="quiet small">
        Runs only <strong>{task.name}</strong>, with the inputs below.{" "}
        {Object.keys(last_run.nodes).length ? "References were filled from the last run." : "Run the workflow once to fill its references from real values."}
      </p>
      <label>
        Inputs of {task.name} (JSON)
        <textarea className="mono" rows={10} value={text} aria-invalid={!!problem} onChange={(e) => set_text(e.target.value)} spellCheck={false} />
      </label>
      {problem && <p className="error small">Inputs: {problem}</p>}
      <div className="row">
        <button className="primary" disabled={!!problem || run.phase === "running"} onClick={start}>
          {run.phase === "running" ? "Running…" : "Run this task"}
        </button>
        <button onClick={() => set_text(prefill())}>Fill from the last run again</button>
      </div>
      <p role="status" className="quiet small">
        {run.note}
      </p>
      {node && node.status !== "running" && (
        <div data-testid="try-result" data-status={node.status}>
          <NodeRunDetails node={node} />
        </div>
      )}
      {run.error && !node && (
        <p className="error" role="alert">
          {run.error.message}
        </p>
      )}
    </section>
  );
}
