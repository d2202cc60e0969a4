// The studio's version, update channel, automatic updates, the update check with its changelog,
// and a restart. Each setting is saved as soon as it is changed.
import { useEffect, useState } from "react";
import { get, post } from "./api";
import { ErrorNote } from "./shell";

type Check = { has_new_stable?: boolean; current_version?: string; latest_tag_name?: string; changelog?: string; target_release_date?: string };

const CHANNELS = ["stable", "beta"];

export function UpdatesSection() {
  const [version, set_version] = useState("");
  const [channel, set_channel] = useState("");
  const [auto, set_auto] = useState(false);
  const [last_check, set_last_check] = useState<string | null>(null);
  const [check, set_check] = useState<Check | null>(null);
  const [status, set_status] = useState("");
  const [error, set_error] = useState<unknown>(null);

  useEffect(() => {
    get<{ current_version?: string }>("/api/current_version").then((v) => set_version(v?.current_version ?? "")).catch(() => {});
    get<{ update_channel?: string }>("/api/update_channel").then((v) => set_channel(String(v?.update_channel ?? "stable"))).catch(() => {});
    get<{ auto_update?: unknown }>("/api/auto_update").then((v) => set_auto(v?.auto_update === true)).catch(() => {});
    get<{ last_check_time?: string | null }>("/api/last_check_time").then((v) => set_last_check(v?.last_check_time ?? null)).catch(() => {});
  }, []);

  const act = async (label: string, work: () => Promise<unknown>) => {
    set_status(`${label}…`);
    try {
      await work();
      set_error(null);
      set_status(`${label}: done`);
    } catch (e) {
      set_error(e);
      set_status("");
    }
  };

  const restart = async () => {
    if (!confirm("Restart the studio? Running apps and workflows are stopped.")) return;
    set_status("Restarting…");
    await get("/api/restart").catch(() => null);
    // The studio answers again once its start script has brought it back.
    for (let i = 0; i < 60; i++) {
      await new Promise((r) => setTimeout(r, 1000));
      const ok = await fetch("/healthz").then((r) => r.ok).catch(() => false);
      if (ok && i > 0) {
        set_status("Restarted");
        return;
      }
    }
    set_status("The studio has not come back; start it again by hand.");
  };

  return (
    <section className="updates" aria-label="Updates">
      <h2>Version and updates</h2>
      <p>
        Studio version <strong>{version || "unknown"}</strong>
        {last_check && <span className="quiet small"> · last checked {last_check}</span>}
      </p>
      <label>
        Update channel
        <select
          value={channel}
          onChange={(e) => {
            const value = e.target.value;
            set_channel(value);
            act("Saving the channel", () => post("/api/update_channel", { update_channel: value }));
          }}
        >
          {[...new Set([...CHANNELS, channel].filter(Boolean))].map((c) => (
            <option key={c}>{c}</option>
          ))}
        </select>
      </label>
      <label className="inline">
        <input
          type="checkbox"
          role="switch"
          className="switch"
          checked={auto}
          onChange={(e) => {
            const value = e.target.checked;
            set_auto(value);
            act("Saving", () => post("/api/auto_update", { auto_update: value }));
          }}
        />
        Update automatically
      </label>
      <div className="dialog-buttons left">
        <button onClick={() => act("Checking", async () => set_check(await get<Check>("/api/check_repo_status")))}>Check for updates</button>
        <button className="danger" onClick={restart}>
          Restart the studio
        </button>
        <span role="status" className="quiet small">
          {status}
        </span>
      </div>
      <ErrorNote error={error} />
      {check &&
        (check.has_new_stable ? (
          <div className="update-found">
            <p>
              Version <strong>{check.latest_tag_name}</strong> is available{check.target_release_date ? ` (${check.target_release_date})` : ""}.
            </p>
            {check.changelog && <pre>{check.changelog}</pre>}
          </div>
        ) : (
          <p className="quiet">This is the newest version.</p>
        ))}
    </section>
  );
}
