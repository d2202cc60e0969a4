// The engine's own cost per task: a long sequential workflow of trivial widget tasks, each
// reading the previous task's output through a template, against the widget call alone. The
// difference is what the Runner adds per task (target: under 20 µs).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench_support.h"
#include "core/workflow.h"
#include "runners/runner.h"
#include "utils/environ.h"
#include "utils/widget_registry.h"

namespace wendral {
namespace {

Workflow chain(int tasks) {
  return Workflow::load(
      {{"type", "workflow"}, {"name", "bench"}, {"blocks", bench::trivial_chain_blocks(tasks)}});
}

// A whole run of `tasks` tasks through run_workflow, with a callback that touches every event.
void BM_SequentialWorkflow(benchmark::State& state) {
  bench::register_trivial_widget();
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
  state.SetLabel("before 7.8-10 ms; target <= 6 ms");
}
BENCHMARK(BM_SequentialWorkflow)->Arg(1000)->Unit(benchmark::kMillisecond);

// The widget alone, as the engine calls it: build, then the call contract with the extra inputs.
void BM_WidgetCallOnly(benchmark::State& state) {
  bench::register_trivial_widget();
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
  bench::register_trivial_widget();
  Json blocks = Json::array();
  for (int i = 0; i < 8; ++i) {
    Json task = bench::trivial_task("p" + std::to_string(i), "x");
    task["transitions"] = {{"ALWAYS", "end"}};
    blocks.push_back(std::move(task));
  }
  blocks.push_back(bench::trivial_task("end", "{{p0.text}}"));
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
