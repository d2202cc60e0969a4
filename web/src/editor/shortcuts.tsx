// The editors' keys: undo, redo, copy, paste, duplicate, delete and save, and `?` for the list of
// them. They act when the focus is on the graph or the page; inside a text field or a code editor
// the keys are that field's own (Ctrl+Z undoes the typing there), except Ctrl+S, which saves from
// anywhere. Nothing happens while a dialog is open.
import { useEffect, useRef, useState } from "react";
import { Dialog } from "../dialog";

export type KeyActions = {
  undo: () => void;
  redo: () => void;
  save: () => void;
  copy?: () => void;
  paste?: () => void;
  duplicate?: () => void;
  remove?: () => void;
};

const MAC = typeof navigator !== "undefined" && /Mac|iPhone|iPad/.test(navigator.platform);
const MOD = MAC ? "⌘" : "Ctrl";

export const SHORTCUTS: { keys: string; action: string }[] = [
  { keys: `${MOD}+Z`, action: "Undo" },
  { keys: `${MOD}+Shift+Z`, action: "Redo" },
  { keys: `${MOD}+C`, action: "Copy the selected tasks or states" },
  { keys: `${MOD}+V`, action: "Paste" },
  { keys: `${MOD}+D`, action: "Duplicate the selection" },
  { keys: "Delete", action: "Delete the selection (a task, a state or a connection)" },
  { keys: `${MOD}+S`, action: "Save" },
  { keys: `${MOD}+click`, action: "Add a node to the selection" },
  { keys: "Shift+drag", action: "Select the nodes in a box" },
  { keys: "{{", action: "In a field: complete a reference (arrows, then Enter)" },
  { keys: "?", action: "Show this list" },
];

export function is_typing(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  if (target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return true;
  return target instanceof HTMLInputElement && !["checkbox", "radio", "button", "submit", "range"].includes(target.type);
}

// Installs the keys on the page while the editor is shown; returns whether the list is open and
// how to open or close it.
export function useEditorKeys(actions: KeyActions): [boolean, (open: boolean) => void] {
  const [list_open, set_list_open] = useState(false);
  const latest = useRef(actions);
  useEffect(() => {
    latest.current = actions;
  });
  useEffect(() => {
    const on_key = (e: KeyboardEvent) => {
      if (e.defaultPrevented) return;
      const a = latest.current;
      const mod = MAC ? e.metaKey : e.ctrlKey;
      const key = e.key.toLowerCase();
      const in_dialog = !!document.querySelector("dialog[open]");
      // The browser's own "save page" never opens over the editor.
      if (mod && key === "s") {
        e.preventDefault();
        if (!in_dialog) a.save();
        return;
      }
      if (in_dialog) return;
      if (is_typing(e.target)) return;
      // Text selected on the page is copied by the browser, as anywhere else.
      const text_selected = !!window.getSelection()?.toString();
      const act = (f: (() => void) | undefined) => {
        if (!f) return;
        e.preventDefault();
        f();
      };
      if (mod && key === "z") act(e.shiftKey ? a.redo : a.undo);
      else if (mod && key === "y" && !MAC) act(a.redo);
      else if (mod && key === "c" && !text_selected) act(a.copy);
      else if (mod && key === "v") act(a.paste);
      else if (mod && key === "d") act(a.duplicate);
      else if (!mod && (e.key === "Delete" || e.key === "Backspace")) act(a.remove);
      else if (!mod && e.key === "?") act(() => set_list_open(true));
    };
    window.addEventListener("keydown", on_key);
    return () => window.removeEventListener("keydown", on_key);
  }, []);
  return [list_open, set_list_open];
}

export function ShortcutList({ open, on_close }: { open: boolean; on_close: () => void }) {
  return (
    <Dialog title="Keyboard shortcuts" open={open} on_close={on_close}>
      <table className="shortcut-list">
        <tbody>
          {SHORTCUTS.map((s) => (
            <tr key={s.keys}>
              <th scope="row">
                <kbd>{s.keys}</kbd>
              </th>
              <td>{s.action}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <div className="dialog-buttons">
        <button className="primary" autoFocus onClick={on_close}>
          Close
        </button>
      </div>
    </Dialog>
  );
}
