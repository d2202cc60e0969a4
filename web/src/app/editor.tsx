// The app editor: the automata's states as a graph (events on the edges, "ALWAYS" dashed, global
// transitions from an "Any state" node), each state's render, buttons, transitions, inputs,
// outputs and tasks in forms, the app's context, save and release, the JSON beside the graph,
// and a chat with the app as it stands.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Handle, MarkerType, Position, type Edge, type Node, type NodeChange, type NodeProps } from "@xyflow/react";
import { GraphCanvas, type XY } from "../graph_canvas";
import { post, type Json, type JsonObject } from "../api";
import { ErrorNote } from "../shell";
import { CodeEditor } from "../code_editor";
import { json_or_text } from "../schema_form";
import { ChatView } from "./chat";
import { StateTasks } from "./state_tasks";
import {
  ANY_STATE,
  app_edges,
  buttons_of,
  cases_of,
  event_name_problem,
  is_valid_state_name,
  new_state,
  normalize_automata,
  remove_state,
  rename_state,
  to_document,
  unique_state_name,
  type AutomataDoc,
  type State,
} from "./model";


// A release folder is named "<name>(<hash of its document>)": the name is what the user gave.
const release_label = (version: string) => version.replace(/\([0-9a-f]{64}\)$/, "");
type StateData = { label: string; detail: string; initial: boolean; any: boolean };

function StateNode({ data, selected }: NodeProps<Node<StateData>>) {
  return (
    <div className={`wf-node ${data.any ? "wf-io" : "wf-task"}${selected ? " selected" : ""}`}>
      {!data.any && <Handle type="target" position={Position.Left} />}
      <div className="wf-node-title">
        {data.initial && <span className="start-mark" title="Initial state" aria-label="initial state">▶</span>}
        {data.label}
      </div>
      {data.detail && <div className="wf-node-detail">{data.detail}</div>}
      <Handle type="source" position={Position.Right} />
    </div>
  );
}
const NODE_TYPES = { st: StateNode };

const as_object = (v: Json | undefined): JsonObject => (v && typeof v === "object" && !Array.isArray(v) ? v : {});

export default function AppEditor({ app_id }: { app_id: string }) {
  const [doc, set_doc] = useState<AutomataDoc | null>(null);
  const [meta, set_meta] = useState<JsonObject>({});
  const [config, set_config] = useState<Json>({});
  const [positions, set_positions] = useState<Record<string, XY>>({});
  // Sizes React Flow measured. The nodes are rebuilt on every change, and a node given without
  // its size is hidden until measured again, so the sizes go back in with every node.
  const [measured, set_measured] = useState<Record<string, { width: number; height: number }>>({});
  const [selected, set_selected] = useState<string | null>(null);
  const [tab, set_tab] = useState<"state" | "app" | "chat">("app");
  const [show_json, set_show_json] = useState(false);
  const [error, set_error] = useState<unknown>(null);
  const [status, set_status] = useState("");
  const [dirty, set_dirty] = useState(false);
  const [versions, set_versions] = useState<string[]>([]);

  // Opens a version (the working copy "latest", or a release) in the editor; saving writes it as
  // the working copy.
  const load = useCallback(async (version_name = "latest") => {
    try {
      const [automata, flow, list] = await Promise.all([
        post<{ data: Json }>("/api/app/get_automata", { app_id, version_name }),
        post<any>("/api/app/get_flow", { app_id, version_name }),
        post<{ data: { version_name: string }[] }>("/api/app/get_version_list", { app_id }).catch(() => ({ data: [] })),
      ]);
      const m = as_object(flow?.metadata);
      const saved: Record<string, XY> = {};
      for (const n of flow?.reactflow?.nodes ?? []) if (n && typeof n.id === "string" && n.position) saved[n.id] = n.position;
      set_meta(m);
      set_config(flow?.config ?? {});
      set_positions(saved);
      set_doc(normalize_automata(automata.data, typeof m.name === "string" ? m.name : ""));
      set_versions(list.data.map((v) => v.version_name));
      set_dirty(false);
    } catch (e) {
      set_error(e);
    }
  }, [app_id]);
  useEffect(() => {
    if (app_id) load();
    else set_error(new Error("No app id in the address (…/app/detail?id=…)"));
  }, [app_id, load]);

  const change = (next: AutomataDoc) => {
    set_doc(next);
    set_dirty(true);
    set_status("");
  };

  const laid_out = useMemo(() => {
    if (!doc) return {};
    const out: Record<string, XY> = {};
    doc.states.forEach((s, i) => (out[s.name] = positions[s.name] ?? { x: 220 + (i % 4) * 240, y: 40 + Math.floor(i / 4) * 160 }));
    out[ANY_STATE] = positions[ANY_STATE] ?? { x: 0, y: 40 };
    return out;
  }, [doc, positions]);

  const has_global = doc ? Object.keys(doc.transitions).length > 0 : false;
  const nodes: Node<StateData>[] = useMemo(() => {
    if (!doc) return [];
    const list: Node<StateData>[] = doc.states.map((s) => ({
      id: s.name,
      type: "st",
      position: laid_out[s.name],
      measured: measured[s.name],
      selected: selected === s.name,
      data: { label: s.name, detail: String(as_object(s.render).text ?? "").slice(0, 40), initial: doc.initial === s.name, any: false },
    }));
    if (has_global) list.push({ id: ANY_STATE, type: "st", position: laid_out[ANY_STATE], measured: measured[ANY_STATE], data: { label: "Any state", detail: "global transitions", initial: false, any: true } });
    return list;
  }, [doc, laid_out, selected, has_global, measured]);
  const edges: Edge[] = useMemo(
    () =>
      doc
        ? app_edges(doc).map((e) => ({
            id: e.id,
            source: e.source,
            target: e.target,
            label: e.event,
            className: e.event === "ALWAYS" ? "edge-always" : e.source === ANY_STATE ? "edge-global" : "edge-event",
            markerEnd: { type: MarkerType.ArrowClosed },
          }))
        : [],
    [doc],
  );

  const state_count = doc?.states.length ?? 0;

  const select = (id: string | null) => {
    set_selected(id);
    if (id && id !== ANY_STATE) set_tab("state");
    else if (id) set_tab("app");
  };

  const on_nodes_change = (changes: NodeChange<Node<StateData>>[]) => {
    let moved = false;
    const next = { ...positions };
    const sizes: Record<string, { width: number; height: number }> = {};
    for (const c of changes) {
      if (c.type === "dimensions" && c.dimensions) sizes[c.id] = c.dimensions;
      if (c.type === "position" && c.position) {
        next[c.id] = c.position;
        moved = true;
      }
    }
    if (Object.keys(sizes).length) set_measured((m) => ({ ...m, ...sizes }));
    if (moved) {
      set_positions(next);
      set_dirty(true);
    }
  };

  const body = () => ({
    app_id,
    automata: to_document(doc!),
    config,
    reactflow: { nodes: Object.entries(laid_out).map(([id, position]) => ({ id, position })), edges: [] },
  });
  const save = async () => {
    set_status("Saving…");
    try {
      await post("/api/app/save", body());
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
      await post("/api/app/release", { ...body(), metadata: meta, version_name });
      set_status(`Released ${version_name}`);
      const list = await post<{ data: { version_name: string }[] }>("/api/app/get_version_list", { app_id });
      set_versions(list.data.map((v) => v.version_name));
    } catch (e) {
      set_error(e);
    }
  };

  if (!doc) {
    return (
      <section className="editor">
        <ErrorNote error={error} />
        {!error && <p className="quiet">Loading the app…</p>}
      </section>
    );
  }
  const state = doc.states.find((s) => s.name === selected) ?? null;
  const add_state = () => {
    const name = unique_state_name(doc, doc.states.length ? "state" : "start");
    change({ ...doc, initial: doc.initial || name, states: [...doc.states, new_state(name)] });
    select(name);
  };

  return (
    <section className="editor">
      <div className="toolbar">
        <h1>
          <a href="app" className="crumb">
            Apps
          </a>{" "}
          / {String(meta.name || doc.name || "Untitled")}
          {dirty && <span className="quiet small"> · unsaved</span>}
        </h1>
        <div className="toolbar-actions">
          <button onClick={add_state}>Add state</button>
          <button aria-pressed={show_json} onClick={() => set_show_json(!show_json)}>
            JSON
          </button>
          <select
            aria-label="Version"
            value=""
            onChange={(e) => {
              if (e.target.value && (!dirty || confirm("Discard unsaved changes?"))) {
                const version = e.target.value;
                load(version).then(() => set_status(version === "latest" ? "" : `Opened ${release_label(version)}: saving makes it the working copy`));
              }
            }}
          >
            <option value="">Versions…</option>
            {versions.map((v) => (
              <option key={v} value={v} title={v}>
                {release_label(v)}
              </option>
            ))}
          </select>
          <button onClick={release}>Release</button>
          <button className="primary" onClick={save}>
            Save
          </button>
          <span role="status" className="quiet">
            {status}
          </span>
        </div>
      </div>
      <ErrorNote error={error} />
      <div className={`editor-body app-body${show_json ? " with-json" : ""}`}>
        <GraphCanvas label="States graph" nodes={nodes} edges={edges} node_types={NODE_TYPES} fit_key={state_count} on_nodes_change={on_nodes_change} on_select={select} />
        {show_json && <AutomataJson doc={doc} on_change={change} />}
        <aside className="side" aria-label="Details">
          <div className="tabs" role="tablist">
            {(["state", "app", "chat"] as const).map((t) => (
              <button key={t} role="tab" aria-selected={tab === t} onClick={() => set_tab(t)}>
                {t === "state" ? "State" : t === "app" ? "App" : "Chat"}
              </button>
            ))}
          </div>
          {tab === "state" &&
            (state ? (
              <StatePanel
                key={state.name}
                doc={doc}
                state={state}
                on_change={change}
                on_rename={(old_name, new_name) => {
                  const { [old_name]: at, ...rest } = positions;
                  set_positions(at ? { ...rest, [new_name]: at } : rest);
                  change(rename_state(doc, old_name, new_name));
                  set_selected(new_name);
                }}
                on_delete={() => {
                  change(remove_state(doc, state.name));
                  select(null);
                }}
              />
            ) : (
              <p className="quiet">Select a state in the graph, or add one.</p>
            ))}
          {tab === "app" && <AppPanel doc={doc} on_change={change} on_select={select} />}
          <div hidden={tab !== "chat"}>
            <ChatView automata={() => to_document(doc)} />
          </div>
        </aside>
      </div>
    </section>
  );
}

function AutomataJson({ doc, on_change }: { doc: AutomataDoc; on_change: (d: AutomataDoc) => void }) {
  const rendered = useMemo(() => JSON.stringify(to_document(doc), null, 2), [doc]);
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
        label="App document (JSON)"
        language="json"
        value={text}
        on_change={(t) => {
          set_text(t);
          try {
            const parsed = JSON.parse(t);
            set_problem("");
            own.current = true;
            on_change(normalize_automata(parsed, String(doc.name ?? "")));
          } catch (e) {
            set_problem(e instanceof Error ? e.message : String(e));
          }
        }}
      />
      {problem && <p className="error small">Not applied: {problem}</p>}
    </div>
  );
}

// A JSON member edited in CodeMirror: applied when it parses to the expected shape.
function JsonField({ label, value, on_change, array = false }: { label: string; value: Json | undefined; on_change: (v: Json) => void; array?: boolean }) {
  const [problem, set_problem] = useState("");
  return (
    <div className="field" data-field={label}>
      <div className="field-head">
        <label>{label}</label>
      </div>
      <CodeEditor
        label={label}
        language="json"
        min_lines={2}
        value={JSON.stringify(value ?? (array ? [] : {}), null, 2)}
        on_change={(t) => {
          const v = json_or_text(t);
          const ok = array ? Array.isArray(v) : !!v && typeof v === "object" && !Array.isArray(v);
          set_problem(ok ? "" : `not applied: ${label} must be a JSON ${array ? "array" : "object"}`);
          if (ok) on_change(v);
        }}
      />
      {problem && <p className="error small">{problem}</p>}
    </div>
  );
}

function TransitionsEditor({ doc, transitions, on_change, label }: { doc: AutomataDoc; transitions: JsonObject; on_change: (t: JsonObject) => void; label: string }) {
  const [event, set_event] = useState("");
  const [target, set_target] = useState("");
  const problem = event ? event_name_problem(event) || (event in transitions ? `${event} already has a transition` : "") : "";
  const states = doc.states.map((s) => s.name);
  return (
    <div className="transitions" aria-label={label}>
      <table className="io-table">
        <tbody>
          {Object.entries(transitions).map(([name, t]) => {
            const cases = cases_of(t);
            const single = cases.length === 1;
            return (
              <tr key={name} data-event={name}>
                <th scope="row">{name}</th>
                <td>
                  {single ? (
                    <select aria-label={`Target of ${name}`} value={cases[0].target} onChange={(e) => on_change({ ...transitions, [name]: { ...cases[0], target: e.target.value } as JsonObject })}>
                      {!states.includes(cases[0].target) && <option value={cases[0].target}>{cases[0].target} (missing)</option>}
                      {states.map((s) => (
                        <option key={s}>{s}</option>
                      ))}
                    </select>
                  ) : (
                    <span className="quiet small">{cases.length} conditional cases (edit in JSON)</span>
                  )}
                </td>
                <td>
                  {single && (
                    <input
                      aria-label={`Condition of ${name}`}
                      placeholder="{{True}}"
                      value={typeof cases[0].condition === "string" ? cases[0].condition : ""}
                      onChange={(e) => {
                        const { condition: _old, ...rest } = cases[0];
                        on_change({ ...transitions, [name]: (e.target.value ? { ...rest, condition: e.target.value } : rest) as JsonObject });
                      }}
                    />
                  )}
                </td>
                <td>
                  <button className="tiny danger" aria-label={`Remove transition ${name}`} onClick={() => {
                    const { [name]: _gone, ...rest } = transitions;
                    on_change(rest);
                  }}>
                    ×
                  </button>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      <div className="add-row">
        <input aria-label={`New ${label} event`} list="event-names" placeholder="event (CHAT, ALWAYS, …)" value={event} onChange={(e) => set_event(e.target.value.trim())} />
        <select aria-label={`New ${label} target`} value={target} onChange={(e) => set_target(e.target.value)}>
          <option value="">target…</option>
          {states.map((s) => (
            <option key={s}>{s}</option>
          ))}
        </select>
        <button
          disabled={!event || !target || !!problem}
          onClick={() => {
            on_change({ ...transitions, [event]: { target } });
            set_event("");
            set_target("");
          }}
        >
          Add
        </button>
      </div>
      {problem && <p className="error small">{problem}</p>}
      <datalist id="event-names">
        <option value="CHAT" />
        <option value="ALWAYS" />
      </datalist>
    </div>
  );
}

function StatePanel({ doc, state, on_change, on_rename, on_delete }: { doc: AutomataDoc; state: State; on_change: (d: AutomataDoc) => void; on_rename: (a: string, b: string) => void; on_delete: () => void }) {
  const [name, set_name] = useState(state.name);
  const name_problem =
    name === state.name ? "" : !is_valid_state_name(name) ? `"${name}" is not a valid state name` : doc.states.some((s) => s.name === name) ? `A state named "${name}" already exists` : "";
  const update = (patch: JsonObject) => on_change({ ...doc, states: doc.states.map((s) => (s.name === state.name ? ({ ...s, ...patch } as State) : s)) });
  const render = as_object(state.render);
  const properties = as_object(state.properties);
  const transitions = as_object(state.transitions);
  const buttons = buttons_of(state);
  const set_buttons = (rows: { content: string; event: string }[]) => update({ render: { ...render, buttons: rows.map((b) => ({ content: b.content, on_click: b.event })) } });
  const rename = () => !name_problem && name !== state.name && on_rename(state.name, name);
  return (
    <div className="state-panel">
      <label>
        State name
        <input value={name} aria-invalid={!!name_problem} onChange={(e) => set_name(e.target.value.trim())} onBlur={rename} onKeyDown={(e) => e.key === "Enter" && rename()} />
      </label>
      {name_problem && <p className="error small">{name_problem}</p>}
      <label className="inline">
        <input type="checkbox" role="switch" className="switch" checked={doc.initial === state.name} onChange={(e) => on_change({ ...doc, initial: e.target.checked ? state.name : "" })} />
        The app starts here
      </label>
      <label className="inline">
        <input type="checkbox" role="switch" className="switch" checked={properties.is_final === true} onChange={(e) => update({ properties: { ...properties, is_final: e.target.checked } })} />
        Final state
      </label>
      <label>
        Kind
        <select value={String(state.type ?? "state")} onChange={(e) => update({ type: e.target.value })}>
          <option value="state">state</option>
          <option value="form">form (inputs come from a form)</option>
          <option value="dispatcher">dispatcher (only routes on)</option>
        </select>
      </label>
      <h3>Message</h3>
      <label>
        Text
        <textarea aria-label="Message text" rows={3} value={typeof render.text === "string" ? render.text : ""} onChange={(e) => update({ render: { ...render, text: e.target.value } })} />
      </label>
      <label>
        Image
        <input aria-label="Message image" placeholder="address, path or {{ }}" value={typeof render.image === "string" ? render.image : ""} onChange={(e) => update({ render: { ...render, image: e.target.value || null } })} />
      </label>
      <h3>Buttons</h3>
      {buttons.map((b, i) => (
        <div className="add-row" key={i} data-button={i}>
          <input aria-label={`Label of button ${i + 1}`} value={b.content} onChange={(e) => set_buttons(buttons.map((x, j) => (j === i ? { ...x, content: e.target.value } : x)))} />
          <input aria-label={`Event of button ${i + 1}`} value={b.event} onChange={(e) => set_buttons(buttons.map((x, j) => (j === i ? { ...x, event: e.target.value.trim() } : x)))} />
          <button className="tiny danger" aria-label={`Remove button ${i + 1}`} onClick={() => set_buttons(buttons.filter((_, j) => j !== i))}>
            ×
          </button>
          {b.event && !(b.event in transitions) && !(b.event in doc.transitions) && <p className="error small">No transition for the event {b.event} yet: add one below.</p>}
        </div>
      ))}
      <button onClick={() => set_buttons([...buttons, { content: "Button", event: `event_${buttons.length + 1}` }])}>Add button</button>
      <h3>Transitions</h3>
      <TransitionsEditor doc={doc} transitions={transitions} label="transition" on_change={(t) => update({ transitions: t })} />
      <h3>Inputs and outputs</h3>
      <JsonField label="Inputs" value={state.inputs} on_change={(v) => update({ inputs: v })} />
      <JsonField label="Outputs" value={state.outputs} on_change={(v) => update({ outputs: v })} />
      <h3>Tasks</h3>
      <StateTasks
        tasks={(Array.isArray(state.blocks) ? state.blocks : Object.values(as_object(state.blocks))).filter((t): t is JsonObject => !!t && typeof t === "object" && !Array.isArray(t))}
        on_change={(tasks) => update({ blocks: tasks })}
      />
      <div className="dialog-buttons left">
        <button className="danger" onClick={() => confirm(`Delete the state ${state.name} and the transitions into it?`) && on_delete()}>
          Delete state
        </button>
      </div>
    </div>
  );
}

function AppPanel({ doc, on_change, on_select }: { doc: AutomataDoc; on_change: (d: AutomataDoc) => void; on_select: (id: string) => void }) {
  return (
    <div className="app-panel">
      <h3>States</h3>
      <ul className="task-list">
        {doc.states.map((s) => (
          <li key={s.name}>
            <button className="link" onClick={() => on_select(s.name)}>
              {s.name}
            </button>
            {doc.initial === s.name && <span className="quiet small"> (start)</span>}
          </li>
        ))}
        {!doc.states.length && <li className="quiet">No states yet: use Add state.</li>}
      </ul>
      <label>
        Initial state
        <select value={doc.initial} onChange={(e) => on_change({ ...doc, initial: e.target.value })}>
          <option value="">—</option>
          {doc.states.map((s) => (
            <option key={s.name}>{s.name}</option>
          ))}
        </select>
      </label>
      <h3>Global transitions</h3>
      <p className="quiet small">Taken from any state without a transition of its own for the event.</p>
      <TransitionsEditor doc={doc} transitions={doc.transitions} label="global transition" on_change={(t) => on_change({ ...doc, transitions: t })} />
      <JsonField label="Context" value={doc.context} on_change={(v) => on_change({ ...doc, context: v as JsonObject })} />
    </div>
  );
}
