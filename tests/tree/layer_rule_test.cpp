// The layer rule of the source tree: a file under src/<layer>/ includes headers of its own layer
// and of the layers beneath it only (infra, core, expr, utils, runners, widgets, servers, from
// the bottom), never a header of a higher layer or of the program above them all (src/*.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_paths.h"

namespace wendral {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLayers[] = {"infra",   "core",    "expr",   "utils",
                                   "runners", "widgets", "servers"};
constexpr int kProgram = 7;  // src/*.h: the service start and the launcher, above every layer

// The rank of the layer that owns `path` (relative to src/), or kProgram for a file of src/ itself.
std::optional<int> rank_of(const std::string& path) {
  const auto slash = path.find('/');
  if (slash == std::string::npos) return kProgram;
  const std::string first = path.substr(0, slash);
  for (int i = 0; i < kProgram; ++i)
    if (first == kLayers[i]) return i;
  return std::nullopt;  // not a project header (a generated or outside one)
}

// `#include "name"` lines of `text`: (line number, name).
std::vector<std::pair<int, std::string>> quoted_includes(const std::string& text) {
  std::vector<std::pair<int, std::string>> out;
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    const auto hash = line.find_first_not_of(" \t");
    if (hash == std::string::npos || line[hash] != '#') continue;
    const auto word = line.find_first_not_of(" \t", hash + 1);
    if (word == std::string::npos || line.compare(word, 7, "include") != 0) continue;
    const auto open = line.find('"', word + 7);
    if (open == std::string::npos) continue;
    const auto close = line.find('"', open + 1);
    if (close == std::string::npos) continue;
    out.emplace_back(number, line.substr(open + 1, close - open - 1));
  }
  return out;
}

// Every include under `src` of a header above the including file's layer.
std::vector<std::string> upward_includes(const fs::path& src) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension().string();
    if (ext != ".h" && ext != ".cpp" && ext != ".inc") continue;
    const std::string file = entry.path().lexically_relative(src).generic_string();
    const std::optional<int> own = rank_of(file);
    if (!own || *own == kProgram) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    for (const auto& [line, name] : quoted_includes(text.str())) {
      // A name without a folder is the program's own header only when src/ holds it.
      if (name.find('/') == std::string::npos && !fs::exists(src / name)) continue;
      const std::optional<int> included = rank_of(name);
      if (included && *included > *own)
        found.push_back(file + ":" + std::to_string(line) + " includes \"" + name + "\"");
    }
  }
  return found;
}

TEST(LayerRule, NoFileIncludesAHeaderOfAHigherLayer) {
  EXPECT_THAT(upward_includes(test::source_dir() / "src"), ::testing::ElementsAre());
}

// The check finds what it is for: a small tree with one include of each kind.
TEST(LayerRule, TheCheckFindsUpwardIncludesOnly) {
  const fs::path root = fs::temp_directory_path() / ("layer_rule_" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto write = [&](const std::string& path, const std::string& text) {
    fs::create_directories((root / path).parent_path());
    std::ofstream(root / path) << text;
  };
  write("main.h", "");
  write("core/a.h", "#include \"infra/b.h\"\n#include <vector>\n");
  write("core/a.cpp", "#include \"core/a.h\"\n  #  include \"runners/runner.h\"  // up\n");
  write("infra/b.cpp", "#include \"main.h\"\n#include \"local.h\"\n");
  write("servers/s.cpp", "#include \"widgets/w.h\"\n#include \"infra/b.h\"\n");
  const auto found = upward_includes(root);
  fs::remove_all(root);
  EXPECT_THAT(found, ::testing::UnorderedElementsAre("core/a.cpp:2 includes \"runners/runner.h\"",
                                                     "infra/b.cpp:1 includes \"main.h\""));
}

}  // namespace
}  // namespace wendral
