// The widget palette of the workflow editor: the catalogue's widgets by group and category, each
// added as a task with a click or dragged onto the graph where it should go, a search over them, and the custom widget packages that failed
// to load, shown as load errors rather than offered as tasks.
import { useState } from "react";
import { WIDGET_DRAG_TYPE } from "../graph_canvas";
import type { Palette, PaletteWidget } from "../widgets";

export function PaletteView({ palette, on_add }: { palette: Palette; on_add: (w: PaletteWidget) => void }) {
  const { groups, load_errors, problems } = palette;
  const [filter, set_filter] = useState("");
  const f = filter.toLowerCase();
  return (
    <nav className="palette" aria-label="Widgets">
      <input type="search" placeholder="Find a widget" aria-label="Find a widget" value={filter} onChange={(e) => set_filter(e.target.value)} />
      {groups.map((g) => {
        const categories = g.categories
          .map((c) => ({ ...c, widgets: c.widgets.filter((w) => `${w.display_name} ${w.name} ${c.name}`.toLowerCase().includes(f)) }))
          .filter((c) => c.widgets.length);
        if (!categories.length) return null;
        return (
          <details key={g.title} open>
            <summary>{g.title}</summary>
            {categories.map((c) => (
              <div key={c.name} className="palette-category">
                {c.name !== g.title && <div className="quiet small">{c.name}</div>}
                {c.widgets.map((w) => (
                  <button
                    key={w.widget_name || w.name}
                    className="palette-item"
                    data-widget={w.widget_name || w.name}
                    onClick={() => on_add(w)}
                    title={`Add a ${w.display_name} task (or drag it onto the graph)`}
                    draggable
                    onDragStart={(e) => {
                      e.dataTransfer.setData(WIDGET_DRAG_TYPE, w.widget_name || w.name);
                      e.dataTransfer.effectAllowed = "copy";
                    }}
                  >
                    + {w.display_name}
                  </button>
                ))}
              </div>
            ))}
          </details>
        );
      })}
      {load_errors.length > 0 && (
        <section className="load-errors" aria-label="Widget packages that failed to load">
          <h2 className="palette-heading">Failed to load</h2>
          <ul>
            {load_errors.map((e) => (
              <li key={e.package} className="error small">
                <strong>{e.package}</strong>: {e.message.replace(`${e.package} failed to load: `, "")}
              </li>
            ))}
          </ul>
        </section>
      )}
      {problems.map((p) => (
        <p key={p} className="error small">
          {p}
        </p>
      ))}
    </nav>
  );
}
