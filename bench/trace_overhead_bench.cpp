// What trace export costs a request when no collector listens: 10,000 GET requests over loopback
// keep-alive connections to the service's HTTP server in this process (one server span each),
// with export off (spans are made and dropped) and on (every span is queued and the exporter
// keeps trying a collector address where nothing listens). The paired benchmark gives the figure;
// the others show the absolute times (interleaved repetitions let drift of the machine hit both
// alike) and the cost of one span. For example:
//   build/bench/trace_overhead_bench --benchmark_repetitions=10
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "infra/otlp_exporter.h"

namespace wendral {
namespace {

constexpr int kRequests = 10000;

void register_about(http::Router& router) {
  router.get("/about", [](const http::Request&, http::Response& res) { res.json("About Page"); });
}

// A loopback port nobody listens on (the kernel's pick, given back at once).
std::string missing_collector() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// CPU time of the whole process (every thread), in milliseconds.
double process_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Each of `clients` threads sends its share of the requests on one keep-alive connection.
bool send_requests(int port, int clients) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, share = kRequests / clients] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      for (int i = 0; i < share; ++i) {
        auto res = client.Get("/about");
        if (!res || res->status != 200) {
          ok = false;
          return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return ok;
}

// range(0): 1 with export on; range(1): concurrent clients.
void BM_TenThousandRequests(benchmark::State& state) {
  static bench::InProcessService service("wendral-trace-bench", register_about);
  const bool export_on = state.range(0) == 1;
  const int clients = static_cast<int>(state.range(1));
  std::unique_ptr<TraceExport> export_;
  if (export_on) {
    OtlpExporterOptions options;
    options.endpoint = missing_collector();
    export_ = std::make_unique<TraceExport>(options);
  }
  double cpu_before = process_cpu_ms();
  for (auto _ : state) {
    if (!send_requests(service.port(), clients)) {
      state.SkipWithError("a request failed");
      break;
    }
  }
  // Server, clients and exporter together: less disturbed by other work on the machine than the
  // elapsed time.
  state.counters["process_cpu_ms"] =
      (process_cpu_ms() - cpu_before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kRequests);
  if (export_) {
    auto stats = export_->exporter().stats();
    state.counters["spans_dropped"] = static_cast<double>(stats.dropped);
    state.counters["spans_failed"] = static_cast<double>(stats.failed);
  }
}
// The least time of the repetitions: on a shared machine other work only ever adds time.
double least(const std::vector<double>& times) {
  return *std::min_element(times.begin(), times.end());
}

BENCHMARK(BM_TenThousandRequests)
    ->ArgNames({"export", "clients"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 4})
    ->Args({1, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0)
    ->ComputeStatistics("min", least);

// The same comparison, paired: each iteration sends 10,000 requests with export off and 10,000
// with it on (in alternating order), so both halves of a pair see the same machine. The exporter
// lives throughout; "off" removes it as the span sink, as a start with export off has none.
// Reports the median over pairs of (on / off - 1) in per cent, elapsed and CPU time.
void BM_ExportOverheadPaired(benchmark::State& state) {
  static bench::InProcessService service("wendral-trace-bench-paired", register_about);
  const int clients = static_cast<int>(state.range(0));
  OtlpExporterOptions options;
  options.endpoint = missing_collector();
  OtlpExporter exporter(options);
  std::vector<double> wall_ratios, cpu_ratios;
  double off_ms = 0, on_ms = 0;
  bool on_first = false;
  auto timed = [&](bool on, double& wall, double& cpu) {
    set_span_sink(on ? exporter.sink() : nullptr);
    auto start = std::chrono::steady_clock::now();
    double cpu_start = process_cpu_ms();
    bool ok = send_requests(service.port(), clients);
    cpu = process_cpu_ms() - cpu_start;
    wall =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return ok;
  };
  for (auto _ : state) {
    double wall[2], cpu[2];  // [0]: off, [1]: on
    on_first = !on_first;
    bool ok = on_first ? timed(true, wall[1], cpu[1]) && timed(false, wall[0], cpu[0])
                       : timed(false, wall[0], cpu[0]) && timed(true, wall[1], cpu[1]);
    if (!ok) {
      state.SkipWithError("a request failed");
      break;
    }
    wall_ratios.push_back(wall[1] / wall[0]);
    cpu_ratios.push_back(cpu[1] / cpu[0]);
    off_ms += wall[0];
    on_ms += wall[1];
  }
  set_span_sink(nullptr);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  auto n = static_cast<double>(state.iterations());
  state.counters["off_ms"] = off_ms / n;
  state.counters["on_ms"] = on_ms / n;
  state.counters["wall_overhead_pct"] = (median(wall_ratios) - 1) * 100;
  state.counters["cpu_overhead_pct"] = (median(cpu_ratios) - 1) * 100;
}
BENCHMARK(BM_ExportOverheadPaired)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(15);

// The part of a request's cost that export adds, alone: ending a server span with two attributes,
// without and with the exporter's queue behind it. Past the queue's bound spans are dropped
// (counted), as they would be under such a load.
void BM_ServerSpan(benchmark::State& state) {
  std::unique_ptr<TraceExport> export_;
  if (state.range(0) == 1) {
    OtlpExporterOptions options;
    options.endpoint = missing_collector();
    export_ = std::make_unique<TraceExport>(options);
  }
  for (auto _ : state) {
    Span span("GET /about", SpanKind::server);
    span.set_attribute("http.method", "GET");
    span.set_attribute("http.target", "/about");
  }
  state.SetItemsProcessed(state.iterations());
  if (export_) {
    auto stats = export_->exporter().stats();
    state.counters["spans_dropped"] = static_cast<double>(stats.dropped);
    state.counters["spans_accepted"] = static_cast<double>(stats.accepted);
  }
}
BENCHMARK(BM_ServerSpan)->ArgName("export")->Arg(0)->Arg(1)->ComputeStatistics("min", least);

}  // namespace
}  // namespace wendral
