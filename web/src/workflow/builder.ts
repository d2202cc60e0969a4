// Building a workflow by hand on the graph: wiring one task's output into another's input,
// removing the reference an edge stands for, pasting copied tasks under new names, and what a
// task's templates can name. Pure functions over the document.
import type { Json, JsonObject } from "../api";
import type { Reference, Scope } from "../editor/references";
import { END, START, graph_edges, referenced_names, rename_names, retarget_all, unique_task_name, type Task, type WorkflowDoc } from "./model";

const TEMPLATE = /\{\{[\s\S]*?\}\}/g;
const as_object = (v: Json | undefined): JsonObject => (v && typeof v === "object" && !Array.isArray(v) ? v : {});

// A reference put into a value: a text field keeps its text and gains the reference at the end;
// any other value (empty, a number, a choice) becomes the reference. A value that already holds
// the reference is left as it is.
export function with_reference(current: Json | undefined, reference: string, text_field: boolean): Json {
  if (typeof current === "string" && current.includes(reference)) return current;
  if (text_field && typeof current === "string" && current.trim()) return `${current} ${reference}`;
  return reference;
}

// Wires `reference` into the input `input` of the task `target` (or the workflow output of that
// name when the target is the outputs node).
export function wire(doc: WorkflowDoc, target: string, input: string, reference: string, text_field: boolean): WorkflowDoc {
  if (target === END) return { ...doc, outputs: { ...doc.outputs, [input]: with_reference(doc.outputs[input], reference, true) } };
  return {
    ...doc,
    blocks: doc.blocks.map((t) => (t.name === target ? { ...t, inputs: { ...as_object(t.inputs), [input]: with_reference(as_object(t.inputs)[input], reference, text_field) } } : t)),
  };
}

// A value without the templates that name `name`: a value that was only such a template is
// gone (undefined), a text keeps its other parts.
export function without_reference(value: Json | undefined, name: string): Json | undefined {
  if (typeof value === "string") {
    if (!referenced_names(value).includes(name)) return value;
    const rest = value.replace(TEMPLATE, (t) => (referenced_names(t).includes(name) ? "" : t));
    return rest.trim() ? rest.replace(/ {2,}/g, " ").trim() : undefined;
  }
  if (Array.isArray(value)) return value.map((v) => without_reference(v, name) ?? null);
  if (value && typeof value === "object") {
    const out: JsonObject = {};
    for (const [k, v] of Object.entries(value)) {
      const kept = without_reference(v, name);
      if (kept !== undefined) out[k] = kept;
    }
    return out;
  }
  return value;
}

// What deleting the edge source -> target removes: the references to `source` in the target's
// inputs (or in the outputs), or the "ALWAYS" transition to the target. Null when the edge stands
// for nothing that can be removed (an edge from the inputs node, or one drawn for order only).
export function remove_edge(doc: WorkflowDoc, source: string, target: string, kind: "reference" | "always"): WorkflowDoc | null {
  if (kind === "always") {
    const task = doc.blocks.find((t) => t.name === source);
    if (!task) return null;
    const transitions = { ...as_object(task.transitions) };
    delete transitions.ALWAYS;
    return { ...doc, blocks: doc.blocks.map((t) => (t === task ? { ...t, transitions } : t)) };
  }
  if (source === START) return null;
  if (target === END) {
    if (!referenced_names(doc.outputs).includes(source)) return null;
    return { ...doc, outputs: without_reference(doc.outputs, source) as JsonObject };
  }
  const task = doc.blocks.find((t) => t.name === target);
  if (!task || !referenced_names(task.inputs ?? null).includes(source)) return null;
  return { ...doc, blocks: doc.blocks.map((t) => (t === task ? { ...t, inputs: without_reference(as_object(t.inputs), source) as JsonObject } : t)) };
}

// Adds copies of `tasks` under names not yet used; references among the copies and "ALWAYS"
// targets among them follow the new names, references to other tasks stay. Returns the new
// document and the new names in the copies' order.
export function paste_tasks(doc: WorkflowDoc, tasks: Task[]): { doc: WorkflowDoc; names: Record<string, string> } {
  const names: Record<string, string> = {};
  let growing = doc;
  for (const t of tasks) {
    const name = unique_task_name(growing, t.name.replace(/_\d+$/, ""));
    names[t.name] = name;
    growing = { ...growing, blocks: [...growing.blocks, { type: "task", name, inputs: {} } as Task] };
  }
  const copies = tasks.map((t) => {
    const copy = rename_names(t, names) as Task;
    copy.name = names[t.name];
    copy.type = t.type;
    if (t.transitions !== undefined) copy.transitions = retarget_all(copy.transitions, names) ?? null;
    return copy;
  });
  return { doc: { ...doc, blocks: [...doc.blocks, ...copies] }, names };
}

// The tasks that run after `name`: those that read it or follow it, directly or further on.
export function tasks_after(doc: WorkflowDoc, name: string): Set<string> {
  const edges = graph_edges(doc).filter((e) => e.source !== START && e.target !== END);
  const after = new Set<string>();
  const queue = [name];
  while (queue.length) {
    const at = queue.pop()!;
    for (const e of edges) {
      if (e.source !== at || after.has(e.target)) continue;
      after.add(e.target);
      queue.push(e.target);
    }
  }
  return after;
}

// What the templates of the task `at` (or of the workflow's outputs, when null) can name: the
// workflow's inputs, the context and its keys, and every task that can run before it with the
// output keys of its widget. Names the document holds but that run later are not offered, yet
// they exist, so they are not marked unknown either.
export function workflow_scope(doc: WorkflowDoc, at: string | null, output_keys: (task: Task) => string[]): Scope {
  const refs: Reference[] = [];
  for (const name of Object.keys(doc.inputs)) refs.push({ label: name, detail: "workflow input" });
  refs.push({ label: "context", detail: "the workflow's context" });
  for (const key of Object.keys(doc.context)) refs.push({ label: `context.${key}`, detail: "context value" });
  const later = at === null ? new Set<string>() : tasks_after(doc, at);
  for (const task of doc.blocks) {
    if (task.name === at || later.has(task.name)) continue;
    const widget = String(task.widget_class_name ?? task.mode ?? "task");
    refs.push({ label: task.name, detail: `outputs of ${widget}` });
    for (const key of output_keys(task)) refs.push({ label: `${task.name}.${key}`, detail: `output of ${task.name}` });
  }
  const names = new Set([...Object.keys(doc.inputs), "context", ...doc.blocks.map((t) => t.name)]);
  return { refs, names };
}
