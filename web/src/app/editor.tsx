// The app editor: the automata's states as a graph (events on the edges, "ALWAYS" dashed, global
// transitions from an "Any state" node, a transition added by dragging from one state to
// another), each state in forms, the app's context, copy and paste of states, and a chat with the
// app as it stands. Loading, saving, versions, undo and the JSON view are the shared editor frame's.
import { useMemo, useState } from "react";
import { Handle, MarkerType, Position, type Edge, type Node, type NodeProps } from "@xyflow/react";
import type { Json, JsonObject } from "../api";
import { put, shifted, take } from "../editor/clipboard";
import type { Scope } from "../editor/references";
import { ScopeProvider } from "../editor/template_field";
import { useDocument, type XY } from "../editor/document";
import { EditorFrame, EditorLoading } from "../editor/frame";
import { ChatView } from "./chat";
import { AppPanel, StatePanel, TransitionPicker } from "./panels";
import { ANY_STATE, add_transition, app_edges, new_state, normalize_automata, paste_states, remove_state, remove_transition, rename_state, to_document, unique_state_name, type AutomataDoc, type State } from "./model";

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

// What a state's templates can name: the app's context, the state's inputs, its tasks' outputs
// and its own outputs. The event's payload brings names of its own, so nothing is marked unknown.
function state_scope(doc: AutomataDoc, state: State): Scope {
  const keys = (v: Json | undefined) => Object.keys(as_object(v));
  const tasks = Array.isArray(state.blocks) ? state.blocks : Object.values(as_object(state.blocks));
  const refs = [
    { label: "context", detail: "the app's context" },
    ...keys(doc.context).map((k) => ({ label: `context.${k}`, detail: "context value" })),
    ...keys(state.inputs).map((k) => ({ label: k, detail: "state input" })),
    ...tasks.flatMap((t) => (t && typeof t === "object" && !Array.isArray(t) && typeof t.name === "string" ? [{ label: t.name, detail: "task outputs" }] : [])),
    ...keys(state.outputs)
      .filter((k) => !k.startsWith("context."))
      .map((k) => ({ label: k, detail: "state output" })),
  ];
  return { refs, names: new Set(refs.map((r) => r.label.split(".")[0])), open: true };
}

export default function AppEditor({ app_id }: { app_id: string }) {
  const shell = useDocument({ kind: "app", id: app_id, parse, to_json: to_document, layout: lay_out });
  const { doc, positions, change } = shell;
  // The selected nodes; the side panel shows the last one picked.
  const [selection, set_selection] = useState<string[]>([]);
  const selected = selection.at(-1) ?? null;
  const set_selected = (id: string | null) => set_selection(id ? [id] : []);
  const [linking, set_linking] = useState<{ source: string; target: string } | null>(null);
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
      selected: selection.includes(s.name),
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

  const picked_states = () => doc.states.filter((s) => selection.includes(s.name));
  const copy = () => {
    const states = picked_states();
    if (states.length) put({ kind: "state", items: states, positions: Object.fromEntries(states.map((s) => [s.name, laid_out[s.name]])) });
  };
  const paste_from = (states: State[], from: Record<string, XY>) => {
    if (!states.length) return;
    const pasted = paste_states(doc, states);
    change(pasted.doc, { ...positions, ...shifted(from, pasted.names) });
    set_selection(Object.values(pasted.names));
    set_tab("state");
  };
  const paste = () => {
    const clipped = take("state");
    if (clipped) paste_from(clipped.items.filter((s): s is State => typeof s.name === "string") as State[], clipped.positions);
  };
  const remove_selected = () => {
    const gone = picked_states();
    if (!gone.length) return;
    change(gone.reduce((d, s) => remove_state(d, s.name), doc));
    select(null);
  };

  const state = doc.states.find((s) => s.name === selected) ?? null;
  const tabs = [
    {
      id: "state",
      label: "State",
      content: state ? (
        <ScopeProvider scope={state_scope(doc, state)}>
        <StatePanel
          key={state.name}
          doc={doc}
          state={state}
          on_change={change}
          on_rename={(old_name, new_name) => {
            const { [old_name]: at, ...rest } = positions;
            change(rename_state(doc, old_name, new_name), at ? { ...rest, [new_name]: at } : rest);
            set_selected(new_name);
          }}
          on_delete={() => {
            change(remove_state(doc, state.name));
            select(null);
          }}
        />
        </ScopeProvider>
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
      canvas={{
        label: "States graph",
        nodes,
        edges,
        node_types: NODE_TYPES,
        fit_key: doc.states.length,
        laid_out,
        on_select: select,
        on_selection: (ids) => (ids.length === 1 ? select(ids[0]) : set_selection(ids)),
        on_connect: (source, target) => target !== ANY_STATE && set_linking({ source, target }),
        on_delete_edge: (edge) => change(remove_transition(doc, edge.source, String(edge.label ?? ""), edge.target)),
      }}
      keys={{ copy, paste, duplicate: () => paste_from(picked_states(), laid_out), remove: remove_selected }}
      overlay={
        linking && (
          <TransitionPicker
            doc={doc}
            source={linking.source}
            target={linking.target}
            on_close={() => set_linking(null)}
            on_choose={(event) => {
              const next = add_transition(doc, linking.source, linking.target, event);
              if (typeof next === "string") return next;
              set_linking(null);
              change(next);
              return "";
            }}
          />
        )
      }
      tabs={tabs}
      tab={tab}
      on_tab={set_tab}
      body_class="app-body"
    />
  );
}
