/*
 * Answers chat completion requests from a copy of the current script, taken under mutex_ when each
 * request arrives, so a later script() call only changes later requests. The handler records the
 * call, then does one of four things: waits on changed_ (silent), answers an error, sends one
 * completion, or streams through a chunked content provider. That provider may block in
 * wait_for_release() before the last delta. The destructor sets stopping_ and released_ and
 * notifies before stopping the server, so no handler stays blocked and the join can return.
 */
#include "fakes/fake_openai.h"

#include <httplib.h>

#include <cctype>
#include <stdexcept>

namespace wendral::testing {

namespace {

// Upper bound on holding the last delta. After this long it is sent anyway and hold_timed_out_ is
// set.
constexpr auto kLongestHold = std::chrono::seconds(10);

std::string chunk_event(const Json& model, Json delta, Json finish_reason) {
  Json chunk = {{"id", "chatcmpl-fake"},
                {"object", "chat.completion.chunk"},
                {"created", 0},
                {"model", model},
                {"choices", Json::array({Json{{"index", 0},
                                              {"delta", std::move(delta)},
                                              {"finish_reason", std::move(finish_reason)}}})}};
  // Each event is one server-sent-event frame: "data: ", the JSON, then a blank line.
  return "data: " + dumps(chunk) + "\n\n";
}

// A chunk whose "choices" is empty: Azure's opening content-filter chunk, or the usage report.
std::string choiceless_event(const Json& model, bool usage) {
  Json chunk = {{"id", "chatcmpl-fake"},
                {"object", "chat.completion.chunk"},
                {"created", 0},
                {"model", model},
                {"choices", Json::array()}};
  // The usage numbers are fixed, and they add up: 3 + 2 = 5.
  if (usage)
    chunk["usage"] = {{"prompt_tokens", 3}, {"completion_tokens", 2}, {"total_tokens", 5}};
  else
    chunk["prompt_filter_results"] = Json::array();
  return "data: " + dumps(chunk) + "\n\n";
}

Json completion(const Json& model, const ChatScript& script) {
  Json message = {{"role", "assistant"}, {"content", script.content}};
  std::string finish = "stop";
  // With tool arguments, the content becomes null and finish_reason becomes "tool_calls".
  if (script.tool_arguments) {
    message["content"] = nullptr;
    message["tool_calls"] = Json::array({Json{
        {"id", "call_fake"},
        {"type", "function"},
        {"function", {{"name", "any_function_name"}, {"arguments", *script.tool_arguments}}}}});
    finish = "tool_calls";
  }
  Json choices = Json::array();
  // With empty_choices the answer keeps "choices" as an empty array.
  if (!script.empty_choices)
    choices.push_back(Json{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish}});
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion"},
          {"created", 0},
          {"model", model},
          {"choices", std::move(choices)}};
}

}  // namespace

FakeOpenAI::FakeOpenAI() : server_(std::make_unique<httplib::Server>()) {
  // Each connection serves one request, so no idle keep-alive connection is left open when the
  // destructor stops the server.
  server_->set_keep_alive_max_count(1);
  server_->Post(
      "/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
        ChatCall call;
        // Names are lowercased so tests can look a header up whatever casing the client used. A
        // repeated header keeps its last value.
        for (const auto& [name, value] : req.headers) {
          std::string lower = name;
          for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          call.headers[lower] = value;
        }
        // A body that is not JSON is stored as a JSON string holding the raw text. Model and
        // stream are then read as null and false.
        call.body = try_parse_json(req.body).value_or(Json(req.body));
        const Json model = call.body.is_object() ? call.body.value("model", Json(nullptr)) : Json();
        const bool stream = call.body.is_object() && call.body.value("stream", false);
        ChatScript script;
        {
          std::unique_lock lock(mutex_);
          calls_.push_back(std::move(call));
          // Copied under the lock. The stream lambda captures this copy by value, so it is not
          // affected by script() calls made while it runs.
          script = script_;
          if (script.silent) {
            // The wait ends only on stopping_, which only the destructor sets. The 503 is written
            // while the server shuts down.
            changed_.wait(lock, [this] { return stopping_; });
            res.status = 503;
            return;
          }
        }
        // A scripted error status takes precedence over both the stream and the completion body.
        if (script.status != 200) {
          res.status = script.status;
          res.set_content(script.error_body, "application/json");
          return;
        }
        if (!stream) {
          res.set_content(dumps(completion(model, script)), "application/json");
          return;
        }
        // The provider writes the whole stream in one call. Returning false aborts the response,
        // which happens on a failed write and on a scripted cut.
        res.set_chunked_content_provider("text/event-stream", [this, script, model](
                                                                  size_t, httplib::DataSink& sink) {
          if (script.empty_choices) {
            const std::string opening = choiceless_event(model, false);
            if (!sink.write(opening.data(), opening.size())) return false;
          }
          for (size_t i = 0; i < script.deltas.size(); ++i) {
            // Only the last delta waits. If the fake is stopping, the stream aborts instead of
            // sending it.
            if (script.hold_last && i + 1 == script.deltas.size() && !wait_for_release())
              return false;
            const Json& content = script.deltas[i];
            // A null entry sends the delta {}, which has no content key.
            Json delta = content.is_null() ? Json::object() : Json{{"content", content}};
            const std::string event = chunk_event(model, std::move(delta), nullptr);
            {
              std::lock_guard lock(mutex_);
              // The time is taken before the write, under the same lock that delta_times() uses.
              delta_times_.push_back(std::chrono::steady_clock::now());
            }
            if (!sink.write(event.data(), event.size())) return false;
          }
          if (script.cut) return false;  // no closing chunk: the client sees a broken body
          std::string tail = chunk_event(model, Json::object(), "stop");
          // With empty_choices the usage chunk follows the stop chunk and comes before [DONE].
          if (script.empty_choices) tail += choiceless_event(model, true);
          tail += "data: [DONE]\n\n";
          sink.write(tail.data(), tail.size());
          sink.done();
          return true;
        });
      });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake OpenAI cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeOpenAI::~FakeOpenAI() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Setting released_ too frees a stream held in wait_for_release(). That stream then sees
    // stopping_ and aborts.
    released_ = true;
  }
  changed_.notify_all();
  server_->stop();
  thread_.join();
}

std::string FakeOpenAI::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/v1";
}

void FakeOpenAI::script(ChatScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
  // Each new script starts held and clears the timeout flag, so a release_last() made for an
  // earlier script does not carry over.
  released_ = false;
  hold_timed_out_ = false;
}

std::vector<ChatCall> FakeOpenAI::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeOpenAI::release_last() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

bool FakeOpenAI::hold_timed_out() const {
  std::lock_guard lock(mutex_);
  return hold_timed_out_;
}

std::vector<std::chrono::steady_clock::time_point> FakeOpenAI::delta_times() const {
  std::lock_guard lock(mutex_);
  return delta_times_;
}

bool FakeOpenAI::wait_for_release() {
  std::unique_lock lock(mutex_);
  // wait_for returns false only when the timeout passes with released_ still false, and only then
  // is the timeout flagged. Returning !stopping_ tells the caller to abort during shutdown.
  if (!changed_.wait_for(lock, kLongestHold, [this] { return released_; })) hold_timed_out_ = true;
  return !stopping_;
}

}  // namespace wendral::testing
