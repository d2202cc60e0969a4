/*
 * Runs one app step per request for the stateless API and converts event-driven bot apps for the
 * chat view. A run request is validated against brannic_run_app_request_schema, wrapped so that
 * its trace reaches the worker, submitted to the process-wide pool and awaited with a timeout. The
 * worker parses the automata and the session, puts the request's headers into the session environ,
 * runs the step and folds either the result or the failure into the same six-member answer.
 * Failures inside a step become members of that answer; refusal by the pool, lateness and other
 * failures become HTTP errors in await_stateless_step.
 */
#include "servers/stateless_app_service.h"

#include <exception>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "core/session_state.h"
#include "infra/log.h"
#include "infra/trace.h"
#include "runners/app_runner.h"
#include "runners/runner.h"
#include "runners/thread_pool.h"
#include "servers/app_messages.h"
#include "servers/run_streams.h"
#include "servers/project_tree.h"
#include "utils/automata_load.h"
#include "utils/environ.h"
#include "utils/hash_value.h"
#include "utils/x_bot.h"

namespace wendral {

namespace {

// The pool is built on the first run request, not when the service starts; a function-local static
// is initialised once, even under concurrent first calls.
ThreadPool& stateless_pool() {
  // Never destroyed: at exit a worker may still be in a step that nobody waits for.
  static ThreadPool* pool = new ThreadPool(
      {.threads = max_run_stateless_workers, .max_waiting = kMaxWaitingStatelessRuns});
  return *pool;
}

using T = FieldType;

// The platform's headers as the project tree reads them.
http::HeaderMap header_map(const Json& headers) {
  http::HeaderMap out;
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    // A non-string header value is kept as its JSON text, so the number 3 becomes "3".
    out.emplace(it.key(), it->is_string() ? it->get<std::string>() : dumps(*it));
  }
  return out;
}

std::string trace_id_of(const Json& headers) {
  // An absent trace header gives an empty id in the error object; a non-string one gives its JSON
  // text.
  auto it = headers.find("x-brannic-openapi-trace-id");
  if (it == headers.end()) return "";
  return it->is_string() ? it->get<std::string>() : dumps(*it);
}

Json response_record(Json store_session, Json render_result, Json running_error,
                     std::string error_message, std::string error_message_detail,
                     Json used_widgets) {
  // The same six members are set on success and on failure alike, so callers always find every
  // key.
  Json out = Json::object();
  out["store_session"] = std::move(store_session);
  out["render_result"] = std::move(render_result);
  out["running_error"] = std::move(running_error);
  out["error_message"] = std::move(error_message);
  out["error_message_detail"] = std::move(error_message_detail);
  out["used_widgets"] = std::move(used_widgets);
  return out;
}

}  // namespace

const RecordSchemaRef& brannic_run_app_request_schema() {
  // Built once, on the first call. The defaults make store_session and headers optional, so a
  // first step may send neither.
  static const RecordSchemaRef schema = make_record({
      .name = "BrannicRunAppRequest",
      .fields = {Field{.name = "tavrix_json", .type = T::string()},
                 Field{.name = "user_input", .type = T::nested(BrannicUserInput::schema())},
                 Field{.name = "store_session", .type = T::string(), .default_value = ""},
                 Field{
                     .name = "headers", .type = T::map(T::any()), .default_value = Json::object()}},
  });
  return schema;
}

Json run_app_stateless(const Json& request) {
  // Bound outside the try so that the catch can still read the trace id from it.
  const Json& headers = request["headers"];
  try {
    Runner runner;
    runner.clear_used_widgets();
    Automata automata = load_automata(parse_json(request["tavrix_json"].get<std::string>()));
    // An empty store_session starts a fresh session; otherwise it must be text that a previous
    // answer returned in store_session.
    const std::string& stored = request["store_session"].get_ref<const std::string&>();
    SessionState state =
        stored.empty() ? SessionState{} : SessionState::from_json(parse_json(stored));

    // A restored session whose environ is not an object gets an empty one, so that the three keys
    // below can be set.
    if (!state.environ.is_object()) state.environ = Json::object();
    http::HeaderMap header_fields = header_map(headers);
    state.environ[environ_keys::kBrannicHeaders] = headers;
    state.environ[environ_keys::kWorkflowRoot] = compute_root_path("workflow", "", &header_fields);
    // The task id comes from the request's headers alone.
    state.environ[environ_keys::kCurrentTaskId] = hash_dict(headers);

    BrannicUserInput user_input = BrannicUserInput::from_json(request["user_input"]);
    Json payload = prepare_payload(automata, user_input, state);
    Json render = run_automata(runner, automata, state, payload);
    Json used_widgets = runner.used_widgets();
    ServerMessage message =
        parse_server_message("", render, state.event_mapping, state.message_count, state.environ);
    // The message is parsed with the old count; the raised count is then saved into the returned
    // session, so the next request goes on from it.
    state.message_count += 1;
    return response_record(dumps(state.to_json()), message.to_json(), nullptr, "", "",
                           std::move(used_widgets));
  } catch (...) {
    // Every exception of the step is caught here, not only std::exception. The answer then has
    // null session and render, the error object with the trace id, the error head, and the message
    // followed by the traceback.
    WendralException error = describe_run_failure(std::current_exception()).error;
    Json error_object = error.format_dict();
    error_object["trace_id"] = trace_id_of(headers);
    log_error("stateless app run failed: " + dumps(error_object));
    return response_record(nullptr, nullptr, std::move(error_object), error.error_head(),
                           error.msg() + "\n" + error.traceback().value_or(""), Json::array());
  }
}

Json await_stateless_step(ThreadPool& pool, std::function<Json()> step,
                          std::chrono::milliseconds timeout) {
  std::future<Json> answer;
  try {
    // A full waiting queue throws ThreadPoolBusy, which is reported as 503; any other failure to
    // submit becomes 500.
    answer = pool.submit(std::move(step));
  } catch (const ThreadPoolBusy&) {
    throw http::HttpError(503, "Server is too busy");
  } catch (const std::exception& error) {
    throw http::HttpError(500, std::string("Internal server error: ") + error.what());
  }
  // A step that outlives its request keeps running; its answer is dropped with the future.
  if (answer.wait_for(timeout) != std::future_status::ready) {
    throw http::HttpError(408, "Request timeout");
  }
  try {
    // get rethrows what the step threw, and that is reported as 500.
    return answer.get();
  } catch (const std::exception& error) {
    throw http::HttpError(500, std::string("Internal server error: ") + error.what());
  }
}

namespace {

void run_stateless(const http::Request& request, http::Response& response) {
  // The validated body is copied into the lambda because the step may outlive the request after a
  // timeout. propagate_trace yields a callable that is handed the request's trace on the worker.
  auto step = propagate_trace([body = *request.validated] { return run_app_stateless(body); });
  response.json(await_stateless_step(
      stateless_pool(),
      [step = std::move(step), trace = request.trace]() mutable { return step(trace); },
      kStatelessRunTimeout));
}

void convert_x_bot(const http::Request& request, http::Response& response) {
  const Json& body = request.json();
  // Checked by hand because this route has no validator: a non-object body is a validation error,
  // and a missing "automata" is a runtime_error.
  if (!body.is_object()) {
    throw http::RequestValidationError({"body"}, "value is not a valid dict", "type_error.dict");
  }
  auto automata = body.find("automata");
  if (automata == body.end()) throw std::runtime_error("missing request member 'automata'");
  response.json({{"automata", convert_x_bot_to_automata(*automata)}});
}

}  // namespace

void register_stateless_app_service(http::Router& router) {
  x_sample_payload_text();  // the sample tweet carries the day the service started
  router
      .post("/api/app/run_stateless", run_stateless,
            {.body = http::record_validator(brannic_run_app_request_schema())})
      .post("/api/app/convert_x_bot", convert_x_bot);
}

}  // namespace wendral
