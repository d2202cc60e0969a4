// The workflow document as the editor handles it: tasks in an array, the graph drawn from their
// `{{task.key}}` references and "ALWAYS" transitions, and renames that carry the references
// along. Pure functions, so they can be checked without a browser.
import type { Json, JsonObject } from "../api";
import type { WorkflowRecord, WorkflowTask } from "../records";

export type Task = WorkflowTask;
export type WorkflowDoc = WorkflowRecord;

export const START = "@@@start";
export const END = "@@@end";

// A stored document (possibly the empty object of a new item, with children as an array or a
// map) in the editor's shape. Members the editor does not know are kept.
export function normalize_workflow(raw: Json, fallback_name = ""): WorkflowDoc {
  const doc: JsonObject = raw && typeof raw === "object" && !Array.isArray(raw) ? { ...raw } : {};
  const blocks = doc.blocks;
  let tasks: Json[] = [];
  if (Array.isArray(blocks)) tasks = blocks;
  else if (blocks && typeof blocks === "object") {
    tasks = Object.entries(blocks).map(([name, b]) => (b && typeof b === "object" && !Array.isArray(b) ? { name, ...b } : b));
  }
  const as_object = (v: Json | undefined): JsonObject => (v && typeof v === "object" && !Array.isArray(v) ? v : {});
  return {
    ...doc,
    type: "workflow",
    name: typeof doc.name === "string" && doc.name ? doc.name : fallback_name,
    blocks: tasks.filter((t): t is Task => !!t && typeof t === "object" && !Array.isArray(t) && typeof (t as JsonObject).name === "string") as Task[],
    inputs: as_object(doc.inputs),
    outputs: as_object(doc.outputs),
    context: as_object(doc.context),
  };
}

// Every text leaf of a value.
function texts(value: Json | undefined, out: string[] = []): string[] {
  if (typeof value === "string") out.push(value);
  else if (Array.isArray(value)) value.forEach((v) => texts(v, out));
  else if (value && typeof value === "object") Object.values(value).forEach((v) => texts(v, out));
  return out;
}

const TEMPLATE = /\{\{([\s\S]*?)\}\}/g;
const NAME = /(?<![\w.'"])([A-Za-z_]\w*)/g;

// Names used inside the `{{ }}` templates of a value, in order of first use. Quoted text is left
// out, so {{ "a.b" }} names nothing.
export function referenced_names(value: Json | undefined): string[] {
  const found = new Set<string>();
  for (const text of texts(value)) {
    for (const match of text.matchAll(TEMPLATE)) {
      const body = match[1].replace(/'(?:[^'\\]|\\.)*'|"(?:[^"\\]|\\.)*"/g, " ");
      for (const name of body.matchAll(NAME)) found.add(name[1]);
    }
  }
  return [...found];
}

export type GraphEdge = { id: string; source: string; target: string; kind: "reference" | "always" };

// The edges of the graph: a task that reads another's outputs, or the workflow's inputs, hangs
// below them; the outputs hang below the tasks they read; "ALWAYS" transitions are drawn as well.
export function graph_edges(doc: WorkflowDoc): GraphEdge[] {
  const tasks = new Set(doc.blocks.map((t) => t.name));
  const inputs = new Set(Object.keys(doc.inputs));
  const edges: GraphEdge[] = [];
  const seen = new Set<string>();
  const add = (source: string, target: string, kind: GraphEdge["kind"]) => {
    const id = `${kind}:${source}->${target}`;
    if (source === target || seen.has(id)) return;
    seen.add(id);
    edges.push({ id, source, target, kind });
  };
  for (const task of doc.blocks) {
    const names = referenced_names([task.inputs ?? null, always_conditions(task)]);
    let from_inputs = false;
    for (const name of names) {
      if (tasks.has(name)) add(name, task.name, "reference");
      else if (inputs.has(name) || name === "context") from_inputs = true;
    }
    if (from_inputs || !names.some((n) => tasks.has(n))) add(START, task.name, "reference");
    for (const target of always_targets(task)) if (tasks.has(target)) add(task.name, target, "always");
  }
  const read_by_outputs = referenced_names(doc.outputs).filter((n) => tasks.has(n));
  for (const name of read_by_outputs) add(name, END, "reference");
  if (doc.blocks.length === 0 || read_by_outputs.length === 0) {
    const last = doc.blocks.at(-1);
    add(last ? last.name : START, END, "reference");
  }
  return edges;
}

function always_cases(task: Task): JsonObject[] {
  const transitions = task.transitions;
  if (!transitions || typeof transitions !== "object" || Array.isArray(transitions)) return [];
  const always = transitions.ALWAYS;
  if (typeof always === "string") return [{ target: always }];
  if (Array.isArray(always)) return always.filter((c): c is JsonObject => !!c && typeof c === "object" && !Array.isArray(c));
  if (always && typeof always === "object") return [always];
  return [];
}

export const always_targets = (task: Task) =>
  always_cases(task)
    .map((c) => c.target)
    .filter((t): t is string => typeof t === "string");

const always_conditions = (task: Task): Json => always_cases(task).map((c) => c.condition ?? null);

// Tasks in layers: each task one layer below the deepest task it depends on.
export function layer_of(doc: WorkflowDoc): Map<string, number> {
  const edges = graph_edges(doc);
  const layer = new Map<string, number>([[START, 0]]);
  const order = [START, ...doc.blocks.map((t) => t.name), END];
  // Longest path by relaxation; a cycle (which the studio refuses to run) stops after n rounds.
  for (let round = 0; round < order.length; round++) {
    let changed = false;
    for (const e of edges) {
      const next = (layer.get(e.source) ?? 0) + 1;
      if (next > (layer.get(e.target) ?? 0)) {
        layer.set(e.target, next);
        changed = true;
      }
    }
    if (!changed) break;
  }
  for (const name of order) if (!layer.has(name)) layer.set(name, 1);
  return layer;
}

// A task name not yet used: the base itself, or the base with the lowest free number.
export function unique_task_name(doc: WorkflowDoc, base: string): string {
  const taken = new Set([...doc.blocks.map((t) => t.name), ...Object.keys(doc.inputs), "context"]);
  const clean = base.replace(/\W+/g, "_").replace(/^(\d)/, "_$1").toLowerCase() || "task";
  if (!taken.has(clean)) return clean;
  for (let i = 1; ; i++) if (!taken.has(`${clean}_${i}`)) return `${clean}_${i}`;
}

// The base of a new task's name: the widget's class name without its "Widget" ending, in
// snake case (CodeRunnerWidget gives code_runner).
export function task_base_name(widget_class: string): string {
  return widget_class
    .replace(/Widget$/, "")
    .replace(/([a-z0-9])([A-Z])/g, "$1_$2")
    .toLowerCase();
}

export function is_valid_task_name(name: string): boolean {
  return /^[A-Za-z_]\w*$/.test(name) && !RESERVED.has(name);
}
const RESERVED = new Set(["type", "id", "properties", "inputs", "outputs", "tasks", "render", "transitions", "states", "context", "condition", "blocks", "buttons"]);

// Renames inside the templates of a value: each name of `names` (not inside quotes or after a
// dot) becomes its new name, all at once, so a swap of two names is one rename.
export function rename_names(value: Json | undefined, names: Record<string, string>): Json | undefined {
  if (typeof value === "string") {
    return value.replace(TEMPLATE, (_whole, body: string) => {
      const parts = body.split(/('(?:[^'\\]|\\.)*'|"(?:[^"\\]|\\.)*")/);
      const renamed = parts.map((part, i) =>
        i % 2 === 1 ? part : part.replace(NAME, (m: string, name: string) => (Object.hasOwn(names, name) ? names[name] : m)),
      );
      return `{{${renamed.join("")}}}`;
    });
  }
  if (Array.isArray(value)) return value.map((v) => rename_names(v, names) as Json);
  if (value && typeof value === "object") {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, rename_names(v, names) as Json]));
  }
  return value;
}
const rename_in = (value: Json | undefined, old_name: string, new_name: string) => rename_names(value, { [old_name]: new_name });

// Renames a task and every reference to it: templates in other tasks and the outputs, and
// transition targets.
export function rename_task(doc: WorkflowDoc, old_name: string, new_name: string): WorkflowDoc {
  const blocks = doc.blocks.map((task) => {
    const renamed = rename_in(task, old_name, new_name) as Task;
    if (task.name === old_name) renamed.name = new_name;
    else renamed.name = task.name;
    renamed.type = task.type;
    renamed.transitions = retarget(renamed.transitions, old_name, new_name) ?? null;
    if (task.transitions === undefined) delete renamed.transitions;
    return renamed;
  });
  return { ...doc, blocks, outputs: rename_in(doc.outputs, old_name, new_name) as JsonObject };
}

function retarget<T extends Json | undefined>(transitions: T, old_name: string, new_name: string): T {
  return retarget_all(transitions, { [old_name]: new_name });
}

// Transition targets named in `names` point at their new names; anything but a map of transitions
// is left as it is.
export function retarget_all<T extends Json | undefined>(transitions: T, names: Record<string, string>): T {
  if (!transitions || typeof transitions !== "object" || Array.isArray(transitions)) return transitions;
  const to = (t: string) => (Object.hasOwn(names, t) ? names[t] : t);
  const fix = (c: Json): Json => {
    if (typeof c === "string") return to(c);
    if (Array.isArray(c)) return c.map(fix);
    if (c && typeof c === "object" && typeof c.target === "string") return { ...c, target: to(c.target) };
    return c;
  };
  return Object.fromEntries(Object.entries(transitions).map(([event, c]) => [event, fix(c)])) as T;
}

// Inputs the run form asks for: those marked as user input, and those without a default.
export type RunField = { name: string; type: string; default_value: Json; required: boolean };
export function run_fields(doc: WorkflowDoc): RunField[] {
  return Object.entries(doc.inputs).map(([name, raw]) => {
    const record = raw && typeof raw === "object" && !Array.isArray(raw) ? raw : {};
    return {
      name,
      type: typeof record.type === "string" ? record.type : "string",
      default_value: record.default_value ?? null,
      required: record.user_input === true,
    };
  });
}
