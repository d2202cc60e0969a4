// The widget catalogue as the editors use it: the palette (widgets grouped by category, with the
// registry's uncategorised widgets under "Other") and the input schemas of widgets, fetched once
// each per editor.
import { useEffect, useMemo, useState } from "react";
import { all_widgets, local_widgets, platform_widgets, widget_schemas, type JsonObject, type SchemaRequest, type WidgetSchemaRecord } from "./api";
import type { Schema } from "./schema_form";

export type PaletteWidget = { name: string; display_name: string; widget_name: string; dynamic_schema_mode?: boolean };
export type PaletteGroup = { title: string; categories: { name: string; widgets: PaletteWidget[] }[] };
export type WidgetSchema = WidgetSchemaRecord;

// The class that runs the maker's platform widgets; a task names the platform widget as its
// widget_name ("@brannic/<id>").
export const PLATFORM_CALLER = "BrannicAnyWidgetCallerWidget";

// The catalogue's group of custom widget packages that failed to load: shown as load errors,
// never offered as tasks.
const LOAD_ERRORS = "Custom Widget Errors";

export type LoadError = { package: string; message: string };
export type Palette = { groups: PaletteGroup[]; load_errors: LoadError[]; problems: string[] };

const reason = (r: PromiseSettledResult<unknown>) => (r.status === "rejected" ? (r.reason instanceof Error ? r.reason.message : String(r.reason)) : "");

export async function load_palette(): Promise<Palette> {
  const [local, all, platform] = await Promise.allSettled([local_widgets(), all_widgets(), platform_widgets()]);
  const problems: string[] = [];
  if (local.status === "rejected") problems.push(`The studio's widgets could not be listed: ${reason(local)}`);
  if (platform.status === "rejected") problems.push(`The platform's widgets could not be listed: ${reason(platform)}`);
  const load_errors: LoadError[] = [];
  const groups: PaletteGroup[] = [];
  for (const g of local.status === "fulfilled" ? local.value.widget_list : []) {
    if (g.title === LOAD_ERRORS) {
      for (const c of g.items) for (const w of c.children) load_errors.push({ package: c.name, message: w.display_name });
      continue;
    }
    groups.push({
      title: g.title,
      categories: g.items.map((c) => ({ name: c.name, widgets: c.children.map((w) => ({ ...w, widget_name: w.widget_name ?? w.name })) })),
    });
  }
  const listed = new Set(groups.flatMap((g) => g.categories.flatMap((c) => c.widgets.map((w) => w.name))));
  // Widgets the registry holds without a category (the code runner among them) and that are
  // neither callers of other widgets nor packages that failed to load.
  const rest: PaletteWidget[] = (all.status === "fulfilled" ? all.value.widget_list : [])
    .filter((w) => !listed.has(w.name) && !/AnyWidgetCaller/.test(w.name) && !w.name.endsWith(":load_error"))
    .map((w) => ({ name: w.name, display_name: w.display_name, widget_name: w.name }));
  if (rest.length) groups.push({ title: "Other", categories: [{ name: "Other", widgets: rest }] });
  // The platform's widgets, by usage, after the studio's own.
  for (const g of platform.status === "fulfilled" ? platform.value.widget_list : []) {
    const widgets: PaletteWidget[] = g.items
      .filter((w): w is { widget_name: string; display_name?: string } => typeof w.widget_name === "string")
      .map((w) => ({ name: PLATFORM_CALLER, display_name: String(w.display_name ?? w.widget_name), widget_name: w.widget_name }));
    if (widgets.length) groups.push({ title: `Platform: ${g.title}`, categories: [{ name: String(g.title), widgets }] });
  }
  return { groups, load_errors, problems };
}

// Where a task's schema is filed: the platform widget it names, or its widget class.
export function schema_key(task: object): string | undefined {
  const { widget_class_name, widget_name } = task as Record<string, unknown>;
  if (widget_class_name === PLATFORM_CALLER && typeof widget_name === "string") return widget_name;
  return typeof widget_class_name === "string" ? widget_class_name : undefined;
}

const schema_request = (key: string): SchemaRequest => (key.startsWith("@brannic/") ? { widget_name: PLATFORM_CALLER, brannic_widget_name: key } : { widget_name: key });

// The schemas of `names` (schema keys: widget class names, or "@brannic/<id>" for platform
// widgets), each asked for once; a widget without one maps to {error}.
export function useWidgetSchemas(names: string[]): Record<string, WidgetSchema> {
  const [schemas, set_schemas] = useState<Record<string, WidgetSchema>>({});
  const key = useMemo(() => [...new Set(names)].sort().join("\n"), [names]);
  useEffect(() => {
    const missing = key ? key.split("\n").filter((w) => !(w in schemas)) : [];
    if (!missing.length) return;
    widget_schemas(missing.map(schema_request))
      .then((answer) => set_schemas((s) => ({ ...s, ...Object.fromEntries(missing.map((w) => [w, answer.schemas?.[w] ?? { error: "no schema" }])) })))
      .catch((e) => set_schemas((s) => ({ ...s, ...Object.fromEntries(missing.map((w) => [w, { error: e instanceof Error ? e.message : String(e) }])) })));
  }, [key, schemas]);
  return schemas;
}

// The record a task's inputs follow: the first of several alternatives, or the only one.
export function input_schema_of(schema: WidgetSchema | undefined): Schema | null {
  if (!schema || "error" in schema || !schema.input_schema) return null;
  return (schema.multi_input_schema ? Object.values(schema.input_schema)[0] : schema.input_schema) as Schema;
}

// The widgets whose schema depends on the task's inputs (their class's dynamic_schema_mode).
export function dynamic_widgets(groups: PaletteGroup[]): Set<string> {
  return new Set(groups.flatMap((g) => g.categories.flatMap((c) => c.widgets.filter((w) => w.dynamic_schema_mode === true).map((w) => w.name))));
}

// The schema of a widget whose class offers one per request: asked again, shortly after the
// task's inputs stop changing, with the inputs as the request's further members. Null for other
// widgets and until the first answer.
export function useDynamicSchema(widget: string | undefined, dynamic: boolean, inputs: JsonObject): WidgetSchema | null {
  const [schema, set_schema] = useState<WidgetSchema | null>(null);
  const request = JSON.stringify(inputs);
  useEffect(() => {
    if (!widget || !dynamic) {
      set_schema(null);
      return;
    }
    let current = true;
    const timer = setTimeout(() => {
      widget_schemas([{ ...(JSON.parse(request) as JsonObject), widget_name: widget }])
        .then((answer) => current && set_schema(answer.schemas?.[widget] ?? { error: "no schema" }))
        .catch((e) => current && set_schema({ error: e instanceof Error ? e.message : String(e) }));
    }, 400);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [widget, dynamic, request]);
  return schema;
}

// Why a widget has no schema, or null when it has one.
export function schema_error(schema: WidgetSchema | undefined | null): string | null {
  return schema && "error" in schema && typeof schema.error === "string" ? schema.error : null;
}
