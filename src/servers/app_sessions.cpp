/*
 * Keeps the chat sessions and the run records in memory under one mutex. Each map is paired with a
 * list of its keys in age order, so eviction always pops from the list's front. The add and
 * snapshot calls first touch a session, moving its key to the list's end, and then evict idle or
 * surplus sessions into a local vector. That vector is destroyed, and each dropped session's
 * record path forgotten, only after the lock is let go. Run records are bounded by count alone,
 * oldest first.
 */
#include "servers/app_sessions.h"

#include "servers/project_tree.h"

namespace wendral {

namespace {
constexpr const char* kRunRecordFile = "runtime_data.json";
}  // namespace

AppSessions::AppSessions(AppSessionBounds bounds, Clock clock)
    : bounds_(bounds), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point AppSessions::now() const {
  // An empty clock falls back to the steady clock; a supplied clock lets the idle bound be checked
  // against set times.
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void AppSessions::touch(Session& session) {
  session.last_used = now();
  // splice moves the node inside the same list in constant time and keeps the stored iterator
  // `age` valid, so the session becomes the most recently used without a new node.
  session_order_.splice(session_order_.end(), session_order_, session.age);
}

void AppSessions::drop_expired(std::vector<std::pair<std::string, Session>>& dropped) {
  const auto cutoff = now() - bounds_.idle;
  // Only the front is examined; since later entries were touched later, the loop stops at the
  // first session that is neither surplus nor idle. Example: max_sessions 2 with three fresh
  // sessions drops the front one, then stops.
  while (!session_order_.empty()) {
    auto it = sessions_.find(session_order_.front());
    bool surplus = sessions_.size() > bounds_.max_sessions;
    // The comparison is strict, so a session last used exactly `idle` ago is dropped.
    if (!surplus && it->second.last_used > cutoff) break;
    session_order_.pop_front();
    // Moved out rather than destroyed here, so its state is released by release() outside the
    // lock.
    dropped.emplace_back(it->first, std::move(it->second));
    sessions_.erase(it);
  }
}

void AppSessions::release(std::vector<std::pair<std::string, Session>> dropped) {
  for (const auto& [session_id, session] : dropped) {
    RunRecords::shared().forget(app_session_record_path(session_id));
  }
  dropped.clear();  // the states, and with them their value scopes, go here
}

void AppSessions::add(const std::string& session_id, Automata automata) {
  auto shared = std::make_shared<const Automata>(std::move(automata));
  std::vector<std::pair<std::string, Session>> dropped;
  {
    std::lock_guard lock(mutex_);
    // Only a new id gets a node in session_order_; re-adding an existing id reuses its node, so
    // the order list never holds an id twice.
    auto [it, fresh] = sessions_.try_emplace(session_id);
    if (fresh) it->second.age = session_order_.insert(session_order_.end(), session_id);
    Session& session = it->second;
    session.automata = std::move(shared);
    // Adding to an existing id starts it over: its state is cleared and its generation goes back
    // to 0.
    session.state.reset();
    session.generation = 0;
    touch(session);
    drop_expired(dropped);
  }
  release(std::move(dropped));
}

std::optional<AppSessions::Snapshot> AppSessions::snapshot(const std::string& session_id) {
  std::vector<std::pair<std::string, Session>> dropped;
  std::optional<Snapshot> out;
  {
    std::lock_guard lock(mutex_);
    // Expired sessions go before the lookup, so an idle session is reported as unknown rather than
    // revived.
    drop_expired(dropped);
    if (auto it = sessions_.find(session_id); it != sessions_.end()) {
      touch(it->second);
      // The automata pointer is shared and the state optional is copied, so a run works on its own
      // state outside the lock.
      out = Snapshot{it->second.automata, it->second.state, it->second.generation};
    }
  }
  release(std::move(dropped));
  return out;
}

std::uint64_t AppSessions::generation(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  return it == sessions_.end() ? 0 : it->second.generation;
}

void AppSessions::store(const std::string& session_id, SessionState state) {
  std::optional<SessionState> replaced;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return;
    replaced = std::exchange(it->second.state, std::move(state));
    // Every store advances the generation, which generation() and snapshots report.
    ++it->second.generation;
    touch(it->second);
  }
  // `replaced` may hold the last reference to Python objects: released without the lock.
}

void AppSessions::record_run(const std::string& run_id, const std::string& session_id,
                             Json event_data) {
  std::lock_guard lock(mutex_);
  // A run id already recorded keeps its first record; repeated calls change nothing.
  if (runs_.contains(run_id)) return;
  auto age = run_order_.insert(run_order_.end(), run_id);
  runs_[run_id] = RunRecord{session_id, std::move(event_data), Json::object(), age};
  // Example: with max_runs 1000, recording the 1001st run erases the first one recorded.
  while (runs_.size() > bounds_.max_runs) {
    runs_.erase(run_order_.front());
    run_order_.pop_front();
  }
}

void AppSessions::set_runtime_error(const std::string& run_id, Json error) {
  std::lock_guard lock(mutex_);
  if (auto it = runs_.find(run_id); it != runs_.end()) it->second.runtime_error = std::move(error);
}

std::optional<Json> AppSessions::runtime_data(const std::string& run_id) const {
  std::lock_guard lock(mutex_);
  auto run = runs_.find(run_id);
  if (run == runs_.end()) return std::nullopt;
  Json out = Json::object();
  auto session = sessions_.find(run->second.session_id);
  const bool known = session != sessions_.end();
  // A run whose session was since dropped still answers, with null automata and null state.
  out["automata"] = known ? session->second.automata->to_json() : Json(nullptr);
  out["sess_state"] =
      known && session->second.state ? session->second.state->to_json() : Json(nullptr);
  out["event_data"] = run->second.event_data;
  out["runtime_error"] = run->second.runtime_error;
  return out;
}

std::size_t AppSessions::session_count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::size_t AppSessions::run_count() const {
  std::lock_guard lock(mutex_);
  return runs_.size();
}

AppSessions& app_sessions() {
  static AppSessions* sessions = new AppSessions();
  return *sessions;
}

RunList& app_run_list() {
  // Never destroyed: detached run threads may still leave it while the process exits.
  static RunList* list = new RunList();
  return *list;
}

std::filesystem::path app_session_record_path(const std::string& session_id) {
  return std::filesystem::path(APP_RUNS_SAVE_ROOT) / session_id / kRunRecordFile;
}

std::optional<Json> get_runtime_data(const std::string& run_id) {
  return app_sessions().runtime_data(run_id);
}

}  // namespace wendral
