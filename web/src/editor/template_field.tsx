// A text field that takes `{{ }}` templates: typing "{{" opens a list of what is in reach there
// (arrows move, Enter or Tab takes one, Escape closes it), and names nothing provides are noted
// under the field. The text is kept as typed either way: an unknown name still saves.
import { createContext, useContext, useId, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { insert_reference, matching, open_reference, unknown_names, type Reference, type Scope } from "./references";

// The fields of an editor read their scope from here; without one nothing is offered or marked.
export const ScopeContext = createContext<Scope | null>(null);
export const useScope = () => useContext(ScopeContext);

export function ScopeProvider({ scope, children }: { scope: Scope | null; children: ReactNode }) {
  return <ScopeContext.Provider value={scope}>{children}</ScopeContext.Provider>;
}

// The note under a field that names unknown references.
export function UnknownNote({ text, scope }: { text: string; scope: Scope | null }) {
  const unknown = scope ? unknown_names(text, scope) : [];
  if (!unknown.length) return null;
  return (
    <p className="ref-note small" role="note">
      {unknown.length === 1 ? "Unknown reference " : "Unknown references "}
      {unknown.map((n, i) => (
        <span key={n}>
          {i > 0 && ", "}
          <span className="unknown-ref">{n}</span>
        </span>
      ))}
      : nothing by {unknown.length === 1 ? "that name" : "those names"} is in reach here; the template is kept and shows the name's own text when it runs.
    </p>
  );
}

type Props = {
  id?: string;
  label?: string;
  value: string;
  on_change: (text: string) => void;
  multiline?: boolean;
  rows?: number;
  placeholder?: string;
  invalid?: boolean;
};

export function TemplateField({ id, label, value, on_change, multiline = false, rows = 1, placeholder, invalid }: Props) {
  const scope = useScope();
  const list_id = useId();
  const field = useRef<HTMLInputElement & HTMLTextAreaElement>(null);
  const [offer, set_offer] = useState<{ from: number; typed: string; options: Reference[] } | null>(null);
  const [active, set_active] = useState(0);
  const caret_after = useRef<number | null>(null);

  // The caret is put after an inserted reference once the new text is in the field.
  useLayoutEffect(() => {
    if (caret_after.current !== null && field.current) {
      field.current.setSelectionRange(caret_after.current, caret_after.current);
      caret_after.current = null;
    }
  }, [value]);

  const look = (text: string, caret: number | null) => {
    const at = scope && caret !== null ? open_reference(text, caret) : null;
    const options = at ? matching(scope!.refs, at.typed) : [];
    set_offer(at && options.length ? { ...at, options } : null);
    set_active(0);
  };
  const take = (ref: Reference) => {
    if (!offer) return;
    const next = insert_reference(value, offer, ref.label);
    caret_after.current = next.caret;
    on_change(next.text);
    set_offer(null);
  };

  const common = {
    id,
    ref: field,
    value,
    placeholder,
    "aria-label": label,
    "aria-invalid": invalid || undefined,
    role: "combobox",
    "aria-autocomplete": "list" as const,
    "aria-expanded": !!offer,
    "aria-controls": offer ? list_id : undefined,
    "aria-activedescendant": offer ? `${list_id}-${active}` : undefined,
    onChange: (e: { target: HTMLInputElement | HTMLTextAreaElement }) => {
      on_change(e.target.value);
      look(e.target.value, e.target.selectionStart);
    },
    onClick: (e: { currentTarget: HTMLInputElement | HTMLTextAreaElement }) => look(e.currentTarget.value, e.currentTarget.selectionStart),
    onBlur: () => set_offer(null),
    onKeyDown: (e: KeyboardEvent) => {
      if (!offer) return;
      const n = offer.options.length;
      if (e.key === "ArrowDown") set_active((active + 1) % n);
      else if (e.key === "ArrowUp") set_active((active - 1 + n) % n);
      else if (e.key === "Enter" || e.key === "Tab") take(offer.options[active]);
      else if (e.key === "Escape") set_offer(null);
      else return;
      e.preventDefault();
      e.stopPropagation();
    },
  };

  return (
    <div className="template-field">
      {multiline ? <textarea rows={rows} {...common} /> : <input {...common} />}
      {offer && (
        <ul className="ref-list" role="listbox" id={list_id} aria-label="References in reach">
          {offer.options.map((o, i) => (
            <li
              key={o.label}
              id={`${list_id}-${i}`}
              role="option"
              aria-selected={i === active}
              // The field keeps the focus: a click takes the option before the field would blur.
              onMouseDown={(e) => {
                e.preventDefault();
                take(o);
              }}
            >
              <span className="ref-label">{o.label}</span> <span className="quiet small">{o.detail}</span>
            </li>
          ))}
        </ul>
      )}
      <UnknownNote text={value} scope={scope} />
    </div>
  );
}
