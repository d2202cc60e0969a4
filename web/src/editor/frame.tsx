// The frame both editors share: the toolbar (the way back to the list, the item's name, the
// unsaved mark, undo and redo, tidy-up, the opened version, JSON, versions, release, save, the
// shortcut list), the graph, the document as JSON beside it, the side panel with its tabs, and
// the editors' keys. Each editor brings only its own content.
import { useState, type ReactNode } from "react";
import type { Edge, Node, NodeChange, NodeTypes } from "@xyflow/react";
import type { Json } from "../api";
import { GraphCanvas } from "../graph_canvas";
import { JsonField } from "../json_field";
import { ErrorNote, StudioLink } from "../shell";
import { release_label, type DocumentShell, type XY } from "./document";
import { ShortcutList, useEditorKeys, type KeyActions } from "./shortcuts";

export type SideTab = { id: string; label: string; content: ReactNode; keep_mounted?: boolean };

// The graph's part of the frame: nodes, edges and what a click or a drag does.
export type Canvas<N extends Node> = {
  label: string;
  nodes: N[];
  edges: Edge[];
  node_types: NodeTypes;
  fit_key: unknown;
  laid_out: Record<string, XY>;
  on_select: (id: string | null) => void;
  // Several nodes selected at once (shift-click, a selection box); without it the last one counts.
  on_selection?: (ids: string[]) => void;
  // A drag from one node's handle to another node.
  on_connect?: (source: string, target: string) => void;
  // A palette entry dropped on the graph, at that point of the graph.
  on_drop?: (widget: string, at: XY) => void;
  // Delete pressed with an edge selected.
  on_delete_edge?: (edge: Edge) => void;
};

type Size = { width: number; height: number };

export function EditorFrame<D, N extends Node>({
  shell,
  list,
  name,
  actions,
  json,
  canvas,
  palette,
  tabs,
  tab,
  on_tab,
  body_class = "",
  keys = {},
  overlay,
}: {
  shell: DocumentShell<D>;
  list: { label: string; href: string };
  name: string;
  actions?: ReactNode;
  json: { label: string; value: Json; on_change: (parsed: Json) => void; normalize: (parsed: Json) => Json };
  canvas: Omit<Canvas<N>, "nodes"> & { nodes: (measured: Record<string, Size>) => N[] };
  palette?: ReactNode;
  tabs: SideTab[];
  tab: string;
  on_tab: (id: string) => void;
  body_class?: string;
  // What copy, paste, duplicate and delete do with the selection.
  keys?: Omit<KeyActions, "undo" | "redo" | "save">;
  // A dialog of the editor's own (the wiring picker), shown over the frame.
  overlay?: ReactNode;
}) {
  const [show_json, set_show_json] = useState(false);
  const [edge_selected, set_edge_selected] = useState<string | null>(null);
  const [tidied, set_tidied] = useState(0);
  // Sizes React Flow measured. The nodes are rebuilt on every change, and a node given without
  // its size is hidden until measured again, so the sizes go back in with every node.
  const [measured, set_measured] = useState<Record<string, Size>>({});
  const on_nodes_change = (changes: NodeChange<N>[]) => {
    let moved = false;
    const next = { ...canvas.laid_out };
    const sizes: Record<string, Size> = {};
    const picked = new Set(shown.filter((n) => n.selected).map((n) => n.id));
    let picking = false;
    for (const c of changes) {
      if (c.type === "dimensions" && c.dimensions) sizes[c.id] = c.dimensions;
      if (c.type === "position" && c.position) {
        next[c.id] = c.position;
        moved = true;
      } else if (c.type === "select") {
        picking = true;
        if (c.selected) picked.add(c.id);
        else picked.delete(c.id);
        if (c.selected && !canvas.on_selection) canvas.on_select(c.id);
      }
    }
    if (Object.keys(sizes).length) set_measured((m) => ({ ...m, ...sizes }));
    if (moved) shell.move(next);
    if (picking && canvas.on_selection) canvas.on_selection([...picked]);
    if (picking && picked.size) set_edge_selected(null);
  };
  const shown = canvas.nodes(measured);
  const edges = canvas.edges.map((e) => (e.id === edge_selected ? { ...e, selected: true } : e));
  const remove = () => {
    const edge = canvas.edges.find((e) => e.id === edge_selected);
    if (edge && canvas.on_delete_edge) {
      set_edge_selected(null);
      canvas.on_delete_edge(edge);
    } else keys.remove?.();
  };
  const [list_open, set_list_open] = useEditorKeys({ ...keys, remove, undo: shell.undo, redo: shell.redo, save: shell.save });
  // The graph laid out again from left to right; the layout library is fetched on first use.
  const tidy = async () => {
    const { tidy_layout } = await import("./layout");
    shell.move(tidy_layout(shown.map((n) => ({ id: n.id, size: measured[n.id] })), canvas.edges));
    set_tidied((n) => n + 1);
  };
  const release_versions = shell.versions.filter((v) => v.version_name !== "latest");

  return (
    <section className="editor">
      <div className="toolbar">
        <h1>
          <StudioLink href={list.href} className="crumb">
            {list.label}
          </StudioLink>{" "}
          / {name}
          {shell.dirty && <span className="quiet small"> · unsaved</span>}
        </h1>
        <div className="toolbar-actions">
          <button onClick={shell.undo} disabled={!shell.can_undo} title="Undo (Ctrl+Z)">
            Undo
          </button>
          <button onClick={shell.redo} disabled={!shell.can_redo} title="Redo (Ctrl+Shift+Z)">
            Redo
          </button>
          <button onClick={tidy} title="Lay the graph out from left to right">
            Tidy up
          </button>
          {actions}
          <button aria-pressed={show_json} onClick={() => set_show_json(!show_json)}>
            JSON
          </button>
          <select
            aria-label="Version"
            className="version-select"
            value=""
            onChange={(e) => {
              if (e.target.value) shell.open_version(e.target.value);
            }}
          >
            <option value="">Versions…</option>
            <option value="latest">Working copy</option>
            {release_versions.map((v) => (
              <option key={v.version_name} value={v.version_name}>
                {release_label(v.version_name)}
              </option>
            ))}
          </select>
          <button onClick={shell.release}>Release</button>
          <button className="primary" onClick={shell.save}>
            Save
          </button>
          <button className="tiny" aria-label="Keyboard shortcuts" title="Keyboard shortcuts (?)" onClick={() => set_list_open(true)}>
            ?
          </button>
          <span role="status" className="quiet">
            {shell.status}
          </span>
        </div>
      </div>
      {shell.opened !== "latest" && (
        <p className="opened-note" role="note">
          Showing the release <strong>{release_label(shell.opened)}</strong>: saving makes it the working copy.
        </p>
      )}
      <ErrorNote error={shell.error} />
      <div className={`editor-body ${body_class}${show_json ? " with-json" : ""}`}>
        {palette}
        <GraphCanvas
          label={canvas.label}
          nodes={shown}
          edges={edges}
          node_types={canvas.node_types}
          fit_key={`${String(canvas.fit_key)}:${tidied}`}
          on_nodes_change={on_nodes_change}
          on_select={canvas.on_select}
          on_connect={canvas.on_connect}
          on_drop={canvas.on_drop}
          on_edge_select={set_edge_selected}
        />
        {show_json && (
          <div className="json-side">
            <JsonField key={shell.loaded} label={json.label} value={json.value} on_change={(v) => v !== undefined && json.on_change(v)} shape="object" normalize={json.normalize} min_lines={8} />
          </div>
        )}
        <aside className="side" aria-label="Details">
          <div className="tabs" role="tablist">
            {tabs.map((t) => (
              <button key={t.id} role="tab" aria-selected={tab === t.id} onClick={() => on_tab(t.id)}>
                {t.label}
              </button>
            ))}
          </div>
          {tabs.map((t) =>
            t.keep_mounted ? (
              <div key={t.id} hidden={tab !== t.id}>
                {t.content}
              </div>
            ) : (
              // After an undo or redo the panel starts again, so no field keeps text of its own.
              tab === t.id && <div key={`${t.id}:${shell.restored}`}>{t.content}</div>
            ),
          )}
        </aside>
      </div>
      <ShortcutList open={list_open} on_close={() => set_list_open(false)} />
      {overlay}
    </section>
  );
}

// The frame while the document loads or cannot be read.
export function EditorLoading({ error, what }: { error: unknown; what: string }) {
  return (
    <section className="editor">
      <ErrorNote error={error} />
      {!error && <p className="quiet">Loading the {what}…</p>}
    </section>
  );
}
