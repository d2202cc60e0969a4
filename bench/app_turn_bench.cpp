// One app turn as the hosting platform drives it: POST /api/app/run_stateless of an app whose
// state runs two trivial widget tasks and renders a message with buttons (target: under 1 ms of
// service time per turn). The step alone (parsing and loading the document, the payload, the
// turn, the reply and the session state written back as text) is timed apart from the whole
// request over loopback HTTP. The tasks call a trivial widget registered only in this program, so
// the figures are the service's and the engine's cost.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <string>

#include "bench_support.h"
#include "infra/json.h"
#include "servers/stateless_app_service.h"

namespace wendral {
namespace {

// The service's stateless routes in this process, in a data directory of its own.
bench::InProcessService& service() {
  static bench::InProcessService instance("wendral-app-turn-bench", register_stateless_app_service);
  return instance;
}

// The first step of a session: a greeting state with two tasks, a context counter, and two
// buttons (one of them to a form with an input the user fills).
Json turn_request() {
  Json app = parse_json(R"json({
    "type": "automata", "initial": "greet", "context": {"n": 0},
    "blocks": {
      "greet": {
        "outputs": {"context.n": "{{context.n + 1}}"},
        "render": {"text": "{{second.text}} ({{context.n}})",
                   "buttons": [{"content": "Again", "on_click": "again"},
                               {"content": "Ask", "on_click": "ask"}]},
        "transitions": {"again": {"target": "greet"}, "ask": {"target": "form"},
                        "CHAT": {"target": "form", "target_inputs": {"q": "{{payload.text}}"}}}},
      "form": {"inputs": {"q": {"type": "text", "name": "q", "user_input": true}},
               "render": {"text": "{{q}}"}}}})json");
  app["blocks"]["greet"]["blocks"] =
      Json::array({bench::trivial_task("first", "hello"),
                   bench::trivial_task("second", "{{first.text}} world")});
  return {{"tavrix_json", dumps(app)},
          {"user_input", {{"type", "-1"}}},
          {"store_session", ""},
          {"headers", Json::object()}};
}

// The step as the pool's worker runs it.
void BM_StatelessStep(benchmark::State& state) {
  service();
  const Json request = turn_request();
  for (auto _ : state) {
    Json response = run_app_stateless(request);
    if (!response["running_error"].is_null()) {
      state.SkipWithError(response["running_error"].dump().c_str());
      break;
    }
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_StatelessStep)->Unit(benchmark::kMicrosecond);

// The whole request over loopback HTTP on a kept-alive connection.
void BM_StatelessTurnOverHttp(benchmark::State& state) {
  httplib::Client client("127.0.0.1", service().port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  const std::string body = turn_request().dump();
  for (auto _ : state) {
    auto response = client.Post("/api/app/run_stateless", body, "application/json");
    if (!response || response->status != 200 ||
        response->body.find("\"running_error\":null") == std::string::npos) {
      state.SkipWithError("the step failed");
      break;
    }
  }
  state.SetLabel("before 400-450 us; target p50 <= 150 us (tail_latency_bench)");
}
BENCHMARK(BM_StatelessTurnOverHttp)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace wendral
