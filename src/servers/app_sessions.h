// The chat view's sessions and app run bookkeeping: each session's automata and stored state, what
// the feedback form reads of each run (its request and error), and the one app run list in which
// app turns of every session wait (only its head executes).
//
// Bounds. Sessions live in memory, but not for ever: a session unused for `idle` (24 hours) is
// dropped, and beyond `max_sessions` (10,000) the least recently used one goes. The runs the
// feedback form can read are the `max_runs` (1,000) most recent. No editor session comes near
// these; an editor that uses a dropped session gets "session not found" and opens a new one.
// A dropped session's state (with its value scope, which may hold Python objects) is released
// after the lock is let go, so releasing it never waits for a running snippet while blocking the
// service; a run that still works on the session keeps its own copy alive until it ends.
//
// Threads: one mutex guards the sessions and the runs; no run holds it while a turn runs. Runs
// copy what they need out and store their result back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/automata.h"
#include "core/session_state.h"
#include "infra/json.h"
#include "servers/run_streams.h"

namespace wendral {

struct AppSessionBounds {
  std::chrono::seconds idle{24 * 60 * 60};
  std::size_t max_sessions = 10'000;
  std::size_t max_runs = 1'000;
};

class AppSessions {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Snapshot {
    std::shared_ptr<const Automata> automata;
    std::optional<SessionState> state;  // none: the session has not stored a state yet
    std::uint64_t generation = 0;       // advances with every store
  };

  explicit AppSessions(AppSessionBounds bounds = {}, Clock clock = {});
  AppSessions(const AppSessions&) = delete;
  AppSessions& operator=(const AppSessions&) = delete;

  // Keeps `automata` under a new session; may drop idle or surplus sessions.
  void add(const std::string& session_id, Automata automata);
  // The session's automata and state, or none for an unknown (or dropped) session.
  std::optional<Snapshot> snapshot(const std::string& session_id);
  // 0 for an unknown session.
  std::uint64_t generation(const std::string& session_id) const;
  // Replaces the session's state; ignored for an unknown session.
  void store(const std::string& session_id, SessionState state);

  void record_run(const std::string& run_id, const std::string& session_id, Json event_data);
  void set_runtime_error(const std::string& run_id, Json error);
  // {"automata", "sess_state", "event_data", "runtime_error"}; none for an unknown run.
  std::optional<Json> runtime_data(const std::string& run_id) const;

  std::size_t session_count() const;
  std::size_t run_count() const;

 private:
  struct Session {
    std::shared_ptr<const Automata> automata;
    std::optional<SessionState> state;
    std::uint64_t generation = 0;
    std::chrono::steady_clock::time_point last_used;
    std::list<std::string>::iterator age;
  };
  struct RunRecord {
    std::string session_id;
    Json event_data;
    Json runtime_error;
    std::list<std::string>::iterator age;
  };

  std::chrono::steady_clock::time_point now() const;
  // REQUIRES: mutex_ held. Marks the session as just used.
  void touch(Session& session);
  // REQUIRES: mutex_ held. Moves the sessions past the bounds into `dropped`.
  void drop_expired(std::vector<std::pair<std::string, Session>>& dropped);
  // Releases what dropped sessions held, outside the lock.
  static void release(std::vector<std::pair<std::string, Session>> dropped);

  const AppSessionBounds bounds_;
  const Clock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Session> sessions_;
  std::list<std::string> session_order_;  // least recently used first
  std::unordered_map<std::string, RunRecord> runs_;
  std::list<std::string> run_order_;  // oldest first
};

// The service's sessions. Never destroyed: sessions hold Python objects (their value scopes), and
// releasing those during the process's exit would wait for the interpreter lock that a
// still-running snippet may hold.
AppSessions& app_sessions();

// The one first-in first-out list of app runs.
RunList& app_run_list();

// The session's run record: APP_RUNS_SAVE_ROOT/<session id>/runtime_data.json, an object from run
// id to that run's latest event.
std::filesystem::path app_session_record_path(const std::string& session_id);

// The record the feedback form reads for a run: {"automata", "sess_state" (the session's state
// as stored now, or null), "event_data" (the request, or null), "runtime_error"}; none for an
// unknown run id or one past the bound. Safe from any thread.
std::optional<Json> get_runtime_data(const std::string& run_id);

}  // namespace wendral
