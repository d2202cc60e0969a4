// A workflow of Python code-runner tasks as a user runs it: the real build/wendral started in a
// data directory of its own, POST /api/workflow/run of a 1,000-task chain whose tasks each run
// `def main(p): return p['x'] + 1` on the previous task's result, timed from sending the request
// to its last frame ("workflow_end"). The studio's CPU time over the run is reported beside the
// wall time; the first run (the studio's one-time imports) is not timed. Run by hand:
// build/bench/code_runner_workflow_bench (build wendral first).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "bench_support.h"
#include "e2e/code_task.h"
#include "e2e/service_process.h"
#include "infra/json.h"

namespace wendral {
namespace {

using Clock = std::chrono::steady_clock;

// User and system CPU seconds of process `pid` so far (from /proc).
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14 || index == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string chain_request(int tasks) {
  const std::string code = "def main(p): return p['x'] + 1";
  Json blocks = Json::array();
  for (int i = 0; i < tasks; ++i) {
    Json params = {{"x", i == 0 ? Json(0) : Json("{{t" + std::to_string(i - 1) + ".result}}")}};
    blocks.push_back(testing::code_task("t" + std::to_string(i), "python", code, params));
  }
  Json workflow = {{"type", "workflow"},
                   {"name", "code-runner-bench"},
                   {"blocks", blocks},
                   {"outputs", {{"last", "{{t" + std::to_string(tasks - 1) + ".result}}"}}}};
  return Json{{"workflow", workflow}, {"user_input", Json::object()}}.dump();
}

void BM_CodeRunnerWorkflow(benchmark::State& state) {
  testing::TempDir dir;
  testing::ServiceProcess studio({.data_dir = dir.path() / "data"});
  if (!studio.start(std::chrono::seconds(60))) {
    state.SkipWithError(("the studio did not start: " + studio.output()).c_str());
    return;
  }
  const int tasks = static_cast<int>(state.range(0));
  const std::string body = chain_request(tasks);
  const std::string expected_end = "\"last\": " + std::to_string(tasks);
  httplib::Client client("127.0.0.1", studio.port());
  client.set_keep_alive(true);
  client.set_read_timeout(std::chrono::seconds(120));
  // One run first, untimed: the studio imports the snippets' modules (numpy among them) on its
  // first Python snippet, once per process.
  if (!bench::post_run_stream(client, body, [](const char*, size_t) {})) {
    state.SkipWithError("the warm-up run failed");
    return;
  }
  double cpu_seconds = 0;
  for (auto _ : state) {
    std::string text;
    Clock::time_point last_frame{};
    const double cpu_before = process_cpu_seconds(studio.pid());
    const auto start = Clock::now();
    const bool streamed = bench::post_run_stream(client, body, [&](const char* data, size_t size) {
      text.append(data, size);
      auto end = text.find("event: workflow_end");
      if (last_frame == Clock::time_point{} && end != std::string::npos &&
          text.find("\n\n", end) != std::string::npos) {
        last_frame = Clock::now();
      }
    });
    if (!streamed || last_frame == Clock::time_point{} ||
        text.find(expected_end, text.find("event: workflow_end")) == std::string::npos) {
      state.SkipWithError("the run did not stream to a successful end");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(last_frame - start).count());
    cpu_seconds += process_cpu_seconds(studio.pid()) - cpu_before;
  }
  state.counters["studio_cpu_ms"] =
      benchmark::Counter(cpu_seconds * 1000, benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * tasks);
  state.SetLabel("before 276 ms wall, 410 ms studio CPU; target <= 100 ms wall");
}
BENCHMARK(BM_CodeRunnerWorkflow)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wendral
