// The workflow editor: the tasks as a graph (built by dragging widgets from the palette and wiring
// tasks by dragging between them), a palette of widgets, a form per task from its widget's schema
// with references completed, the workflow's inputs, context and outputs, copy and paste, and runs
// with a live timeline that can stop at a breakpoint and resume from it. Loading, saving,
// versions, undo and the JSON view are the shared editor frame's.
import { useEffect, useMemo, useRef, useState } from "react";
import { Handle, Position, type Edge, type Node, type NodeProps } from "@xyflow/react";
import { run_workflow, type Json, type JsonObject } from "../api";
import { useDialogs } from "../dialog";
import { put, shifted, take } from "../editor/clipboard";
import { ScopeProvider } from "../editor/template_field";
import { useDocument, type XY } from "../editor/document";
import { EditorFrame, EditorLoading } from "../editor/frame";
import { dynamic_widgets, input_schema_of, load_palette, schema_key, useWidgetSchemas, type Palette, type PaletteWidget, type WidgetSchema } from "../widgets";
import { paste_tasks, remove_edge, wire, workflow_scope } from "./builder";
import { WirePicker, type WireRequest } from "./wire_picker";
import { END, START, graph_edges, layer_of, normalize_workflow, rename_task, task_base_name, unique_task_name, type Task, type WorkflowDoc } from "./model";
import { PaletteView } from "./palette";
import { TaskPanel, WorkflowPanel } from "./panels";
import { RunPanel } from "./run_panel";
import { RunHistory, field_values } from "../runs/history";
import { TryTask } from "../runs/try_task";
import { export_workflow } from "../runs/workflow_file";
import { IDLE, apply_frame, drop_node, duration, end_of_stream, rename_node, resume_run, start_run, type NodeRun, type RunState } from "./run";

type NodeData = { label: string; detail: string; run?: NodeRun; breakpoint: boolean; kind: "task" | "io" };

function TaskNode({ data, selected }: NodeProps<Node<NodeData>>) {
  const status = data.run?.status ?? "idle";
  return (
    <div className={`wf-node wf-${data.kind} status-${status}${selected ? " selected" : ""}`} data-status={status}>
      {data.kind === "task" || data.label === "Outputs" ? <Handle type="target" position={Position.Left} /> : null}
      <div className="wf-node-title">
        {data.breakpoint && <span className="bp" title="Breakpoint" aria-label="breakpoint" />}
        {data.label}
      </div>
      {data.detail && <div className="wf-node-detail">{data.detail}</div>}
      {data.run && (
        <div className="wf-node-run">
          {status === "running" ? "running…" : status}
          {data.run.finish !== null && ` · ${duration(data.run)}`}
        </div>
      )}
      {data.kind === "task" || data.label === "Inputs" ? <Handle type="source" position={Position.Right} /> : null}
    </div>
  );
}
const NODE_TYPES = { wf: TaskNode };

// Positions of the nodes: where the user put them (or the stored layout), else a layered layout
// by dependencies, moved down past any placed node it would cover.
export function auto_position(doc: WorkflowDoc, positions: Record<string, XY>): Record<string, XY> {
  const layers = layer_of(doc);
  const rows = new Map<number, number>();
  const out: Record<string, XY> = {};
  const ids = [START, ...doc.blocks.map((t) => t.name), END];
  for (const id of ids) if (positions[id]) out[id] = positions[id];
  const covers = (p: XY) => Object.values(out).some((q) => Math.abs(q.x - p.x) < 200 && Math.abs(q.y - p.y) < 90);
  for (const id of ids) {
    if (out[id]) continue;
    const layer = layers.get(id) ?? 0;
    let row = rows.get(layer) ?? 0;
    let p = { x: 40 + layer * 240, y: 40 + row * 120 };
    while (covers(p)) p = { x: p.x, y: 40 + ++row * 120 };
    rows.set(layer, row + 1);
    out[id] = p;
  }
  return out;
}

// crypto.randomUUID exists only in secure contexts; a studio opened over plain http on another
// address has getRandomValues alone.
function random_hex(bytes: number): string {
  return [...crypto.getRandomValues(new Uint8Array(bytes))].map((b) => b.toString(16).padStart(2, "0")).join("");
}

const parse = (stored: Json, name: string) => normalize_workflow(stored, name);

// The output keys a widget's schema declares.
function output_keys_of(schema: WidgetSchema | undefined): string[] {
  if (!schema || "error" in schema) return [];
  const out = schema.output_schema;
  const properties = out && typeof out === "object" && !Array.isArray(out) ? out.properties : undefined;
  return properties && typeof properties === "object" && !Array.isArray(properties) ? Object.keys(properties) : [];
}
const to_json = (doc: WorkflowDoc): Json => doc;

export default function WorkflowEditor({ flow_id }: { flow_id: string }) {
  const shell = useDocument({ kind: "workflow", id: flow_id, parse, to_json, layout: auto_position });
  const { doc, positions, change } = shell;
  // The selected nodes; the side panel shows the last one picked.
  const [selection, set_selection] = useState<string[]>([]);
  const selected = selection.at(-1) ?? null;
  const set_selected = (id: string | null) => set_selection(id ? [id] : []);
  const [wiring, set_wiring] = useState<WireRequest | null>(null);
  const dialogs = useDialogs();
  const [tab, set_tab] = useState("workflow");
  const [palette, set_palette] = useState<Palette>({ groups: [], load_errors: [], problems: [] });
  const [run, set_run] = useState<RunState>(IDLE);
  const [run_values, set_run_values] = useState<Record<string, string>>({});
  // The debug id of the run that stopped at a breakpoint: a resumed run names the same one.
  const debug_id = useRef<string | null>(null);
  const abort = useRef<AbortController | null>(null);

  useEffect(() => {
    load_palette().then(set_palette, shell.set_error);
    // Once per editor.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  // Results belong to one run of one document: another version (or the same one loaded again)
  // starts without any.
  useEffect(() => {
    abort.current?.abort();
    set_run(IDLE);
    debug_id.current = null;
  }, [shell.loaded]);
  useEffect(() => () => abort.current?.abort(), []);

  const wanted = useMemo(() => (doc?.blocks ?? []).map(schema_key).filter((w): w is string => !!w), [doc]);
  const schemas = useWidgetSchemas(wanted);
  const dynamic = useMemo(() => dynamic_widgets(palette.groups), [palette]);
  const laid_out = useMemo(() => (doc ? auto_position(doc, positions) : {}), [doc, positions]);
  const output_keys = (task: Task) => output_keys_of(schemas[schema_key(task) ?? ""]);
  // What the selected task's fields can name, and the outputs' (which see every task).
  const task_scope = useMemo(
    () => (doc && selected && selected !== START && selected !== END ? workflow_scope(doc, selected, (t) => output_keys_of(schemas[schema_key(t) ?? ""])) : null),
    [doc, selected, schemas],
  );
  const outputs_scope = useMemo(() => (doc ? workflow_scope(doc, null, (t) => output_keys_of(schemas[schema_key(t) ?? ""])) : null), [doc, schemas]);
  const edges: Edge[] = useMemo(
    () =>
      doc
        ? graph_edges(doc).map((e) => ({
            id: e.id,
            source: e.source,
            target: e.target,
            animated: run.nodes[e.target]?.status === "running",
            label: e.kind === "always" ? "ALWAYS" : undefined,
            className: `edge-${e.kind}`,
          }))
        : [],
    [doc, run.nodes],
  );

  if (!doc) return <EditorLoading error={shell.error} what="workflow" />;

  const node = (id: string, label: string, detail: string, kind: NodeData["kind"], breakpoint = false) => (measured: Record<string, { width: number; height: number }>): Node<NodeData> => ({
    id,
    type: "wf",
    position: laid_out[id],
    measured: measured[id],
    selected: selection.includes(id),
    data: { label, detail, run: run.nodes[id], breakpoint, kind },
  });
  const nodes = (measured: Record<string, { width: number; height: number }>) => [
    node(START, "Inputs", Object.keys(doc.inputs).join(", "), "io")(measured),
    ...doc.blocks.map((t) => node(t.name, t.name, String(t.display_name || t.widget_class_name || t.mode || ""), "task", t.breakpoint === true)(measured)),
    node(END, "Outputs", Object.keys(doc.outputs).join(", "), "io")(measured),
  ];

  const select = (id: string | null, keep_tab = false) => {
    set_selected(id);
    if (keep_tab || !id) return;
    set_tab(id !== START && id !== END ? "task" : "workflow");
  };

  const add_task = (widget: PaletteWidget, at?: XY) => {
    const name = unique_task_name(doc, task_base_name(widget.name));
    const task: Task = { type: "task", name, mode: "widget", widget_class_name: widget.name, inputs: {} };
    if (widget.widget_name && widget.widget_name !== widget.name) task.widget_name = widget.widget_name;
    change({ ...doc, blocks: [...doc.blocks, task] }, at ? { ...positions, [name]: at } : undefined);
    select(name);
  };
  const drop_widget = (name: string, at: XY) => {
    const widget = palette.groups.flatMap((g) => g.categories.flatMap((c) => c.widgets)).find((w) => (w.widget_name || w.name) === name);
    if (widget) add_task(widget, at);
  };

  // Copy, paste, duplicate and delete work on the selected tasks (the inputs and outputs nodes
  // are not tasks and stay).
  const picked_tasks = () => doc.blocks.filter((t) => selection.includes(t.name));
  const copy = () => {
    const tasks = picked_tasks();
    if (tasks.length) put({ kind: "task", items: tasks, positions: Object.fromEntries(tasks.map((t) => [t.name, laid_out[t.name]])) });
  };
  const paste_from = (tasks: Task[], from: Record<string, XY>) => {
    if (!tasks.length) return;
    const pasted = paste_tasks(doc, tasks);
    change(pasted.doc, { ...positions, ...shifted(from, pasted.names) });
    set_selection(Object.values(pasted.names));
    set_tab("task");
  };
  const paste = () => {
    const clipped = take("task");
    if (clipped) paste_from(clipped.items.filter((t): t is Task => typeof t.name === "string") as Task[], clipped.positions);
  };
  const duplicate = () => paste_from(picked_tasks(), laid_out);
  const remove_selected = () => {
    const gone = new Set(picked_tasks().map((t) => t.name));
    if (!gone.size) return;
    change({ ...doc, blocks: doc.blocks.filter((t) => !gone.has(t.name)) });
    set_run((r) => [...gone].reduce(drop_node, r));
    select(null);
  };

  // A drag from one node to another: the picker says what goes where.
  const connect = (source: string, target: string) => {
    if (source === target || target === START || source === END) return;
    set_wiring({ source, target });
  };
  const delete_edge = async (edge: Edge) => {
    const kind = edge.className === "edge-always" ? "always" : "reference";
    const next = remove_edge(doc, edge.source, edge.target, kind);
    if (!next) {
      await dialogs.tell({
        title: "Nothing to remove",
        message: <p>This line only shows the order of the run: it stands for no reference of its own.</p>,
      });
      return;
    }
    const what = kind === "always" ? `the ALWAYS transition from ${edge.source}` : `the references to ${edge.source} in ${edge.target === END ? "the workflow's outputs" : edge.target}`;
    if (await dialogs.confirm({ title: "Remove the connection?", message: <p>{`This removes ${what}.`}</p>, confirm_label: "Remove", danger: true })) change(next);
  };

  const stream = async (request: { workflow: WorkflowDoc; user_input: JsonObject; run_from_breakpoint?: boolean }, first: RunState) => {
    abort.current?.abort();
    const controller = new AbortController();
    abort.current = controller;
    let state = first;
    set_run(state);
    try {
      await run_workflow({ ...request, flow_id }, (frame) => {
        state = apply_frame(state, frame);
        set_run(state);
      }, controller.signal);
      if (controller.signal.aborted) return;
      set_run(end_of_stream(state));
    } catch (e) {
      if (controller.signal.aborted) return;
      set_run({ ...state, phase: "failed", error: { message: e instanceof Error ? e.message : String(e), detail: "" }, note: "" });
    }
  };
  // A run that may stop at a breakpoint needs a debug id, which names the state the engine saves.
  const start = (user_input: JsonObject) => {
    const stops = doc.blocks.some((t) => t.breakpoint === true);
    debug_id.current = stops ? (typeof doc.debug_uuid === "string" && doc.debug_uuid ? doc.debug_uuid : random_hex(16)) : null;
    stream({ workflow: debug_id.current ? { ...doc, debug_uuid: debug_id.current } : doc, user_input }, start_run());
  };
  // The task the run stopped at runs first: its own breakpoint is passed this time.
  const resume = () => {
    if (!debug_id.current || !run.breakpoint) return;
    const at = run.breakpoint;
    const blocks = doc.blocks.map((t) => (t.name === at ? { ...t, breakpoint: false } : t));
    stream({ workflow: { ...doc, blocks, debug_uuid: debug_id.current }, user_input: {}, run_from_breakpoint: true }, resume_run(run));
  };

  const task = doc.blocks.find((t) => t.name === selected) ?? null;
  const tabs = [
    {
      id: "task",
      label: "Task",
      content: task ? (
        <ScopeProvider scope={task_scope}>
        <TaskPanel
          key={task.name}
          doc={doc}
          task={task}
          schema={schemas[schema_key(task) ?? ""]}
          dynamic={typeof task.widget_class_name === "string" && dynamic.has(task.widget_class_name)}
          run={run.nodes[task.name]}
          on_change={change}
          on_rename={(old_name, new_name) => {
            const { [old_name]: at, ...rest } = positions;
            change(rename_task(doc, old_name, new_name), at ? { ...rest, [new_name]: at } : rest);
            set_run((r) => rename_node(r, old_name, new_name));
            set_selected(new_name);
          }}
          on_delete={() => {
            change({ ...doc, blocks: doc.blocks.filter((t) => t !== task) });
            set_run((r) => drop_node(r, task.name));
            select(null);
          }}
        />
        </ScopeProvider>
      ) : (
        <p className="quiet">Select a task in the graph, or add one from the palette.</p>
      ),
    },
    {
      id: "workflow",
      label: "Workflow",
      content: (
        <ScopeProvider scope={outputs_scope}>
          <WorkflowPanel doc={doc} on_change={change} on_select={select} />
        </ScopeProvider>
      ),
    },
    {
      id: "run",
      label: "Run",
      content: <RunPanel doc={doc} run={run} values={run_values} on_values={set_run_values} on_start={start} on_resume={debug_id.current ? resume : undefined} on_select={(id) => select(id, true)} />,
    },
    {
      id: "history",
      label: "History",
      content: <RunHistory flow_id={flow_id} refresh_key={run.phase} on_rerun={(inputs) => { set_run_values(field_values(inputs)); set_tab("run"); start(inputs); }} />,
    },
    {
      id: "try",
      label: "Try",
      content: task ? <TryTask key={task.name} doc={doc} task={task} last_run={run} /> : <p className="quiet">Select a task in the graph to try it alone.</p>,
    },
  ];

  return (
    <EditorFrame
      shell={shell}
      list={{ label: "Workflows", href: "workflow" }}
      name={String(shell.metadata.name || doc.name || "Untitled")}
      actions={
        <>
          <button onClick={() => export_workflow(String(shell.metadata.name || doc.name || "workflow"), String(shell.metadata.description ?? ""), doc, {}, { nodes: Object.entries(laid_out).map(([id, position]) => ({ id, position })), edges: [] })}>
            Export file
          </button>
          <button className="primary" onClick={() => set_tab("run")}>
            Run
          </button>
        </>
      }
      json={{ label: "Workflow document (JSON)", value: doc, on_change: (v) => change(normalize_workflow(v, String(doc.name ?? ""))), normalize: (v) => normalize_workflow(v, String(doc.name ?? "")) }}
      canvas={{
        label: "Workflow graph",
        nodes,
        edges,
        node_types: NODE_TYPES,
        fit_key: doc.blocks.length,
        laid_out,
        on_select: select,
        on_selection: (ids) => (ids.length === 1 ? select(ids[0]) : set_selection(ids)),
        on_connect: connect,
        on_drop: drop_widget,
        on_delete_edge: delete_edge,
      }}
      keys={{ copy, paste, duplicate, remove: remove_selected }}
      palette={<PaletteView palette={palette} on_add={add_task} />}
      tabs={tabs}
      tab={tab}
      on_tab={set_tab}
      overlay={
        wiring && (
          <WirePicker
            doc={doc}
            request={wiring}
            output_keys={wiring.source === START ? [] : output_keys(doc.blocks.find((t) => t.name === wiring.source) ?? ({ name: "", type: "task" } as Task))}
            input_schema={input_schema_of(schemas[schema_key(doc.blocks.find((t) => t.name === wiring.target) ?? {}) ?? ""])}
            on_close={() => set_wiring(null)}
            on_choose={(c) => {
              set_wiring(null);
              change(wire(doc, wiring.target, c.input, c.reference, c.text_field));
            }}
          />
        )
      }
    />
  );
}
