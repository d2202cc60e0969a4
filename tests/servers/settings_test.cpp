// Settings save/load and the folder-linking operations, on a temporary working directory.
#include <gtest/gtest.h>

#include <cstdlib>

#include "infra/files.h"
#include "servers/settings_service.h"
#include "temp_cwd.h"

namespace wendral {
namespace {

namespace fs = std::filesystem;
using testing::TempCwdTest;

class SettingsTest : public TempCwdTest {};

TEST_F(SettingsTest, SaveWritesOneLineExportsAndLoadGivesItBack) {
  ::unsetenv("WENDRAL_SETTINGS_A");
  Json request = parse_json(R"({
    "model_location": "D:/models",
    "envs": [{"key": "WENDRAL_SETTINGS_A", "value": "first"},
             {"key": "", "value": "kept, not exported"},
             {"key": "WENDRAL_SETTINGS_A", "value": "clé"},
             {"key": "WENDRAL_SETTINGS_N", "value": 8099}],
    "theme": {"dark": true}
  })");
  save_settings(request);
  EXPECT_EQ(read_file("settings.json"),
            R"({"model_location": "D:/models", "envs": {"WENDRAL_SETTINGS_A": "cl\u00e9", )"
            R"("": "kept, not exported", "WENDRAL_SETTINGS_N": 8099}, "theme": {"dark": true}})");
  EXPECT_STREQ(std::getenv("WENDRAL_SETTINGS_A"), "clé");
  EXPECT_STREQ(std::getenv("WENDRAL_SETTINGS_N"), "8099");

  Json loaded = load_settings();
  EXPECT_EQ(dumps(loaded, {.ensure_ascii = false}),
            R"({"model_location": "D:/models", "envs": [{"key": "WENDRAL_SETTINGS_A", )"
            R"("value": "clé"}, {"key": "", "value": "kept, not exported"}, )"
            R"({"key": "WENDRAL_SETTINGS_N", "value": 8099}], "theme": {"dark": true}})");
}

TEST_F(SettingsTest, RefusedSavesLeaveTheOldFile) {
  const std::string old = R"({"model_location": "models", "envs": {"A": "1"}})";
  write_file_atomic("settings.json", old);
  const char* refused[] = {
      R"({"model_location": "models"})",
      R"({"envs": {"A": "2"}})",
      R"({"envs": [{"key": "A"}]})",
      R"({"envs": [{"value": "2"}]})",
      R"({"envs": ["A=2"]})",
      R"({"envs": [{"key": 5, "value": "2"}]})",
      R"({"envs": [{"key": "A=B", "value": "2"}]})",
      R"({"envs": [{"key": "A", "value": "x\u0000y"}]})",
      R"(["envs"])",
  };
  for (const char* body : refused) {
    EXPECT_ANY_THROW(save_settings(parse_json(body))) << body;
    EXPECT_EQ(read_file("settings.json"), old) << body;
  }
}

TEST_F(SettingsTest, LoadOfABrokenFileFails) {
  write_file_atomic("settings.json", R"({"model_location": "models"})");
  EXPECT_THROW(load_settings(), std::runtime_error);
  fs::remove("settings.json");
  EXPECT_THROW(load_settings(), std::runtime_error);
}

TEST(MergeDicts, ExistingMembersWinAndNestedObjectsAreNotMerged) {
  Json first = parse_json(R"({"a": 1, "n": {"x": 1}})");
  Json second = parse_json(R"({"a": 2, "b": 3, "n": {"y": 2}})");
  merge_dicts(first, second);
  EXPECT_EQ(dumps(first), R"({"a": 1, "n": {"x": 1}, "b": 3})");
}

TEST_F(SettingsTest, MergeJsonFilesWritesWithIndentFour) {
  write_file_atomic("a.json", R"({"x": 1})");
  write_file_atomic("b.json", R"({"x": 2, "y": 3})");
  merge_json_files({"a.json", "b.json"}, "out.json");
  EXPECT_EQ(read_file("out.json"), "{\n    \"x\": 1,\n    \"y\": 3\n}");
}

TEST_F(SettingsTest, SyncFoldersLinksWhatIsMissingAndReplacesNothing) {
  fs::create_directories("second/sub");
  write_file_atomic("second/new.txt", "new");
  write_file_atomic("second/same.txt", "theirs");
  write_file_atomic("second/sub/deep.txt", "deep");
  fs::create_directories("first/sub");
  write_file_atomic("first/same.txt", "mine");
  fs::create_symlink(dir() / "gone.txt", "first/broken.txt");
  write_file_atomic("second/broken.txt", "fixed");

  sync_folders("first", "second");
  EXPECT_TRUE(fs::is_symlink("first/new.txt"));
  EXPECT_EQ(read_file("first/new.txt"), "new");
  EXPECT_EQ(read_file("first/same.txt"), "mine");
  EXPECT_FALSE(fs::is_symlink("first/sub"));  // an existing folder gains links inside it
  EXPECT_TRUE(fs::is_symlink("first/sub/deep.txt"));
  EXPECT_EQ(read_file("first/broken.txt"), "fixed");  // a broken link is replaced

  fs::create_directories("solo");
  write_file_atomic("solo/a.txt", "a");
  sync_folders("solo", "./solo/");
  EXPECT_EQ(std::distance(fs::directory_iterator("solo"), {}), 1);
}

}  // namespace
}  // namespace wendral
