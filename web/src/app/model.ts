// The automata document as the app editor handles it: states in document order, the graph's
// edges from local and global transitions, and renames that carry transition targets and the
// initial state along. Pure functions.
import type { Json, JsonObject } from "../api";
import type { AutomataRecord, StateRecord } from "../records";

export type State = StateRecord;
export type AutomataDoc = AutomataRecord;

export const ANY_STATE = "@@@any";

const as_object = (v: Json | undefined): JsonObject => (v && typeof v === "object" && !Array.isArray(v) ? v : {});

// A stored document (the empty object of a new app included) in the editor's shape; the
// states, given as an array or a map, become an array. Unknown members are kept.
export function normalize_automata(raw: Json, fallback_name = ""): AutomataDoc {
  const { blocks, ...doc } = as_object(raw);
  let states: Json[] = [];
  if (Array.isArray(blocks)) states = blocks;
  else if (blocks && typeof blocks === "object") {
    states = Object.entries(blocks).map(([name, s]) => (s && typeof s === "object" && !Array.isArray(s) ? { ...s, name } : s));
  }
  return {
    ...doc,
    type: "automata",
    name: typeof doc.name === "string" && doc.name ? doc.name : fallback_name,
    initial: typeof doc.initial === "string" ? doc.initial : "",
    states: states.filter((s): s is State => !!s && typeof s === "object" && !Array.isArray(s) && typeof (s as JsonObject).name === "string"),
    transitions: as_object(doc.transitions),
    context: as_object(doc.context),
  };
}

// The document as the studio stores it: states as a map by name, in order.
export function to_document(doc: AutomataDoc): JsonObject {
  const { states, ...rest } = doc;
  return { ...rest, blocks: Object.fromEntries(states.map((s) => [s.name, s])) };
}

export function new_state(name: string): State {
  return { type: "state", name, inputs: {}, outputs: {}, blocks: [], render: { text: "", buttons: [] }, transitions: {} };
}

export type Case = { target: string; condition?: Json; target_inputs?: Json };

// The cases of one transition in any of its three written shapes.
export function cases_of(transition: Json | undefined): Case[] {
  if (typeof transition === "string") return [{ target: transition }];
  const list = Array.isArray(transition) ? transition : transition && typeof transition === "object" ? [transition] : [];
  return list.filter((c): c is JsonObject => !!c && typeof c === "object" && !Array.isArray(c) && typeof c.target === "string") as Case[];
}

export type AppEdge = { id: string; source: string; target: string; event: string };

export function app_edges(doc: AutomataDoc): AppEdge[] {
  const names = new Set(doc.states.map((s) => s.name));
  const edges: AppEdge[] = [];
  const add = (source: string, transitions: JsonObject) => {
    for (const [event, transition] of Object.entries(transitions)) {
      cases_of(transition).forEach((c, i) => {
        if (names.has(c.target)) edges.push({ id: `${event}:${source}->${c.target}:${i}`, source, target: c.target, event });
      });
    }
  };
  for (const s of doc.states) add(s.name, as_object(s.transitions));
  add(ANY_STATE, doc.transitions);
  return edges;
}

export function unique_state_name(doc: AutomataDoc, base = "state"): string {
  const taken = new Set(doc.states.map((s) => s.name));
  if (!taken.has(base)) return base;
  for (let i = 1; ; i++) if (!taken.has(`${base}_${i}`)) return `${base}_${i}`;
}

const RESERVED = new Set(["type", "id", "properties", "inputs", "outputs", "tasks", "render", "transitions", "states", "context", "condition", "blocks", "buttons"]);
export const is_valid_state_name = (name: string) => /^[A-Za-z_][\w-]*$/.test(name) && !RESERVED.has(name);
// The studio's own rule for event names.
export const event_name_problem = (name: string) =>
  !name ? "an event needs a name" : name.startsWith(".") ? "an event name cannot start with ." : /\s/.test(name) ? "an event name cannot hold a blank" : "";

function retarget(transitions: Json | undefined, old_name: string, new_name: string): JsonObject {
  const fix = (c: Json): Json => {
    if (typeof c === "string") return c === old_name ? new_name : c;
    if (Array.isArray(c)) return c.map(fix);
    if (c && typeof c === "object" && c.target === old_name) return { ...c, target: new_name };
    return c;
  };
  return Object.fromEntries(Object.entries(as_object(transitions)).map(([event, c]) => [event, fix(c)]));
}

export function rename_state(doc: AutomataDoc, old_name: string, new_name: string): AutomataDoc {
  return {
    ...doc,
    initial: doc.initial === old_name ? new_name : doc.initial,
    transitions: retarget(doc.transitions, old_name, new_name),
    states: doc.states.map((s) => ({ ...s, name: s.name === old_name ? new_name : s.name, transitions: retarget(s.transitions, old_name, new_name) })),
  };
}

export function remove_state(doc: AutomataDoc, name: string): AutomataDoc {
  const drop = (transitions: Json | undefined): JsonObject =>
    Object.fromEntries(Object.entries(as_object(transitions)).filter(([, c]) => !cases_of(c).some((x) => x.target === name)));
  return {
    ...doc,
    initial: doc.initial === name ? "" : doc.initial,
    transitions: drop(doc.transitions),
    states: doc.states.filter((s) => s.name !== name).map((s) => ({ ...s, transitions: drop(s.transitions) })),
  };
}

export type ButtonRow = { content: string; event: string };
export function buttons_of(state: State): ButtonRow[] {
  const render = as_object(state.render);
  const list = Array.isArray(render.buttons) ? render.buttons : [];
  return list
    .filter((b): b is JsonObject => !!b && typeof b === "object" && !Array.isArray(b))
    .map((b) => ({
      content: typeof b.content === "string" ? b.content : "",
      event: typeof b.on_click === "string" ? b.on_click : typeof as_object(b.on_click).event === "string" ? (as_object(b.on_click).event as string) : "",
    }));
}

// Adds copies of `states` under names not yet used; transitions among the copies follow the new
// names, those to other states stay. The initial state stays as it is.
export function paste_states(doc: AutomataDoc, states: State[]): { doc: AutomataDoc; names: Record<string, string> } {
  const names: Record<string, string> = {};
  let growing = doc;
  for (const s of states) {
    const name = unique_state_name(growing, s.name.replace(/_\d+$/, ""));
    names[s.name] = name;
    growing = { ...growing, states: [...growing.states, new_state(name)] };
  }
  const copies = states.map((s) => {
    let transitions = as_object(s.transitions);
    for (const [old_name, new_name] of Object.entries(names)) transitions = retarget(transitions, old_name, new_name);
    return { ...s, name: names[s.name], transitions };
  });
  return { doc: { ...doc, states: [...doc.states, ...copies] }, names };
}

// A transition added by a drag from `source` (a state, or "Any state" for a global one) to
// `target` on `event`; refused with the reason when the source already has that event.
export function add_transition(doc: AutomataDoc, source: string, target: string, event: string): AutomataDoc | string {
  const problem = event_name_problem(event);
  if (problem) return problem;
  const existing = source === ANY_STATE ? doc.transitions : as_object(doc.states.find((s) => s.name === source)?.transitions);
  if (event in existing) return `${source === ANY_STATE ? "The app" : source} already has a transition on ${event}: change it in the side panel.`;
  const transitions = { ...existing, [event]: { target } };
  if (source === ANY_STATE) return { ...doc, transitions };
  return { ...doc, states: doc.states.map((s) => (s.name === source ? { ...s, transitions } : s)) };
}

// Removes the case of `event` from `source` that leads to `target` (the whole event when it was
// its only case).
export function remove_transition(doc: AutomataDoc, source: string, event: string, target: string): AutomataDoc {
  const drop = (transitions: Json | undefined): JsonObject => {
    const all = { ...as_object(transitions) };
    const kept = cases_of(all[event]).filter((c) => c.target !== target);
    if (kept.length) all[event] = kept as unknown as Json;
    else delete all[event];
    return all;
  };
  if (source === ANY_STATE) return { ...doc, transitions: drop(doc.transitions) };
  return { ...doc, states: doc.states.map((s) => (s.name === source ? { ...s, transitions: drop(s.transitions) } : s)) };
}
