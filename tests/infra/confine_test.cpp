#include "infra/confine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/files.h"
#include "infra/uuid.h"

namespace wendral {
namespace {

// A project root with the links a hostile tree can hold, and a folder outside it:
//   outside/secret.txt
//   root/item/latest/file.json       root/item/v1 -> outside (a link in a version folder)
//   root/item/v2 -> latest           root/link_out -> ../outside
//   root/loop -> .                   root/dangling -> ../outside/missing
//   root/cycle_a <-> root/cycle_b    root/via_abs -> <absolute path of outside>
class Confine : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("wendral_confine_" + uuid4_hex());
    fs::create_directories(base_);
    base_ = fs::canonical(base_);
    root_ = base_ / "root";
    write_file_atomic(base_ / "outside/secret.txt", "secret");
    write_file_atomic(root_ / "item/latest/file.json", "{}");
    fs::create_directory_symlink(base_ / "outside", root_ / "item/v1");
    fs::create_directory_symlink("latest", root_ / "item/v2");
    fs::create_directory_symlink("../outside", root_ / "link_out");
    fs::create_directory_symlink(".", root_ / "loop");
    fs::create_symlink("../outside/missing", root_ / "dangling");
    fs::create_symlink("cycle_b", root_ / "cycle_a");
    fs::create_symlink("cycle_a", root_ / "cycle_b");
    fs::create_directory_symlink(base_ / "outside", root_ / "via_abs");
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_;
  fs::path root_;
};

TEST(ConfineComponent, OneFolderNameOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"item", true},
      {"release(abc)", true},
      {"...", true},
      {".hidden", true},  // a name; whether it may be served is usable_local_file's question
      {"%2e%2e", true},   // no second decoding: the router already decoded the request
      {"", false},        // would name the folder itself
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/etc", false},  // absolute
      {"a\\b", false},  // a Windows separator
      {"..\\x", false},
      {std::string("a\0b", 3), false},  // the system would stop reading at the NUL
      {std::string(255, 'x'), true},
      {std::string(256, 'x'), false},  // longer than a file system takes
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(is_path_component(name), expected) << "[" << name << "]";
  }
}

TEST_F(Confine, PathsStayStrictlyInsideTheRealRoot) {
  struct Case {
    std::string relative;
    std::optional<fs::path> expected;  // the real location, or refused
  };
  std::string long_path;
  while (long_path.size() <= kMaxPathBytes) long_path += "a/";
  const std::vector<Case> cases = {
      // Plain paths, existing or not (a save creates its folder afterwards).
      {"item", root_ / "item"},
      {"item/latest/file.json", root_ / "item/latest/file.json"},
      {"item/latest/new/deeper.json", root_ / "item/latest/new/deeper.json"},
      {"item//latest/./file.json/", root_ / "item/latest/file.json"},
      {"%2e%2e/outside", root_ / "%2e%2e/outside"},  // a literal name, not a way up
      // The root itself is never an item, a version or a file.
      {"", std::nullopt},
      {".", std::nullopt},
      {"./", std::nullopt},
      {"loop", std::nullopt},  // a link back to the root
      {"loop/item", root_ / "item"},
      // Lexical ways out.
      {"..", std::nullopt},
      {"../outside/secret.txt", std::nullopt},
      {"item/../../outside", std::nullopt},
      {"item/..", std::nullopt},  // even where it would land inside
      {"/etc/passwd", std::nullopt},
      {(base_ / "outside/secret.txt").string(), std::nullopt},
      {"..\\outside", std::nullopt},
      {"item\\latest", std::nullopt},
      {std::string("item/latest/file.json\0.png", 26), std::nullopt},
      {std::string(256, 'n'), std::nullopt},
      {"item/" + std::string(256, 'n'), std::nullopt},
      {long_path, std::nullopt},  // short names, but longer than a path may be
      // Links: judged by where they really lead.
      {"link_out/secret.txt", std::nullopt},
      {"via_abs/secret.txt", std::nullopt},
      {"item/v1/file.json", std::nullopt},  // a link in a version folder
      {"item/v1", std::nullopt},
      {"item/v2/file.json", root_ / "item/latest/file.json"},  // a link that stays inside
      {"dangling", std::nullopt},  // points out even though nothing is there yet
      {"dangling/x.json", std::nullopt},
      {"cycle_a/x", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(confine_path(root_, c.relative), c.expected) << "[" << c.relative << "]";
  }
  // A relative root is taken from the working directory, and a missing root confines nothing.
  fs::path cwd = fs::current_path();
  fs::current_path(base_);
  EXPECT_EQ(confine_path("root", "item/latest"), root_ / "item/latest");
  EXPECT_EQ(confine_path("missing", "item"), std::nullopt);
  fs::current_path(cwd);
}

TEST_F(Confine, ComponentsAndJoinedPaths) {
  EXPECT_EQ(confine_component(root_, "item"), root_ / "item");
  EXPECT_EQ(confine_component(root_, "item/latest"), std::nullopt);
  EXPECT_EQ(confine_component(root_, "link_out"), std::nullopt);
  EXPECT_TRUE(lies_inside(root_, root_ / "item/v2/file.json"));
  EXPECT_TRUE(lies_inside(root_, root_ / "item/latest/../v2"));
  EXPECT_FALSE(lies_inside(root_, root_));
  EXPECT_FALSE(lies_inside(root_, root_ / "item/../.."));
  EXPECT_FALSE(lies_inside(root_, root_ / "item/v1/anything"));
  EXPECT_FALSE(lies_inside(root_, root_ / "dangling"));
  EXPECT_FALSE(lies_inside(root_ / "missing", root_ / "missing/x"));
}

// The data directory is the working directory; the default one lies below a hidden folder
// (~/.local/share), which must not make every file in it look hidden.
class UsableLocalFile : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("wendral_usable_" + uuid4_hex());
    data_ = base_ / ".local/share/wendral";
    fs::create_directories(data_);
    base_ = fs::canonical(base_);
    data_ = fs::canonical(data_);
    previous_ = fs::current_path();
    fs::current_path(data_);
    for (const char* file : {"settings.json", ".env", "input/a.png", "input/.b.png", ".cache/c.png",
                             "output/d.png", "output/settings.json", "notes.txt"}) {
      write_file_atomic(file, "x");
    }
    write_file_atomic(base_ / "outside.png", "secret");
    fs::create_symlink("../settings.json", "input/settings.png");
    fs::create_symlink(base_ / "outside.png", "input/out.png");
    fs::create_symlink("../output/d.png", "input/d_link.png");
    fs::create_symlink("d.png", "output/.d_hidden.png");
    // Hard links: to the keys, and a second name of an ordinary file (which may lie anywhere).
    fs::create_hard_link("settings.json", "output/hard_settings.json");
    fs::create_hard_link(".env", "input/hard_env.png");
    write_file_atomic("output/e.png", "x");
    fs::create_hard_link("output/e.png", "input/e_twin.png");
  }
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(base_);
  }

  fs::path previous_;
  fs::path base_;
  fs::path data_;
};

TEST_F(UsableLocalFile, KeysHiddenFilesAndFilesOutsideNeverLeave) {
  const std::vector<std::pair<std::string, std::optional<fs::path>>> cases = {
      {"input/a.png", data_ / "input/a.png"},
      {(data_ / "input/a.png").string(), data_ / "input/a.png"},  // absolute, inside
      {"output/../input/a.png", data_ / "input/a.png"},
      {"input/d_link.png", data_ / "output/d.png"},  // a link that stays inside
      {"notes.txt", data_ / "notes.txt"},            // any kind: media types are the caller's
      {"output/settings.json", data_ / "output/settings.json"},  // only the data directory's own
      {"settings.json", std::nullopt},
      {"./settings.json", std::nullopt},
      {(data_ / "settings.json").string(), std::nullopt},
      {"input/../settings.json", std::nullopt},
      {"input/settings.png", std::nullopt},  // a link to the keys under a media name
      {std::string("settings.json\0.png", 18), std::nullopt},
      {".env", std::nullopt},
      {"input/.b.png", std::nullopt},
      {".cache/c.png", std::nullopt},
      {"output/.d_hidden.png", std::nullopt},  // a hidden name, whatever it points at
      {"input/out.png", std::nullopt},         // a link out of the data directory
      {"output/hard_settings.json", std::nullopt},  // settings.json by another name
      {"input/hard_env.png", std::nullopt},         // .env by another name
      {"input/e_twin.png", std::nullopt},           // any file with a second name
      {"output/e.png", std::nullopt},
      {(base_ / "outside.png").string(), std::nullopt},
      {"../../../outside.png", std::nullopt},
      {"input", std::nullopt},  // a folder
      {"missing.png", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(usable_local_file(text), expected) << "[" << text << "]";
  }
}

}  // namespace
}  // namespace wendral
