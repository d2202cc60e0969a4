// The examples the studio ships, offered where a person would otherwise start from nothing.
// Choosing one copies it into the project tree and opens the copy.
import { useEffect, useState } from "react";
import { list_examples, use_example, type Example } from "../api";
import { ErrorNote } from "../shell";
import "./examples.css";

export function ExamplePicker({ type }: { type: "workflow" | "app" }) {
  const [examples, set_examples] = useState<Example[] | null>(null);
  const [error, set_error] = useState<unknown>(null);
  const [busy, set_busy] = useState("");
  useEffect(() => {
    list_examples().then((all) => set_examples(all.filter((e) => e.type === type).sort((a, b) => Number(a.needs_server) - Number(b.needs_server))), set_error);
  }, [type]);

  const choose = async (example: Example) => {
    set_busy(example.id);
    try {
      const copy = await use_example(example.id);
      location.href = `${type}/detail?id=${encodeURIComponent(copy.id)}`;
    } catch (e) {
      set_error(e);
      set_busy("");
    }
  };

  if (!error && !examples?.length) return null;
  return (
    <section className="examples" aria-label="Examples">
      <h2>Start from an example</h2>
      <ErrorNote error={error} />
      <ul className="example-list">
        {examples?.map((example) => (
          <li key={example.id} className="example" data-example={example.id}>
            <div>
              <strong>{example.name}</strong>
              {example.needs_server && <span className="tag">needs a server</span>}
              <p className="quiet small">{example.description}</p>
            </div>
            <button className="primary" disabled={!!busy} onClick={() => choose(example)} aria-label={`Use the example ${example.name}`}>
              {busy === example.id ? "Copying…" : "Use"}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
