// The side panels of the app editor: one state (its message, buttons, transitions, inputs,
// outputs and tasks) and the app itself (its states, initial state, global transitions and
// context).
import { useState, type FormEvent } from "react";
import type { Json, JsonObject } from "../api";
import { Dialog, useDialogs } from "../dialog";
import { TemplateField } from "../editor/template_field";
import { JsonField } from "../json_field";
import { StateTasks } from "./state_tasks";
import { buttons_of, cases_of, event_name_problem, is_valid_state_name, type AutomataDoc, type State } from "./model";

const as_object = (v: Json | undefined): JsonObject => (v && typeof v === "object" && !Array.isArray(v) ? v : {});

// A JSON member of a state or of the app, with its heading.
function MemberField({ label, value, on_change, shape }: { label: string; value: Json | undefined; on_change: (v: Json) => void; shape: "object" | "array" }) {
  return (
    <div className="field" data-field={label}>
      <div className="field-head">
        <span className="field-label">{label}</span>
      </div>
      <JsonField label={label} value={value ?? (shape === "array" ? [] : {})} shape={shape} on_change={(v) => v !== undefined && on_change(v)} />
    </div>
  );
}

function TransitionsEditor({ doc, transitions, on_change, label }: { doc: AutomataDoc; transitions: JsonObject; on_change: (t: JsonObject) => void; label: string }) {
  const [event, set_event] = useState("");
  const [target, set_target] = useState("");
  const problem = event ? event_name_problem(event) || (event in transitions ? `${event} already has a transition` : "") : "";
  const states = doc.states.map((s) => s.name);
  return (
    <div className="transitions" aria-label={label}>
      <table className="io-table">
        <tbody>
          {Object.entries(transitions).map(([name, t]) => {
            const cases = cases_of(t);
            const single = cases.length === 1;
            return (
              <tr key={name} data-event={name}>
                <th scope="row">{name}</th>
                <td>
                  {single ? (
                    <select aria-label={`Target of ${name}`} value={cases[0].target} onChange={(e) => on_change({ ...transitions, [name]: { ...cases[0], target: e.target.value } as JsonObject })}>
                      {!states.includes(cases[0].target) && <option value={cases[0].target}>{cases[0].target} (missing)</option>}
                      {states.map((s) => (
                        <option key={s}>{s}</option>
                      ))}
                    </select>
                  ) : (
                    <span className="quiet small">{cases.length} conditional cases (edit in JSON)</span>
                  )}
                </td>
                <td>
                  {single && (
                    <TemplateField
                      label={`Condition of ${name}`}
                      placeholder="{{True}}"
                      value={typeof cases[0].condition === "string" ? cases[0].condition : ""}
                      on_change={(text) => {
                        const { condition: _old, ...rest } = cases[0];
                        on_change({ ...transitions, [name]: (text ? { ...rest, condition: text } : rest) as JsonObject });
                      }}
                    />
                  )}
                </td>
                <td>
                  <button className="tiny danger" aria-label={`Remove transition ${name}`} onClick={() => {
                    const { [name]: _gone, ...rest } = transitions;
                    on_change(rest);
                  }}>
                    ×
                  </button>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      <div className="add-row">
        <input aria-label={`New ${label} event`} list="event-names" placeholder="event (CHAT, ALWAYS, …)" value={event} onChange={(e) => set_event(e.target.value.trim())} />
        <select aria-label={`New ${label} target`} value={target} onChange={(e) => set_target(e.target.value)}>
          <option value="">target…</option>
          {states.map((s) => (
            <option key={s}>{s}</option>
          ))}
        </select>
        <button
          disabled={!event || !target || !!problem}
          onClick={() => {
            on_change({ ...transitions, [event]: { target } });
            set_event("");
            set_target("");
          }}
        >
          Add
        </button>
      </div>
      {problem && <p className="error small">{problem}</p>}
      <datalist id="event-names">
        <option value="CHAT" />
        <option value="ALWAYS" />
      </datalist>
    </div>
  );
}

export function StatePanel({ doc, state, on_change, on_rename, on_delete }: { doc: AutomataDoc; state: State; on_change: (d: AutomataDoc) => void; on_rename: (a: string, b: string) => void; on_delete: () => void }) {
  const [name, set_name] = useState(state.name);
  const name_problem =
    name === state.name ? "" : !is_valid_state_name(name) ? `"${name}" is not a valid state name` : doc.states.some((s) => s.name === name) ? `A state named "${name}" already exists` : "";
  const update = (patch: JsonObject) => on_change({ ...doc, states: doc.states.map((s) => (s.name === state.name ? ({ ...s, ...patch } as State) : s)) });
  const render = as_object(state.render);
  const properties = as_object(state.properties);
  const transitions = as_object(state.transitions);
  const buttons = buttons_of(state);
  const set_buttons = (rows: { content: string; event: string }[]) => update({ render: { ...render, buttons: rows.map((b) => ({ content: b.content, on_click: b.event })) } });
  const rename = () => !name_problem && name !== state.name && on_rename(state.name, name);
  const dialogs = useDialogs();
  const ask_delete = async () => {
    const sure = await dialogs.confirm({ title: `Delete the state ${state.name}?`, message: <p>The transitions into it are deleted with it.</p>, confirm_label: "Delete state", danger: true });
    if (sure) on_delete();
  };
  return (
    <div className="state-panel">
      <label>
        State name
        <input value={name} aria-invalid={!!name_problem} onChange={(e) => set_name(e.target.value.trim())} onBlur={rename} onKeyDown={(e) => e.key === "Enter" && rename()} />
      </label>
      {name_problem && <p className="error small">{name_problem}</p>}
      <label className="inline">
        <input type="checkbox" role="switch" className="switch" checked={doc.initial === state.name} onChange={(e) => on_change({ ...doc, initial: e.target.checked ? state.name : "" })} />
        The app starts here
      </label>
      <label className="inline">
        <input type="checkbox" role="switch" className="switch" checked={properties.is_final === true} onChange={(e) => update({ properties: { ...properties, is_final: e.target.checked } })} />
        Final state
      </label>
      <label>
        Kind
        <select value={String(state.type ?? "state")} onChange={(e) => update({ type: e.target.value })}>
          <option value="state">state</option>
          <option value="form">form (inputs come from a form)</option>
          <option value="dispatcher">dispatcher (only routes on)</option>
        </select>
      </label>
      <h2>Message</h2>
      <label>
        Text
        <TemplateField label="Message text" multiline rows={3} value={typeof render.text === "string" ? render.text : ""} on_change={(text) => update({ render: { ...render, text } })} />
      </label>
      <label>
        Image
        <TemplateField label="Message image" placeholder="address, path or {{ }}" value={typeof render.image === "string" ? render.image : ""} on_change={(text) => update({ render: { ...render, image: text || null } })} />
      </label>
      <h2>Buttons</h2>
      {buttons.map((b, i) => (
        <div className="add-row" key={i} data-button={i}>
          <input aria-label={`Label of button ${i + 1}`} value={b.content} onChange={(e) => set_buttons(buttons.map((x, j) => (j === i ? { ...x, content: e.target.value } : x)))} />
          <input aria-label={`Event of button ${i + 1}`} value={b.event} onChange={(e) => set_buttons(buttons.map((x, j) => (j === i ? { ...x, event: e.target.value.trim() } : x)))} />
          <button className="tiny danger" aria-label={`Remove button ${i + 1}`} onClick={() => set_buttons(buttons.filter((_, j) => j !== i))}>
            ×
          </button>
          {b.event && !(b.event in transitions) && !(b.event in doc.transitions) && <p className="error small">No transition for the event {b.event} yet: add one below.</p>}
        </div>
      ))}
      <button onClick={() => set_buttons([...buttons, { content: "Button", event: `event_${buttons.length + 1}` }])}>Add button</button>
      <h2>Transitions</h2>
      <TransitionsEditor doc={doc} transitions={transitions} label="transition" on_change={(t) => update({ transitions: t })} />
      <h2>Inputs and outputs</h2>
      <MemberField label="Inputs" value={state.inputs} shape="object" on_change={(v) => update({ inputs: v })} />
      <MemberField label="Outputs" value={state.outputs} shape="object" on_change={(v) => update({ outputs: v })} />
      <h2>Tasks</h2>
      <StateTasks
        tasks={(Array.isArray(state.blocks) ? state.blocks : Object.values(as_object(state.blocks))).filter((t): t is JsonObject => !!t && typeof t === "object" && !Array.isArray(t))}
        on_change={(tasks) => update({ blocks: tasks })}
      />
      <div className="dialog-buttons left">
        <button className="danger" onClick={ask_delete}>
          Delete state
        </button>
      </div>
    </div>
  );
}

export function AppPanel({ doc, on_change, on_select }: { doc: AutomataDoc; on_change: (d: AutomataDoc) => void; on_select: (id: string) => void }) {
  return (
    <div className="app-panel">
      <h2>States</h2>
      <ul className="task-list">
        {doc.states.map((s) => (
          <li key={s.name}>
            <button className="link" onClick={() => on_select(s.name)}>
              {s.name}
            </button>
            {doc.initial === s.name && <span className="quiet small"> (start)</span>}
          </li>
        ))}
        {!doc.states.length && <li className="quiet">No states yet: use Add state.</li>}
      </ul>
      <label>
        Initial state
        <select value={doc.initial} onChange={(e) => on_change({ ...doc, initial: e.target.value })}>
          <option value="">—</option>
          {doc.states.map((s) => (
            <option key={s.name}>{s.name}</option>
          ))}
        </select>
      </label>
      <h2>Global transitions</h2>
      <p className="quiet small">Taken from any state without a transition of its own for the event.</p>
      <TransitionsEditor doc={doc} transitions={doc.transitions} label="global transition" on_change={(t) => on_change({ ...doc, transitions: t })} />
      <MemberField label="Context" value={doc.context} shape="object" on_change={(v) => on_change({ ...doc, context: v as JsonObject })} />
    </div>
  );
}

// The picker a drag from one state to another opens: the event that takes the app there.
export function TransitionPicker({
  doc,
  source,
  target,
  on_choose,
  on_close,
}: {
  doc: AutomataDoc;
  source: string;
  target: string;
  on_choose: (event: string) => string;
  on_close: () => void;
}) {
  const state = doc.states.find((s) => s.name === source);
  const offered = [...new Set(["ALWAYS", "CHAT", ...(state ? buttons_of(state).map((b) => b.event).filter(Boolean) : [])])];
  const [choice, set_choice] = useState(offered[0]);
  const [other, set_other] = useState("");
  const [problem, set_problem] = useState("");
  const event = choice === "" ? other : choice;
  const submit = (e: FormEvent) => {
    e.preventDefault();
    set_problem(on_choose(event));
  };
  return (
    <Dialog title={`Add a transition from ${state ? source : "any state"} to ${target}`} open on_close={on_close}>
      <form onSubmit={submit} noValidate>
        <label>
          Event
          <select value={choice} autoFocus onChange={(e) => set_choice(e.target.value)}>
            {offered.map((name) => (
              <option key={name} value={name}>
                {name === "ALWAYS" ? "ALWAYS (straight on, without waiting)" : name === "CHAT" ? "CHAT (a chat message)" : name}
              </option>
            ))}
            <option value="">another event…</option>
          </select>
        </label>
        {choice === "" && (
          <label>
            Event name
            <input value={other} onChange={(e) => set_other(e.target.value.trim())} />
          </label>
        )}
        {problem && (
          <p className="error small" role="alert">
            {problem}
          </p>
        )}
        <div className="dialog-buttons">
          <button type="button" onClick={on_close}>
            Cancel
          </button>
          <button type="submit" className="primary">
            Add transition
          </button>
        </div>
      </form>
    </Dialog>
  );
}
