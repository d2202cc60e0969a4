// The cost of one call of a trivial Python widget through the widget call, as the engine makes it
// (build, validate with pydantic, execute with the environment and progress function, check the
// outputs), and the same inside a workflow run. Target: under 50 µs a call.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/workflow.h"
#include "infra/uuid.h"
#include "runners/runner.h"
#include "utils/environ.h"
#include "utils/widget_registry.h"
#include "widgets/custom_widgets/python_widgets.h"

namespace wendral {
namespace {

namespace fs = std::filesystem;

// The widget echoes its prompt as text; callback and widget_run_id are hidden inputs that the call
// supplies.
constexpr const char* kTrivialPackage = R"PY(
from typing import Any
from tavrix import WIDGETS, BaseWidget, InputsSchema, OutputsSchema, hidden_field


@WIDGETS.register_module()
class PyTrivial(BaseWidget):
    NAME = "PyTrivial"

    class InputsSchema(InputsSchema):
        prompt: str
        callback: Any = hidden_field()
        widget_run_id: Any = hidden_field()

    class OutputsSchema(OutputsSchema):
        text: str

    def execute(self, environ, config):
        return {"text": config.prompt}
)PY";

void load_trivial_package() {
  // The static initializer runs once per process, so both benchmarks share a single load of the
  // package.
  static bool loaded = [] {
    set_tavrix_python_path(fs::path(WENDRAL_SOURCE_DIR) / "python");
    fs::path file = fs::temp_directory_path() / ("wendral_bench_" + uuid4_hex() + ".py");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is loaded.
    std::ofstream(file) << kTrivialPackage;
    set_current_package("bench_pkg");
    load_python_module(file, "bench_pkg", WIDGETS);
    // The current package is set only around the load and is reset to empty afterwards.
    set_current_package("");
    fs::remove(file);
    return true;
  }();
  (void)loaded;
}

void BM_PythonWidgetCall(benchmark::State& state) {
  load_trivial_package();
  Environ environ;
  for (auto _ : state) {
    // A fresh widget is built on every iteration, so the build counts toward the measured cost of
    // a call.
    auto widget = build_widgets("PyTrivial", std::nullopt);
    Json outputs = (*widget)(
        environ,
        Json{
            {"prompt", "seed"}, {"callback", callback_placeholder()}, {"widget_run_id", "bench_t"}},
        [](Json, Json) {});
    benchmark::DoNotOptimize(outputs);
  }
}
BENCHMARK(BM_PythonWidgetCall)->Unit(benchmark::kMicrosecond);

void BM_PythonWidgetWorkflow(benchmark::State& state) {
  load_trivial_package();
  const int tasks = static_cast<int>(state.range(0));
  Json blocks = Json::array();
  for (int i = 0; i < tasks; ++i) {
    // Each task's prompt refers to the previous task's text, so "seed" is carried through the
    // whole chain of 200 tasks.
    blocks.push_back(
        {{"type", "task"},
         {"name", "t" + std::to_string(i)},
         {"mode", "widget"},
         {"widget_class_name", "PyTrivial"},
         {"inputs", {{"prompt", i == 0 ? "seed" : "{{t" + std::to_string(i - 1) + ".text}}"}}}});
  }
  Workflow workflow = Workflow::load({{"type", "workflow"}, {"name", "bench"}, {"blocks", blocks}});
  Environ environ;
  environ.set("CURRENT_TASK_ID", "bench");
  Runner runner([](const RunnerEvent&) {});
  for (auto _ : state) {
    Json outputs = runner.run_workflow(workflow, environ, Json::object());
    benchmark::DoNotOptimize(outputs);
    runner.clear_used_widgets();
  }
  // kIsRate divides the task count by the elapsed time and kInvert turns that into seconds per
  // task, e.g. 200 tasks in 10 ms gives 50 µs per task.
  state.counters["time_per_task"] =
      benchmark::Counter(static_cast<double>(state.iterations() * tasks),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PythonWidgetWorkflow)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wendral
