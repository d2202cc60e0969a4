// A JSON value edited as text. The text stays as the person typed it, cursor and all: the value
// is handed on whenever the text parses (and has the expected shape), and an inline note says
// what is wrong while it does not. A new value from outside (another field, the JSON view, an
// opened version) replaces the text.
import { useState } from "react";
import type { Json } from "./api";
import { CodeEditor } from "./code_editor";

export type JsonShape = "object" | "array" | "any";

export const json_text = (v: Json | undefined) => (v === undefined ? "" : JSON.stringify(v, null, 2));

// What is wrong with a text as a JSON value of `shape`, or "" when nothing is. Empty text is
// allowed when `optional`.
export function json_problem(text: string, shape: JsonShape, optional = false): string {
  if (!text.trim()) return optional ? "" : "not valid JSON: the field is empty";
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (e) {
    return `not valid JSON: ${e instanceof Error ? e.message : String(e)}`;
  }
  if (shape === "object" && !(value && typeof value === "object" && !Array.isArray(value))) return "not applied: this must be a JSON object ({ … })";
  if (shape === "array" && !Array.isArray(value)) return "not applied: this must be a JSON array ([ … ])";
  return "";
}

const same = (a: Json | undefined, b: Json | undefined) => JSON.stringify(a) === JSON.stringify(b);

export function JsonField({
  label,
  value,
  on_change,
  shape = "any",
  optional = false,
  min_lines = 2,
  normalize,
}: {
  label: string;
  value: Json | undefined;
  // Called with the parsed value, or undefined for an emptied optional field.
  on_change: (value: Json | undefined) => void;
  shape?: JsonShape;
  optional?: boolean;
  min_lines?: number;
  // What the owner makes of a value it is handed, when it adds to it (the document views).
  normalize?: (value: Json) => Json;
}) {
  const [text, set_text] = useState(() => json_text(value));
  const [shown_for, set_shown_for] = useState<Json | undefined>(value);
  const [problem, set_problem] = useState("");
  // A value that did not come from this text: show it.
  if (!same(value, shown_for)) {
    set_shown_for(value);
    set_text(json_text(value));
    set_problem("");
  }
  const edit = (next: string) => {
    set_text(next);
    const wrong = json_problem(next, shape, optional);
    set_problem(wrong);
    if (wrong) return;
    const parsed: Json | undefined = next.trim() ? (JSON.parse(next) as Json) : undefined;
    set_shown_for(parsed !== undefined && normalize ? normalize(parsed) : parsed);
    on_change(parsed);
  };
  return (
    <>
      <CodeEditor label={label} language="json" value={text} on_change={edit} min_lines={min_lines} invalid={!!problem} />
      {problem && (
        <p className="error small" role="status">
          {problem}
        </p>
      )}
    </>
  );
}
