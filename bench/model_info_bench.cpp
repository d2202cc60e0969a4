// Loading the model catalogue (model_info.json, about 6 MB as shipped) into the checker's
// id-to-URLs map: reading the file and parsing it. Target: under 60 ms. The catalogue is made
// here with the shipped file's shape (a 64-digit id, name, type and a few links per model),
// written once to the temporary folder.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "infra/files.h"
#include "servers/dependency_checker.h"

namespace wendral {
namespace {

namespace fs = std::filesystem;

fs::path make_catalogue(std::size_t target_bytes) {
  fs::path path = fs::temp_directory_path() / "wendral-model-info-bench.json";
  std::mt19937_64 random(7);
  std::string text = "{\n";
  char id[65];
  for (std::size_t n = 0; text.size() < target_bytes; ++n) {
    for (int i = 0; i < 64; i += 16)
      std::snprintf(id + i, 17, "%016llx", static_cast<unsigned long long>(random()));
    if (n) text += ",\n";
    text += "  \"" + std::string(id, 64) + "\": {\n    \"name\": \"model_" + std::to_string(n) +
            ".safetensors\",\n    \"type\": \"checkpoints\",\n    \"links\": [\n";
    int links = static_cast<int>(random() % 4);
    for (int l = 0; l < links; ++l)
      text += std::string(l ? ",\n" : "") +
              "      {\n        \"url\": \"https://huggingface.co/org/repo_" + std::to_string(n) +
              "/resolve/main/model_" + std::to_string(l) + ".safetensors\"\n      }";
    text += "\n    ]\n  }";
  }
  text += "\n}\n";
  write_file_atomic(path, text);
  return path;
}

void BM_LoadModelCatalogue(benchmark::State& state) {
  static const fs::path path = make_catalogue(6 * 1000 * 1000);
  std::size_t models = 0;
  for (auto _ : state) {
    ModelCatalogue catalogue = parse_model_catalogue(read_file(path));
    models = catalogue.size();
    benchmark::DoNotOptimize(catalogue);
  }
  state.counters["models"] = static_cast<double>(models);
  state.counters["bytes"] = static_cast<double>(fs::file_size(path));
}
BENCHMARK(BM_LoadModelCatalogue)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
}  // namespace wendral
