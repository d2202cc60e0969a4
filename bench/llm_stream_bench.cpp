// A streamed GPT task as the browser sees it: the delay from a token leaving the model server to
// the "node_running" frame that carries it reaching the client (target: under 5 ms), over
// loopback HTTP against the workflow service's own routes in this process. The model server is a
// small chat completions stream here that sends one token at a time and the next only once the
// previous token's frame has arrived, so each delay is measured alone, without queueing behind
// earlier tokens.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "infra/config_env.h"
#include "infra/json.h"
#include "servers/workflow_service.h"
#include "widgets/language_models/gpt_widget.h"

namespace wendral {
namespace {

using Clock = std::chrono::steady_clock;
// Tokens sent per run; a run only counts if exactly this many token frames arrive, and its
// reported time is the mean over this many delays.
constexpr int kTokens = 50;

// Sends token i once permitted; the client permits the next token when a frame arrives.
class TokenServer {
 public:
  TokenServer() {
    server_.set_tcp_nodelay(true);
    // The request body is ignored, so every request gets the same stream of kTokens tokens.
    server_.Post("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "text/event-stream", [this](size_t, httplib::DataSink& sink) {
            for (int i = 0; i < kTokens; ++i) {
              // Blocks until the client grants a permit; if none comes within 5 seconds the
              // provider returns false and the stream ends without the remaining tokens.
              if (!wait_permit()) return false;
              const std::string event =
                  "data: " +
                  dumps(Json{{"choices",
                              Json::array({Json{{"index", 0}, {"delta", {{"content", "t "}}}}})}}) +
                  "\n\n";
              {
                // The send time is recorded under the mutex just before the write, so sent_[i] is
                // token i's departure and the client can index it by how many token frames it has
                // seen.
                std::lock_guard lock(mutex_);
                sent_.push_back(Clock::now());
              }
              if (!sink.write(event.data(), event.size())) return false;
            }
            // The terminator is written without waiting for a permit, once the last token has gone
            // out.
            const std::string tail = "data: [DONE]\n\n";
            sink.write(tail.data(), tail.size());
            sink.done();
            return true;
          });
    });
    // Binding to a kernel-chosen port before the listener thread starts means port_, and so
    // base_url(), are valid as soon as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TokenServer() {
    // stop() must come first, or listen_after_bind() never returns and join() blocks.
    server_.stop();
    thread_.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  // Call before each request: clearing sent_ makes index 0 this run's first token, and one permit
  // lets that first token go out without waiting for a frame.
  void start_run() {
    std::lock_guard lock(mutex_);
    sent_.clear();
    permits_ = 1;
  }
  void permit() {
    {
      std::lock_guard lock(mutex_);
      ++permits_;
    }
    changed_.notify_all();
  }
  Clock::time_point sent_at(size_t i) {
    std::lock_guard lock(mutex_);
    // An index past the recorded sends yields a default time point, which makes the computed delay
    // huge rather than failing.
    return i < sent_.size() ? sent_[i] : Clock::time_point{};
  }

 private:
  bool wait_permit() {
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wakeups; a permit is consumed only when one is there.
    if (!changed_.wait_for(lock, std::chrono::seconds(5), [this] { return permits_ > 0; }))
      return false;
    --permits_;
    return true;
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  int permits_ = 0;
  std::vector<Clock::time_point> sent_;
};

std::string run_request() {
  Json task = {{"type", "task"},
               {"name", "chat"},
               {"mode", "widget"},
               {"widget_class_name", "GPTWidget"},
               {"inputs", {{"user_prompt", "go"}, {"stream", true}}}};
  Json workflow = {{"type", "workflow"},
                   {"name", "llm-stream-bench"},
                   {"blocks", Json::array({task})},
                   {"outputs", {{"reply", "{{chat.reply}}"}}}};
  return Json{{"workflow", workflow}, {"user_input", Json::object()}}.dump();
}

void BM_TokenToFrameDelay(benchmark::State& state) {
  // Function statics: the token server, the in-process service and the widget registration are
  // made once and outlive every run of the benchmark.
  static TokenServer tokens;
  static bench::InProcessService service("wendral-llm-stream-bench", register_workflow_service);
  static const bool registered = [] {
    WIDGETS.register_module(make_widget_class<GPTWidget>("GPTWidget"));
    return true;
  }();
  (void)registered;
  // The API base URL points the GPT widget's requests at the local token server.
  set_config_values({{"OPENAI_API_KEY", "sk-bench"}, {"OPENAI_BASE_URL", tokens.base_url()}});

  httplib::Client client("127.0.0.1", service.port());
  client.set_tcp_nodelay(true);
  client.set_read_timeout(std::chrono::seconds(60));
  const std::string body = run_request();
  std::vector<double> delays_us;
  for (auto _ : state) {
    tokens.start_run();
    std::vector<double> run_delays;
    std::string pending;
    // Frames end with a blank line; a partial frame stays in pending until the rest of it arrives
    // in a later chunk.
    const bool streamed = bench::post_run_stream(client, body, [&](const char* data, size_t length) {
      pending.append(data, length);
      for (auto end = pending.find("\n\n"); end != std::string::npos; end = pending.find("\n\n")) {
        const bool token_frame =
            pending.substr(0, end).find("event: node_running") != std::string::npos;
        pending.erase(0, end + 2);
        // Frames other than node_running are dropped without granting a permit, so only token
        // frames advance the server.
        if (!token_frame) continue;
        const auto arrived = Clock::now();
        const auto sent = tokens.sent_at(run_delays.size());
        run_delays.push_back(std::chrono::duration<double, std::micro>(arrived - sent).count());
        // The next token is released only after this one's delay is taken, so at most one token is
        // in flight at a time.
        tokens.permit();
      }
    });
    if (!streamed || run_delays.size() != static_cast<size_t>(kTokens)) {
      state.SkipWithError("the run did not stream every token");
      break;
    }
    double total = 0;
    for (double d : run_delays) total += d;
    // Manual iteration time is the mean delay in seconds, e.g. a total of 100,000 µs over 50
    // tokens gives 0.002 s.
    state.SetIterationTime(total / kTokens / 1e6);
    delays_us.insert(delays_us.end(), run_delays.begin(), run_delays.end());
  }
  if (delays_us.empty()) return;
  std::sort(delays_us.begin(), delays_us.end());
  // Percentiles are taken over every token from every iteration: 20 iterations × 50 tokens is
  // 1,000 samples, so p50 is index 500 and p99 is index 990.
  state.counters["p50_us"] = delays_us[delays_us.size() / 2];
  state.counters["p99_us"] = delays_us[delays_us.size() * 99 / 100];
  state.counters["max_us"] = delays_us.back();
}
BENCHMARK(BM_TokenToFrameDelay)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

}  // namespace
}  // namespace wendral
