// Start-up clean-up of the temporary files that killed writes leave behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "infra/files.h"
#include "servers/project_tree.h"
#include "temp_cwd.h"

namespace wendral {
namespace {

namespace fs = std::filesystem;
using testing::TempCwdTest;

// Above any pid_max the kernel allows (2^22): no process can have it.
const std::string kDeadPid = "999999999";
const std::string kOwnPid = std::to_string(::getpid());

void write_with_age(const fs::path& path, std::chrono::hours age) {
  write_file_atomic(path, "{\"envs\": {\"OPENAI_API_KEY\": \"sk-half\"}}");
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

class StaleTempFilesTest : public TempCwdTest {
 protected:
  void SetUp() override {
    TempCwdTest::SetUp();
    PROJECT_ROOT = "data";
  }
};

TEST_F(StaleTempFilesTest, OnlyOurOwnDeadWritesAreRemoved) {
  struct Case {
    fs::path path;
    std::chrono::hours age;
    bool removed;
  };
  const std::vector<Case> cases = {
      // The writer is gone: its file can never be renamed into place.
      {".settings.json.tmp" + kDeadPid + "_0", std::chrono::hours(0), true},
      {"data/app/a/latest/.automata.json.tmp" + kDeadPid + "_12", std::chrono::hours(0), true},
      {"data_cloud/user_1/app/a/latest/.metadata.json.tmp" + kDeadPid + "_3", std::chrono::hours(0),
       true},
      // The pid lives, but its process started after the file was last written: a reused pid.
      {"data/.update_channel.json.tmp" + kOwnPid + "_7", std::chrono::hours(24 * 365), true},
      // A live writer's fresh file is left alone.
      {".settings.json.tmp" + kOwnPid + "_0", std::chrono::hours(0), false},
      // Names that are not ours.
      {"notes.json.tmp" + kDeadPid + "_0", std::chrono::hours(0), false},
      {".notes.json.tmp" + kDeadPid, std::chrono::hours(0), false},
      {".notes.json.tmp" + kDeadPid + "_", std::chrono::hours(0), false},
      {".notes.json.tmp" + kDeadPid + "_1_2", std::chrono::hours(0), false},
      {".notes.json.tmpx_1", std::chrono::hours(0), false},
      {".tmp" + kDeadPid + "_1", std::chrono::hours(0), false},
      {"input/photo.tmp" + kDeadPid + "_1.png", std::chrono::hours(0), false},
      // Hidden folders (a package's .git) are not walked.
      {".git/.index.tmp" + kDeadPid + "_0", std::chrono::hours(0), false},
  };
  for (const Case& c : cases) write_with_age(c.path, c.age);
  // A link and a folder with a temporary file's name are not files of a write.
  fs::create_symlink("settings.json", ".link.json.tmp" + kDeadPid + "_0");
  fs::create_directories(".folder.json.tmp" + kDeadPid + "_0");

  EXPECT_EQ(remove_stale_temporary_files(), 4u);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(c.path), !c.removed) << c.path;
  EXPECT_TRUE(fs::is_symlink(".link.json.tmp" + kDeadPid + "_0"));
  EXPECT_TRUE(fs::is_directory(".folder.json.tmp" + kDeadPid + "_0"));
}

TEST_F(StaleTempFilesTest, AProjectRootElsewhereIsSweptTooAndDepthIsBounded) {
  fs::path elsewhere = dir() / "elsewhere";
  fs::create_directories("home");
  fs::current_path("home");
  PROJECT_ROOT = elsewhere.string();
  const fs::path project_temp = elsewhere / "app/a/latest" / (".x.json.tmp" + kDeadPid + "_0");
  write_with_age(project_temp, std::chrono::hours(0));
  fs::path deep = "d1/d2/d3/d4/d5/d6/d7/d8/d9";
  write_with_age(deep / (".x.json.tmp" + kDeadPid + "_0"), std::chrono::hours(0));

  EXPECT_EQ(remove_stale_temporary_files(), 1u);
  EXPECT_FALSE(fs::exists(project_temp));
  EXPECT_TRUE(fs::exists(deep / (".x.json.tmp" + kDeadPid + "_0")));
}

}  // namespace
}  // namespace wendral
