// The item lists: apps, workflows and ComfyUI bundles, with search, category and paging done
// here (the list endpoint answers every item at once), and the actions on one item.
import { useCallback, useEffect, useMemo, useState, type FormEvent } from "react";
import {
  create_item,
  delete_item,
  duplicate_item,
  edit_item,
  list_items,
  list_templates,
  save_as_template,
  type ItemType,
  type JsonObject,
  type ListItem,
} from "./api";
import { Dialog } from "./dialog";
import { ExamplePicker } from "./examples/examples";
import { WorkflowImport } from "./runs/workflow_import";
import { ErrorNote } from "./shell";

const PAGE_SIZE = 12;
const NAME_NEEDED = "A name is needed: type at least one letter or digit.";

const TITLES: Record<ItemType, string> = { app: "Apps", workflow: "Workflows", comfy_workflow: "ComfyUI bundles" };
const EMPTY: Record<ItemType, string> = {
  app: "No apps yet.",
  workflow: "No workflows yet.",
  comfy_workflow: "No ComfyUI bundles yet.",
};
const SINGULAR: Record<ItemType, string> = { app: "app", workflow: "workflow", comfy_workflow: "ComfyUI bundle" };

export function item_name(item: ListItem): string {
  const name = item.metadata.name;
  return typeof name === "string" && name ? name : "Untitled";
}

function categories_of(item: ListItem): string[] {
  const c = item.metadata.categories;
  return Array.isArray(c) ? c.filter((x): x is string => typeof x === "string") : [];
}

// The members the list adds from file times are not part of what the editor stored.
function stored_metadata(item: ListItem): JsonObject {
  const { create_time: _c, update_time: _u, ...rest } = item.metadata;
  return rest;
}

export function filter_items(items: ListItem[], search: string, category: string): ListItem[] {
  const words = search.toLowerCase().split(/\s+/).filter(Boolean);
  return items.filter((item) => {
    if (category && !categories_of(item).includes(category)) return false;
    const text = `${item_name(item)} ${item.metadata.description ?? ""} ${item.id}`.toLowerCase();
    return words.every((w) => text.includes(w));
  });
}

type Action =
  | { kind: "create" }
  | { kind: "rename"; item: ListItem }
  | { kind: "duplicate"; item: ListItem }
  | { kind: "delete"; item: ListItem }
  | { kind: "template"; item: ListItem };

export function ItemsScreen({ type }: { type: ItemType }) {
  const [items, set_items] = useState<ListItem[] | null>(null);
  const [total, set_total] = useState(0);
  const [error, set_error] = useState<unknown>(null);
  const [search, set_search] = useState("");
  const [category, set_category] = useState("");
  const [page, set_page] = useState(0);
  const [action, set_action] = useState<Action | null>(null);

  const reload = useCallback(async () => {
    try {
      const answer = await list_items(type);
      set_items(answer.data);
      set_total(answer.total);
      set_error(null);
    } catch (e) {
      set_error(e);
    }
  }, [type]);
  useEffect(() => {
    reload();
  }, [reload]);

  const all_categories = useMemo(
    () => [...new Set((items ?? []).flatMap(categories_of))].sort(),
    [items],
  );
  const shown = useMemo(() => filter_items(items ?? [], search, category), [items, search, category]);
  const pages = Math.max(1, Math.ceil(shown.length / PAGE_SIZE));
  const current = Math.min(page, pages - 1);
  const page_items = shown.slice(current * PAGE_SIZE, (current + 1) * PAGE_SIZE);
  const editable = type !== "comfy_workflow";

  const done = async () => {
    set_action(null);
    await reload();
  };

  return (
    <section className="items">
      <div className="toolbar">
        <h1>{TITLES[type]}</h1>
        {editable && (
          <div className="toolbar-actions">
            {type === "workflow" && <WorkflowImport on_error={set_error} />}
            <button className="primary" onClick={() => set_action({ kind: "create" })}>
              New {SINGULAR[type]}
            </button>
          </div>
        )}
      </div>
      <div className="filters">
        <input
          type="search"
          aria-label="Search"
          placeholder="Search by name or description"
          value={search}
          onChange={(e) => {
            set_search(e.target.value);
            set_page(0);
          }}
        />
        <select
          aria-label="Category"
          value={category}
          onChange={(e) => {
            set_category(e.target.value);
            set_page(0);
          }}
        >
          <option value="">All categories</option>
          {all_categories.map((c) => (
            <option key={c}>{c}</option>
          ))}
        </select>
      </div>
      <ErrorNote error={error} />
      {items === null && !error && <p className="quiet">Loading…</p>}
      {items !== null && shown.length === 0 && (
        <p className="quiet">{items.length ? "Nothing matches." : EMPTY[type]}</p>
      )}
      {items?.length === 0 && type !== "comfy_workflow" && <ExamplePicker type={type} />}
      <ul className="item-list" aria-label={TITLES[type]}>
        {page_items.map((item) => (
          <li key={item.id} className="item" data-id={item.id}>
            <div className="item-main">
              {editable ? (
                <a className="item-name" href={`${type}/detail?id=${encodeURIComponent(item.id)}`}>
                  {item_name(item)}
                </a>
              ) : (
                <span className="item-name">{item_name(item)}</span>
              )}
              {typeof item.metadata.description === "string" && item.metadata.description && (
                <p className="quiet">{item.metadata.description}</p>
              )}
              <p className="quiet small">
                Updated {String(item.metadata.update_time ?? "")}
                {categories_of(item).map((c) => (
                  <span key={c} className="tag">
                    {c}
                  </span>
                ))}
              </p>
            </div>
            {editable && (
              <div className="item-actions">
                <button onClick={() => set_action({ kind: "rename", item })}>Rename</button>
                <button onClick={() => set_action({ kind: "duplicate", item })}>Duplicate</button>
                {type === "app" && (
                  <button onClick={() => set_action({ kind: "template", item })}>Save as template</button>
                )}
                <button className="danger" onClick={() => set_action({ kind: "delete", item })}>
                  Delete
                </button>
              </div>
            )}
          </li>
        ))}
      </ul>
      {pages > 1 && (
        <nav className="pager" aria-label="Pages">
          <button disabled={current === 0} onClick={() => set_page(current - 1)}>
            Previous
          </button>
          <span>
            Page {current + 1} of {pages}
          </span>
          <button disabled={current >= pages - 1} onClick={() => set_page(current + 1)}>
            Next
          </button>
        </nav>
      )}
      {items !== null && total > items.length && (
        <p className="quiet small">{total - items.length} entries without a saved layout are not listed.</p>
      )}
      {action && <ActionDialog type={type} action={action} on_done={done} on_cancel={() => set_action(null)} />}
    </section>
  );
}

function ActionDialog({
  type,
  action,
  on_done,
  on_cancel,
}: {
  type: ItemType;
  action: Action;
  on_done: () => void;
  on_cancel: () => void;
}) {
  const [error, set_error] = useState<unknown>(null);
  const [busy, set_busy] = useState(false);
  const run = async (e: FormEvent, work: () => Promise<unknown>) => {
    e.preventDefault();
    set_busy(true);
    try {
      await work();
      on_done();
    } catch (err) {
      set_error(err);
      set_busy(false);
    }
  };
  const buttons = (label: string, danger = false) => (
    <div className="dialog-buttons">
      <button type="button" onClick={on_cancel}>
        Cancel
      </button>
      <button type="submit" className={danger ? "danger" : "primary"} disabled={busy}>
        {label}
      </button>
    </div>
  );

  if (action.kind === "create") {
    return <CreateDialog type={type} on_done={on_done} on_cancel={on_cancel} />;
  }
  const { item } = action;
  if (action.kind === "delete") {
    return (
      <Dialog title={`Delete ${SINGULAR[type]}`} open on_close={on_cancel}>
        <form onSubmit={(e) => run(e, () => delete_item(type, item.id))}>
          <p>
            Delete <strong>{item_name(item)}</strong> with all its versions? This cannot be undone.
          </p>
          <ErrorNote error={error} />
          {buttons("Delete", true)}
        </form>
      </Dialog>
    );
  }
  if (action.kind === "template") {
    return (
      <Dialog title="Save as template" open on_close={on_cancel}>
        <form
          onSubmit={(e) => {
            const text = String(new FormData(e.currentTarget).get("categories") ?? "");
            const categories = text.split(",").map((c) => c.trim()).filter(Boolean);
            return run(e, () => save_as_template(item.id, categories));
          }}
        >
          <label>
            Categories (comma-separated)
            <input name="categories" defaultValue={categories_of(item).join(", ")} />
          </label>
          <ErrorNote error={error} />
          {buttons("Save template")}
        </form>
      </Dialog>
    );
  }
  const renaming = action.kind === "rename";
  return (
    <Dialog title={renaming ? `Rename ${SINGULAR[type]}` : `Duplicate ${SINGULAR[type]}`} open on_close={on_cancel}>
      <form
        onSubmit={(e) => {
          const name = String(new FormData(e.currentTarget).get("name") ?? "").trim();
          if (!name) {
            e.preventDefault();
            set_error(new Error(NAME_NEEDED));
            return;
          }
          return run(e, () =>
            renaming ? edit_item(type, item.id, { ...stored_metadata(item), name }) : duplicate_item(type, item.id, name),
          );
        }}
      >
        <label>
          Name
          <input name="name" required autoFocus defaultValue={renaming ? item_name(item) : `${item_name(item)} copy`} />
        </label>
        <ErrorNote error={error} />
        {buttons(renaming ? "Rename" : "Duplicate")}
      </form>
    </Dialog>
  );
}

function CreateDialog({ type, on_done, on_cancel }: { type: ItemType; on_done: () => void; on_cancel: () => void }) {
  const [templates, set_templates] = useState<ListItem[]>([]);
  const [error, set_error] = useState<unknown>(null);
  const [busy, set_busy] = useState(false);
  useEffect(() => {
    list_templates(type).then(
      (answer) => set_templates(answer.data),
      (e) => set_error(new Error(`The templates could not be listed (${e instanceof Error ? e.message : String(e)}); a blank one can still be made.`)),
    );
  }, [type]);
  const submit = async (e: FormEvent<HTMLFormElement>) => {
    e.preventDefault();
    const form = new FormData(e.currentTarget);
    const name = String(form.get("name") ?? "").trim();
    const description = String(form.get("description") ?? "").trim();
    const template_id = String(form.get("template") ?? "");
    if (!name) {
      set_error(new Error(NAME_NEEDED));
      return;
    }
    set_busy(true);
    try {
      const answer = await create_item(type, { name, description }, template_id);
      location.href = `${type}/detail?id=${encodeURIComponent(answer.data.id)}`;
      on_done();
    } catch (err) {
      set_error(err);
      set_busy(false);
    }
  };
  return (
    <Dialog title={`New ${SINGULAR[type]}`} open on_close={on_cancel}>
      <form onSubmit={submit}>
        <label>
          Name
          <input name="name" required autoFocus />
        </label>
        <label>
          Description
          <input name="description" />
        </label>
        <label>
          Start from
          <select name="template" defaultValue="">
            <option value="">Blank</option>
            {templates.map((t) => (
              <option key={t.id} value={t.id}>
                {item_name(t)}
              </option>
            ))}
          </select>
        </label>
        <ErrorNote error={error} />
        <div className="dialog-buttons">
          <button type="button" onClick={on_cancel}>
            Cancel
          </button>
          <button type="submit" className="primary" disabled={busy}>
            Create
          </button>
        </div>
      </form>
    </Dialog>
  );
}
