// Moving apps in and out of the studio: export one version of an app as a file and import such a
// file as a new app, back up every app as one archive (with its download's progress), recover an
// archive under a strategy for what already exists (each app's result in a table), and check and
// migrate apps stored in an older layout (each version's result).
import { useEffect, useState, type FormEvent } from "react";
import {
  check_migration,
  download_backup,
  download_file,
  export_app,
  import_app,
  list_items,
  list_versions,
  migrate_app,
  recover_backup,
  type JsonObject,
  type ListItem,
  type MigrationAnswer,
  type RecoveryAnswer,
  type RecoveryStrategy,
  type Version,
} from "../api";
import { item_name } from "../items";
import { ErrorNote } from "../shell";
import "./moving.css";

const is_object = (v: unknown): v is JsonObject => !!v && typeof v === "object" && !Array.isArray(v);

const STRATEGIES: { value: RecoveryStrategy; label: string }[] = [
  { value: "replace_all", label: "Replace what exists with the backup's copy" },
  { value: "keep_backup", label: "Keep what exists and add the backup's copy beside it" },
  { value: "skip_existing", label: "Keep what exists and skip the backup's copy" },
  { value: "cancel", label: "Cancel the whole recovery if any app exists" },
];

export default function MovingScreen() {
  const [apps, set_apps] = useState<ListItem[]>([]);
  const [error, set_error] = useState<unknown>(null);
  const reload = () => list_items("app").then((a) => set_apps(a.data), set_error);
  useEffect(() => {
    reload();
  }, []);
  return (
    <section className="moving">
      <h1>Move and back up apps</h1>
      <ErrorNote error={error} />
      <div className="moving-grid">
        <ExportApp apps={apps} />
        <ImportApp on_done={reload} />
        <Backup />
        <Migration apps={apps} />
        <Recovery apps={apps} on_done={reload} />
      </div>
    </section>
  );
}

function AppSelect({ apps, value, on_change, label }: { apps: ListItem[]; value: string; on_change: (id: string) => void; label: string }) {
  return (
    <label>
      {label}
      <select value={value} onChange={(e) => on_change(e.target.value)}>
        <option value="">Choose an app</option>
        {apps.map((a) => (
          <option key={a.id} value={a.id}>
            {item_name(a)}
          </option>
        ))}
      </select>
    </label>
  );
}

function ExportApp({ apps }: { apps: ListItem[] }) {
  const [app_id, set_app_id] = useState("");
  const [versions, set_versions] = useState<Version[]>([]);
  const [version, set_version] = useState("latest");
  const [error, set_error] = useState<unknown>(null);
  const [busy, set_busy] = useState(false);
  const [done, set_done] = useState("");
  useEffect(() => {
    set_versions([]);
    set_version("latest");
    if (app_id) list_versions("app", app_id).then((v) => set_versions(v ?? []), set_error);
  }, [app_id]);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!app_id) return;
    set_busy(true);
    set_error(null);
    set_done("");
    try {
      const answer = await export_app(app_id, version);
      const name = item_name(apps.find((a) => a.id === app_id) ?? { id: app_id, metadata: {}, timestamp: 0 });
      const file = `${name.replace(/[^\w.-]+/g, "_").replace(/^_+|_+$/g, "") || "app"}.app.json`;
      download_file(file, JSON.stringify(answer, null, 2));
      set_done(`Exported as ${file}.`);
    } catch (err) {
      set_error(err);
    }
    set_busy(false);
  };
  return (
    <form className="card" aria-label="Export an app" onSubmit={submit}>
      <h2>Export an app</h2>
      <p className="quiet small">One version with the workflows and ComfyUI bundles it uses, as one file.</p>
      <AppSelect apps={apps} value={app_id} on_change={set_app_id} label="App to export" />
      <label>
        Version
        <select value={version} onChange={(e) => set_version(e.target.value)}>
          {(versions.length ? versions.map((v) => v.version_name) : ["latest"]).map((v) => (
            <option key={v}>{v}</option>
          ))}
        </select>
      </label>
      <button className="primary" type="submit" disabled={!app_id || busy}>
        {busy ? "Exporting…" : "Export"}
      </button>
      <p role="status" className="quiet small">
        {done}
      </p>
      <ErrorNote error={error} />
    </form>
  );
}

function ImportApp({ on_done }: { on_done: () => void }) {
  const [error, set_error] = useState<unknown>(null);
  const [created, set_created] = useState<{ id: string; name: string } | null>(null);
  const [busy, set_busy] = useState(false);
  const submit = async (e: FormEvent<HTMLFormElement>) => {
    e.preventDefault();
    const file = new FormData(e.currentTarget).get("file");
    if (!(file instanceof File) || !file.name) {
      set_error(new Error("Choose an app file first."));
      return;
    }
    set_error(null);
    set_created(null);
    let value: unknown;
    try {
      value = JSON.parse(await file.text());
    } catch {
      set_error(new Error(`${file.name} is not an app file: it is not JSON.`));
      return;
    }
    // An export file as downloaded, or only its "data" member.
    const data = is_object(value) && is_object(value.data) && "success" in value ? value.data : value;
    if (!is_object(data) || !is_object(data.automata)) {
      set_error(new Error(`${file.name} is not an app file: an app file is one this studio exported, with the app's "automata".`));
      return;
    }
    set_busy(true);
    try {
      const answer = await import_app(data);
      const name = is_object(data.metadata) && typeof data.metadata.name === "string" ? data.metadata.name : "the app";
      set_created({ id: answer.id, name });
      on_done();
    } catch (err) {
      set_error(err);
    }
    set_busy(false);
  };
  return (
    <form className="card" aria-label="Import an app" onSubmit={submit}>
      <h2>Import an app</h2>
      <p className="quiet small">A file exported here or by another studio becomes a new app.</p>
      <label>
        App file
        <input type="file" name="file" accept=".json,application/json" />
      </label>
      <button className="primary" type="submit" disabled={busy}>
        {busy ? "Importing…" : "Import"}
      </button>
      {created && (
        <p role="status">
          Imported {created.name}: <a href={`app/detail?id=${encodeURIComponent(created.id)}`}>open it</a>.
        </p>
      )}
      <ErrorNote error={error} />
    </form>
  );
}

function size(bytes: number): string {
  return bytes < 1024 * 1024 ? `${(bytes / 1024).toFixed(1)} KB` : `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

function Backup() {
  const [progress, set_progress] = useState<{ done: number; total: number | null } | null>(null);
  const [error, set_error] = useState<unknown>(null);
  const [saved, set_saved] = useState("");
  const [busy, set_busy] = useState(false);
  const start = async () => {
    set_busy(true);
    set_error(null);
    set_saved("");
    try {
      const { blob, name } = await download_backup((done, total) => set_progress({ done, total }));
      download_file(name, blob, "application/zip");
      set_saved(`Saved ${name} (${size(blob.size)}).`);
    } catch (e) {
      set_error(e);
    }
    set_busy(false);
  };
  return (
    <div className="card" role="group" aria-label="Back up">
      <h2>Back up</h2>
      <p className="quiet small">Every app with all its versions, the workflows and the ComfyUI bundles, as one archive.</p>
      <button className="primary" onClick={start} disabled={busy}>
        {busy ? "Downloading…" : "Download a backup"}
      </button>
      {progress && (
        <div className="progress-row">
          <progress aria-label="Backup download" max={progress.total ?? undefined} value={progress.total ? progress.done : undefined} />
          <span className="quiet small">
            {size(progress.done)}
            {progress.total ? ` of ${size(progress.total)}` : ""}
          </span>
        </div>
      )}
      <p role="status" className="quiet small">
        {saved}
      </p>
      <ErrorNote error={error} />
    </div>
  );
}

function Recovery({ apps, on_done }: { apps: ListItem[]; on_done: () => void }) {
  const name_of = (id: string) => {
    const app = apps.find((a) => a.id === id);
    return app ? item_name(app) : "";
  };
  const [strategy, set_strategy] = useState<RecoveryStrategy>("keep_backup");
  const [answer, set_answer] = useState<RecoveryAnswer | null>(null);
  const [error, set_error] = useState<unknown>(null);
  const [busy, set_busy] = useState(false);
  const submit = async (e: FormEvent<HTMLFormElement>) => {
    e.preventDefault();
    const file = new FormData(e.currentTarget).get("file");
    if (!(file instanceof File) || !file.name) {
      set_error(new Error("Choose a backup archive first."));
      return;
    }
    set_busy(true);
    set_error(null);
    set_answer(null);
    try {
      set_answer(await recover_backup(file, strategy));
      on_done();
    } catch (err) {
      set_error(err);
    }
    set_busy(false);
  };
  return (
    <form className="card wide" aria-label="Recover from a backup" onSubmit={submit}>
      <h2>Recover from a backup</h2>
      <label>
        Backup archive
        <input type="file" name="file" accept=".zip,application/zip" />
      </label>
      <fieldset>
        <legend>When an app or a workflow already exists</legend>
        {STRATEGIES.map((s) => (
          <label key={s.value} className="inline">
            <input type="radio" name="strategy" value={s.value} checked={strategy === s.value} onChange={() => set_strategy(s.value)} /> {s.label}
          </label>
        ))}
      </fieldset>
      <button className="primary" type="submit" disabled={busy}>
        {busy ? "Recovering…" : "Recover"}
      </button>
      <ErrorNote error={error} />
      {answer && (
        <div className="recovery-result">
          <p role="status">
            {answer.message}
            {answer.data.conflicts.length ? ` · ${answer.data.conflicts.length} apps already existed` : ""}
          </p>
          <table aria-label="Recovery results">
            <thead>
              <tr>
                <th>App</th>
                <th>Result</th>
                <th>Versions</th>
                <th>Workflows and bundles</th>
              </tr>
            </thead>
            <tbody>
              {answer.data.results.map((r) => (
                <tr key={r.app_info.app_id} data-app={r.app_info.app_id}>
                  <td>
                    {name_of(r.app_info.app_id)}
                    <div className="mono small quiet">{r.app_info.app_id}</div>
                  </td>
                  <td>{r.type.replace(/_/g, " ")}</td>
                  <td>
                    {r.versions.map((v) => (
                      <div key={v.version}>
                        {v.version}: {v.status.replace(/_/g, " ")}
                        {v.error && <span className="error small"> ({v.error})</span>}
                      </div>
                    ))}
                  </td>
                  <td>
                    {r.dependencies.length === 0 && <span className="quiet">none</span>}
                    {r.dependencies.map((d, i) => (
                      <div key={`${d.id}-${i}`}>
                        {d.type} {d.id.slice(0, 12)}: {d.status ?? "left as it was"}
                        {d.error && <span className="error small"> ({d.error})</span>}
                      </div>
                    ))}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          {answer.data.results.length === 0 && <p className="quiet">Nothing was restored.</p>}
        </div>
      )}
    </form>
  );
}

function Migration({ apps }: { apps: ListItem[] }) {
  const [app_id, set_app_id] = useState("");
  const [checked, set_checked] = useState<MigrationAnswer | null>(null);
  const [migrated, set_migrated] = useState<MigrationAnswer | null>(null);
  const [error, set_error] = useState<unknown>(null);
  const [busy, set_busy] = useState(false);
  useEffect(() => {
    set_checked(null);
    set_migrated(null);
  }, [app_id]);
  const act = async (work: () => Promise<void>) => {
    set_busy(true);
    set_error(null);
    try {
      await work();
    } catch (e) {
      set_error(e);
    }
    set_busy(false);
  };
  const shown = migrated ?? checked;
  return (
    <div className="card" role="group" aria-label="Migrate an app">
      <h2>Migrate an app</h2>
      <p className="quiet small">Apps saved by older studios are converted to the layout this one writes.</p>
      <AppSelect apps={apps} value={app_id} on_change={set_app_id} label="App to check" />
      <div className="row">
        <button disabled={!app_id || busy} onClick={() => act(async () => set_checked(await check_migration(app_id)))}>
          Check
        </button>
        <button className="primary" disabled={!checked?.data.need_migrate || busy || !!migrated} onClick={() => act(async () => set_migrated(await migrate_app(app_id)))}>
          Migrate
        </button>
      </div>
      <ErrorNote error={error} />
      {shown && (
        <>
          <p role="status">{shown.message}</p>
          {Object.keys(shown.data.versions).length > 0 && (
            <table aria-label="Versions to migrate">
              <thead>
                <tr>
                  <th>Version</th>
                  <th>Result</th>
                </tr>
              </thead>
              <tbody>
                {Object.values(shown.data.versions).map((v) => (
                  <tr key={v.version}>
                    <td>{v.version}</td>
                    <td>{v.error ? <span className="error">failed: {v.error}</span> : v.is_migrated ? "migrated" : "needs migration"}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </>
      )}
    </div>
  );
}
