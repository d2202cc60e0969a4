// The workflow editor: the tasks as a graph, a palette of widgets, a form per task from its
// widget's schema, the workflow's inputs, context and outputs, save and release, the document's
// JSON beside the graph, and runs with a live timeline.
import { useCallback, useEffect, useMemo, useRef, useState, type FormEvent } from "react";
import { Handle, Position, type Edge, type Node, type NodeChange, type NodeProps } from "@xyflow/react";
import { GraphCanvas, type XY } from "../graph_canvas";
import { post, post_stream, type Json, type JsonObject } from "../api";
import { ErrorNote } from "../shell";
import { CodeEditor } from "../code_editor";
import { SchemaForm, json_or_text, number_or_text } from "../schema_form";
import { dynamic_widgets, input_schema_of, load_palette, schema_key, useDynamicSchema, useWidgetSchemas, type PaletteGroup, type PaletteWidget, type WidgetSchema } from "../widgets";
import {
  END,
  START,
  graph_edges,
  is_valid_task_name,
  layer_of,
  normalize_workflow,
  rename_task,
  run_fields,
  task_base_name,
  unique_task_name,
  type Task,
  type WorkflowDoc,
} from "./model";
import { IDLE, apply_frame, duration, end_of_stream, node_error, start_run, type NodeRun, type RunState } from "./run";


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

// A run that may stop at a breakpoint needs a debug id, which names the state the engine saves.
function with_debug_id(doc: WorkflowDoc): WorkflowDoc {
  if (!doc.blocks.some((t) => t.breakpoint === true) || typeof doc.debug_uuid === "string") return doc;
  return { ...doc, debug_uuid: random_hex(16) };
}

// crypto.randomUUID exists only in secure contexts; a studio opened over plain http on another
// address has getRandomValues alone.
function random_hex(bytes: number): string {
  return [...crypto.getRandomValues(new Uint8Array(bytes))].map((b) => b.toString(16).padStart(2, "0")).join("");
}

export default function WorkflowEditor({ flow_id }: { flow_id: string }) {
  const [doc, set_doc] = useState<WorkflowDoc | null>(null);
  const [metadata, set_metadata] = useState<JsonObject>({});
  const [config, set_config] = useState<Json>({});
  const [positions, set_positions] = useState<Record<string, XY>>({});
  // Sizes React Flow measured. The nodes are rebuilt on every change, and a node given without
  // its size is hidden until measured again, so the sizes go back in with every node.
  const [measured, set_measured] = useState<Record<string, { width: number; height: number }>>({});
  const [selected, set_selected] = useState<string | null>(null);
  const [tab, set_tab] = useState<"task" | "workflow" | "run">("workflow");
  const [palette, set_palette] = useState<PaletteGroup[]>([]);
  const [error, set_error] = useState<unknown>(null);
  const [status, set_status] = useState("");
  const [dirty, set_dirty] = useState(false);
  const [show_json, set_show_json] = useState(false);
  const [versions, set_versions] = useState<{ version_name: string; create_time: number }[]>([]);
  const [run, set_run] = useState<RunState>(IDLE);
  const [run_values, set_run_values] = useState<Record<string, string>>({});

  const load_version = useCallback(
    async (version_name: string) => {
      try {
        const [tavrix, flow] = await Promise.all([
          post<{ data: Json }>("/api/workflow/get_tavrix", { flow_id, version_name }),
          post<any>("/api/workflow/get_flow", { flow_id, version_name }),
        ]);
        const meta = flow?.metadata && typeof flow.metadata === "object" ? flow.metadata : {};
        const saved: Record<string, XY> = {};
        for (const n of flow?.reactflow?.nodes ?? []) if (n && typeof n.id === "string" && n.position) saved[n.id] = n.position;
        set_metadata(meta);
        set_config(flow?.config ?? {});
        set_doc(normalize_workflow(tavrix.data, typeof meta.name === "string" ? meta.name : ""));
        set_positions(saved);
        set_dirty(false);
        set_error(null);
      } catch (e) {
        set_error(e);
      }
    },
    [flow_id],
  );
  const load_versions = useCallback(async () => {
    try {
      const answer = await post<{ data: { version_name: string; create_time: number }[] }>("/api/workflow/get_version_list", { flow_id });
      set_versions(answer.data);
    } catch {
      set_versions([]);
    }
  }, [flow_id]);

  useEffect(() => {
    if (!flow_id) {
      set_error(new Error("No workflow id in the address (…/workflow/detail?id=…)"));
      return;
    }
    load_version("latest");
    load_versions();
    load_palette().then(set_palette).catch(set_error);
  }, [flow_id, load_version, load_versions]);

  // Schemas of the widgets the document uses, fetched once each.
  const wanted = useMemo(() => (doc?.blocks ?? []).map(schema_key).filter((w): w is string => !!w), [doc]);
  const schemas = useWidgetSchemas(wanted);
  const dynamic = useMemo(() => dynamic_widgets(palette), [palette]);

  const change = (next: WorkflowDoc) => {
    set_doc(next);
    set_dirty(true);
    set_status("");
  };

  const task_count = doc?.blocks.length ?? 0;

  const laid_out = useMemo(() => (doc ? auto_position(doc, positions) : {}), [doc, positions]);

  const nodes: Node<NodeData>[] = useMemo(() => {
    if (!doc) return [];
    const io = (id: string, label: string, detail: string): Node<NodeData> => ({
      id,
      type: "wf",
      position: laid_out[id],
      measured: measured[id],
      selected: selected === id,
      data: { label, detail, run: run.nodes[id], breakpoint: false, kind: "io" },
    });
    return [
      io(START, "Inputs", Object.keys(doc.inputs).join(", ")),
      ...doc.blocks.map((t) => ({
        id: t.name,
        type: "wf",
        position: laid_out[t.name],
        measured: measured[t.name],
        selected: selected === t.name,
        data: {
          label: t.name,
          detail: String(t.display_name || t.widget_class_name || t.mode || ""),
          run: run.nodes[t.name],
          breakpoint: t.breakpoint === true,
          kind: "task" as const,
        },
      })),
      io(END, "Outputs", Object.keys(doc.outputs).join(", ")),
    ];
  }, [doc, laid_out, selected, run.nodes, measured]);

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

  const on_nodes_change = (changes: NodeChange<Node<NodeData>>[]) => {
    let moved = false;
    const next = { ...laid_out };
    const sizes: Record<string, { width: number; height: number }> = {};
    for (const c of changes) {
      if (c.type === "dimensions" && c.dimensions) sizes[c.id] = c.dimensions;
      if (c.type === "position" && c.position) {
        next[c.id] = c.position;
        moved = true;
      } else if (c.type === "select" && c.selected) {
        select(c.id);
      }
    }
    if (Object.keys(sizes).length) set_measured((m) => ({ ...m, ...sizes }));
    if (moved) {
      set_positions(next);
      set_dirty(true);
    }
  };

  const select = (id: string | null, keep_tab = false) => {
    set_selected(id);
    if (keep_tab) return;
    if (id && id !== START && id !== END) set_tab("task");
    else if (id) set_tab("workflow");
  };

  const add_task = (widget: PaletteWidget) => {
    if (!doc) return;
    const name = unique_task_name(doc, task_base_name(widget.name));
    const task: Task = { type: "task", name, mode: "widget", widget_class_name: widget.name, inputs: {} };
    if (widget.widget_name && widget.widget_name !== widget.name) task.widget_name = widget.widget_name;
    change({ ...doc, blocks: [...doc.blocks, task] });
    select(name);
  };

  const payload = () => ({
    flow_id,
    workflow: doc,
    config,
    reactflow: { nodes: Object.entries(laid_out).map(([id, position]) => ({ id, position })), edges: [] },
  });

  const save = async () => {
    if (!doc) return;
    set_status("Saving…");
    try {
      await post("/api/workflow/save", payload());
      set_dirty(false);
      set_error(null);
      set_status("Saved");
    } catch (e) {
      set_error(e);
      set_status("");
    }
  };

  const release = async () => {
    const version_name = prompt("Version name", `v${versions.length}`)?.trim();
    if (!version_name) return;
    try {
      await post("/api/workflow/release", { ...payload(), metadata, version_name });
      set_status(`Released ${version_name}`);
      await load_versions();
    } catch (e) {
      set_error(e);
    }
  };

  const abort = useRef<AbortController | null>(null);
  const start = async (user_input: JsonObject) => {
    if (!doc) return;
    abort.current?.abort();
    const controller = new AbortController();
    abort.current = controller;
    let state = start_run();
    set_run(state);
    try {
      await post_stream(
        "/api/workflow/run",
        { workflow: with_debug_id(doc), user_input, node_id_map: {} },
        (frame) => {
          state = apply_frame(state, frame);
          set_run(state);
        },
        controller.signal,
      );
      set_run(end_of_stream(state));
    } catch (e) {
      if (controller.signal.aborted) return;
      set_run({ ...state, phase: "failed", error: { message: e instanceof Error ? e.message : String(e), detail: "" }, note: "" });
    }
  };
  useEffect(() => () => abort.current?.abort(), []);

  if (!doc) {
    return (
      <section className="editor">
        <ErrorNote error={error} />
        {!error && <p className="quiet">Loading the workflow…</p>}
      </section>
    );
  }
  const task = doc.blocks.find((t) => t.name === selected) ?? null;

  return (
    <section className="editor">
      <div className="toolbar">
        <h1>
          <a href="workflow" className="crumb">
            Workflows
          </a>{" "}
          / {String(metadata.name || doc.name || "Untitled")}
          {dirty && <span className="quiet small"> · unsaved</span>}
        </h1>
        <div className="toolbar-actions">
          <button aria-pressed={show_json} onClick={() => set_show_json(!show_json)}>
            JSON
          </button>
          <select
            aria-label="Version"
            value=""
            onChange={(e) => {
              if (e.target.value && (!dirty || confirm("Discard unsaved changes?"))) load_version(e.target.value);
            }}
          >
            <option value="">Versions…</option>
            {versions.map((v) => (
              <option key={v.version_name} value={v.version_name}>
                {v.version_name}
              </option>
            ))}
          </select>
          <button onClick={release}>Release</button>
          <button className="primary" onClick={save}>
            Save
          </button>
          <button className="primary" onClick={() => set_tab("run")}>
            Run
          </button>
          <span role="status" className="quiet">
            {status}
          </span>
        </div>
      </div>
      <ErrorNote error={error} />
      <div className={`editor-body${show_json ? " with-json" : ""}`}>
        <Palette groups={palette} on_add={add_task} />
        <GraphCanvas label="Workflow graph" nodes={nodes} edges={edges} node_types={NODE_TYPES} fit_key={task_count} on_nodes_change={on_nodes_change} on_select={select} />
        {show_json && <JsonSide doc={doc} on_change={change} />}
        <aside className="side" aria-label="Details">
          <div className="tabs" role="tablist">
            {(["task", "workflow", "run"] as const).map((t) => (
              <button key={t} role="tab" aria-selected={tab === t} onClick={() => set_tab(t)}>
                {t === "task" ? "Task" : t === "workflow" ? "Workflow" : "Run"}
              </button>
            ))}
          </div>
          {tab === "task" &&
            (task ? (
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
                  set_positions(at ? { ...rest, [new_name]: at } : rest);
                  change(rename_task(doc, old_name, new_name));
                  set_selected(new_name);
                }}
                on_delete={() => {
                  change({ ...doc, blocks: doc.blocks.filter((t) => t !== task) });
                  select(null);
                }}
              />
            ) : (
              <p className="quiet">Select a task in the graph, or add one from the palette.</p>
            ))}
          {tab === "workflow" && <WorkflowPanel doc={doc} on_change={change} on_select={select} />}
          {tab === "run" && <RunPanel doc={doc} run={run} values={run_values} on_values={set_run_values} on_start={start} on_select={(id) => select(id, true)} />}
        </aside>
      </div>
    </section>
  );
}

function Palette({ groups, on_add }: { groups: PaletteGroup[]; on_add: (w: PaletteWidget) => void }) {
  const [filter, set_filter] = useState("");
  const f = filter.toLowerCase();
  return (
    <nav className="palette" aria-label="Widgets">
      <input type="search" placeholder="Find a widget" aria-label="Find a widget" value={filter} onChange={(e) => set_filter(e.target.value)} />
      {groups.map((g) => {
        const categories = g.categories
          .map((c) => ({ ...c, widgets: c.widgets.filter((w) => `${w.display_name} ${w.name} ${c.name}`.toLowerCase().includes(f)) }))
          .filter((c) => c.widgets.length);
        if (!categories.length) return null;
        return (
          <details key={g.title} open>
            <summary>{g.title}</summary>
            {categories.map((c) => (
              <div key={c.name} className="palette-category">
                {c.name !== g.title && <div className="quiet small">{c.name}</div>}
                {c.widgets.map((w) => (
                  <button key={w.widget_name || w.name} className="palette-item" data-widget={w.widget_name || w.name} onClick={() => on_add(w)} title={`Add a ${w.display_name} task`}>
                    + {w.display_name}
                  </button>
                ))}
              </div>
            ))}
          </details>
        );
      })}
    </nav>
  );
}

function JsonSide({ doc, on_change }: { doc: WorkflowDoc; on_change: (d: WorkflowDoc) => void }) {
  const rendered = useMemo(() => JSON.stringify(doc, null, 2), [doc]);
  const [text, set_text] = useState(rendered);
  const [problem, set_problem] = useState("");
  const own = useRef(false);
  useEffect(() => {
    if (own.current) own.current = false;
    else set_text(rendered);
  }, [rendered]);
  return (
    <div className="json-side">
      <CodeEditor
        label="Workflow document (JSON)"
        language="json"
        value={text}
        on_change={(t) => {
          set_text(t);
          try {
            const parsed = JSON.parse(t);
            set_problem("");
            own.current = true;
            on_change(normalize_workflow(parsed, doc.name as string));
          } catch (e) {
            set_problem(e instanceof Error ? e.message : String(e));
          }
        }}
      />
      {problem && <p className="error small">Not applied: {problem}</p>}
    </div>
  );
}

function TaskPanel({
  doc,
  task,
  schema: fixed_schema,
  dynamic,
  run,
  on_change,
  on_rename,
  on_delete,
}: {
  doc: WorkflowDoc;
  task: Task;
  schema: WidgetSchema | undefined;
  dynamic: boolean;
  run: NodeRun | undefined;
  on_change: (d: WorkflowDoc) => void;
  on_rename: (old_name: string, new_name: string) => void;
  on_delete: () => void;
}) {
  const [name, set_name] = useState(task.name);
  const taken = name !== task.name && doc.blocks.some((t) => t.name === name);
  const name_problem = !is_valid_task_name(name)
    ? `"${name}" is not a valid task name (letters, digits and _, not starting with a digit, not a reserved word)`
    : taken
      ? `A task named "${name}" already exists`
      : "";
  const update = (change: Partial<Task>) => on_change({ ...doc, blocks: doc.blocks.map((t) => (t === task ? ({ ...t, ...change } as Task) : t)) });
  const inputs = task.inputs && typeof task.inputs === "object" && !Array.isArray(task.inputs) ? task.inputs : {};
  const dynamic_schema = useDynamicSchema(typeof task.widget_class_name === "string" ? task.widget_class_name : undefined, dynamic, inputs);
  const schema = dynamic_schema ?? fixed_schema;
  const input_schema = input_schema_of(schema);
  return (
    <div className="task-panel">
      <label>
        Task name
        <input
          value={name}
          aria-invalid={!!name_problem}
          onChange={(e) => set_name(e.target.value)}
          onBlur={() => !name_problem && name !== task.name && on_rename(task.name, name)}
          onKeyDown={(e) => e.key === "Enter" && !name_problem && name !== task.name && on_rename(task.name, name)}
        />
      </label>
      {name_problem && <p className="error small">{name_problem}</p>}
      <p className="quiet small">
        Widget {String(task.widget_class_name ?? task.mode)} · outputs are read as {"{{"}
        {task.name}.key{"}}"}
      </p>
      <label className="inline">
        <input type="checkbox" role="switch" className="switch" checked={task.breakpoint === true} onChange={(e) => update({ breakpoint: e.target.checked })} />
        Breakpoint (stop the run before this task)
      </label>
      {run && <NodeRunDetails node={run} />}
      <h3>Inputs</h3>
      {schema && "error" in schema && <p className="error small">No schema for this widget: {schema.error}</p>}
      {!schema && task.widget_class_name ? <p className="quiet">Loading the widget's schema…</p> : null}
      {input_schema ? (
        <SchemaForm schema={input_schema} value={inputs} on_change={(v) => update({ inputs: v })} id_prefix={`task-${task.name}`} />
      ) : (
        schema && <CodeEditor label="Inputs (JSON)" language="json" value={JSON.stringify(inputs, null, 2)} on_change={(t) => {
          const v = json_or_text(t);
          if (v && typeof v === "object" && !Array.isArray(v)) update({ inputs: v });
        }} />
      )}
      <div className="dialog-buttons left">
        <button className="danger" onClick={() => confirm(`Delete the task ${task.name}?`) && on_delete()}>
          Delete task
        </button>
      </div>
    </div>
  );
}

const INPUT_TYPES = ["string", "integer", "number", "boolean", "array", "object", "image", "audio", "video", "file"];

function WorkflowPanel({ doc, on_change, on_select }: { doc: WorkflowDoc; on_change: (d: WorkflowDoc) => void; on_select: (id: string) => void }) {
  const set_input = (name: string, record: JsonObject | null) => {
    const next = { ...doc.inputs };
    if (record === null) delete next[name];
    else next[name] = record;
    on_change({ ...doc, inputs: next });
  };
  const set_output = (name: string, value: string | null) => {
    const next = { ...doc.outputs };
    if (value === null) delete next[name];
    else next[name] = value;
    on_change({ ...doc, outputs: next });
  };
  const add_named = (what: string, taken: JsonObject, add: (name: string) => void) => {
    const name = prompt(`Name of the new ${what}`)?.trim();
    if (!name) return;
    if (!is_valid_task_name(name) || name in taken) {
      alert(`"${name}" cannot be used: it must be a new name of letters, digits and _.`);
      return;
    }
    add(name);
  };
  return (
    <div className="workflow-panel">
      <h3>Tasks</h3>
      <ul className="task-list">
        {doc.blocks.map((t) => (
          <li key={t.name}>
            <button className="link" onClick={() => on_select(t.name)}>
              {t.name}
            </button>
          </li>
        ))}
        {!doc.blocks.length && <li className="quiet">No tasks yet: add one from the palette.</li>}
      </ul>
      <h3>Inputs</h3>
      <table className="io-table">
        <tbody>
          {Object.entries(doc.inputs).map(([name, raw]) => {
            const r: JsonObject = raw && typeof raw === "object" && !Array.isArray(raw) ? raw : { type: "string", default_value: raw };
            return (
              <tr key={name} data-input={name}>
                <th scope="row">{name}</th>
                <td>
                  <select aria-label={`Type of ${name}`} value={String(r.type ?? "string")} onChange={(e) => set_input(name, { ...r, type: e.target.value })}>
                    {INPUT_TYPES.map((t) => (
                      <option key={t}>{t}</option>
                    ))}
                  </select>
                </td>
                <td>
                  <input
                    aria-label={`Default of ${name}`}
                    placeholder="default"
                    value={r.default_value === undefined || r.default_value === null ? "" : typeof r.default_value === "string" ? r.default_value : JSON.stringify(r.default_value)}
                    onChange={(e) => set_input(name, { ...r, default_value: e.target.value === "" ? null : r.type === "string" ? e.target.value : json_or_text(e.target.value) })}
                  />
                </td>
                <td>
                  <label className="inline small">
                    <input type="checkbox" checked={r.user_input === true} onChange={(e) => set_input(name, { ...r, user_input: e.target.checked })} />
                    asked
                  </label>
                </td>
                <td>
                  <button className="tiny danger" aria-label={`Remove input ${name}`} onClick={() => set_input(name, null)}>
                    ×
                  </button>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      <button onClick={() => add_named("input", doc.inputs, (n) => set_input(n, { type: "string", user_input: true }))}>Add input</button>
      <h3>Context</h3>
      <CodeEditor
        label="Context (JSON)"
        language="json"
        min_lines={2}
        value={JSON.stringify(doc.context, null, 2)}
        on_change={(t) => {
          const v = json_or_text(t);
          if (v && typeof v === "object" && !Array.isArray(v)) on_change({ ...doc, context: v });
        }}
      />
      <h3>Outputs</h3>
      <table className="io-table">
        <tbody>
          {Object.entries(doc.outputs).map(([name, value]) => (
            <tr key={name} data-output={name}>
              <th scope="row">{name}</th>
              <td colSpan={3}>
                <input aria-label={`Output ${name}`} value={typeof value === "string" ? value : JSON.stringify(value)} onChange={(e) => set_output(name, e.target.value)} />
              </td>
              <td>
                <button className="tiny danger" aria-label={`Remove output ${name}`} onClick={() => set_output(name, null)}>
                  ×
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <button onClick={() => add_named("output", doc.outputs, (n) => set_output(n, "{{ }}"))}>Add output</button>
    </div>
  );
}

function RunPanel({
  doc,
  run,
  values,
  on_values: set_values,
  on_start,
  on_select,
}: {
  doc: WorkflowDoc;
  run: RunState;
  values: Record<string, string>;
  on_values: (v: Record<string, string>) => void;
  on_start: (input: JsonObject) => void;
  on_select: (id: string) => void;
}) {
  const fields = run_fields(doc);
  const [open, set_open] = useState<string | null>(null);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const input: JsonObject = {};
    for (const f of fields) {
      const text = values[f.name];
      if (text === undefined || text === "") continue;
      input[f.name] = f.type === "string" || f.type === "text" ? text : f.type === "integer" || f.type === "number" ? number_or_text(text) : json_or_text(text);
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
                required={f.required}
                placeholder={f.default_value === null ? "" : `default: ${JSON.stringify(f.default_value)}`}
                value={values[f.name] ?? ""}
                onChange={(e) => set_values({ ...values, [f.name]: e.target.value })}
              />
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
          <h3>Outputs</h3>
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

function NodeRunDetails({ node }: { node: NodeRun }) {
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
          <h4>Streamed</h4>
          <pre>{node.partial}</pre>
        </>
      )}
      <h4>Inputs</h4>
      <pre>{JSON.stringify(node.input, null, 2)}</pre>
      {!failure && (
        <>
          <h4>Outputs</h4>
          <pre>{JSON.stringify(node.output, null, 2)}</pre>
        </>
      )}
    </div>
  );
}
