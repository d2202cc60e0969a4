// A CodeMirror 6 editor as a controlled field. The document is replaced only when the value
// changes from outside, so typing never loses the cursor. Tab indents inside the editor, so the
// way out for the keyboard (Escape, then Tab) is said under it.
import { useEffect, useId, useRef } from "react";
import { EditorView, basicSetup } from "codemirror";
import { Compartment, EditorState } from "@codemirror/state";
import { keymap } from "@codemirror/view";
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

export function CodeEditor({
  value,
  on_change,
  language,
  label,
  min_lines = 4,
  invalid = false,
}: {
  value: string;
  on_change: (value: string) => void;
  language: CodeLanguage;
  label: string;
  min_lines?: number;
  invalid?: boolean;
}) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const language_slot = useRef(new Compartment());
  const attributes_slot = useRef(new Compartment());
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
