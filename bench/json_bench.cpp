// Reading JSON text: our reader (which also takes NaN, Infinity and integers of any size) beside
// the JSON library's own, on a workflow-like document (objects of short keys, texts with escapes
// and non-ASCII, numbers) and on a run record of many small objects. Run by hand:
// build/bench/json_bench
#include <benchmark/benchmark.h>

#include <string>

#include "infra/json.h"

namespace {

using wendral::Json;

// `tasks` task documents as a workflow holds them, written as the studio writes its files.
std::string workflow_text(int tasks) {
  Json blocks = Json::array();
  for (int i = 0; i < tasks; ++i) {
    blocks.push_back({{"type", "task"},
                      {"name", "task_" + std::to_string(i)},
                      {"mode", "widget"},
                      {"widget_class_name", "CodeRunnerWidget"},
                      {"properties", {{"cache", i % 2 == 0}, {"timeout", 12.5 * i}}},
                      {"inputs",
                       {{"language", "python"},
                        {"code", "def main(p):\n    return p['x'] * 2  # \"é\" \u4e2d\n"},
                        {"params",
                         {{"x", "{{ task_" + std::to_string(i) + ".result }}"},
                          {"ids", Json::array({i, -i, 1000000007LL * i, 0.25 * i})}}}}}});
  }
  wendral::DumpOptions options;
  options.indent = 2;
  return wendral::dumps(Json{{"type", "workflow"}, {"name", "bench"}, {"blocks", blocks}}, options);
}

void BM_ParseJsonOurs(benchmark::State& state) {
  std::string text = workflow_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(wendral::parse_json(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseJsonLibrary(benchmark::State& state) {
  std::string text = workflow_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// A long array of floats, the shape of a snippet's numeric result.
std::string numbers_text() {
  Json numbers = Json::array();
  for (int i = 0; i < 100000; ++i) numbers.push_back(i * 0.001 + 1e-7);
  return wendral::dumps(numbers);
}

void BM_ParseNumbersOurs(benchmark::State& state) {
  std::string text = numbers_text();
  for (auto _ : state) benchmark::DoNotOptimize(wendral::parse_json(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseNumbersLibrary(benchmark::State& state) {
  std::string text = numbers_text();
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_ParseJsonOurs)->Arg(10)->Arg(1000);
BENCHMARK(BM_ParseJsonLibrary)->Arg(10)->Arg(1000);
BENCHMARK(BM_ParseNumbersOurs);
BENCHMARK(BM_ParseNumbersLibrary);
