// A form for a widget's inputs built from its JSON Schema. Every field also takes a `{{ }}`
// template in place of a value, since inputs are evaluated when the task runs; a field that
// holds a template shows as text whatever its schema type.
import { useState } from "react";
import { CodeEditor, type CodeLanguage } from "./code_editor";
import { JsonField } from "./json_field";
import { TemplateField, UnknownNote, useScope } from "./editor/template_field";
import type { Json, JsonObject } from "./api";

// The parts of a JSON Schema the form reads.
export type Schema = {
  type?: string;
  title?: string;
  description?: string;
  enum?: Json[];
  default?: Json;
  format?: string;
  properties?: Record<string, Schema>;
  required?: string[];
  $ref?: string;
  $defs?: Record<string, Schema>;
  anyOf?: Schema[];
  hidden?: boolean;
  visible?: boolean;
  nullable?: boolean;
  [key: string]: unknown;
};

const is_template = (v: unknown) => typeof v === "string" && v.includes("{{");

// A field's own schema: references followed, a nullable union reduced to its one real branch.
export function resolve_schema(schema: Schema, root: Schema): Schema {
  let s = schema;
  for (let depth = 0; depth < 8 && s && typeof s.$ref === "string"; depth++) {
    const name = s.$ref.replace(/^#\/\$defs\//, "");
    s = { ...(root.$defs?.[name] ?? {}), ...s, $ref: undefined };
  }
  if (Array.isArray(s.anyOf)) {
    const real = s.anyOf.filter((b) => b && b.type !== "null");
    if (real.length === 1) return { ...resolve_schema(real[0], root), ...s, anyOf: undefined, nullable: true };
  }
  return s;
}

export function field_kind(schema: Schema, name: string): string {
  if (Array.isArray(schema.enum)) return "enum";
  if (schema.type === "boolean") return "boolean";
  if (schema.type === "integer" || schema.type === "number") return "number";
  if (schema.type === "object" || schema.type === "array") return "json";
  if (schema.type === "string" && (name === "code" || schema.format === "code")) return "code";
  if (schema.type === "string") return "text";
  return "json";
}

// Text typed into a number field: a number when it reads as one, else kept as text (a template).
export function number_or_text(text: string): Json {
  const trimmed = text.trim();
  if (trimmed !== "" && !Number.isNaN(Number(trimmed)) && /^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/.test(trimmed)) {
    return Number(trimmed);
  }
  return text;
}

const json_text = (v: unknown) => (v === undefined ? "" : typeof v === "string" ? v : JSON.stringify(v, null, 2));

export function SchemaForm({
  schema,
  value,
  on_change,
  id_prefix,
}: {
  schema: Schema;
  value: JsonObject;
  on_change: (value: JsonObject) => void;
  id_prefix: string;
}) {
  const properties = schema.properties ?? {};
  const required = schema.required ?? [];
  const extra = Object.keys(value).filter((k) => !(k in properties));
  const set = (key: string, v: Json | undefined) => {
    const next = { ...value };
    if (v === undefined) delete next[key];
    else next[key] = v;
    on_change(next);
  };
  return (
    <div className="schema-form">
      {Object.entries(properties)
        .filter(([, raw]) => !raw?.hidden && raw?.visible !== false)
        .map(([name, raw]) => (
        <Field
          key={name}
          id={`${id_prefix}-${name}`}
          name={name}
          schema={resolve_schema(raw, schema)}
          required={required.includes(name)}
          value={value[name]}
          language={value.language === "javascript" ? "javascript" : "python"}
          on_change={(v) => set(name, v)}
        />
      ))}
      {extra.map((name) => (
        <Field
          key={name}
          id={`${id_prefix}-${name}`}
          name={name}
          schema={{ title: name }}
          required={false}
          value={value[name]}
          language="python"
          on_change={(v) => set(name, v)}
        />
      ))}
    </div>
  );
}

function Field({
  id,
  name,
  schema,
  required,
  value,
  language,
  on_change,
}: {
  id: string;
  name: string;
  schema: Schema;
  required: boolean;
  value: Json | undefined;
  language: CodeLanguage;
  on_change: (v: Json | undefined) => void;
}) {
  const kind = field_kind(schema, name);
  const scope = useScope();
  // A whole-value template ("{{ … }}" as the field's text) in place of a value of the field's
  // type; templates inside a JSON value leave it JSON.
  const [as_template, set_as_template] = useState(is_template(value) && kind !== "text" && kind !== "code");
  const title = schema.title ?? name;
  const shown = value === undefined ? schema.default : value;
  const can_template = kind === "enum" || kind === "boolean" || kind === "number" || kind === "json";
  const toggle = () => {
    // Leaving a template for a JSON value: the template text is no JSON value to start from.
    if (as_template && kind === "json" && typeof value === "string") on_change(undefined);
    set_as_template(!as_template);
  };

  let control;
  if (as_template) {
    control = <TemplateField id={id} value={typeof shown === "string" ? shown : json_text(shown)} on_change={on_change} placeholder="{{ expression }}" />;
  } else if (kind === "enum") {
    const options: Json[] = schema.enum ?? [];
    const index = options.findIndex((o) => JSON.stringify(o) === JSON.stringify(shown));
    control = (
      <select id={id} value={index < 0 ? "" : String(index)} onChange={(e) => on_change(e.target.value === "" ? undefined : options[Number(e.target.value)])}>
        {index < 0 && <option value="">—</option>}
        {options.map((o, i) => (
          <option key={i} value={String(i)}>
            {String(o)}
          </option>
        ))}
      </select>
    );
  } else if (kind === "boolean") {
    control = <input id={id} type="checkbox" role="switch" className="switch" checked={shown === true} onChange={(e) => on_change(e.target.checked)} />;
  } else if (kind === "number") {
    control = (
      <input
        id={id}
        inputMode="decimal"
        value={shown === undefined || shown === null ? "" : String(shown)}
        onChange={(e) => on_change(e.target.value === "" ? undefined : number_or_text(e.target.value))}
      />
    );
  } else if (kind === "code") {
    const code = typeof shown === "string" ? shown : "";
    control = (
      <>
        <CodeEditor label={title} language={language} value={code} on_change={on_change} min_lines={6} />
        <UnknownNote text={code} scope={scope} />
      </>
    );
  } else if (kind === "text") {
    control = (
      <TemplateField
        id={id}
        multiline
        rows={typeof shown === "string" && shown.includes("\n") ? 4 : 1}
        placeholder={shown === null && schema.nullable ? "none" : ""}
        value={typeof shown === "string" ? shown : shown === null ? "" : json_text(shown)}
        on_change={(text) => on_change(text === "" && schema.nullable ? null : text)}
      />
    );
  } else {
    const shape = schema.type === "object" ? "object" : schema.type === "array" ? "array" : "any";
    control = <JsonField label={title} value={shown} on_change={on_change} shape={shape} optional min_lines={2} />;
  }

  return (
    <div className={`field field-${kind}`} data-field={name}>
      <div className="field-head">
        <label htmlFor={id}>
          {title}
          {required && <span aria-label="required"> *</span>}
        </label>
        {can_template && (
          <button type="button" className="tiny" aria-pressed={as_template} aria-label={`${title}: use a {{ }} expression`} title="Use a {{ }} expression" onClick={toggle}>
            {"{{ }}"}
          </button>
        )}
      </div>
      {control}
      {schema.description && <p className="quiet small">{schema.description}</p>}
    </div>
  );
}
