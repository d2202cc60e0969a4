// The run tab of the workflow editor: the run's inputs, its live timeline, its outputs or its
// error, and the way on from a breakpoint.
import { useState, type FormEvent } from "react";
import type { Json, JsonObject } from "../api";
import { json_problem } from "../json_field";
import { number_or_text } from "../schema_form";
import { END, START, run_fields, type WorkflowDoc } from "./model";
import { duration, node_error, type NodeRun, type RunState } from "./run";

export function RunPanel({
  doc,
  run,
  values,
  on_values: set_values,
  on_start,
  on_resume,
  on_select,
}: {
  doc: WorkflowDoc;
  run: RunState;
  values: Record<string, string>;
  on_values: (v: Record<string, string>) => void;
  on_start: (input: JsonObject) => void;
  on_resume?: () => void;
  on_select: (id: string) => void;
}) {
  const fields = run_fields(doc);
  const [open, set_open] = useState<string | null>(null);
  // Object and array inputs take JSON; anything else is refused here rather than sent as text.
  const structured = (type: string) => type === "object" || type === "array";
  const problems: Record<string, string> = {};
  for (const f of fields) {
    const text = values[f.name];
    if (structured(f.type) && text) problems[f.name] = json_problem(text, f.type as "object" | "array");
  }
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (Object.values(problems).some(Boolean)) return;
    const input: JsonObject = {};
    for (const f of fields) {
      const text = values[f.name];
      if (text === undefined || text === "") continue;
      input[f.name] = f.type === "string" || f.type === "text" ? text : f.type === "integer" || f.type === "number" ? number_or_text(text) : json_value(text);
    }
    on_start(input);
  };
  return (
    <div className="run-panel">
      <form onSubmit={submit} aria-label="Run inputs">
        {fields.map((f) => (
          <label key={f.name}>
            {f.name} <span className="quiet small">({f.type}{f.required ? ", required" : ""})</span>
            {f.type === "boolean" ? (
              <select value={values[f.name] ?? ""} onChange={(e) => set_values({ ...values, [f.name]: e.target.value })}>
                <option value="">default</option>
                <option value="true">true</option>
                <option value="false">false</option>
              </select>
            ) : (
              <input
                name={f.name}
                aria-invalid={!!problems[f.name]}
                aria-describedby={problems[f.name] ? `run-problem-${f.name}` : undefined}
                required={f.required}
                placeholder={f.default_value === null ? "" : `default: ${JSON.stringify(f.default_value)}`}
                value={values[f.name] ?? ""}
                onChange={(e) => set_values({ ...values, [f.name]: e.target.value })}
              />
            )}
            {problems[f.name] && (
              <span className="error small block" id={`run-problem-${f.name}`}>
                {f.name}: {problems[f.name]}
              </span>
            )}
          </label>
        ))}
        <button type="submit" className="primary" disabled={run.phase === "running"}>
          {run.phase === "running" ? "Running…" : "Start run"}
        </button>
      </form>
      <p role="status" className="quiet small run-note">
        {run.note}
      </p>
      {run.phase === "breakpoint" && run.breakpoint && on_resume && (
        <button className="primary" onClick={on_resume}>
          Resume from {run.breakpoint}
        </button>
      )}
      {run.phase !== "idle" && (
        <ol className="timeline" aria-label="Run timeline" data-phase={run.phase}>
          {run.order.map((id) => {
            const node = run.nodes[id];
            const label = id === START ? "Inputs" : id === END ? "Outputs" : id;
            return (
              <li key={id} className={`status-${node.status}`} data-node={id} data-status={node.status}>
                <button
                  className="timeline-row"
                  aria-expanded={open === id}
                  onClick={() => {
                    set_open(open === id ? null : id);
                    on_select(id);
                  }}
                >
                  <span className="dot" aria-hidden />
                  <span className="timeline-name">{label}</span>
                  <span className="quiet small">{node.status === "running" ? "running…" : `${node.status} · ${duration(node)}`}</span>
                </button>
                {node.partial && node.status === "running" && <pre className="partial">{node.partial}</pre>}
                {open === id && <NodeRunDetails node={node} />}
              </li>
            );
          })}
        </ol>
      )}
      {run.phase === "succeeded" && (
        <div className="run-result" data-testid="run-result">
          <h2>Outputs</h2>
          <pre>{JSON.stringify(run.outputs, null, 2)}</pre>
        </div>
      )}
      {run.error && (
        <div className="run-error" role="alert">
          <strong>Run failed:</strong> {run.error.message}
          {run.error.detail && <pre className="traceback">{run.error.detail}</pre>}
        </div>
      )}
    </div>
  );
}

export function NodeRunDetails({ node }: { node: NodeRun }) {
  const failure = node_error(node);
  return (
    <div className="node-run">
      {failure && (
        <div className="run-error">
          <strong>{failure.message}</strong>
          {failure.traceback && <pre className="traceback">{failure.traceback}</pre>}
        </div>
      )}
      {node.partial && (
        <>
          <h3>Streamed</h3>
          <pre>{node.partial}</pre>
        </>
      )}
      <h3>Inputs</h3>
      <pre>{JSON.stringify(node.input, null, 2)}</pre>
      {!failure && (
        <>
          <h3>Outputs</h3>
          <pre>{JSON.stringify(node.output, null, 2)}</pre>
        </>
      )}
    </div>
  );
}

// Text of a boolean or other JSON input: its value when it parses, else the text (a template).
function json_value(text: string): Json {
  try {
    return JSON.parse(text) as Json;
  } catch {
    return text;
  }
}
