// Calls to the studio's own endpoints. Pages are served by the studio, so every call is
// same-origin and JSON bodies go as application/json (the studio refuses other media types).

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };

export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
  }
}

// The studio answers failures either as HTTP errors with {"detail"} or as 200 with
// {"success": false, "message"}; both become an ApiError carrying the studio's own words.
async function read_answer(path: string, response: Response): Promise<any> {
  const text = await response.text();
  let body: any = null;
  try {
    body = text ? JSON.parse(text) : null;
  } catch {
    body = null;
  }
  if (!response.ok) {
    const detail = body && typeof body === "object" && "detail" in body ? body.detail : text;
    throw new ApiError(`${path}: ${typeof detail === "string" ? detail : JSON.stringify(detail)}`, response.status);
  }
  if (body && typeof body === "object" && body.success === false) {
    throw new ApiError(`${path}: ${body.message || "failed"}`, response.status);
  }
  return body;
}

export async function post<T = any>(path: string, body: unknown = {}): Promise<T> {
  const response = await fetch(path, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  return read_answer(path, response);
}

export async function get<T = any>(path: string): Promise<T> {
  const response = await fetch(path);
  return read_answer(path, response);
}

export type StreamFrame = { event: string; data: any };

// The run stream is a POST answered with server-sent events, which EventSource cannot send, so
// the frames are cut from the body by hand. Resolves when the stream ends.
export async function post_stream(
  path: string,
  body: unknown,
  on_frame: (frame: StreamFrame) => void,
  signal?: AbortSignal,
): Promise<void> {
  const response = await fetch(path, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
    signal,
  });
  if (!response.ok || !response.body) {
    await read_answer(path, response);
    throw new ApiError(`${path}: no stream`, response.status);
  }
  const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
  let buffer = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    buffer += value;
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
    return { event, data: JSON.parse(data.join("\n")) };
  } catch {
    return { event, data: data.join("\n") };
  }
}

export type ItemType = "app" | "workflow" | "comfy_workflow";

export type ListItem = { id: string; metadata: JsonObject; timestamp: number };

export const list_items = (type: ItemType) =>
  post<{ data: ListItem[]; total: number }>("/api/list", { type });
export const list_templates = (type: ItemType, categories?: string[]) =>
  post<{ data: ListItem[] }>("/api/template_list", categories ? { type, categories } : { type });
export const create_item = (type: ItemType, metadata: JsonObject, template_id = "") =>
  post<{ data: { id: string } }>("/api/create", { ...metadata, type, template_id });
export const edit_item = (type: ItemType, id: string, metadata: JsonObject) =>
  post("/api/edit", { ...metadata, type, id });
export const duplicate_item = (type: ItemType, id: string, name: string) =>
  post<{ data: { id: string } }>("/api/duplicate", { type, id, name });
export const delete_item = (type: ItemType, id: string) => post("/api/delete", { type, id });
export const save_as_template = (app_id: string, categories: string[]) =>
  post<{ data: { id: string } }>("/api/save_as_template", { app_id, categories });

export type EnvEntry = { key: string; value: string };
export type Settings = { model_location?: string; envs: EnvEntry[]; [key: string]: any };
export const load_settings = () => post<Settings>("/api/settings/env/load");
export const save_settings = (settings: Settings) => post("/api/settings/env/save", settings);
