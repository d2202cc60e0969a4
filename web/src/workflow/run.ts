// The state of one workflow run as its stream tells it: which node is where, what it took and
// gave, its partial output, and how the run ended. A reducer over frames, so the timeline is a
// pure function of the stream.
import type { Json, JsonObject, StreamFrame } from "../api";

export type NodeRun = {
  node_id: string;
  status: "running" | "succeeded" | "failed";
  start: number | null;
  finish: number | null;
  input: Json;
  output: Json;
  partial: string;
};

export type RunState = {
  phase: "idle" | "running" | "succeeded" | "failed" | "breakpoint" | "ended";
  order: string[];
  nodes: Record<string, NodeRun>;
  outputs: Json;
  error: { message: string; detail: string } | null;
  note: string;
  breakpoint: string | null;
};

export const IDLE: RunState = { phase: "idle", order: [], nodes: {}, outputs: null, error: null, note: "", breakpoint: null };

export function start_run(): RunState {
  return { ...IDLE, phase: "running", note: "Starting…" };
}

const text_of = (v: unknown) => (typeof v === "string" ? v : v === undefined || v === null ? "" : JSON.stringify(v));
// A traceback the studio did not have comes as the text "None": nothing to show.
const detail_of = (v: unknown) => (text_of(v).trim() === "None" ? "" : text_of(v));

// Partial output of a node_running frame. Widgets send the whole output so far with every frame
// (a language model's reply grows with each delta), so it replaces what was shown.
function partial_of(output: Json | undefined): string {
  if (!is_object(output)) return text_of(output);
  if ("stream_output" in output && output.stream_output !== null) return text_of(output.stream_output);
  return "";
}

const is_object = (v: unknown): v is JsonObject => !!v && typeof v === "object" && !Array.isArray(v);

export function apply_frame(state: RunState, frame: StreamFrame): RunState {
  const data = frame.data;
  const id: string | null = typeof data.node_id === "string" ? data.node_id : null;
  switch (frame.event) {
    case "heartbeat":
      return state.phase === "running" ? { ...state, note: "Running…" } : state;
    case "queuing":
      return { ...state, note: `Queued behind ${data.previous_tasks ?? "other"} runs` };
    case "workflow_start":
      return { ...state, note: "Running…" };
    case "node_start": {
      if (!id) return state;
      const node: NodeRun = { node_id: id, status: "running", start: data.create_time ?? null, finish: null, input: data.input ?? null, output: null, partial: "" };
      return { ...state, order: state.order.includes(id) ? state.order : [...state.order, id], nodes: { ...state.nodes, [id]: node } };
    }
    case "node_running": {
      if (!id || !state.nodes[id]) return state;
      const node = state.nodes[id];
      const piece = partial_of(data.output);
      const progress = is_object(data.output) ? data.output.progress : undefined;
      return {
        ...state,
        nodes: { ...state.nodes, [id]: { ...node, partial: piece || node.partial } },
        note: typeof progress === "number" ? `${id}: ${Math.round(progress * (progress <= 1 ? 100 : 1))}%` : state.note,
      };
    }
    case "node_end": {
      if (!id) return state;
      const before = state.nodes[id];
      const node: NodeRun = {
        node_id: id,
        status: data.node_status === "failed" ? "failed" : "succeeded",
        start: before?.start ?? data.create_time ?? null,
        finish: data.finish_time ?? null,
        input: before?.input ?? data.input ?? null,
        output: data.output ?? null,
        partial: before?.partial ?? "",
      };
      return { ...state, order: state.order.includes(id) ? state.order : [...state.order, id], nodes: { ...state.nodes, [id]: node } };
    }
    case "breakpoint": {
      // The run stops before the task either way; a failed one could not save its state.
      const where = id ? `Stopped at the breakpoint on ${id}` : "Stopped at a breakpoint";
      const problem = data.node_status === "failed" && is_object(data.output) ? text_of(data.output.error_message) : "";
      return { ...state, phase: "breakpoint", breakpoint: id, note: problem ? `${where} (its state was not saved: ${problem})` : where };
    }
    case "workflow_end": {
      const failed = data.node_status === "failed";
      const output = is_object(data.output) ? data.output : {};
      return {
        ...state,
        phase: failed ? "failed" : "succeeded",
        outputs: data.output ?? null,
        error: failed ? { message: text_of(output.error_message) || "The run failed", detail: detail_of(output.error_message_detail) } : null,
        note: "",
      };
    }
    default:
      return state;
  }
}

// A run resumed from its breakpoint: the tasks that ran before the stop keep their results.
export function resume_run(state: RunState): RunState {
  return { ...state, phase: "running", breakpoint: null, error: null, note: "Resuming from the breakpoint…" };
}

// Results follow their task when it is renamed, and go with it when it is deleted, so a task
// never shows what another task did.
export function rename_node(state: RunState, old_id: string, new_id: string): RunState {
  if (!state.nodes[old_id]) return state;
  const { [old_id]: node, ...rest } = state.nodes;
  return { ...state, order: state.order.map((id) => (id === old_id ? new_id : id)), nodes: { ...rest, [new_id]: { ...node, node_id: new_id } } };
}
export function drop_node(state: RunState, id: string): RunState {
  if (!state.nodes[id]) return state;
  const { [id]: _gone, ...rest } = state.nodes;
  return { ...state, order: state.order.filter((o) => o !== id), nodes: rest };
}

// A stream that closes without workflow_end (a breakpoint, or a dropped connection) ends the run.
export function end_of_stream(state: RunState): RunState {
  if (state.phase !== "running") return { ...state, note: state.phase === "breakpoint" ? state.note : "" };
  return { ...state, phase: "ended", note: "The run stream ended without a result." };
}

export function duration(node: NodeRun): string {
  if (node.start === null || node.finish === null) return "";
  const seconds = node.finish - node.start;
  return seconds < 1 ? `${Math.round(seconds * 1000)} ms` : `${seconds.toFixed(2)} s`;
}

// A failed node's output carries the studio's error record; its message and traceback.
export function node_error(node: NodeRun): { message: string; traceback: string } | null {
  if (node.status !== "failed") return null;
  const out = node.output;
  if (is_object(out)) {
    const message = text_of(out.error_message ?? out.msg ?? out.message ?? out);
    const traceback = detail_of(out.error_message_detail ?? out.traceback ?? "");
    return { message, traceback };
  }
  return { message: text_of(out), traceback: "" };
}
