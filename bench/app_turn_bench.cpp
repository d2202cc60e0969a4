// One app turn as the hosting platform drives it: POST /api/app/run_stateless of an app whose
// state runs two trivial widget tasks and renders a message with buttons (target: under 1 ms of
// service time per turn). The step alone (parsing and loading the document, the payload, the
// turn, the reply and the session state written back as text) is timed apart from the whole
// request over loopback HTTP. The tasks call a trivial widget registered only in this program, so
// the figures are the service's and the engine's cost.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "infra/json.h"
#include "servers/http/router.h"
#include "servers/http/server.h"
#include "servers/project_tree.h"
#include "servers/stateless_app_service.h"
#include "utils/widget_registry.h"

namespace wendral {
namespace {

namespace fs = std::filesystem;

class TrivialWidget : public BaseWidget {
 public:
  static const WidgetInfo& static_info() {
    static const WidgetInfo info = [] {
      WidgetInfo out;
      out.NAME = "Trivial";
      out.InputsSchema = make_record(
          {.name = "InputsSchema",
           .fields = {Field{.name = "prompt", .type = FieldType::any(), .default_value = nullptr},
                      callback_field(), widget_run_id_field()}});
      return out;
    }();
    return info;
  }
  const WidgetInfo& info() const override { return static_info(); }
  Json execute(Environ&, const Json& config) override { return Json{{"text", config["prompt"]}}; }
};

// The service's stateless routes in this process, in a data directory of its own.
class StatelessService {
 public:
  StatelessService() {
    dir_ = fs::temp_directory_path() /
           ("wendral-app-turn-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    fs::current_path(dir_);
    ::setenv("TAVRIX_PROJECT_ROOT", "data", 1);
    init_project_tree();
    register_stateless_app_service(router_);
    WIDGETS.register_module(make_widget_class<TrivialWidget>("Trivial"));
    server_ = std::make_unique<http::Server>(router_);
    port_ = server_->start_in_background("127.0.0.1", 0);
  }
  ~StatelessService() {
    server_->stop();
    server_.reset();
    std::error_code ec;
    fs::current_path(fs::temp_directory_path(), ec);
    fs::remove_all(dir_, ec);
  }
  int port() const { return port_; }

 private:
  fs::path dir_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  int port_ = 0;
};

StatelessService& service() {
  static StatelessService instance;
  return instance;
}

Json trivial_task(const std::string& name, const std::string& prompt) {
  return {{"type", "task"},
          {"name", name},
          {"mode", "widget"},
          {"widget_class_name", "Trivial"},
          {"inputs", {{"prompt", prompt}}}};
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
      Json::array({trivial_task("first", "hello"), trivial_task("second", "{{first.text}} world")});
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
    Json response = run_automata_stateless_impl(request);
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
}
BENCHMARK(BM_StatelessTurnOverHttp)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace wendral
