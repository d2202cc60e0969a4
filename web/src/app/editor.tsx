// The app editor: the automata's states as a graph (events on the edges, "ALWAYS" dashed, global
// transitions from an "Any state" node), each state in forms, the app's context, and a chat with
// the app as it stands. Loading, saving, versions and the JSON view are the shared editor frame's.
import { useMemo, useState } from "react";
import { Handle, MarkerType, Position, type Edge, type Node, type NodeProps } from "@xyflow/react";
import type { Json, JsonObject } from "../api";
import { useDocument, type XY } from "../editor/document";
import { EditorFrame, EditorLoading } from "../editor/frame";
import { ChatView } from "./chat";
import { AppPanel, StatePanel } from "./panels";
import { ANY_STATE, app_edges, new_state, normalize_automata, remove_state, rename_state, to_document, unique_state_name, type AutomataDoc } from "./model";

type StateData = { label: string; detail: string; initial: boolean; any: boolean };

function StateNode({ data, selected }: NodeProps<Node<StateData>>) {
  return (
    <div className={`wf-node ${data.any ? "wf-io" : "wf-task"}${selected ? " selected" : ""}`}>
      {!data.any && <Handle type="target" position={Position.Left} />}
      <div className="wf-node-title">
        {data.initial && (
          <span className="start-mark" title="Initial state" aria-label="initial state">
            ▶
          </span>
        )}
        {data.label}
      </div>
      {data.detail && <div className="wf-node-detail">{data.detail}</div>}
      <Handle type="source" position={Position.Right} />
    </div>
  );
}
const NODE_TYPES = { st: StateNode };

const as_object = (v: Json | undefined): JsonObject => (v && typeof v === "object" && !Array.isArray(v) ? v : {});

// States in rows of four where the user has not placed them; "Any state" on the left.
function lay_out(doc: AutomataDoc, positions: Record<string, XY>): Record<string, XY> {
  const out: Record<string, XY> = {};
  doc.states.forEach((s, i) => (out[s.name] = positions[s.name] ?? { x: 220 + (i % 4) * 240, y: 40 + Math.floor(i / 4) * 160 }));
  out[ANY_STATE] = positions[ANY_STATE] ?? { x: 0, y: 40 };
  return out;
}

const parse = (stored: Json, name: string) => normalize_automata(stored, name);

export default function AppEditor({ app_id }: { app_id: string }) {
  const shell = useDocument({ kind: "app", id: app_id, parse, to_json: to_document, layout: lay_out });
  const { doc, positions, change, move } = shell;
  const [selected, set_selected] = useState<string | null>(null);
  const [tab, set_tab] = useState("app");

  const laid_out = useMemo(() => (doc ? lay_out(doc, positions) : {}), [doc, positions]);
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

  if (!doc) return <EditorLoading error={shell.error} what="app" />;

  const nodes = (measured: Record<string, { width: number; height: number }>) => {
    const list: Node<StateData>[] = doc.states.map((s) => ({
      id: s.name,
      type: "st",
      position: laid_out[s.name],
      measured: measured[s.name],
      selected: selected === s.name,
      data: { label: s.name, detail: String(as_object(s.render).text ?? "").slice(0, 40), initial: doc.initial === s.name, any: false },
    }));
    if (Object.keys(doc.transitions).length) {
      list.push({ id: ANY_STATE, type: "st", position: laid_out[ANY_STATE], measured: measured[ANY_STATE], data: { label: "Any state", detail: "global transitions", initial: false, any: true } });
    }
    return list;
  };
  const select = (id: string | null) => {
    set_selected(id);
    if (id) set_tab(id !== ANY_STATE ? "state" : "app");
  };
  const add_state = () => {
    const name = unique_state_name(doc, doc.states.length ? "state" : "start");
    change({ ...doc, initial: doc.initial || name, states: [...doc.states, new_state(name)] });
    select(name);
  };

  const state = doc.states.find((s) => s.name === selected) ?? null;
  const tabs = [
    {
      id: "state",
      label: "State",
      content: state ? (
        <StatePanel
          key={state.name}
          doc={doc}
          state={state}
          on_change={change}
          on_rename={(old_name, new_name) => {
            const { [old_name]: at, ...rest } = positions;
            move(at ? { ...rest, [new_name]: at } : rest);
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
      ),
    },
    { id: "app", label: "App", content: <AppPanel doc={doc} on_change={change} on_select={select} /> },
    // The chat keeps its session while the other tabs are looked at.
    { id: "chat", label: "Chat", keep_mounted: true, content: <ChatView key={shell.loaded} automata={() => to_document(doc)} /> },
  ];

  return (
    <EditorFrame
      shell={shell}
      list={{ label: "Apps", href: "app" }}
      name={String(shell.metadata.name || doc.name || "Untitled")}
      actions={<button onClick={add_state}>Add state</button>}
      json={{
        label: "App document (JSON)",
        value: to_document(doc),
        on_change: (v) => change(normalize_automata(v, String(doc.name ?? ""))),
        normalize: (v) => to_document(normalize_automata(v, String(doc.name ?? ""))),
      }}
      canvas={{ label: "States graph", nodes, edges, node_types: NODE_TYPES, fit_key: doc.states.length, laid_out, on_select: select }}
      tabs={tabs}
      tab={tab}
      on_tab={set_tab}
      body_class="app-body"
    />
  );
}
