// The studio's document records in the forms the editor holds them. The records themselves are
// generated from the studio's own schemas (records.generated.ts, written by scripts/records.mjs
// from schemas/); this module only adapts them: what a record leaves open is JSON, and a document
// held for editing keeps the members the editor does not know.
import type { Json, JsonObject } from "./api";
import type * as Generated from "./records.generated";

// A record's type with every open member (`unknown` in the generated types) read as JSON.
export type JsonOf<T> = unknown extends T ? Json : T extends (infer E)[] ? JsonOf<E>[] : T extends object ? { [K in keyof T]: JsonOf<T[K]> } : T;

// A record being edited: its declared members as declared, the members `K` always present, and
// any other member kept as the JSON it is.
type Held<T, K extends keyof T = never> = JsonObject & JsonOf<T> & { [P in K]-?: Exclude<JsonOf<T[P]>, undefined> };

// ---- Workflows ----

// A task of a workflow: a widget, an inline block or a call of a stored workflow.
export type WorkflowTask = Held<Generated.WidgetTaskWithAlwaysTransitions | Generated.BlockTaskWithAlwaysTransitions | Generated.WorkflowTaskWithAlwaysTransitions, "name">;
// The workflow with its tasks as an array (the studio also takes a map) and its maps present.
export type WorkflowRecord = Held<Omit<Generated.Workflow, "blocks">, "inputs" | "outputs" | "context"> & { blocks: WorkflowTask[] };

// ---- Apps ----

// A state of an app, with its own transitions.
export type StateRecord = Held<Generated.StateWithTransitions, "name">;
// The automata with its states as an array, in document order (the studio stores them as a map).
export type AutomataRecord = Held<Omit<Generated.Automata, "blocks">, "initial" | "transitions" | "context"> & { states: StateRecord[] };

// An input record of any kind.
export type InputRecord = JsonOf<Generated.InputTextVar | Generated.InputNumVar | Generated.InputBoolVar | Generated.InputFileVar | Generated.InputArrayVar | Generated.InputObjectVar>;

// ---- Chat ----

// One kind of file a reply accepts; the studio sends every member.
export type FileInfo = Required<Generated.FileInfo>;
export type InputSetting = Omit<Generated.MessageInputSetting, "supportedFileInfos"> & { supportedFileInfos?: FileInfo[] };
// A medium a person's message attaches.
export type UserEmbedObj = Generated.UserSendEmbedObj;
export type EmbedObj = Generated.EmbedObj;
export type ButtonAction = JsonOf<Generated.MessageComponentsButtonAction>;
// A container's children are containers in practice; the record leaves them open.
export type Container = Omit<JsonOf<Generated.MessageComponentsContainer>, "components"> & { components?: Container[] | null };
export type ServerMessage = Omit<JsonOf<Generated.ServerMessage>, "componentContainer" | "inputSetting"> & {
  componentContainer?: Container | null;
  inputSetting?: InputSetting | null;
};
