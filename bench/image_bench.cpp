// Cost of the Image Text Fuser's composition: a 2048 x 2048 PNG template (a designed one of
// gradients, or a photo) with a title and 20 boxes (8 text boxes, 4 of them with emoji and
// outlines, 4 emoji-only boxes, 8 image boxes showing 4 different 600 x 400 photos with every
// resize method, half of them rotated), read from files of the working directory as the widget
// reads them. The "all_threads_cpu_ms" counter is the figure for one core: libvips does part of
// the work on threads of its own, which the benchmark's CPU column does not see. Peak memory is the
// process's resident high-water mark after the runs. Run by hand on one core: VIPS_CONCURRENCY=1
// taskset -c 0 build/bench/image_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "infra/files.h"
#include "infra/json.h"
#include "infra/uuid.h"
#include "widgets/brannic_widgets/image_io.h"
#include "widgets/brannic_widgets/image_text_fuser.h"

namespace {

namespace fs = std::filesystem;
using wendral::Json;
using wendral::RgbaImage;

constexpr const char* kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// A picture of smooth gradients, as a designed template is; with `grain`, 4 bits of noise in one
// channel make its PNG as costly to read as a photo's.
RgbaImage gradient(int w, int h, int seed, bool grain) {
  RgbaImage image(w, h);
  unsigned noise = 2166136261u + seed;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      noise = noise * 1664525u + 1013904223u;
      std::uint8_t* p = image.at(x, y);
      p[0] = static_cast<std::uint8_t>((x * 255) / w);
      p[1] = static_cast<std::uint8_t>((y * 255) / h);
      p[2] = static_cast<std::uint8_t>((seed * 40 + (grain ? noise >> 28 : 0)) & 0xFF);
      p[3] = 255;
    }
  return image;
}

// The working directory with the template and the photos; the composition's document.
class Scene {
 public:
  explicit Scene(bool photo_template) {
    dir_ = fs::temp_directory_path() / ("wendral_image_bench_" + wendral::uuid4_hex());
    fs::create_directories(dir_);
    old_ = fs::current_path();
    fs::current_path(dir_);
    wendral::write_file_atomic("template.png",
                               wendral::encode_png(gradient(2048, 2048, 0, photo_template)));
    for (int i = 0; i < 4; ++i)
      wendral::write_file_atomic("photo" + std::to_string(i) + ".png",
                                 wendral::encode_png(gradient(600, 400, i + 1, true)));
    document = build_document();
  }
  ~Scene() {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }

  Json document;

 private:
  static Json build_document() {
    Json boxes = Json::array();
    const char* sentences[] = {
        "The quick brown fox jumps over the lazy dog",
        "Compose pictures with words and images together",
        "Grand opening this weekend \xF0\x9F\x8E\x89 everyone welcome \xF0\x9F\x98\x80",
        "Fresh bread \xF0\x9F\x8D\x9E hot coffee \xE2\x98\x95 and good company",
    };
    for (int i = 0; i < 8; ++i) {
      Json box = {{"text", sentences[i % 4]},
                  {"font", i % 2 ? kBold : kSans},
                  {"font_size", 120},
                  {"position", {64 + (i % 2) * 1000, 64 + (i / 2) * 480}},
                  {"size", {900, 360}},
                  {"color", "#202020"},
                  {"text_align", i % 3 == 0 ? "left" : "center"}};
      if (i % 4 >= 2) {
        box["outline_color"] = "FFFFFF";
        box["emoji_position_offset"] = 0.1;
      }
      if (i == 5) box["underline"] = true;
      boxes.push_back(box);
    }
    const char* emoji[] = {
        "\xF0\x9F\x98\x8D\xF0\x9F\x94\xA5", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7",
        "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD \xE2\x9D\xA4\xEF\xB8\x8F",
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"};
    for (int i = 0; i < 4; ++i)
      boxes.push_back({{"text", emoji[i]},
                       {"font", kSans},
                       {"font_size", 160},
                       {"position", {200 + i * 420, 1780}},
                       {"size", {400, 200}}});
    const char* methods[] = {"cover", "contain", "fill", "cover"};
    for (int i = 0; i < 8; ++i)
      boxes.push_back({{"image", "photo" + std::to_string(i % 4) + ".png"},
                       {"position", {100 + (i % 4) * 480, 300 + (i / 4) * 900}},
                       {"size", {420, 300}},
                       {"resize_method", methods[i % 4]},
                       {"rotation", i % 2 ? 12.5 * i : 0},
                       {"z_index", i % 3 == 0 ? -1 : 30}});
    return Json{
        {"template_path", "template.png"},
        {"title", {{"text", "A Title Over The Template"}, {"font", kBold}, {"font_size", 48}}},
        {"boxes", boxes}};
  }

  fs::path dir_;
  fs::path old_;
};

// CPU seconds of every thread of the process so far (libvips works on threads of its own).
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The peak resident memory, and the CPU time of all threads per iteration: the time the work
// takes on one core of an otherwise idle machine.
void report(benchmark::State& state, double cpu_before) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["all_threads_cpu_ms"] =
      (process_cpu_seconds() - cpu_before) * 1000.0 / static_cast<double>(state.iterations());
}

// Argument 0: a designed template (gradients); 1: a photo template.
void BM_Compose2048With20Boxes(benchmark::State& state) {
  Scene scene(state.range(0) == 1);
  const double cpu = process_cpu_seconds();
  for (auto _ : state) benchmark::DoNotOptimize(wendral::add_content_to_image(scene.document));
  report(state, cpu);
}
BENCHMARK(BM_Compose2048With20Boxes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The widget's whole local cost: composition and the PNG file it uploads.
void BM_ComposeAndEncodePng(benchmark::State& state) {
  Scene scene(false);
  const double cpu = process_cpu_seconds();
  for (auto _ : state)
    benchmark::DoNotOptimize(wendral::encode_png(wendral::add_content_to_image(scene.document)));
  report(state, cpu);
}
BENCHMARK(BM_ComposeAndEncodePng)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// The part of the composition that reads the template.
void BM_DecodeTemplate2048(benchmark::State& state) {
  Scene scene(state.range(0) == 1);
  const double cpu = process_cpu_seconds();
  for (auto _ : state) benchmark::DoNotOptimize(wendral::decode_image_file("template.png"));
  report(state, cpu);
}
BENCHMARK(BM_DecodeTemplate2048)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
