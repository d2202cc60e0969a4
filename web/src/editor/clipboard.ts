// The editors' clipboard for tasks and states: kept in the browser's storage, so what is copied in
// one editor can be pasted into another of the same kind, in this tab or another one.
import type { JsonObject } from "../api";
import type { XY } from "./document";

export type Clipped = { kind: "task" | "state"; items: JsonObject[]; positions: Record<string, XY> };

const KEY = "wendral.editor.clipboard";
let in_memory: Clipped | null = null;

export function put(clipped: Clipped) {
  in_memory = clipped;
  try {
    localStorage.setItem(KEY, JSON.stringify(clipped));
  } catch {
    // Storage full or turned off: this page's copy still works.
  }
}

export function take(kind: Clipped["kind"]): Clipped | null {
  let found = in_memory;
  try {
    const stored = localStorage.getItem(KEY);
    if (stored) found = JSON.parse(stored) as Clipped;
  } catch {
    // Unreadable storage: this page's copy counts.
  }
  return found && found.kind === kind && Array.isArray(found.items) ? found : null;
}

// Where pasted nodes go: where their originals stood, moved down and right, so they are seen.
export function shifted(positions: Record<string, XY>, names: Record<string, string>, by = 40): Record<string, XY> {
  const out: Record<string, XY> = {};
  for (const [old_name, new_name] of Object.entries(names)) {
    const p = positions[old_name];
    if (p) out[new_name] = { x: p.x + by, y: p.y + by };
  }
  return out;
}
