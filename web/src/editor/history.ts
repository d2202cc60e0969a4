// Undo and redo over an editor's document: every change keeps what stood before it, back to the
// last load. Changes that belong together make one step: the keys typed into one field, and the
// positions of one drag, each within a moment of the one before.
export type Snapshot<D, P> = { doc: D; positions: P };

const LIMIT = 300;
const TOGETHER_MS = 1000;

export class History<D, P> {
  private undo_stack: Snapshot<D, P>[] = [];
  private redo_stack: Snapshot<D, P>[] = [];
  private last: { group: unknown; at: number } | null = null;

  // Clears both stacks: a newly loaded document has no past.
  reset() {
    this.undo_stack = [];
    this.redo_stack = [];
    this.last = null;
  }

  // Keeps `before` as the state an undo returns to, unless the change continues the previous one
  // (the same group, soon after); a null group never continues another change.
  record(before: Snapshot<D, P>, group: unknown, now = Date.now()) {
    const continues = group !== null && this.last !== null && this.last.group === group && now - this.last.at < TOGETHER_MS;
    if (!continues) {
      this.undo_stack.push(before);
      if (this.undo_stack.length > LIMIT) this.undo_stack.shift();
    }
    this.redo_stack = [];
    this.last = { group, at: now };
  }

  undo(current: Snapshot<D, P>): Snapshot<D, P> | null {
    const previous = this.undo_stack.pop();
    if (!previous) return null;
    this.redo_stack.push(current);
    this.last = null;
    return previous;
  }

  redo(current: Snapshot<D, P>): Snapshot<D, P> | null {
    const next = this.redo_stack.pop();
    if (!next) return null;
    this.undo_stack.push(current);
    this.last = null;
    return next;
  }

  get can_undo() {
    return this.undo_stack.length > 0;
  }
  get can_redo() {
    return this.redo_stack.length > 0;
  }
}

// The group of a change made while typing: the text field that has the focus, so the keys typed
// into one field make one step, and a change from a button or the graph makes a step of its own.
export function typing_group(): Element | null {
  const at = document.activeElement;
  if (!at) return null;
  if (at instanceof HTMLInputElement) return ["checkbox", "radio", "button", "submit"].includes(at.type) ? null : at;
  if (at instanceof HTMLTextAreaElement || (at instanceof HTMLElement && at.isContentEditable)) return at;
  return null;
}
