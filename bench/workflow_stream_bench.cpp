// A workflow run as the browser sees it: POST /api/workflow/run of a 1,000-task sequential
// workflow, timed from sending the request to receiving its last frame ("workflow_end"), over
// loopback HTTP against the workflow service's own routes (target: under 150 ms).
// The tasks call a trivial widget registered only in this program, so the figure is the service's
// and the engine's cost: templates, events, frames, the stream and the run record.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <string>

#include "bench_support.h"
#include "infra/json.h"
#include "servers/workflow_service.h"

namespace wendral {
namespace {

std::string chain_request(int tasks) {
  Json workflow = {{"type", "workflow"},
                   {"name", "stream-bench"},
                   {"blocks", bench::trivial_chain_blocks(tasks)},
                   {"outputs", {{"last", "{{t" + std::to_string(tasks - 1) + ".text}}"}}}};
  return Json{{"workflow", workflow}, {"user_input", Json::object()}}.dump();
}

void BM_WorkflowRunStream(benchmark::State& state) {
  // The workflow service in this process, listening on a loopback port.
  static bench::InProcessService service("wendral-stream-bench", register_workflow_service);
  const int tasks = static_cast<int>(state.range(0));
  const std::string body = chain_request(tasks);
  httplib::Client client("127.0.0.1", service.port());
  client.set_read_timeout(std::chrono::seconds(60));
  std::size_t frames = 0;
  for (auto _ : state) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point last_frame;
    std::string text;
    std::size_t end_frame = std::string::npos;
    frames = 0;
    const auto start = Clock::now();
    const bool streamed = bench::post_run_stream(client, body, [&](const char* data, size_t length) {
      const std::size_t scanned = text.size() > 1 ? text.size() - 1 : 0;
      text.append(data, length);
      for (auto at = text.find("\n\n", scanned); at != std::string::npos;
           at = text.find("\n\n", at + 2)) {
        ++frames;
        if (end_frame != std::string::npos && at > end_frame && last_frame == Clock::time_point{}) {
          last_frame = Clock::now();
        }
      }
      if (end_frame == std::string::npos) {
        end_frame = text.find("event: workflow_end", scanned > 20 ? scanned - 20 : 0);
        if (end_frame != std::string::npos && text.find("\n\n", end_frame) != std::string::npos) {
          last_frame = Clock::now();
        }
      }
    });
    if (!streamed || last_frame == Clock::time_point{}) {
      state.SkipWithError("the run did not stream to its end");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(last_frame - start).count());
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.SetItemsProcessed(state.iterations() * tasks);
  state.SetLabel("before 52-93 ms wall, 8-10 ms CPU; target <= 20 ms, wall <= 2x CPU");
}
BENCHMARK(BM_WorkflowRunStream)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wendral
