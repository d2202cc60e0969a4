// Runs a fuzz target without libFuzzer, so that the test run and the sanitized builds exercise every
// target with the compiler the project builds with: first each seed as it stands, then a fixed
// number of inputs made from the seeds by seeded mutations (bytes flipped, inserted, erased,
// repeated, and two seeds spliced). The same arguments always give the same inputs, so a failure
// here reproduces; scripts/fuzz.sh runs the same targets under libFuzzer for real exploration.
//
//   <target>_fuzz_check [--runs N] [--max-len N] [--lines FILE]... [FOLDER]...
//
// A FOLDER gives one seed per file; a --lines FILE one seed per line (blank lines and lines that
// start with '#' left out). A target reports a finding by crashing or by a sanitizer's report;
// this program exits 0 when every input returned.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

using Bytes = std::string;

Bytes read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void run_one(const Bytes& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

// One mutation of `seed`, in the spirit of libFuzzer's own: small local edits that keep most of
// the structure, so the inputs stay near the formats the seeds show.
Bytes mutate(const std::vector<Bytes>& seeds, const Bytes& seed, std::mt19937_64& random,
             std::size_t max_len) {
  Bytes out = seed;
  auto pick = [&](std::size_t bound) {
    return bound == 0 ? std::size_t{0}
                      : std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
  };
  const std::size_t edits = 1 + pick(4);
  for (std::size_t e = 0; e < edits; ++e) {
    switch (pick(6)) {
      case 0:  // flip a bit
        if (!out.empty()) out[pick(out.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 1:  // put a byte in, often one that matters to text formats
        {
          static constexpr char kTokens[] = "\r\n\0:;=-\"'{}[]()%\\/ ,.0129aZ\xff\x80";
          const char byte = pick(2) ? kTokens[pick(sizeof kTokens - 1)]
                                    : static_cast<char>(pick(256));
          out.insert(out.begin() + static_cast<std::ptrdiff_t>(pick(out.size() + 1)), byte);
        }
        break;
      case 2:  // take a run out
        if (!out.empty()) {
          const std::size_t at = pick(out.size());
          out.erase(at, 1 + pick(std::min<std::size_t>(16, out.size() - at)));
        }
        break;
      case 3:  // repeat a run
        if (!out.empty()) {
          const std::size_t at = pick(out.size());
          const Bytes run = out.substr(at, 1 + pick(std::min<std::size_t>(32, out.size() - at)));
          for (std::size_t n = 1 + pick(8); n > 0; --n) out.insert(at, run);
        }
        break;
      case 4:  // overwrite a byte with a boundary value
        if (!out.empty()) {
          static constexpr unsigned char kValues[] = {0, 1, 0x7f, 0x80, 0xfe, 0xff, '9', '-'};
          out[pick(out.size())] = static_cast<char>(kValues[pick(sizeof kValues)]);
        }
        break;
      default:  // splice with another seed
        {
          const Bytes& other = seeds[pick(seeds.size())];
          out = out.substr(0, pick(out.size() + 1)) + other.substr(pick(other.size() + 1));
        }
        break;
    }
  }
  if (out.size() > max_len) out.resize(max_len);
  return out;
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "%s\nusage: fuzz_check [--runs N] [--max-len N] [--lines FILE]... [FOLDER]...\n",
               why);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::size_t runs = 10000;
  std::size_t max_len = 4096;
  std::vector<Bytes> seeds;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" || arg == "--max-len" || arg == "--lines") {
      if (i + 1 >= argc) usage(("no value after " + arg).c_str());
      const std::string value = argv[++i];
      if (arg == "--lines") {
        std::ifstream in(value);
        if (!in) usage(("cannot read " + value).c_str());
        for (std::string line; std::getline(in, line);) {
          if (!line.empty() && line[0] != '#') seeds.push_back(line);
        }
        continue;
      }
      char* end = nullptr;
      const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0') usage(("not a number: " + value).c_str());
      (arg == "--runs" ? runs : max_len) = static_cast<std::size_t>(n);
    } else {
      std::error_code ec;
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::directory_iterator(arg, ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      if (ec) usage(("cannot read the folder " + arg).c_str());
      std::sort(files.begin(), files.end());
      for (const auto& file : files) seeds.push_back(read_whole(file));
    }
  }
  if (seeds.empty()) usage("no seeds");

  for (const Bytes& seed : seeds) run_one(seed);
  std::mt19937_64 random(20261217);
  for (std::size_t n = 0; n < runs; ++n) {
    const Bytes& seed = seeds[n % seeds.size()];
    run_one(mutate(seeds, seed, random, max_len));
  }
  std::printf("%zu seeds and %zu mutated inputs ran\n", seeds.size(), runs);
  return 0;
}
