// Tail latency as a client feels it: 10,000 requests one after another on a kept-alive loopback
// connection, each timed on its own, reported as the median (p50) and the 99th percentile (p99).
//  - a stateless app turn (POST /api/app/run_stateless), timed to its whole answer;
//  - a workflow run (POST /api/workflow/run of a three-task workflow), timed to its first frame;
//    the stream is then read to its end before the next request.
// The tasks call a trivial widget registered only in this program, so the figures are the
// service's and the engine's own. Run by hand: build/bench/tail_latency_bench.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench_support.h"
#include "infra/json.h"
#include "servers/stateless_app_service.h"
#include "servers/workflow_service.h"

namespace wendral {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRequests = 10'000;

bench::InProcessService& service() {
  static bench::InProcessService instance("wendral-tail-bench", [](http::Router& router) {
    register_workflow_service(router);
    register_stateless_app_service(router);
  });
  return instance;
}

// p50 and p99 of the samples, in microseconds, as counters of the benchmark.
void report_percentiles(benchmark::State& state, std::vector<double>& samples_us) {
  if (samples_us.empty()) return;
  std::sort(samples_us.begin(), samples_us.end());
  auto at = [&](double q) {
    return samples_us[std::min(samples_us.size() - 1, std::size_t(q * samples_us.size()))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = samples_us.back();
}

std::string turn_body() {
  Json app = parse_json(R"json({
    "type": "automata", "initial": "greet", "context": {"n": 0},
    "blocks": {"greet": {"outputs": {"context.n": "{{context.n + 1}}"},
                         "render": {"text": "{{second.text}} ({{context.n}})",
                                    "buttons": [{"content": "Again", "on_click": "again"}]},
                         "transitions": {"again": {"target": "greet"}}}}})json");
  app["blocks"]["greet"]["blocks"] =
      Json::array({bench::trivial_task("first", "hello"),
                   bench::trivial_task("second", "{{first.text}} world")});
  return Json{{"tavrix_json", dumps(app)},
              {"user_input", {{"type", "-1"}}},
              {"store_session", ""},
              {"headers", Json::object()}}
      .dump();
}

void BM_StatelessTurnTail(benchmark::State& state) {
  httplib::Client client("127.0.0.1", service().port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  const std::string body = turn_body();
  std::vector<double> samples;
  samples.reserve(kRequests);
  for (auto _ : state) {
    const auto start = Clock::now();
    auto response = client.Post("/api/app/run_stateless", body, "application/json");
    const auto end = Clock::now();
    if (!response || response->status != 200 ||
        response->body.find("\"running_error\":null") == std::string::npos) {
      state.SkipWithError("the turn failed");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  report_percentiles(state, samples);
  state.SetLabel("target: p50 <= 150 us, p99 <= 1 ms");
}
BENCHMARK(BM_StatelessTurnTail)->Iterations(kRequests)->Unit(benchmark::kMicrosecond);

void BM_WorkflowFirstFrameTail(benchmark::State& state) {
  Json workflow = {{"type", "workflow"},
                   {"name", "tail-bench"},
                   {"blocks", bench::trivial_chain_blocks(3)},
                   {"outputs", {{"last", "{{t2.text}}"}}}};
  const std::string body = Json{{"workflow", workflow}, {"user_input", Json::object()}}.dump();
  httplib::Client client("127.0.0.1", service().port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  client.set_read_timeout(std::chrono::seconds(30));
  std::vector<double> samples;
  samples.reserve(kRequests);
  for (auto _ : state) {
    Clock::time_point first_frame{};
    std::string text;
    const auto start = Clock::now();
    const bool streamed = bench::post_run_stream(client, body, [&](const char* data, size_t length) {
      if (first_frame == Clock::time_point{}) {
        text.append(data, length);
        if (text.find("\n\n") != std::string::npos) first_frame = Clock::now();
      }
    });
    if (!streamed || first_frame == Clock::time_point{}) {
      state.SkipWithError("the run did not stream");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(first_frame - start).count());
  }
  report_percentiles(state, samples);
  state.SetLabel("first frame of a workflow run");
}
BENCHMARK(BM_WorkflowFirstFrameTail)->Iterations(kRequests)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace wendral
