/*
 * Serves the chat view's app endpoints: init_bot loads an automata into a new session, run turns a
 * validated request into one AppRun, and get_intro_display makes a session and waits for its intro
 * reply. start_app_run snapshots the session, computes the payload on the run's own copies, takes
 * a ticket in the app run list, records the run and detaches a thread that calls execute. execute
 * waits its turn, refreshes its copies if another run moved the session's generation, runs one
 * turn, stores the state and ends the stream with "state_exit" carrying the reply or the error.
 * prepare must have run before execute, which uses payload_ unless a refresh recomputes it.
 */
#include "servers/app_run_service.h"

#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "core/validation_error.h"
#include "infra/exception_text.h"
#include "infra/log.h"
#include "infra/uuid.h"
#include "runners/app_runner.h"
#include "runners/runner.h"
#include "servers/app_messages.h"
#include "servers/app_sessions.h"
#include "servers/http/event_stream.h"
#include "servers/project_tree.h"
#include "servers/run_streams.h"
#include "utils/automata_load.h"
#include "utils/environ.h"
#include "utils/template.h"

namespace wendral {

namespace {

constexpr const char* kStateExit = "state_exit";
// The interval handed to wait_for_turn together with the callback that announces "queuing" and the
// number of runs ahead.
constexpr auto kQueuingInterval = std::chrono::seconds(2);

// ---- Runs ----

// The environment entries a run sets from its request.
Json run_environ(const http::Request& request, const std::string& session_id,
                 const std::string& run_id) {
  // Only headers whose lowercased name starts with "x-brannic" are kept, under that lowercase
  // name: "X-Brannic-User" becomes "x-brannic-user", and two names differing only in case end as
  // one entry.
  Json headers = Json::object();
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.rfind("x-brannic", 0) == 0) headers[lower] = value;
  }
  Json environ = Json::object();
  environ[environ_keys::kCurrentTaskId] = session_id;
  environ[environ_keys::kWorkflowRoot] = compute_root_path("workflow", request);
  environ[environ_keys::kComfyWorkflowRoot] = compute_root_path("comfy_workflow", request);
  // The trace id is the run id, the same value execute puts in the error object's "trace_id".
  environ["trace_id"] = run_id;
  environ[environ_keys::kBrannicHeaders] = std::move(headers);
  environ[environ_keys::kIsCloud] = is_cloud(request);
  environ[environ_keys::kSaveRoot] = compute_root_path("", request);
  return environ;
}

void apply_environ(SessionState& state, const Json& entries) {
  // Entries overwrite keys of the same name and leave every other key as it was; a non-object
  // environ is replaced first.
  if (!state.environ.is_object()) state.environ = Json::object();
  for (auto it = entries.begin(); it != entries.end(); ++it) state.environ[it.key()] = *it;
}

// One accepted app run: the session's copies it works on, and the stream its progress leaves by.
class AppRun {
 public:
  // The automata is copied by value and a session without stored state starts from a default
  // SessionState; had_state_ remembers which case applied for the failure path.
  AppRun(std::string run_id, std::string session_id, AppSessions::Snapshot snapshot,
         BrannicUserInput user_input, Json environ_entries, RunList::Ticket ticket)
      : run_id_(std::move(run_id)),
        session_id_(std::move(session_id)),
        automata_(*snapshot.automata),
        had_state_(snapshot.state.has_value()),
        state_(snapshot.state.value_or(SessionState{})),
        generation_(snapshot.generation),
        user_input_(std::move(user_input)),
        environ_entries_(std::move(environ_entries)),
        stream_({.path = app_session_record_path(session_id_), .member = run_id_}),
        ticket_(std::move(ticket)) {}

  const std::string& run_id() const { return run_id_; }
  const std::shared_ptr<http::EventQueue>& queue() const { return stream_.queue(); }

  // Computes the payload against the run's copy of the session; refusals propagate.
  void prepare() {
    payload_ = prepare_payload(automata_, user_input_, state_);
    apply_environ(state_, environ_entries_);
  }

  // The run thread (`execute_automata`): waits its turn, runs one turn, and always ends the
  // stream with "state_exit" and leaves the run list.
  void execute() {
    // Moving the ticket into a local ties it to this call, which the thread's shared_ptr keeps
    // alive until execute returns by any path.
    RunList::Ticket ticket = std::move(ticket_);
    app_run_list().wait_for_turn(run_id_, 1, kQueuingInterval, [this](std::size_t ahead) {
      stream_.announce("queuing", Json{{"previous_tasks", ahead}});
    });
    const double start = epoch_seconds();
    bool stored = false;
    try {
      // Runs inside the try, so a refusal from a recomputed payload ends the stream as a failed
      // turn.
      refresh_if_stale();
      Runner runner([this](const RunnerEvent& event) { publish(event); });
      Json render = run_automata(runner, automata_, state_, payload_);
      // Stored before the reply is built, so a throw from parse_server_message still leaves the
      // run's state stored, and the catch does not store it again.
      app_sessions().store(session_id_, state_);
      stored = true;
      ServerMessage message = parse_server_message(session_id_, render, state_.event_mapping,
                                                   state_.message_count, state_.environ);
      // The counter moves after the reply is built: with count n the buttons are
      // MESSAGE_n_BUTTON_i and the next reply uses n+1; the second store keeps this and the
      // environ entries parse_server_message wrote.
      state_.message_count += 1;
      app_sessions().store(session_id_, state_);
      Json data = event_data({.event_type = kStateExit,
                              .task_status = task_status::kSucceeded,
                              .create_time = start,
                              .finish_time = epoch_seconds()});
      data["server_message"] = message.to_json();
      stream_.finish_with(kStateExit, std::move(data));
    } catch (...) {
      RunFailure failure = describe_run_failure(std::current_exception());
      const WendralException& error = failure.error;
      // A failed turn of a session that has a state keeps what it had changed (its next state),
      // as a turn that changes the stored state in place would; the reply counter stays.
      if (!stored && had_state_) app_sessions().store(session_id_, state_);
      Json error_object = error.format_dict();
      error_object["trace_id"] = run_id_;
      app_sessions().set_runtime_error(run_id_, error_object);
      log_error("app run " + run_id_ + " failed: " + error.msg());
      // A WendralException raised as such shows only its head; any other failure shows its full
      // message.
      Json outputs = {
          {"runningError", error_object},
          {"error_message", failure.raised_as_wendral ? error.error_head() : error.msg()},
          {"error_message_detail", error.traceback().value_or("")}};
      stream_.finish_with(kStateExit, event_data({.event_type = kStateExit,
                                                  .task_status = task_status::kFailed,
                                                  .outputs = &outputs,
                                                  .create_time = start,
                                                  .finish_time = epoch_seconds()}));
    }
  }

 private:
  // A run of the same session that finished while this one waited has moved the session on:
  // this run's event is then taken against the session as it is now.
  void refresh_if_stale() {
    // An unchanged generation means no run stored this session since the snapshot, so the copies
    // are current.
    if (app_sessions().generation(session_id_) == generation_) return;
    auto snapshot = app_sessions().snapshot(session_id_);
    // A session that is gone leaves the run on its earlier copies.
    if (!snapshot) return;
    had_state_ = snapshot->state.has_value();
    state_ = snapshot->state.value_or(SessionState{});
    generation_ = snapshot->generation;
    // Recomputes the payload against the fresh state and reapplies this run's environ entries over
    // it; the automata copy is not replaced.
    prepare();
  }

  Json event_data(const RunnerEvent& event) const {
    // Events without a task name get a null node id.
    Json node_id = event.task_name ? Json(std::string(*event.task_name)) : Json(nullptr);
    Json data = run_event_data(event, std::move(node_id), run_id_);
    data["session_id"] = session_id_;
    return data;
  }

  // The callback of the run's runner (widgets' progress threads call it too).
  void publish(const RunnerEvent& event) {
    stream_.publish(std::string(event.event_type), event_data(event));
  }

  const std::string run_id_;
  const std::string session_id_;
  Automata automata_;
  bool had_state_;
  SessionState state_;
  std::uint64_t generation_;
  const BrannicUserInput user_input_;
  const Json environ_entries_;
  Json payload_;
  RunStream stream_;
  RunList::Ticket ticket_;
};

// Accepts an app run for a session: copies the session, computes the payload (refusals fail the
// request), joins the run list, records the run and starts its thread.
std::shared_ptr<AppRun> start_app_run(const http::Request& request, const std::string& session_id,
                                      BrannicUserInput user_input, Json event_data) {
  auto snapshot = app_sessions().snapshot(session_id);
  // A missing session fails before a run id or ticket exists.
  if (!snapshot) throw std::runtime_error("session not found: " + session_id);
  const std::string run_id = uuid4_hex();
  Json environ_entries = run_environ(request, session_id, run_id);
  auto run =
      std::make_shared<AppRun>(run_id, session_id, std::move(*snapshot), std::move(user_input),
                               std::move(environ_entries), app_run_list().append(run_id));
  run->prepare();
  app_sessions().record_run(run_id, session_id, std::move(event_data));
  log_info(run_id + " is registered!");
  // The lambda holds the shared_ptr, so the run outlives the request that started it.
  std::thread([run] { run->execute(); }).detach();
  return run;
}

// ---- Handlers ----

Json init_failure(std::exception_ptr error) {
  RunFailure failure = describe_run_failure(error);
  // The traceback goes under "message" and the failure's message under "message_detail".
  return Json{{"session_id", nullptr},
              {"message", failure.error.traceback().value_or("")},
              {"message_detail", failure.message}};
}

// A new session for the body's automata, or the failure object.
std::variant<std::string, Json> init_session(const http::Request& request) {
  const Json& body = request.json();
  try {
    // A body without "automata" becomes the failure object like any load error, not an HTTP error.
    if (!body.is_object() || !body.contains("automata")) {
      throw ValidationError({"automata"}, "field required");
    }
    Automata automata = load_automata(body["automata"]);
    std::string session_id = uuid1_text();
    app_sessions().add(session_id, std::move(automata));
    return session_id;
  } catch (...) {
    return init_failure(std::current_exception());
  }
}

void init_bot(const http::Request& request, http::Response& response) {
  auto session = init_session(request);
  if (auto* failure = std::get_if<Json>(&session)) {
    response.json(*failure);
    return;
  }
  response.json({{"session_id", std::get<std::string>(session)}});
}

void run(const http::Request& request, http::Response& response) {
  const Json& body = *request.validated;
  // The whole validated body is recorded as the run's event data.
  auto run = start_app_run(request, body["session_id"].get<std::string>(),
                           convert_to_brannic_user_input(body), body);
  response.event_stream(run->queue());
}

void get_intro_display(const http::Request& request, http::Response& response) {
  auto session = init_session(request);
  if (auto* failure = std::get_if<Json>(&session)) {
    response.json(*failure);
    return;
  }
  BrannicUserInput intro;
  // An action that names no event, so prepare_payload starts the session at its initial state; the
  // run records null event data.
  intro.type = "-1";
  auto run = start_app_run(request, std::get<std::string>(session), std::move(intro), nullptr);
  http::SseFrame frame;
  while (true) {
    // Pops wait at most one second; other frames and timeouts loop, and a stream closed before
    // "state_exit" ends the request.
    auto status = run->queue()->pop(frame, std::chrono::seconds(1));
    if (status == http::EventQueue::PopStatus::closed) {
      throw std::runtime_error("the intro run ended without a reply");
    }
    if (status == http::EventQueue::PopStatus::frame && frame.event == kStateExit) break;
  }
  // Only a successful turn puts "server_message" in its final frame.
  const Json& message =
      frame.data.contains("server_message") ? frame.data["server_message"] : Json(nullptr);
  if (!message.is_object()) {
    // A failed turn's outputs hold "error_message", which becomes the 500 text.
    const Json& outputs = frame.data["output"];
    std::string error = outputs.is_object() && outputs.contains("error_message")
                            ? text_form(outputs["error_message"])
                            : std::string("the intro run failed");
    throw http::HttpError(500, error);
  }
  Json images = Json::array();
  // Only the URLs of image objects are returned; other embedded objects are dropped.
  for (const Json& object : message["embedObjs"]) {
    if (object["type"] == to_text(EmbedObjType::kImage)) images.push_back(object["url"]);
  }
  response.json({{"text", message["text"]}, {"images", std::move(images)}});
}

}  // namespace

void register_app_run_service(http::Router& router) {
  // Only the run route validates its body against a record; init_bot and get_intro_display read
  // the raw JSON themselves.
  router.post("/api/app/init_bot", init_bot)
      .route({"POST", "GET"}, "/api/app/run", run,
             {.body = http::record_validator(run_app_request_schema())})
      .post("/api/app/get_intro_display", get_intro_display);
}

}  // namespace wendral
