// A modal built on the browser's <dialog>: focus moves into it, Escape closes it, and the page
// behind stays inert while it is open.
import { useEffect, useRef, type ReactNode } from "react";

export function Dialog({
  title,
  open,
  on_close,
  children,
}: {
  title: string;
  open: boolean;
  on_close: () => void;
  children: ReactNode;
}) {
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
