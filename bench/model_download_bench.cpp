// A 1 GiB model download (safe_download) from a loopback server in this process: the throughput
// and how much the process's peak memory grows while it runs (target: flat, a few MiB of buffers
// whatever the file's size). The server makes the body on the fly in 1 MiB pieces; the file goes
// to the temporary folder and is removed afterwards.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "widgets/imagen_widgets/model_files.h"

namespace wendral {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kPiece = 1 << 20;

// The process's peak resident memory so far, in KiB (VmHWM).
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void BM_ModelDownload(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) << 20;
  httplib::Server server;
  server.Get("/model", [size](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size, "application/octet-stream",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               static const std::string piece(kPiece, 'm');
                               const size_t n = std::min(length, piece.size());
                               return sink.write(piece.data(), n);
                             });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const fs::path dir = fs::temp_directory_path() /
                       ("wendral-download-bench-" + std::to_string(std::random_device{}()));
  const fs::path target = dir / "model.safetensors";
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/model";
  const long before = peak_rss_kib();
  for (auto _ : state) {
    if (safe_download(url, target, static_cast<std::int64_t>(size)) != target ||
        fs::file_size(target) != size) {
      state.SkipWithError("the download did not complete");
      break;
    }
  }
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - before) / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  server.stop();
  listener.join();
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_ModelDownload)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wendral
