// The studio's version, update channel, automatic updates, the update check with its changelog,
// and a restart. Each setting is saved as soon as it is changed.
import { useEffect, useState } from "react";
import {
  ApiError,
  auto_update,
  check_for_updates,
  current_version,
  last_check_time,
  restart_studio,
  set_auto_update,
  set_update_channel,
  studio_is_up,
  update_channel,
  type UpdateCheck,
} from "./api";
import { useDialogs } from "./dialog";
import { ErrorNote } from "./shell";

const CHANNELS = ["stable", "beta"];
export const NOT_CONFIGURED = "Update checks are not configured for this studio (no release hub is set), so nothing was contacted.";

// The studio answers a check without a release hub either as an answer that says so or as a
// failure naming it; both read as the one sentence above.
function unconfigured(answer: UpdateCheck | null, error: unknown): boolean {
  if (answer && answer.configured === false) return true;
  return error instanceof ApiError && /not configured|no (release )?hub/i.test(error.message);
}

export function UpdatesSection() {
  const dialogs = useDialogs();
  const [version, set_version] = useState("");
  const [channel, set_channel] = useState("");
  const [auto, set_auto] = useState(false);
  const [last_check, set_last_check] = useState<string | null>(null);
  const [check, set_check] = useState<UpdateCheck | null>(null);
  const [not_configured, set_not_configured] = useState(false);
  const [status, set_status] = useState("");
  const [error, set_error] = useState<unknown>(null);

  useEffect(() => {
    Promise.all([current_version(), update_channel(), auto_update(), last_check_time()]).then(([v, c, a, t]) => {
      set_version(v.current_version ?? "");
      set_channel(String(c.update_channel ?? "stable"));
      set_auto(a.auto_update === true);
      set_last_check(t.last_check_time ?? null);
    }, set_error);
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

  const run_check = async () => {
    set_status("Checking…");
    set_check(null);
    set_not_configured(false);
    try {
      const answer = await check_for_updates();
      set_error(null);
      set_status("");
      if (unconfigured(answer, null)) set_not_configured(true);
      else set_check(answer);
    } catch (e) {
      set_status("");
      if (unconfigured(null, e)) set_not_configured(true);
      else set_error(e);
    }
  };

  const restart = async () => {
    const sure = await dialogs.confirm({
      title: "Restart the studio?",
      message: <p>Running apps and workflows are stopped. The page reconnects when the studio is back.</p>,
      confirm_label: "Restart",
      danger: true,
    });
    if (!sure) return;
    set_status("Restarting…");
    try {
      await restart_studio();
    } catch (e) {
      // The studio may go down before its answer arrives; anything else is worth saying.
      if (!(e instanceof ApiError && e.status === 0)) {
        set_error(e);
        set_status("");
        return;
      }
    }
    // The studio answers again once its start script has brought it back.
    for (let i = 0; i < 60; i++) {
      await new Promise((r) => setTimeout(r, 1000));
      if (i > 0 && (await studio_is_up())) {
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
            act("Saving the channel", () => set_update_channel(value));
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
            act("Saving", () => set_auto_update(value));
          }}
        />
        Update automatically
      </label>
      <div className="dialog-buttons left">
        <button onClick={run_check}>Check for updates</button>
        <button className="danger" onClick={restart}>
          Restart the studio
        </button>
        <span role="status" className="quiet small">
          {status}
        </span>
      </div>
      <ErrorNote error={error} />
      {not_configured && (
        <p className="quiet" role="status">
          {NOT_CONFIGURED}
        </p>
      )}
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
