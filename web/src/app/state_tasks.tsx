// A state's tasks in forms: each task with its name and its widget's input form (the same form
// the workflow editor shows), added from the widget catalogue and run in order when the state is
// entered. Tasks of other kinds (a workflow or a block) are edited as JSON.
import { useEffect, useState } from "react";
import type { Json, JsonObject } from "../api";
import { useDialogs } from "../dialog";
import { JsonField } from "../json_field";
import { SchemaForm } from "../schema_form";
import { input_schema_of, load_palette, schema_error, schema_key, useDynamicSchema, useWidgetSchemas, type PaletteWidget, type WidgetSchema } from "../widgets";
import { is_valid_task_name, task_base_name } from "../workflow/model";

type StateTask = JsonObject & { name?: Json; widget_class_name?: Json; inputs?: Json };

const as_object = (v: Json | undefined): JsonObject => (v && typeof v === "object" && !Array.isArray(v) ? (v as JsonObject) : {});

function free_name(tasks: StateTask[], base: string): string {
  const taken = new Set(tasks.map((t) => String(t.name ?? "")));
  if (!taken.has(base)) return base;
  for (let i = 1; ; i++) if (!taken.has(`${base}_${i}`)) return `${base}_${i}`;
}

export function StateTasks({ tasks, on_change }: { tasks: StateTask[]; on_change: (tasks: StateTask[]) => void }) {
  const [widgets, set_widgets] = useState<PaletteWidget[]>([]);
  const [chosen, set_chosen] = useState("");
  const [problem, set_problem] = useState("");
  useEffect(() => {
    load_palette()
      .then((palette) => {
        set_widgets(palette.groups.flatMap((g) => g.categories.flatMap((c) => c.widgets)));
        set_problem(palette.problems.join(" "));
      })
      .catch((e) => set_problem(`The widget list could not be read: ${e instanceof Error ? e.message : String(e)}`));
  }, []);
  const schemas = useWidgetSchemas(tasks.map(schema_key).filter((w): w is string => !!w));
  const dialogs = useDialogs();
  const remove = async (i: number) => {
    const sure = await dialogs.confirm({ title: `Delete the task ${String(tasks[i].name ?? i + 1)}?`, confirm_label: "Delete task", danger: true });
    if (sure) on_change(tasks.filter((_, j) => j !== i));
  };

  const add = () => {
    const widget = widgets.find((w) => (w.widget_name || w.name) === chosen);
    if (!widget) return;
    const task: StateTask = { type: "task", name: free_name(tasks, task_base_name(widget.name)), mode: "widget", widget_class_name: widget.name, inputs: {} };
    if (widget.widget_name && widget.widget_name !== widget.name) task.widget_name = widget.widget_name;
    on_change([...tasks, task]);
  };
  const replace = (i: number, task: StateTask) => on_change(tasks.map((t, j) => (j === i ? task : t)));
  const move = (i: number, by: number) => {
    const next = [...tasks];
    [next[i], next[i + by]] = [next[i + by], next[i]];
    on_change(next);
  };

  return (
    <div className="state-tasks">
      {!tasks.length && <p className="quiet small">No tasks: the state only shows its message.</p>}
      <ol className="task-cards">
        {tasks.map((task, i) => (
          <li key={i}>
            <TaskCard
              task={task}
              others={tasks.filter((_, j) => j !== i)}
              schema={schemas[schema_key(task) ?? ""]}
              dynamic={widgets.some((w) => w.name === task.widget_class_name && w.dynamic_schema_mode === true)}
              on_change={(t) => replace(i, t)}
              on_delete={() => remove(i)}
              on_up={i > 0 ? () => move(i, -1) : undefined}
              on_down={i + 1 < tasks.length ? () => move(i, 1) : undefined}
            />
          </li>
        ))}
      </ol>
      <div className="add-row">
        <select aria-label="Widget of the new task" value={chosen} onChange={(e) => set_chosen(e.target.value)}>
          <option value="">Widget…</option>
          {widgets.map((w) => (
            <option key={w.widget_name || w.name} value={w.widget_name || w.name}>
              {w.display_name || w.name}
            </option>
          ))}
        </select>
        <button onClick={add} disabled={!chosen}>
          Add task
        </button>
      </div>
      {problem && <p className="error small">{problem}</p>}
    </div>
  );
}

function TaskCard({
  task,
  others,
  schema: fixed_schema,
  dynamic,
  on_change,
  on_delete,
  on_up,
  on_down,
}: {
  task: StateTask;
  others: StateTask[];
  schema: WidgetSchema | undefined;
  dynamic: boolean;
  on_change: (t: StateTask) => void;
  on_delete: () => void;
  on_up?: () => void;
  on_down?: () => void;
}) {
  const current = String(task.name ?? "");
  const [name, set_name] = useState(current);
  useEffect(() => set_name(current), [current]);
  const name_problem =
    name === current ? "" : !is_valid_task_name(name) ? `"${name}" is not a valid task name` : others.some((t) => t.name === name) ? `A task named "${name}" already exists` : "";
  const rename = () => !name_problem && name !== current && on_change({ ...task, name });
  const inputs = as_object(task.inputs);
  const dynamic_schema = useDynamicSchema(typeof task.widget_class_name === "string" ? task.widget_class_name : undefined, dynamic, inputs);
  const schema = dynamic_schema ?? fixed_schema;
  const form = task.mode === "widget" ? input_schema_of(schema) : null;
  return (
    <section className="task-card" aria-label={`Task ${current}`} data-task={current}>
      <div className="task-card-head">
        <label>
          Task name
          <input value={name} aria-invalid={!!name_problem} onChange={(e) => set_name(e.target.value.trim())} onBlur={rename} onKeyDown={(e) => e.key === "Enter" && rename()} />
        </label>
        <span className="quiet small">{String(task.widget_class_name ?? task.mode ?? "task")}</span>
        <span className="task-card-buttons">
          <button className="tiny" aria-label={`Move ${current} up`} disabled={!on_up} onClick={on_up}>
            ↑
          </button>
          <button className="tiny" aria-label={`Move ${current} down`} disabled={!on_down} onClick={on_down}>
            ↓
          </button>
          <button className="tiny danger" aria-label={`Delete ${current}`} onClick={on_delete}>
            ×
          </button>
        </span>
      </div>
      {name_problem && <p className="error small">{name_problem}</p>}
      <p className="quiet small">
        Outputs are read as {"{{"}
        {current}.key{"}}"} by the state's message and later tasks.
      </p>
      {schema_error(schema) !== null && task.mode === "widget" && <p className="error small">No schema for this widget: {schema_error(schema)}</p>}
      {!schema && task.mode === "widget" && typeof task.widget_class_name === "string" && <p className="quiet">Loading the widget's schema…</p>}
      {form ? (
        <SchemaForm schema={form} value={inputs} on_change={(v) => on_change({ ...task, inputs: v })} id_prefix={`state-task-${current}`} />
      ) : (
        (task.mode !== "widget" || schema) && (
          <JsonField label={`Task ${current} (JSON)`} value={task} shape="object" min_lines={3} on_change={(v) => v !== undefined && on_change(v as StateTask)} />
        )
      )}
    </section>
  );
}
