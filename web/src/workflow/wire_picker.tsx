// The picker a drag between two tasks opens: which output of the first task goes into which input
// of the second. Choosing puts `{{task.key}}` into that input (or `{{input}}` when the drag starts
// at the workflow's inputs); when the drag ends at the outputs node, into a workflow output.
import { useState, type FormEvent } from "react";
import type { JsonObject } from "../api";
import { Dialog } from "../dialog";
import { field_kind, resolve_schema, type Schema } from "../schema_form";
import { END, START, is_valid_task_name, type WorkflowDoc } from "./model";

export type WireRequest = { source: string; target: string };
export type WireChoice = { input: string; reference: string; text_field: boolean };

const node_name = (id: string) => (id === START ? "the workflow's inputs" : id === END ? "the workflow's outputs" : id);

export function WirePicker({
  doc,
  request,
  output_keys,
  input_schema,
  on_choose,
  on_close,
}: {
  doc: WorkflowDoc;
  request: WireRequest;
  output_keys: string[];
  input_schema: Schema | null;
  on_choose: (choice: WireChoice) => void;
  on_close: () => void;
}) {
  const { source, target } = request;
  const outputs = source === START ? Object.keys(doc.inputs) : output_keys;
  const task = doc.blocks.find((t) => t.name === target);
  const written = task?.inputs && typeof task.inputs === "object" && !Array.isArray(task.inputs) ? Object.keys(task.inputs as JsonObject) : [];
  const properties = Object.entries(input_schema?.properties ?? {}).filter(([, s]) => !s?.hidden && s?.visible !== false);
  const inputs = target === END ? Object.keys(doc.outputs) : [...new Set([...properties.map(([k]) => k), ...written])];
  const [output, set_output] = useState(outputs[0] ?? "");
  // The input offered first: the first one still empty that takes free text, else the first.
  const empty_text = properties.find(([k, s]) => !written.includes(k) && !Array.isArray(s?.enum))?.[0];
  const [input, set_input] = useState(target === END ? (outputs[0] ?? "") : (empty_text ?? inputs[0] ?? ""));
  const reference = source === START ? `{{${output}}}` : `{{${source}.${output}}}`;
  const problem = !output
    ? source === START
      ? "The workflow has no inputs yet: add one in the Workflow tab."
      : "Name the output to read."
    : !input
      ? "Choose the input to fill."
      : target === END && !is_valid_task_name(input)
        ? `"${input}" is not a valid output name.`
        : "";
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (problem) return;
    const schema = properties.find(([k]) => k === input)?.[1];
    const kind = schema ? field_kind(resolve_schema(schema, input_schema ?? {}), input) : "text";
    on_choose({ input, reference, text_field: kind === "text" || kind === "code" });
  };
  return (
    <Dialog title={`Connect ${node_name(source)} to ${node_name(target)}`} open on_close={on_close}>
      <form onSubmit={submit} noValidate className="wire-picker">
        <label>
          {source === START ? "Workflow input" : `Output of ${source}`}
          {outputs.length ? (
            <select value={output} onChange={(e) => set_output(e.target.value)} autoFocus>
              {outputs.map((k) => (
                <option key={k}>{k}</option>
              ))}
            </select>
          ) : (
            <input value={output} onChange={(e) => set_output(e.target.value.trim())} placeholder="output key" autoFocus />
          )}
        </label>
        <label>
          {target === END ? "Workflow output" : `Input of ${target}`}
          {target === END ? (
            <>
              <input value={input} list="wire-outputs" onChange={(e) => set_input(e.target.value.trim())} />
              <datalist id="wire-outputs">
                {inputs.map((k) => (
                  <option key={k} value={k} />
                ))}
              </datalist>
            </>
          ) : inputs.length ? (
            <select value={input} onChange={(e) => set_input(e.target.value)}>
              {inputs.map((k) => (
                <option key={k}>{k}</option>
              ))}
            </select>
          ) : (
            <input value={input} onChange={(e) => set_input(e.target.value.trim())} placeholder="input name" />
          )}
        </label>
        <p className="quiet small">
          Puts <code>{reference}</code> into {target === END ? "that output" : "that input"}.
        </p>
        {problem && <p className="error small">{problem}</p>}
        <div className="dialog-buttons">
          <button type="button" onClick={on_close}>
            Cancel
          </button>
          <button type="submit" className="primary" disabled={!!problem}>
            Connect
          </button>
        </div>
      </form>
    </Dialog>
  );
}
