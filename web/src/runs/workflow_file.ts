// A workflow as a file of its own: the document with its editor settings and layout, marked so an
// import can tell a workflow file from any other JSON.
import { create_item, delete_item, download_file, save_document, type Json, type JsonObject, type Layout } from "../api";

export const FILE_KIND = "wendral-workflow";

export type WorkflowFile = { kind: typeof FILE_KIND; format: 1; name: string; description: string; workflow: JsonObject; config: Json; reactflow: Layout };

const is_object = (v: unknown): v is JsonObject => !!v && typeof v === "object" && !Array.isArray(v);

export function file_name(name: string): string {
  const safe = name.trim().replace(/[^\w.-]+/g, "_").replace(/^_+|_+$/g, "") || "workflow";
  return `${safe}.workflow.json`;
}

export function export_workflow(name: string, description: string, workflow: JsonObject, config: Json, reactflow: Layout) {
  const file: WorkflowFile = { kind: FILE_KIND, format: 1, name, description, workflow, config, reactflow };
  download_file(file_name(name), JSON.stringify(file, null, 2));
}

// The workflow a file holds, or an Error that says why the file is refused. A bare workflow
// document (as the JSON view shows it) is taken too.
export function read_workflow_file(text: string, file: string): WorkflowFile | Error {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return new Error(`${file} is not a workflow file: it is not JSON.`);
  }
  if (is_object(value) && value.kind === FILE_KIND) {
    if (!is_object(value.workflow) || !Array.isArray(value.workflow.blocks)) return new Error(`${file} is not a workflow file: it holds no workflow document with tasks.`);
    const layout = is_object(value.reactflow) && Array.isArray(value.reactflow.nodes) ? (value.reactflow as unknown as Layout) : { nodes: [], edges: [] };
    return {
      kind: FILE_KIND,
      format: 1,
      name: typeof value.name === "string" && value.name ? value.name : String(value.workflow.name ?? "Imported workflow"),
      description: typeof value.description === "string" ? value.description : "",
      workflow: value.workflow,
      config: value.config ?? {},
      reactflow: layout,
    };
  }
  if (is_object(value) && value.type === "workflow" && Array.isArray(value.blocks)) {
    return { kind: FILE_KIND, format: 1, name: String(value.name || "Imported workflow"), description: "", workflow: value, config: {}, reactflow: { nodes: [], edges: [] } };
  }
  if (is_object(value) && (value.type === "automata" || is_object(value.automata) || is_object((value.data as JsonObject | undefined)?.automata))) {
    return new Error(`${file} is not a workflow file: it holds an app. Import apps on the Move & back up page.`);
  }
  return new Error(`${file} is not a workflow file: a workflow file is one this studio exported, or a workflow document with "type": "workflow" and its tasks in "blocks".`);
}

// A new workflow item (a new id) from a file, named as the file says. Gives the new id.
export async function import_workflow(file: WorkflowFile): Promise<string> {
  const created = await create_item("workflow", { name: file.name, description: file.description });
  try {
    await save_document("workflow", created.data.id, { document: file.workflow, config: file.config, layout: file.reactflow });
  } catch (e) {
    // An import that could not be saved leaves no empty workflow behind.
    await delete_item("workflow", created.data.id).catch(() => undefined);
    throw e;
  }
  return created.data.id;
}
