// A workflow's past runs, newest first, from the run records the studio keeps: when, inputs,
// status and duration; one opens into its timeline, inputs and outputs as the live view shows
// them, cache hits marked; any can run again with the same inputs.
import { useCallback, useEffect, useState } from "react";
import { HISTORY_PAGE, run_history, run_record, type HistoryRow, type JsonObject, type RunRecord, type StreamFrame } from "../api";
import { ErrorNote } from "../shell";
import "./runs.css";
import { NodeRunDetails } from "../workflow/run_panel";
import { END, START } from "../workflow/model";
import { IDLE, apply_frame, duration, type RunState } from "../workflow/run";

export function when(seconds: number | undefined | null): string {
  if (!seconds) return "";
  const at = new Date(seconds * 1000);
  const today = at.toDateString() === new Date().toDateString();
  return today ? at.toLocaleTimeString() : at.toLocaleString(undefined, { dateStyle: "short", timeStyle: "short" });
}

export function took(seconds: number | undefined | null): string {
  if (seconds === undefined || seconds === null) return "";
  return seconds < 1 ? `${Math.round(seconds * 1000)} ms` : `${seconds.toFixed(2)} s`;
}

// A run's inputs as the run form's field texts.
export function field_values(inputs: JsonObject): Record<string, string> {
  return Object.fromEntries(Object.entries(inputs).map(([k, v]) => [k, typeof v === "string" ? v : JSON.stringify(v)]));
}

function inputs_text(row: HistoryRow): string {
  if (row.inputs_text) return row.inputs_text;
  const entries = Object.entries(row.inputs ?? {});
  if (!entries.length) return "no inputs";
  return entries.map(([k, v]) => `${k} = ${typeof v === "string" ? v : JSON.stringify(v)}`).join(", ");
}

// The live view's state, rebuilt from a stored timeline.
export function state_of(record: RunRecord): RunState {
  let state: RunState = { ...IDLE, phase: "running" };
  for (const { event, ...data } of record.events) state = apply_frame(state, { event, data } as StreamFrame);
  if (state.phase === "running") state = { ...state, phase: record.status === "running" ? "running" : "ended" };
  return state;
}

export function RunHistory({ flow_id, refresh_key, on_rerun }: { flow_id: string; refresh_key: unknown; on_rerun: (inputs: JsonObject) => void }) {
  const [rows, set_rows] = useState<HistoryRow[] | null>(null);
  const [total, set_total] = useState(0);
  const [offset, set_offset] = useState(0);
  const [error, set_error] = useState<unknown>(null);
  const [open, set_open] = useState<RunRecord | null>(null);

  const load = useCallback(async () => {
    try {
      const answer = await run_history(flow_id, offset);
      set_rows(answer.data);
      set_total(answer.total);
      set_error(null);
    } catch (e) {
      set_error(e);
    }
  }, [flow_id, offset]);
  useEffect(() => {
    load();
  }, [load, refresh_key]);

  const show = async (run_id: string) => {
    try {
      set_open(await run_record(run_id));
      set_error(null);
    } catch (e) {
      set_error(e);
    }
  };

  if (open) return <RunView record={open} on_back={() => set_open(null)} on_rerun={on_rerun} />;
  return (
    <div className="run-history">
      <div className="row-between">
        <h2>Run history</h2>
        <button onClick={load}>Refresh</button>
      </div>
      <ErrorNote error={error} />
      {rows === null && !error && <p className="quiet">Loading…</p>}
      {rows?.length === 0 && <p className="quiet">No runs yet. Runs started from this editor are kept here.</p>}
      {!!rows?.length && (
        <table className="history-table" aria-label="Past runs">
          <thead>
            <tr>
              <th className="col-when">When</th>
              <th className="col-status">Status</th>
              <th className="col-took">Took</th>
              <th>Inputs</th>
              <th className="col-rerun">
                <span className="visually-hidden">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {rows.map((row) => (
              <tr key={row.run_id} data-run={row.run_id} data-status={row.status}>
                <td>
                  <button className="link" aria-label={`Open the run of ${when(row.start_time)}`} onClick={() => show(row.run_id)} disabled={row.status === "missing"}>
                    {when(row.start_time) || row.run_id}
                  </button>
                </td>
                <td className={`status-${row.status}`}>{row.status}</td>
                <td>{took(row.duration)}</td>
                <td className="history-inputs" title={inputs_text(row)}>
                  {inputs_text(row)}
                </td>
                <td>
                  {row.inputs && (
                    <button aria-label={`Run again with the inputs of ${when(row.start_time)}`} onClick={() => on_rerun(row.inputs ?? {})}>
                      Re-run
                    </button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {total > HISTORY_PAGE && (
        <nav className="pager" aria-label="History pages">
          <button disabled={offset === 0} onClick={() => set_offset(Math.max(0, offset - HISTORY_PAGE))}>
            Newer
          </button>
          <span>
            {offset + 1}–{Math.min(total, offset + HISTORY_PAGE)} of {total}
          </span>
          <button disabled={offset + HISTORY_PAGE >= total} onClick={() => set_offset(offset + HISTORY_PAGE)}>
            Older
          </button>
        </nav>
      )}
    </div>
  );
}

function RunView({ record, on_back, on_rerun }: { record: RunRecord; on_back: () => void; on_rerun: (inputs: JsonObject) => void }) {
  const state = state_of(record);
  const cached = new Set(record.events.filter((e) => e.event === "node_end" && e.cached && typeof e.node_id === "string").map((e) => e.node_id as string));
  const [open, set_open] = useState<string | null>(null);
  return (
    <section className="run-view" aria-label="Past run">
      <div className="row-between">
        <button onClick={on_back}>Back to the history</button>
        <button className="primary" onClick={() => on_rerun(record.inputs)}>
          Re-run with these inputs
        </button>
      </div>
      <p>
        <strong className={`status-${record.status}`}>{record.status}</strong> · started {when(record.start_time)}
        {record.finish_time ? ` · took ${took(record.finish_time - record.start_time)}` : ""}
      </p>
      <h3>Inputs</h3>
      <pre aria-label="Inputs of the run">{JSON.stringify(record.inputs, null, 2)}</pre>
      <ol className="timeline" aria-label="Timeline of the run" data-phase={state.phase}>
        {state.order.map((id) => {
          const node = state.nodes[id];
          const label = id === START ? "Inputs" : id === END ? "Outputs" : id;
          return (
            <li key={id} className={`status-${node.status}`} data-node={id} data-status={node.status}>
              <button className="timeline-row" aria-expanded={open === id} onClick={() => set_open(open === id ? null : id)}>
                <span className="dot" aria-hidden />
                <span className="timeline-name">{label}</span>
                {cached.has(id) && <span className="tag">cached</span>}
                <span className="quiet small">{`${node.status} · ${duration(node)}`}</span>
              </button>
              {open === id && <NodeRunDetails node={node} />}
            </li>
          );
        })}
      </ol>
      {record.truncated && <p className="quiet small">This run was large: later steps are kept without their values.</p>}
      {state.error ? (
        <div className="run-error" role="alert">
          <strong>Run failed:</strong> {state.error.message}
          {state.error.detail && <pre className="traceback">{state.error.detail}</pre>}
        </div>
      ) : (
        <>
          <h3>Outputs</h3>
          <pre aria-label="Outputs of the run">{JSON.stringify(record.outputs, null, 2)}</pre>
        </>
      )}
    </section>
  );
}
