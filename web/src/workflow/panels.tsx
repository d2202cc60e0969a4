// The side panels of the workflow editor: one task (name, breakpoint, its widget's input form,
// its last run) and the workflow itself (its tasks, inputs, context and outputs).
import { useState } from "react";
import type { Json, JsonObject } from "../api";
import type { InputRecord } from "../records";
import { useDialogs } from "../dialog";
import { JsonField, json_problem } from "../json_field";
import { SchemaForm } from "../schema_form";
import { TemplateField } from "../editor/template_field";
import { input_schema_of, schema_error, useDynamicSchema, type WidgetSchema } from "../widgets";
import { is_valid_task_name, type Task, type WorkflowDoc } from "./model";
import { NodeRunDetails } from "./run_panel";
import type { NodeRun } from "./run";

export function TaskPanel({
  doc,
  task,
  schema: fixed_schema,
  dynamic,
  run,
  on_change,
  on_rename,
  on_delete,
}: {
  doc: WorkflowDoc;
  task: Task;
  schema: WidgetSchema | undefined;
  dynamic: boolean;
  run: NodeRun | undefined;
  on_change: (d: WorkflowDoc) => void;
  on_rename: (old_name: string, new_name: string) => void;
  on_delete: () => void;
}) {
  const [name, set_name] = useState(task.name);
  const taken = name !== task.name && doc.blocks.some((t) => t.name === name);
  const name_problem = !is_valid_task_name(name)
    ? `"${name}" is not a valid task name (letters, digits and _, not starting with a digit, not a reserved word)`
    : taken
      ? `A task named "${name}" already exists`
      : "";
  const update = (change: Partial<Task>) => on_change({ ...doc, blocks: doc.blocks.map((t) => (t === task ? ({ ...t, ...change } as Task) : t)) });
  const inputs = task.inputs && typeof task.inputs === "object" && !Array.isArray(task.inputs) ? task.inputs : {};
  const dynamic_schema = useDynamicSchema(typeof task.widget_class_name === "string" ? task.widget_class_name : undefined, dynamic, inputs);
  const schema = dynamic_schema ?? fixed_schema;
  const input_schema = input_schema_of(schema);
  const dialogs = useDialogs();
  const ask_delete = async () => {
    if (await dialogs.confirm({ title: `Delete the task ${task.name}?`, message: <p>Its inputs are lost; references to it stay as they are.</p>, confirm_label: "Delete task", danger: true })) on_delete();
  };
  return (
    <div className="task-panel">
      <label>
        Task name
        <input
          value={name}
          aria-invalid={!!name_problem}
          onChange={(e) => set_name(e.target.value)}
          onBlur={() => !name_problem && name !== task.name && on_rename(task.name, name)}
          onKeyDown={(e) => e.key === "Enter" && !name_problem && name !== task.name && on_rename(task.name, name)}
        />
      </label>
      {name_problem && <p className="error small">{name_problem}</p>}
      <p className="quiet small">
        Widget {String(task.widget_class_name ?? task.mode)} · outputs are read as {"{{"}
        {task.name}.key{"}}"}
      </p>
      <label className="inline">
        <input type="checkbox" role="switch" className="switch" checked={task.breakpoint === true} onChange={(e) => update({ breakpoint: e.target.checked })} />
        Breakpoint (stop the run before this task)
      </label>
      {run && <NodeRunDetails node={run} />}
      <h2>Inputs</h2>
      {schema_error(schema) !== null && <p className="error small">No schema for this widget: {schema_error(schema)}</p>}
      {!schema && task.widget_class_name ? <p className="quiet">Loading the widget's schema…</p> : null}
      {input_schema ? (
        <SchemaForm schema={input_schema} value={inputs} on_change={(v) => update({ inputs: v })} id_prefix={`task-${task.name}`} />
      ) : (
        schema && <JsonField label="Inputs (JSON)" value={inputs} shape="object" on_change={(v) => update({ inputs: v as JsonObject })} min_lines={4} />
      )}
      <div className="dialog-buttons left">
        <button className="danger" onClick={ask_delete}>
          Delete task
        </button>
      </div>
    </div>
  );
}

// The type tags an input record takes (the studio's input records declare them).
const INPUT_TYPES: InputRecord["type"][] = ["string", "integer", "number", "boolean", "array", "object", "image", "audio", "video", "file"];


export function WorkflowPanel({ doc, on_change, on_select }: { doc: WorkflowDoc; on_change: (d: WorkflowDoc) => void; on_select: (id: string) => void }) {
  const set_input = (name: string, record: JsonObject | null) => {
    const next = { ...doc.inputs };
    if (record === null) delete next[name];
    else next[name] = record;
    on_change({ ...doc, inputs: next });
  };
  const set_output = (name: string, value: string | null) => {
    const next = { ...doc.outputs };
    if (value === null) delete next[name];
    else next[name] = value;
    on_change({ ...doc, outputs: next });
  };
  const dialogs = useDialogs();
  const add_named = async (what: string, taken: JsonObject, add: (name: string) => void) => {
    const name = await dialogs.ask_text({
      title: `Add an ${what}`,
      field: {
        label: `Name of the new ${what}`,
        check: (t) => (t in taken ? `There is already an ${what} named ${t}.` : is_valid_task_name(t) ? "" : "A name is made of letters, digits and _, and does not start with a digit."),
      },
      confirm_label: "Add",
    });
    if (name) add(name);
  };
  return (
    <div className="workflow-panel">
      <h2>Tasks</h2>
      <ul className="task-list">
        {doc.blocks.map((t) => (
          <li key={t.name}>
            <button className="link" onClick={() => on_select(t.name)}>
              {t.name}
            </button>
          </li>
        ))}
        {!doc.blocks.length && <li className="quiet">No tasks yet: add one from the palette.</li>}
      </ul>
      <h2>Inputs</h2>
      <table className="io-table">
        <tbody>
          {Object.entries(doc.inputs).map(([name, raw]) => {
            const r: JsonObject = raw && typeof raw === "object" && !Array.isArray(raw) ? raw : { type: "string", default_value: raw };
            return (
              <tr key={name} data-input={name}>
                <th scope="row">{name}</th>
                <td>
                  <select aria-label={`Type of ${name}`} value={String(r.type ?? "string")} onChange={(e) => set_input(name, { ...r, type: e.target.value })}>
                    {INPUT_TYPES.map((t) => (
                      <option key={t}>{t}</option>
                    ))}
                  </select>
                </td>
                <td>
                  <DefaultCell name={name} record={r} on_change={(v) => set_input(name, { ...r, default_value: v })} />
                </td>
                <td>
                  <label className="inline small">
                    <input type="checkbox" checked={r.user_input === true} onChange={(e) => set_input(name, { ...r, user_input: e.target.checked })} />
                    asked
                  </label>
                </td>
                <td>
                  <button className="tiny danger" aria-label={`Remove input ${name}`} onClick={() => set_input(name, null)}>
                    ×
                  </button>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      <button onClick={() => add_named("input", doc.inputs, (n) => set_input(n, { type: "string", user_input: true }))}>Add input</button>
      <h2>Context</h2>
      <JsonField label="Context (JSON)" value={doc.context} shape="object" on_change={(v) => on_change({ ...doc, context: v as JsonObject })} />
      <h2>Outputs</h2>
      <table className="io-table">
        <tbody>
          {Object.entries(doc.outputs).map(([name, value]) => (
            <tr key={name} data-output={name}>
              <th scope="row">{name}</th>
              <td colSpan={3}>
                <TemplateField label={`Output ${name}`} value={typeof value === "string" ? value : JSON.stringify(value)} on_change={(text) => set_output(name, text)} />
              </td>
              <td>
                <button className="tiny danger" aria-label={`Remove output ${name}`} onClick={() => set_output(name, null)}>
                  ×
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <button onClick={() => add_named("output", doc.outputs, (n) => set_output(n, "{{ }}"))}>Add output</button>
    </div>
  );
}

const default_text = (value: Json) => (value === null ? "" : typeof value === "string" ? value : JSON.stringify(value));

// An input's default, typed as text: a string input takes the text as it is, others take JSON
// (a number, true, an object …); text that is no JSON is refused for object and array inputs
// and kept as a template for the others. A default that did not come from this cell's text
// (another version opened, the JSON view) replaces the text.
function DefaultCell({ name, record, on_change }: { name: string; record: JsonObject; on_change: (v: Json) => void }) {
  const stored = record.default_value ?? null;
  const [text, set_text] = useState(() => default_text(stored));
  const [shown_for, set_shown_for] = useState<Json>(stored);
  if (JSON.stringify(stored) !== JSON.stringify(shown_for)) {
    set_shown_for(stored);
    set_text(default_text(stored));
  }
  const structured = record.type === "object" || record.type === "array";
  const problem = structured && text.trim() && !text.includes("{{") ? json_problem(text, record.type as "object" | "array") : "";
  const hand_on = (value: Json) => {
    set_shown_for(value);
    on_change(value);
  };
  const edit = (next: string) => {
    set_text(next);
    if (next === "") return hand_on(null);
    if (record.type === "string") return hand_on(next);
    if (structured && !next.includes("{{")) {
      if (!json_problem(next, record.type as "object" | "array")) hand_on(JSON.parse(next) as Json);
      return;
    }
    try {
      hand_on(JSON.parse(next) as Json);
    } catch {
      hand_on(next);
    }
  };
  return (
    <>
      <input aria-label={`Default of ${name}`} placeholder="default" value={text} aria-invalid={!!problem} onChange={(e) => edit(e.target.value)} />
      {problem && <p className="error small">{problem}</p>}
    </>
  );
}
