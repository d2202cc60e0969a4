// The engine's own cost per task: a long sequential workflow of trivial widget tasks, each
// reading the previous task's output through a template, against the widget call alone. The
// difference is what the Runner adds per task (target: under 20 µs).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "core/workflow.h"
#include "runners/runner.h"
#include "utils/environ.h"
#include "utils/widget_registry.h"

namespace wendral {
namespace {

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

void register_trivial() {
  static const bool done = [] {
    WIDGETS.register_module(make_widget_class<TrivialWidget>("Trivial"));
    return true;
  }();
  (void)done;
}

Workflow chain(int tasks) {
  Json blocks = Json::array();
  for (int i = 0; i < tasks; ++i) {
    Json prompt = i == 0 ? Json("seed") : Json("{{t" + std::to_string(i - 1) + ".text}}");
    blocks.push_back({{"type", "task"},
                      {"name", "t" + std::to_string(i)},
                      {"mode", "widget"},
                      {"widget_class_name", "Trivial"},
                      {"inputs", {{"prompt", prompt}}}});
  }
  return Workflow::load({{"type", "workflow"}, {"name", "bench"}, {"blocks", blocks}});
}

// A whole run of `tasks` tasks through run_workflow, with a callback that touches every event.
void BM_SequentialWorkflow(benchmark::State& state) {
  register_trivial();
  const int tasks = static_cast<int>(state.range(0));
  Workflow workflow = chain(tasks);
  Environ environ;
  environ.set("CURRENT_TASK_ID", "bench");
  std::size_t events = 0;
  Runner runner([&events](const RunnerEvent&) { ++events; });
  for (auto _ : state) {
    Json outputs = runner.run_workflow(workflow, environ, Json::object());
    benchmark::DoNotOptimize(outputs);
    runner.clear_used_widgets();
  }
  state.SetItemsProcessed(state.iterations() * tasks);
  // Seconds per task, shown with an SI prefix ("5u" is 5 µs).
  state.counters["time_per_task"] =
      benchmark::Counter(static_cast<double>(state.iterations() * tasks),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SequentialWorkflow)->Arg(1000)->Unit(benchmark::kMillisecond);

// The widget alone, as the engine calls it: build, then the call contract with the extra inputs.
void BM_WidgetCallOnly(benchmark::State& state) {
  register_trivial();
  Environ environ;
  for (auto _ : state) {
    auto widget = build_widgets("Trivial", std::nullopt);
    Json outputs = (*widget)(
        environ,
        Json{
            {"prompt", "seed"}, {"callback", callback_placeholder()}, {"widget_run_id", "bench_t"}},
        [](Json, Json) {});
    benchmark::DoNotOptimize(outputs);
  }
}
BENCHMARK(BM_WidgetCallOnly)->Unit(benchmark::kMicrosecond);

// One wave of 8 independent tasks on the pool, per run.
void BM_ParallelWave(benchmark::State& state) {
  register_trivial();
  Json blocks = Json::array();
  for (int i = 0; i < 8; ++i) {
    blocks.push_back({{"type", "task"},
                      {"name", "p" + std::to_string(i)},
                      {"mode", "widget"},
                      {"widget_class_name", "Trivial"},
                      {"inputs", {{"prompt", "x"}}},
                      {"transitions", {{"ALWAYS", "end"}}}});
  }
  blocks.push_back({{"type", "task"},
                    {"name", "end"},
                    {"mode", "widget"},
                    {"widget_class_name", "Trivial"},
                    {"inputs", {{"prompt", "{{p0.text}}"}}}});
  Workflow workflow = Workflow::load({{"type", "workflow"}, {"blocks", blocks}});
  Environ environ;
  environ.set("CURRENT_TASK_ID", "bench");
  Runner runner;
  runner.parallel = true;
  for (auto _ : state) {
    Json outputs = runner.run_workflow(workflow, environ, Json::object());
    benchmark::DoNotOptimize(outputs);
    runner.clear_used_widgets();
  }
  state.SetItemsProcessed(state.iterations() * 9);
}
BENCHMARK(BM_ParallelWave)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace wendral
