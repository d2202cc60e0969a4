// The settings screen: the environment entries (keys masked until asked for), the model
// location, and every other member of settings.json kept as it came, since a save replaces the
// whole file.
import { useEffect, useState, type FormEvent } from "react";
import { load_settings, save_settings, type EnvEntry, type Settings } from "./api";
import { ErrorNote } from "./shell";
import { UpdatesSection } from "./updates";

// Names offered when the user adds an entry; any other name is allowed.
const KNOWN_KEYS = [
  "BRANNIC_API_KEY",
  "BRANNIC_KEY",
  "OPENAI_API_KEY",
  "OPENAI_BASE_URL",
  "COMFYUI_API",
  "CIVITAI_API_KEY",
  "RUNNINGHUB_API_KEY",
  "HTTP_PROXY",
  "HTTPS_PROXY",
];

type Row = EnvEntry & { shown: boolean; row_id: number };

let next_row_id = 1;
const to_rows = (envs: EnvEntry[]): Row[] =>
  envs.map((e) => ({ key: e.key, value: typeof e.value === "string" ? e.value : JSON.stringify(e.value), shown: false, row_id: next_row_id++ }));

export function SettingsScreen() {
  const [settings, set_settings] = useState<Settings | null>(null);
  const [rows, set_rows] = useState<Row[]>([]);
  const [error, set_error] = useState<unknown>(null);
  const [status, set_status] = useState("");

  useEffect(() => {
    load_settings()
      .then((s) => {
        set_settings(s);
        set_rows(to_rows(s.envs ?? []));
      })
      .catch(set_error);
  }, []);

  const update = (row_id: number, change: Partial<Row>) =>
    set_rows((rs) => rs.map((r) => (r.row_id === row_id ? { ...r, ...change } : r)));

  const save = async (e: FormEvent<HTMLFormElement>) => {
    e.preventDefault();
    if (!settings) return;
    const model_location = String(new FormData(e.currentTarget).get("model_location") ?? "");
    const next: Settings = {
      ...settings,
      model_location,
      envs: rows.filter((r) => r.key.trim()).map((r) => ({ key: r.key.trim(), value: r.value })),
    };
    set_status("Saving…");
    try {
      await save_settings(next);
      set_settings(next);
      set_error(null);
      set_status("Saved");
    } catch (err) {
      set_error(err);
      set_status("");
    }
  };

  if (!settings) {
    return (
      <section className="settings">
        <h1>Settings</h1>
        <ErrorNote error={error} />
        {!error && <p className="quiet">Loading…</p>}
      </section>
    );
  }
  return (
    <section className="settings">
      <h1>Settings</h1>
      <form onSubmit={save} onChange={() => set_status("")}>
        <label>
          Model location
          <input name="model_location" defaultValue={settings.model_location ?? ""} />
        </label>
        <h2>Environment</h2>
        <p className="quiet small">API keys and server addresses the widgets read. They take effect when saved.</p>
        <table className="envs">
          <thead>
            <tr>
              <th scope="col">Name</th>
              <th scope="col">Value</th>
              <th scope="col">
                <span className="visually-hidden">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {rows.map((row) => (
              <tr key={row.row_id} data-key={row.key}>
                <td>
                  <input
                    aria-label="Name"
                    list="known-keys"
                    value={row.key}
                    onChange={(e) => update(row.row_id, { key: e.target.value })}
                  />
                </td>
                <td className="secret">
                  <input
                    aria-label={`Value of ${row.key || "new entry"}`}
                    type={row.shown ? "text" : "password"}
                    autoComplete="off"
                    value={row.value}
                    onChange={(e) => update(row.row_id, { value: e.target.value })}
                  />
                  <button
                    type="button"
                    aria-pressed={row.shown}
                    onClick={() => update(row.row_id, { shown: !row.shown })}
                  >
                    {row.shown ? "Hide" : "Show"}
                  </button>
                </td>
                <td>
                  <button
                    type="button"
                    className="danger"
                    aria-label={`Remove ${row.key || "entry"}`}
                    onClick={() => set_rows((rs) => rs.filter((r) => r.row_id !== row.row_id))}
                  >
                    Remove
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        <datalist id="known-keys">
          {KNOWN_KEYS.map((k) => (
            <option key={k} value={k} />
          ))}
        </datalist>
        <div className="dialog-buttons left">
          <button
            type="button"
            onClick={() => set_rows((rs) => [...rs, { key: "", value: "", shown: true, row_id: next_row_id++ }])}
          >
            Add entry
          </button>
          <button type="submit" className="primary">
            Save settings
          </button>
          <span role="status" className="quiet">
            {status}
          </span>
        </div>
        <ErrorNote error={error} />
      </form>
      <UpdatesSection />
    </section>
  );
}
