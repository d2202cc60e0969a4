// Import a workflow file: a new workflow item, named as the file says, opened in the editor.
// Why a file is refused goes to `on_error`, for the page to show where it shows its failures.
import { useRef, useState } from "react";
import { import_workflow, read_workflow_file } from "./workflow_file";

export function WorkflowImport({ on_error: set_error }: { on_error: (error: unknown) => void }) {
  const input = useRef<HTMLInputElement>(null);
  const [busy, set_busy] = useState(false);
  const pick = async (file: File | undefined) => {
    if (!file) return;
    set_error(null);
    const read = read_workflow_file(await file.text(), file.name);
    if (input.current) input.current.value = "";
    if (read instanceof Error) {
      set_error(read);
      return;
    }
    set_busy(true);
    try {
      const id = await import_workflow(read);
      location.href = `workflow/detail?id=${encodeURIComponent(id)}`;
    } catch (e) {
      set_error(e);
      set_busy(false);
    }
  };
  return (
    <>
      <button onClick={() => input.current?.click()} disabled={busy}>
        {busy ? "Importing…" : "Import workflow"}
      </button>
      <input ref={input} type="file" accept=".json,application/json" hidden aria-label="Workflow file to import" onChange={(e) => pick(e.target.files?.[0])} />
    </>
  );
}
