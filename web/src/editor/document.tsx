// The stored side of an editor, the same for workflows and apps: loading a version (the working
// copy "latest" or a release), the node positions, saving and releasing, the version list, the
// unsaved flag, and the case of an item that another tab deleted. A version opened later always
// wins over one asked for earlier, whatever order the answers come back in.
import { useCallback, useEffect, useRef, useState } from "react";
import { create_item, item_exists, list_versions, load_document, release_document, save_document, type DocumentKind, type Json, type JsonObject, type Layout, type Version } from "../api";
import { useDialogs } from "../dialog";
import { History, typing_group } from "./history";
import { useLeaveGuard } from "../shell";

export type XY = { x: number; y: number };

// A release folder is named "<name>(<hash of its document>)": the name is what the user gave.
export const release_label = (version: string) => (version === "latest" ? "Working copy" : version.replace(/\([0-9a-f]{64}\)$/, ""));

const NOUN: Record<DocumentKind, string> = { workflow: "workflow", app: "app" };

export type DocumentShell<D> = {
  doc: D | null;
  metadata: JsonObject;
  positions: Record<string, XY>;
  versions: Version[];
  // The version shown: "latest" or a release folder name.
  opened: string;
  // Counts the documents loaded, so what belongs to one document (run results) can be dropped.
  loaded: number;
  dirty: boolean;
  status: string;
  error: unknown;
  // A change of the document, with new node positions when they change with it (one step).
  change: (next: D, positions?: Record<string, XY>) => void;
  move: (positions: Record<string, XY>) => void;
  // Undo and redo over the document and the node positions, back to the last load; `restored`
  // counts the undos and redos, so fields that keep text of their own can start again.
  undo: () => void;
  redo: () => void;
  can_undo: boolean;
  can_redo: boolean;
  restored: number;
  open_version: (version_name: string) => Promise<void>;
  save: () => Promise<void>;
  release: () => Promise<void>;
  set_error: (e: unknown) => void;
};

export function useDocument<D>({
  kind,
  id,
  parse,
  to_json,
  layout,
}: {
  kind: DocumentKind;
  id: string;
  parse: (stored: Json, name: string) => D;
  to_json: (doc: D) => Json;
  // Where every node stands, for the stored layout.
  layout: (doc: D, positions: Record<string, XY>) => Record<string, XY>;
}): DocumentShell<D> {
  const dialogs = useDialogs();
  const [doc, set_doc] = useState<D | null>(null);
  const [metadata, set_metadata] = useState<JsonObject>({});
  const [config, set_config] = useState<Json>({});
  const [positions, set_positions] = useState<Record<string, XY>>({});
  const [versions, set_versions] = useState<Version[]>([]);
  const [opened, set_opened] = useState("latest");
  const [loaded, set_loaded] = useState(0);
  const [dirty, set_dirty] = useState(false);
  const [status, set_status] = useState("");
  const [error, set_error] = useState<unknown>(null);
  const [restored, set_restored] = useState(0);
  useLeaveGuard(dirty);
  // The document and positions as last set, read by the history without waiting for a render.
  const now = useRef<{ doc: D | null; positions: Record<string, XY> }>({ doc: null, positions: {} });
  const history = useRef(new History<D, Record<string, XY>>());
  // Re-renders when the history's buttons change state.
  const [, set_steps] = useState(0);

  // The latest load asked for; an answer to an earlier one is dropped.
  const asked = useRef(0);
  const load = useCallback(
    async (version_name: string) => {
      const ticket = ++asked.current;
      try {
        const [stored, listed] = await Promise.all([load_document(kind, id, version_name), list_versions(kind, id)]);
        if (ticket !== asked.current) return;
        const name = typeof stored.metadata.name === "string" ? stored.metadata.name : "";
        set_metadata(stored.metadata);
        set_config(stored.config);
        const placed = Object.fromEntries(stored.layout.nodes.map((n) => [n.id, n.position]));
        const parsed = parse(stored.document, name);
        now.current = { doc: parsed, positions: placed };
        history.current.reset();
        set_positions(placed);
        set_doc(parsed);
        set_versions(listed ?? []);
        set_opened(version_name);
        set_loaded((n) => n + 1);
        set_dirty(false);
        set_error(listed === null ? new Error(`This ${NOUN[kind]} no longer exists: saving offers to keep it as a new one.`) : null);
        set_status("");
      } catch (e) {
        if (ticket === asked.current) set_error(e);
      }
    },
    // parse is a pure function of the editor's module.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [kind, id],
  );

  useEffect(() => {
    if (id) load("latest");
    else set_error(new Error(`The address names no ${NOUN[kind]}: open one from the list.`));
  }, [id, kind, load]);

  const stored_layout = (d: D): Layout => ({
    nodes: Object.entries(layout(d, positions)).map(([node, position]) => ({ id: node, position })),
    edges: [],
  });

  const change = useCallback((next: D, placed?: Record<string, XY>) => {
    const before = now.current;
    if (before.doc !== null) history.current.record({ doc: before.doc, positions: before.positions }, typing_group());
    now.current = { doc: next, positions: placed ?? before.positions };
    if (placed) set_positions(placed);
    set_doc(next);
    set_dirty(true);
    set_status("");
    set_steps((n) => n + 1);
  }, []);
  // Node positions: the moves of one drag make one step.
  const move = useCallback((next: Record<string, XY>) => {
    const before = now.current;
    if (before.doc !== null) history.current.record({ doc: before.doc, positions: before.positions }, "move");
    now.current = { ...before, positions: next };
    set_positions(next);
    set_dirty(true);
    set_steps((n) => n + 1);
  }, []);
  const step = useCallback((direction: "undo" | "redo") => {
    const current = now.current;
    if (current.doc === null) return;
    const snapshot = { doc: current.doc, positions: current.positions };
    const to = direction === "undo" ? history.current.undo(snapshot) : history.current.redo(snapshot);
    if (!to) return;
    now.current = to;
    set_doc(to.doc);
    set_positions(to.positions);
    set_dirty(true);
    set_status("");
    set_restored((n) => n + 1);
  }, []);
  const undo = useCallback(() => step("undo"), [step]);
  const redo = useCallback(() => step("redo"), [step]);

  const open_version = async (version_name: string) => {
    if (dirty) {
      const discard = await dialogs.confirm({
        title: "Discard unsaved changes?",
        message: <>{`Opening ${release_label(version_name)} replaces the changes you have not saved.`}</>,
        confirm_label: "Discard and open",
        danger: true,
      });
      if (!discard) return;
    }
    await load(version_name);
  };

  // Keeps the document as a new item when its own was deleted, then opens that one.
  const save_as_new = async (d: D) => {
    const keep = await dialogs.confirm({
      title: `This ${NOUN[kind]} was deleted`,
      message: <>{`It was deleted elsewhere (another tab or window) after it was opened here. Save what is on this page as a new ${NOUN[kind]}?`}</>,
      confirm_label: `Save as a new ${NOUN[kind]}`,
    });
    if (!keep) return;
    const { create_time: _c, update_time: _u, ...kept } = metadata;
    const name = typeof kept.name === "string" && kept.name.trim() ? kept.name : `Recovered ${NOUN[kind]}`;
    const created = await create_item(kind, { ...kept, name });
    await save_document(kind, created.data.id, { document: to_json(d), config, layout: stored_layout(d) });
    set_dirty(false);
    location.replace(`${kind}/detail?id=${encodeURIComponent(created.data.id)}`);
  };

  const save = async () => {
    if (!doc) return;
    set_status("Saving…");
    try {
      if (!(await item_exists(kind, id))) {
        set_status("");
        await save_as_new(doc);
        return;
      }
      await save_document(kind, id, { document: to_json(doc), config, layout: stored_layout(doc) });
      set_dirty(false);
      set_opened("latest");
      set_error(null);
      set_status("Saved");
    } catch (e) {
      set_error(e);
      set_status("");
    }
  };

  const release = async () => {
    if (!doc) return;
    const version_name = await dialogs.ask_text({
      title: "Release a version",
      message: <p>A release keeps this {NOUN[kind]} as it is now, under a name of its own.</p>,
      field: {
        label: "Version name",
        initial: `v${versions.filter((v) => v.version_name !== "latest").length + 1}`,
        check: (t) => (/[\\/]/.test(t) || t === "." || t === ".." ? "A version name cannot hold / or \\." : ""),
      },
      confirm_label: "Release",
    });
    if (!version_name) return;
    try {
      await release_document(kind, id, { document: to_json(doc), metadata, config, layout: stored_layout(doc) }, version_name);
      set_status(`Released ${version_name}`);
      set_versions((await list_versions(kind, id)) ?? []);
    } catch (e) {
      set_error(e);
    }
  };

  return {
    doc,
    metadata,
    positions,
    versions,
    opened,
    loaded,
    dirty,
    status,
    error,
    change,
    move,
    undo,
    redo,
    can_undo: history.current.can_undo,
    can_redo: history.current.can_redo,
    restored,
    open_version,
    save,
    release,
    set_error,
  };
}
