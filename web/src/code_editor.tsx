// A CodeMirror 6 editor as a controlled field. The document is replaced only when the value
// changes from outside, so typing never loses the cursor.
import { useEffect, useRef } from "react";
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
}: {
  value: string;
  on_change: (value: string) => void;
  language: CodeLanguage;
  label: string;
  min_lines?: number;
}) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const language_slot = useRef(new Compartment());
  const latest_change = useRef(on_change);
  latest_change.current = on_change;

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
          EditorView.contentAttributes.of({ "aria-label": label }),
          EditorView.theme({ ".cm-content, .cm-gutter": { minHeight: `${min_lines * 1.4}em` } }),
          EditorView.updateListener.of((update) => {
            if (update.docChanged) latest_change.current(update.state.doc.toString());
          }),
        ],
      }),
    });
    view.current = editor;
    return () => editor.destroy();
    // The editor is made once; value and language follow through the effects below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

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

  return <div className="code-editor" ref={host} />;
}
