// The widget catalogue as the editors use it: the palette (widgets grouped by category, with the
// registry's uncategorised widgets under "Other") and the input schemas of widgets, fetched once
// each per editor.
import { useEffect, useMemo, useState } from "react";
import { get, post, type JsonObject } from "./api";
import type { Schema } from "./schema_form";

export type PaletteWidget = { name: string; display_name: string; widget_name: string; dynamic_schema_mode?: boolean };
export type PaletteGroup = { title: string; categories: { name: string; widgets: PaletteWidget[] }[] };
export type WidgetSchema = Schema | { error: string };

// The class that runs the maker's platform widgets; a task names the platform widget as its
// widget_name ("@brannic/<id>").
export const PLATFORM_CALLER = "BrannicAnyWidgetCallerWidget";

export async function load_palette(): Promise<PaletteGroup[]> {
  const [local, all, platform] = await Promise.all([
    get<any>("/api/widget/get_local_widget_list").catch(() => null),
    get<any>("/api/workflow/get_widget_list").catch(() => null),
    get<any>("/api/widget/get_brannic_widget_list").catch(() => null),
  ]);
  const groups: PaletteGroup[] = (local?.widget_list ?? []).map((g: any) => ({
    title: g.title,
    categories: (g.items ?? []).map((c: any) => ({ name: c.name, widgets: c.children ?? [] })),
  }));
  const listed = new Set(groups.flatMap((g) => g.categories.flatMap((c) => c.widgets.map((w) => w.name))));
  // Widgets the registry holds without a category (the code runner among them) and that are
  // not callers of other widgets.
  const rest: PaletteWidget[] = (all?.widget_list ?? [])
    .filter((w: any) => !listed.has(w.name) && !/AnyWidgetCaller/.test(w.name))
    .map((w: any) => ({ name: w.name, display_name: w.display_name, widget_name: w.name }));
  if (rest.length) groups.push({ title: "Other", categories: [{ name: "Other", widgets: rest }] });
  // The platform's widgets, by usage, after the studio's own.
  for (const g of platform?.widget_list ?? []) {
    const widgets: PaletteWidget[] = (g.items ?? [])
      .filter((w: any) => typeof w.widget_name === "string")
      .map((w: any) => ({ name: PLATFORM_CALLER, display_name: String(w.display_name ?? w.widget_name), widget_name: w.widget_name }));
    if (widgets.length) groups.push({ title: `Platform: ${g.title}`, categories: [{ name: String(g.title), widgets }] });
  }
  return groups;
}

// Where a task's schema is filed: the platform widget it names, or its widget class.
export function schema_key(task: object): string | undefined {
  const { widget_class_name, widget_name } = task as Record<string, unknown>;
  if (widget_class_name === PLATFORM_CALLER && typeof widget_name === "string") return widget_name;
  return typeof widget_class_name === "string" ? widget_class_name : undefined;
}

const schema_request = (key: string) => (key.startsWith("@brannic/") ? { widget_name: PLATFORM_CALLER, brannic_widget_name: key } : { widget_name: key });

// The schemas of `names` (schema keys: widget class names, or "@brannic/<id>" for platform
// widgets), each asked for once; a widget without one maps to {error}.
export function useWidgetSchemas(names: string[]): Record<string, WidgetSchema> {
  const [schemas, set_schemas] = useState<Record<string, WidgetSchema>>({});
  const key = useMemo(() => [...new Set(names)].sort().join("\n"), [names]);
  useEffect(() => {
    const missing = key ? key.split("\n").filter((w) => !(w in schemas)) : [];
    if (!missing.length) return;
    post<{ schemas: Record<string, any> }>("/api/workflow/get_batch_widget_schema", { widget_list: missing.map(schema_request) })
      .then((answer) => set_schemas((s) => ({ ...s, ...Object.fromEntries(missing.map((w) => [w, answer.schemas?.[w] ?? { error: "no schema" }])) })))
      .catch((e) => set_schemas((s) => ({ ...s, ...Object.fromEntries(missing.map((w) => [w, { error: String(e) }])) })));
  }, [key, schemas]);
  return schemas;
}

// The record a task's inputs follow: the first of several alternatives, or the only one.
export function input_schema_of(schema: WidgetSchema | undefined): Schema | null {
  if (!schema || !("input_schema" in schema)) return null;
  return schema.multi_input_schema ? (Object.values(schema.input_schema)[0] as Schema) : schema.input_schema;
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
      post<{ schemas: Record<string, any> }>("/api/workflow/get_batch_widget_schema", { widget_list: [{ ...JSON.parse(request), widget_name: widget }] })
        .then((answer) => current && set_schema(answer.schemas?.[widget] ?? { error: "no schema" }))
        .catch((e) => current && set_schema({ error: String(e) }));
    }, 400);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [widget, dynamic, request]);
  return schema;
}
