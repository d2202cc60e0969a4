// The studio's own dialogs. `Dialog` is a modal built on the browser's <dialog>: focus moves into
// it, Escape closes it, and the page behind stays inert while it is open. `useDialogs` asks the
// questions the browser's prompt/confirm/alert used to ask, as promises, in that same modal.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type FormEvent, type ReactNode } from "react";

export function Dialog({ title, open, on_close, children }: { title: string; open: boolean; on_close: () => void; children: ReactNode }) {
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (open && !dialog.open) dialog.showModal();
    if (!open && dialog.open) dialog.close();
  }, [open]);
  return (
    <dialog ref={ref} onClose={on_close} aria-label={title}>
      {open && (
        <>
          <h2>{title}</h2>
          {children}
        </>
      )}
    </dialog>
  );
}

type Question = {
  title: string;
  message?: ReactNode;
  // A text answer is asked for when `field` is given; `check` returns what is wrong with it.
  field?: { label: string; initial?: string; check?: (text: string) => string };
  confirm_label?: string;
  cancel_label?: string | null;
  danger?: boolean;
};
type Asked = Question & { resolve: (answer: string | null) => void };

export type Dialogs = {
  // The text typed (trimmed), or null when the person cancelled.
  ask_text: (q: Question & { field: NonNullable<Question["field"]> }) => Promise<string | null>;
  confirm: (q: Question) => Promise<boolean>;
  tell: (q: Question) => Promise<void>;
};

const DialogContext = createContext<Dialogs | null>(null);

export function useDialogs(): Dialogs {
  const dialogs = useContext(DialogContext);
  if (!dialogs) throw new Error("useDialogs needs a DialogHost above it");
  return dialogs;
}

export function DialogHost({ children }: { children: ReactNode }) {
  const [asked, set_asked] = useState<Asked | null>(null);
  const ask = useCallback((q: Question) => new Promise<string | null>((resolve) => set_asked({ ...q, resolve })), []);
  const dialogs = useMemo<Dialogs>(
    () => ({
      ask_text: (q) => ask(q),
      confirm: async (q) => (await ask(q)) !== null,
      tell: async (q) => {
        await ask({ ...q, cancel_label: null, confirm_label: q.confirm_label ?? "OK" });
      },
    }),
    [ask],
  );
  const answer = (value: string | null) => {
    asked?.resolve(value);
    set_asked(null);
  };
  return (
    <DialogContext.Provider value={dialogs}>
      {children}
      {asked && <QuestionDialog key={asked.title} question={asked} on_answer={answer} />}
    </DialogContext.Provider>
  );
}

function QuestionDialog({ question, on_answer }: { question: Question; on_answer: (answer: string | null) => void }) {
  const [text, set_text] = useState(question.field?.initial ?? "");
  const [touched, set_touched] = useState(false);
  const problem = question.field ? (text.trim() ? (question.field.check?.(text.trim()) ?? "") : `${question.field.label} cannot be empty.`) : "";
  const submit = (e: FormEvent) => {
    e.preventDefault();
    set_touched(true);
    if (problem) return;
    on_answer(question.field ? text.trim() : "");
  };
  return (
    <Dialog title={question.title} open on_close={() => on_answer(null)}>
      <form onSubmit={submit} noValidate>
        {question.message && <div className="dialog-message">{question.message}</div>}
        {question.field && (
          <label>
            {question.field.label}
            <input
              autoFocus
              value={text}
              aria-invalid={touched && !!problem}
              aria-describedby={touched && problem ? "dialog-problem" : undefined}
              onChange={(e) => set_text(e.target.value)}
            />
          </label>
        )}
        {touched && problem && (
          <p className="error small" id="dialog-problem" role="alert">
            {problem}
          </p>
        )}
        <div className="dialog-buttons">
          {question.cancel_label !== null && (
            <button type="button" onClick={() => on_answer(null)}>
              {question.cancel_label ?? "Cancel"}
            </button>
          )}
          <button type="submit" className={question.danger ? "danger" : "primary"} autoFocus={!question.field}>
            {question.confirm_label ?? "OK"}
          </button>
        </div>
      </form>
    </Dialog>
  );
}
