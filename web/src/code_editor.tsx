// A CodeMirror 6 editor as a controlled field. The document is replaced only when the value
// changes from outside, so typing never loses the cursor. Tab indents inside the editor, so the
// way out for the keyboard (Escape, then Tab) is said under it.
import { useEffect, useId, useRef } from "react";
import { EditorView, basicSetup } from "codemirror";
import { Compartment, EditorState } from "@codemirror/state";
import { Decoration, ViewPlugin, keymap, type DecorationSet, type ViewUpdate } from "@codemirror/view";
import type { CompletionContext, CompletionResult } from "@codemirror/autocomplete";
import { open_reference, unknown_spans, type Scope } from "./editor/references";
import { useScope } from "./editor/template_field";
import { indentWithTab } from "@codemirror/commands";
import type { Extension } from "@codemirror/state";

export type CodeLanguage = "python" | "javascript" | "json" | "text";

// Each language's grammar is fetched the first time an editor needs it, so the bundle carries
// none of them up front.
async function language_extension(language: CodeLanguage): Promise<Extension> {
  if (language === "python") return (await import("@codemirror/lang-python")).python();
  if (language === "javascript") return (await import("@codemirror/lang-javascript")).javascript();
  if (language === "json") return (await import("@codemirror/lang-json")).json();
  return [];
}

// References in a code field's templates: "{{" offers what is in reach through the editor's
// completion list, and names nothing provides are underlined with a note on hover.
function references_extension(scope: Scope): Extension {
  const complete = (context: CompletionContext): CompletionResult | null => {
    const at = open_reference(context.state.doc.toString(), context.pos);
    if (!at) return null;
    return {
      from: at.from,
      options: scope.refs.map((r) => ({
        label: r.label,
        detail: r.detail,
        type: "variable",
        // The template is closed unless the editor closed it already.
        apply: (view: EditorView, _c: unknown, from: number, to: number) => {
          const closed = view.state.sliceDoc(to, to + 2) === "}}";
          const insert = closed ? r.label : `${r.label}}}`;
          view.dispatch({ changes: { from, to, insert }, selection: { anchor: from + insert.length } });
        },
      })),
      validFor: /^[\w.]*$/,
    };
  };
  const marks = (text: string): DecorationSet =>
    Decoration.set(
      unknown_spans(text, scope).map((s) =>
        Decoration.mark({ class: "cm-unknown-ref", attributes: { title: `Unknown reference ${s.name}: nothing by that name is in reach here` } }).range(s.from, s.to),
      ),
    );
  const underline = ViewPlugin.fromClass(
    class {
      decorations: DecorationSet;
      constructor(view: EditorView) {
        this.decorations = marks(view.state.doc.toString());
      }
      update(update: ViewUpdate) {
        if (update.docChanged) this.decorations = marks(update.state.doc.toString());
      }
    },
    { decorations: (v) => v.decorations },
  );
  return [EditorState.languageData.of(() => [{ autocomplete: complete }]), underline];
}

export function CodeEditor({
  value,
  on_change,
  language,
  label,
  min_lines = 4,
  invalid = false,
  scope,
}: {
  value: string;
  on_change: (value: string) => void;
  language: CodeLanguage;
  label: string;
  min_lines?: number;
  invalid?: boolean;
  // What the field's templates can name; by default the scope of the editor around it (none in
  // the document's own JSON view), null for a field that takes no templates.
  scope?: Scope | null;
}) {
  const around = useScope();
  const references = scope === undefined ? around : scope;
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const language_slot = useRef(new Compartment());
  const attributes_slot = useRef(new Compartment());
  const references_slot = useRef(new Compartment());
  const latest_change = useRef(on_change);
  const hint = useId();
  useEffect(() => {
    latest_change.current = on_change;
  });

  useEffect(() => {
    const editor = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: value,
        extensions: [
          basicSetup,
          // Tab indents inside the editor; Escape then Tab leaves it, so the keyboard is not trapped.
          keymap.of([indentWithTab]),
          language_slot.current.of([]),
          attributes_slot.current.of([]),
          references_slot.current.of([]),
          EditorView.theme({ ".cm-content, .cm-gutter": { minHeight: `${min_lines * 1.4}em` } }),
          EditorView.updateListener.of((update) => {
            if (update.docChanged) latest_change.current(update.state.doc.toString());
          }),
        ],
      }),
    });
    view.current = editor;
    return () => editor.destroy();
    // The editor is made once; value, label and language follow through the effects below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    view.current?.dispatch({
      effects: attributes_slot.current.reconfigure(
        EditorView.contentAttributes.of({ "aria-label": label, "aria-describedby": hint, ...(invalid ? { "aria-invalid": "true" } : {}) }),
      ),
    });
  }, [label, hint, invalid]);

  useEffect(() => {
    const editor = view.current;
    if (!editor) return;
    const current = editor.state.doc.toString();
    if (current !== value) editor.dispatch({ changes: { from: 0, to: current.length, insert: value } });
  }, [value]);

  useEffect(() => {
    view.current?.dispatch({ effects: references_slot.current.reconfigure(references ? references_extension(references) : []) });
  }, [references]);

  useEffect(() => {
    let current = true;
    language_extension(language).then((extension) => {
      if (current) view.current?.dispatch({ effects: language_slot.current.reconfigure(extension) });
    });
    return () => {
      current = false;
    };
  }, [language]);

  return (
    <div className="code-field">
      <div className="code-editor" ref={host} />
      <p className="quiet tiny-hint" id={hint}>
        Tab indents here; press Esc, then Tab, to move on.
      </p>
    </div>
  );
}
