// Every call the editor makes to the studio, typed, in one place: components call these functions
// and never name an endpoint. Pages are served by the studio, so every call is same-origin and
// JSON bodies go as application/json (the studio refuses other media types).

import type { ServerMessage, UserEmbedObj } from "./records";

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };

// A failure in words a person can read: the studio's own message, never an endpoint path.
// `status` is 0 when the studio did not answer at all.
export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
    readonly detail = "",
  ) {
    super(message);
  }
}

export const NOT_ANSWERING = "The studio is not answering. Your edits are kept on this page: try again once the studio runs.";

// Messages the studio answers in its own terse words, said as sentences.
const SENTENCES: Record<string, string> = {
  "empty tavrix": "There is nothing to save yet: add a task, an input, an output or a context entry first.",
  "Flow ID not found": "This item no longer exists.",
};

const is_object = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

function sentence(text: string): string {
  const known = SENTENCES[text.trim()];
  if (known) return known;
  const t = text.trim();
  if (!t || t === "None" || t === "null") return "The studio reported a failure without saying why.";
  return t;
}

// The studio answers failures either as HTTP errors with {"detail"} or as 200 with
// {"success": false, "message"}; both become an ApiError carrying the studio's own words.
async function read_answer(response: Response): Promise<unknown> {
  const text = await response.text();
  let body: unknown = null;
  try {
    body = text ? JSON.parse(text) : null;
  } catch {
    body = null;
  }
  if (!response.ok) {
    const detail = is_object(body) && "detail" in body ? body.detail : text;
    throw new ApiError(sentence(typeof detail === "string" ? detail : JSON.stringify(detail)), response.status);
  }
  if (is_object(body) && body.success === false) {
    throw new ApiError(sentence(String(body.message ?? "")), response.status, typeof body.message_detail === "string" ? body.message_detail : "");
  }
  return body;
}

async function send(path: string, init?: RequestInit): Promise<Response> {
  try {
    return await fetch(path, init);
  } catch (e) {
    if (init?.signal?.aborted) throw e;
    throw new ApiError(NOT_ANSWERING, 0);
  }
}

async function post<T>(path: string, body: unknown = {}): Promise<T> {
  const response = await send(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  return (await read_answer(response)) as T;
}

async function get<T>(path: string): Promise<T> {
  return (await read_answer(await send(path))) as T;
}

// ---- Run streams ----

// One frame of a run stream. `data` is the studio's event record; its members depend on the event.
export type StreamData = {
  node_id?: string | null;
  node_status?: "start" | "succeeded" | "failed" | null;
  input?: Json;
  output?: Json;
  create_time?: number | null;
  finish_time?: number | null;
  previous_tasks?: number;
  server_message?: ServerMessage;
  [key: string]: unknown;
};
export type StreamFrame = { event: string; data: StreamData };

// The run stream is a POST answered with server-sent events, which EventSource cannot send, so
// the frames are cut from the body by hand. Resolves when the stream ends.
async function post_stream(path: string, body: unknown, on_frame: (frame: StreamFrame) => void, signal?: AbortSignal): Promise<void> {
  const response = await send(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body), signal });
  if (!response.ok || !response.body) {
    await read_answer(response);
    throw new ApiError("The studio did not start the run.", response.status);
  }
  const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
  let buffer = "";
  for (;;) {
    let chunk: ReadableStreamReadResult<string>;
    try {
      chunk = await reader.read();
    } catch (e) {
      if (signal?.aborted) throw e;
      throw new ApiError("The studio stopped answering during the run.", 0);
    }
    if (chunk.done) break;
    buffer += chunk.value;
    let end: number;
    while ((end = buffer.indexOf("\n\n")) >= 0) {
      const frame = parse_frame(buffer.slice(0, end));
      buffer = buffer.slice(end + 2);
      if (frame) on_frame(frame);
    }
  }
  const last = parse_frame(buffer);
  if (last) on_frame(last);
}

export function parse_frame(text: string): StreamFrame | null {
  let event = "message";
  const data: string[] = [];
  for (const line of text.split("\n")) {
    if (line.startsWith("event:")) event = line.slice(6).trim();
    else if (line.startsWith("data:")) data.push(line.slice(5).replace(/^ /, ""));
  }
  if (data.length === 0) return null;
  try {
    const parsed: unknown = JSON.parse(data.join("\n"));
    return { event, data: is_object(parsed) ? (parsed as StreamData) : { value: parsed } };
  } catch {
    return { event, data: { value: data.join("\n") } };
  }
}

// ---- Items ----

export type ItemType = "app" | "workflow" | "comfy_workflow";
export type ListItem = { id: string; metadata: JsonObject; timestamp: number };

export const list_items = (type: ItemType) => post<{ data: ListItem[]; total: number }>("/api/list", { type });
export const list_templates = (type: ItemType, categories?: string[]) =>
  post<{ data: ListItem[] }>("/api/template_list", categories ? { type, categories } : { type });
export const create_item = (type: ItemType, metadata: JsonObject, template_id = "") =>
  post<{ data: { id: string } }>("/api/create", { ...metadata, type, template_id });
export const edit_item = (type: ItemType, id: string, metadata: JsonObject) => post<unknown>("/api/edit", { ...metadata, type, id });
export const duplicate_item = (type: ItemType, id: string, name: string) => post<{ data: { id: string } }>("/api/duplicate", { type, id, name });
export const delete_item = (type: ItemType, id: string) => post<unknown>("/api/delete", { type, id });
export const save_as_template = (app_id: string, categories: string[]) => post<{ data: { id: string } }>("/api/save_as_template", { app_id, categories });

// ---- Stored documents (workflows and apps share one shape of versions) ----

export type Version = { version_name: string; create_time: number };
export type Layout = { nodes: { id: string; position: { x: number; y: number } }[]; edges: Json[] };
// What an editor stores besides the document: its settings and the graph's layout.
export type Stored = { document: Json; metadata: JsonObject; config: Json; layout: Layout };
export type DocumentKind = "workflow" | "app";

type FlowAnswer = { metadata?: Json; config?: Json; reactflow?: { nodes?: Json } };

function layout_of(flow: FlowAnswer): Layout {
  const nodes: Layout["nodes"] = [];
  const listed = flow.reactflow?.nodes;
  for (const n of Array.isArray(listed) ? listed : []) {
    if (!is_object(n) || typeof n.id !== "string" || !is_object(n.position)) continue;
    const { x, y } = n.position;
    if (typeof x === "number" && typeof y === "number") nodes.push({ id: n.id, position: { x, y } });
  }
  return { nodes, edges: [] };
}

// The endpoints of one kind of stored document, and the name of its id and document members.
const STORE = {
  workflow: { base: "/api/workflow", id: "flow_id", doc: "workflow", get: "get_tavrix" },
  app: { base: "/api/app", id: "app_id", doc: "automata", get: "get_automata" },
} as const;

export async function load_document(kind: DocumentKind, id: string, version_name: string): Promise<Stored> {
  const s = STORE[kind];
  const [doc, flow] = await Promise.all([
    post<{ data: Json }>(`${s.base}/${s.get}`, { [s.id]: id, version_name }),
    post<FlowAnswer>(`${s.base}/get_flow`, { [s.id]: id, version_name }),
  ]);
  return {
    document: doc.data,
    metadata: is_object(flow.metadata) ? (flow.metadata as JsonObject) : {},
    config: flow.config ?? {},
    layout: layout_of(flow),
  };
}

// The versions of an item, newest release names as given; null when the item no longer exists.
export async function list_versions(kind: DocumentKind, id: string): Promise<Version[] | null> {
  const s = STORE[kind];
  try {
    return (await post<{ data: Version[] }>(`${s.base}/get_version_list`, { [s.id]: id })).data;
  } catch (e) {
    if (e instanceof ApiError && e.status === 404) return null;
    throw e;
  }
}

export async function save_document(kind: DocumentKind, id: string, stored: Omit<Stored, "metadata">): Promise<void> {
  const s = STORE[kind];
  await post<unknown>(`${s.base}/save`, { [s.id]: id, [s.doc]: stored.document, config: stored.config, reactflow: stored.layout });
}

export async function release_document(kind: DocumentKind, id: string, stored: Stored, version_name: string): Promise<void> {
  const s = STORE[kind];
  await post<unknown>(`${s.base}/release`, {
    [s.id]: id,
    [s.doc]: stored.document,
    metadata: stored.metadata,
    config: stored.config,
    reactflow: stored.layout,
    version_name,
  });
}

// Whether the item still exists: another tab may have deleted it.
export const item_exists = async (kind: DocumentKind, id: string) => (await list_versions(kind, id)) !== null;

// ---- Workflow runs ----

// `flow_id` names the stored workflow the run belongs to: such runs are kept in its run history.
export type RunRequest = { workflow: Json; user_input: JsonObject; run_from_breakpoint?: boolean; flow_id?: string };

export const run_workflow = (request: RunRequest, on_frame: (frame: StreamFrame) => void, signal?: AbortSignal) =>
  post_stream("/api/workflow/run", { ...request, node_id_map: {} }, on_frame, signal);

// Saves a text as a file the browser downloads.
export function download_file(name: string, content: BlobPart, type = "application/json") {
  const url = URL.createObjectURL(new Blob([content], { type }));
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

// ---- Run history ----

export type RunStatus = "running" | "succeeded" | "failed" | "stopped" | "missing";
export type HistoryRow = {
  run_id: string;
  status: RunStatus;
  start_time?: number;
  finish_time?: number | null;
  duration?: number | null;
  inputs?: JsonObject | null;
  inputs_text?: string;
};
// One event of a run's timeline, as the run stream carried it; `cached` marks a cache hit.
export type HistoryEvent = StreamData & { event: string; cached?: boolean };
export type RunRecord = {
  run_id: string;
  flow_id: string;
  inputs: JsonObject;
  outputs: Json;
  status: RunStatus;
  start_time: number;
  finish_time: number | null;
  events: HistoryEvent[];
  truncated: boolean;
};

export const HISTORY_PAGE = 20;
export const run_history = (flow_id: string, offset = 0, limit = HISTORY_PAGE) =>
  post<{ data: HistoryRow[]; total: number }>("/api/workflow/run_history", { flow_id, offset, limit });
export const run_record = async (run_id: string) => (await post<{ data: RunRecord }>("/api/workflow/run_record", { run_id })).data;

// ---- Examples ----

export type Example = { id: string; type: "workflow" | "app"; name: string; description: string; needs_server: boolean };
export const list_examples = async () => (await get<{ data: Example[] }>("/api/examples")).data;
export const use_example = async (id: string) => (await post<{ data: { id: string; name: string; type: string } }>("/api/examples/use", { id })).data;

// ---- Moving apps: export, import, backup, recovery, migration ----

export const export_app = (app_id: string, version_name: string) =>
  post<{ data: JsonObject; success: boolean; message: string }>("/api/app/export", { app_id, version_name });
export const import_app = async (data: JsonObject) => (await post<{ data: { id: string } }>("/api/app/import", data)).data;

// Reads the backup archive, telling `on_progress` the bytes so far and the whole size (null when
// the studio does not say).
export async function download_backup(on_progress: (done: number, total: number | null) => void): Promise<{ blob: Blob; name: string }> {
  const response = await send("/api/app/backup");
  if (!response.ok || !response.body) {
    await read_answer(response);
    throw new ApiError("The studio did not send the backup.", response.status);
  }
  const length = Number(response.headers.get("Content-Length") ?? "");
  const total = Number.isFinite(length) && length > 0 ? length : null;
  const disposition = response.headers.get("Content-Disposition") ?? "";
  const name = /filename="?([^";]+)"?/.exec(disposition)?.[1] ?? "wendral_backup.zip";
  const reader = response.body.getReader();
  const parts: Uint8Array[] = [];
  let done = 0;
  on_progress(0, total);
  for (;;) {
    let chunk: ReadableStreamReadResult<Uint8Array>;
    try {
      chunk = await reader.read();
    } catch {
      throw new ApiError("The studio stopped sending the backup before it was whole.", 0);
    }
    if (chunk.done) break;
    parts.push(chunk.value);
    done += chunk.value.length;
    on_progress(done, total);
  }
  if (total !== null && done !== total) throw new ApiError("The backup arrived incomplete; try again.", 0);
  return { blob: new Blob(parts as BlobPart[], { type: "application/zip" }), name };
}

export type RecoveryStrategy = "replace_all" | "keep_backup" | "skip_existing" | "cancel";
export type VersionResult = { version: string; status: string; error: string | null; backup?: string };
export type DependencyResult = { type: string; id: string; version: string; status: string | null; error: string | null };
export type AppResult = { type: string; app_info: { type: string; app_id: string }; versions: VersionResult[]; dependencies: DependencyResult[] };
export type Conflict = { type: string; app_id: string; conflicting_versions: string[] };
export type RecoveryAnswer = { success: boolean; message: string; data: { conflicts: Conflict[]; results: AppResult[] } };

export async function recover_backup(file: File, strategy: RecoveryStrategy): Promise<RecoveryAnswer> {
  const form = new FormData();
  form.append("file", file);
  form.append("strategy", strategy);
  return (await read_answer(await send("/api/app/recovery", { method: "POST", body: form }))) as RecoveryAnswer;
}

export type MigrationAnswer = {
  success: boolean;
  message: string;
  data: { need_migrate: boolean; versions: Record<string, { version: string; is_migrated: boolean; error: string | null }> };
};
// A migration that converted only some versions answers success false: that is a result to show,
// not a failure of the call.
async function migration_answer(response: Response): Promise<MigrationAnswer> {
  if (!response.ok) return (await read_answer(response)) as MigrationAnswer;
  return (await response.json()) as MigrationAnswer;
}
export const check_migration = async (app_id: string) => migration_answer(await send(`/api/app/check_migrate?app_id=${encodeURIComponent(app_id)}`));
export const migrate_app = async (app_id: string) =>
  migration_answer(await send("/api/app/migrate", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ app_id }) }));

// ---- Widget catalogue ----

export type WidgetEntry = { name: string; display_name: string; widget_name?: string; dynamic_schema_mode?: boolean };
export type CategoryGroup = { title: string; items: { name: string; children: WidgetEntry[] }[] };
export type PlatformGroup = { title: string; items: { widget_name?: string; display_name?: string }[] };
export type SchemaRequest = { widget_name: string; brannic_widget_name?: string; [input: string]: Json | undefined };
// A widget's schema record as the studio answers it, or {error} for a widget without one.
export type WidgetSchemaRecord = { input_schema?: JsonObject; multi_input_schema?: boolean; output_schema?: JsonObject; [key: string]: Json | undefined } | { error: string };

export const local_widgets = () => get<{ widget_list: CategoryGroup[] }>("/api/widget/get_local_widget_list");
export const all_widgets = () => get<{ widget_list: WidgetEntry[] }>("/api/workflow/get_widget_list");
export const platform_widgets = () => get<{ widget_list: PlatformGroup[] }>("/api/widget/get_brannic_widget_list");
export const widget_schemas = (widget_list: SchemaRequest[]) =>
  post<{ schemas: Record<string, WidgetSchemaRecord> }>("/api/workflow/get_batch_widget_schema", { widget_list });

// ---- App chat ----

// The chat's records (a reply, its components and upload rules, a person's attachments) are the
// studio's own, generated from its schemas.
export type { ButtonAction, Container, EmbedObj, FileInfo, InputSetting, ServerMessage, UserEmbedObj } from "./records";
export type TurnRequest =
  | { messageType: -1 }
  | { messageType: 1; message: string; embedObjs: UserEmbedObj[] }
  | { messageType: 22; buttonId: string; form_data: JsonObject };

export async function start_session(automata: Json): Promise<string> {
  const answer = await post<{ session_id: string | null; message?: string; message_detail?: string }>("/api/app/init_bot", { automata });
  if (!answer.session_id) throw new ApiError(`The app cannot start: ${sentence(answer.message_detail ?? "")}`, 200, answer.message ?? "");
  return answer.session_id;
}

export const run_turn = (session_id: string, request: TurnRequest, on_frame: (frame: StreamFrame) => void) =>
  post_stream("/api/app/run", { session_id, ...request }, on_frame);

// Media paths the studio wrote are served by its files endpoint; addresses are used as they are.
export function media_url(url: string): string {
  return /^(https?:|data:|blob:|\/)/.test(url) ? url : `api/files/${url}`;
}

export async function upload_file(file: File): Promise<string> {
  const form = new FormData();
  form.append("file", file);
  const answer = await read_answer(await send("/api/upload", { method: "POST", body: form }));
  if (!is_object(answer) || typeof answer.file_path !== "string") throw new ApiError(`The studio did not keep ${file.name}.`, 200);
  return answer.file_path;
}

// ---- Settings and updates ----

export type EnvEntry = { key: string; value: string };
export type Settings = { model_location?: string; envs: EnvEntry[]; [key: string]: Json | EnvEntry[] | undefined };
export const load_settings = () => post<Settings>("/api/settings/env/load");
export const save_settings = (settings: Settings) => post<unknown>("/api/settings/env/save", settings);

export type UpdateCheck = {
  has_new_stable?: boolean;
  current_version?: string;
  latest_tag_name?: string;
  changelog?: string | null;
  target_release_date?: string;
  configured?: boolean;
  message?: string;
};
export const current_version = () => get<{ current_version?: string }>("/api/current_version");
export const update_channel = () => get<{ update_channel?: Json }>("/api/update_channel");
export const set_update_channel = (update_channel: string) => post<unknown>("/api/update_channel", { update_channel });
export const auto_update = () => get<{ auto_update?: Json }>("/api/auto_update");
export const set_auto_update = (value: boolean) => post<unknown>("/api/auto_update", { auto_update: value });
export const last_check_time = () => get<{ last_check_time?: string | null }>("/api/last_check_time");
export const check_for_updates = () => get<UpdateCheck>("/api/check_repo_status");
export const restart_studio = () => get<unknown>("/api/restart");
export async function studio_is_up(): Promise<boolean> {
  try {
    return (await fetch("/healthz")).ok;
  } catch {
    return false;
  }
}
