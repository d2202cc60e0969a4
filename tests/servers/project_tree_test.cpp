// The project tree: folders per root type and caller, file times and the start-up settings.
#include "servers/project_tree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "infra/config_env.h"
#include "infra/files.h"
#include "servers/http/request.h"
#include "temp_cwd.h"

namespace wendral {
namespace {

namespace fs = std::filesystem;
using testing::TempCwdTest;

http::HeaderMap cloud_user(const std::string& id) {
  // A cloud caller is told apart by this header; the tests pass ids such as "..", "a/b" or ""
  // through it to check that they are refused.
  http::HeaderMap headers;
  headers.emplace("X-Brannic-OpenAPI-User-Id", id);  // any case names the same header
  return headers;
}

// Every test starts in a fresh temporary current folder, so the tree is created there and the
// tests see relative paths such as "data".
class ProjectTreeTest : public TempCwdTest {
 protected:
  void SetUp() override {
    TempCwdTest::SetUp();
    // Clears the setting before init so a project root left by an earlier test or the environment
    // cannot change the default "data".
    set_config_values({{"TAVRIX_PROJECT_ROOT", std::nullopt}});
    init_project_tree();
  }
};

TEST_F(ProjectTreeTest, StartCreatesTheTreeAndExportsModelPaths) {
  EXPECT_EQ(PROJECT_ROOT, "data");
  EXPECT_EQ(config_env("TAVRIX_PROJECT_ROOT"), "data");
  for (const char* folder : {"output", "input", "data/workflow", "data/app", "data/runs/app",
                             "data/runs/workflow", "data/comfy_workflow"}) {
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
  }
  EXPECT_EQ(APP_RUNS_SAVE_ROOT, "data/runs/app");
  EXPECT_EQ(config_env("MODEL_DIR"), "models");
  EXPECT_EQ(config_env("MODELS_STATUS_PATH"), "models/model_status.json");
}

// compute_root_path both answers the path and creates the folder; a cloud caller with id 42 is
// placed under data_cloud/user_42, and an empty root type gives the caller's base folder.
TEST_F(ProjectTreeTest, RootPathsForLocalAndCloudCallers) {
  auto cloud = cloud_user("42");
  struct Case {
    const char* root_type;
    const http::HeaderMap* headers;
    const char* path;
  } cases[] = {
      {"workflow", nullptr, "data/workflow"},
      {"app", nullptr, "data/app"},
      {"comfy_workflow", nullptr, "data/comfy_workflow"},
      {"temp", nullptr, "data/temp"},
      {"app_run", nullptr, "data/runs/app"},
      {"workflow_run", nullptr, "data/runs/workflow"},
      {"input", nullptr, "input"},
      {"", nullptr, "data"},
      {"app", &cloud, "data_cloud/user_42/app"},
      {"app_run", &cloud, "data_cloud/user_42/runs/app"},
      {"input", &cloud, "data_cloud/user_42/input"},
      {"", &cloud, "data_cloud/user_42"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_root_path(c.root_type, "", c.headers), c.path) << c.root_type;
    EXPECT_TRUE(fs::is_directory(c.path)) << c.path;
  }
  // Only the presence of the cloud header decides; null headers mean a local caller.
  EXPECT_TRUE(is_cloud(&cloud));
  EXPECT_FALSE(is_cloud(nullptr));
}

// Counting every entry under the current folder before and after shows that asking for the "file"
// root creates no folder.
TEST_F(ProjectTreeTest, FileRootIsEmptyForLocalCallersAndCreatesNothing) {
  auto before = std::distance(fs::recursive_directory_iterator("."), {});
  EXPECT_EQ(compute_root_path("file"), "");
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator("."), {}), before);
}

TEST_F(ProjectTreeTest, RefusedRootsNameTheRootType) {
  auto cloud = cloud_user("7");
  struct Case {
    const char* root_type;
    http::HeaderMap headers;
  } cases[] = {
      {"models", {}},
      {"../etc", {}},
      {"file", cloud},
      {"app", cloud_user("..")},
      {"app", cloud_user(".")},
      {"app", cloud_user("")},
      {"app", cloud_user("a/b")},
      {"app", cloud_user("a\\b")},
      {"app", cloud_user("/etc")},
  };
  // Every case has to throw RootTypeNotImplemented naming the root type, even when the fault is
  // the user id; a call that returns is recorded as a failure.
  for (const auto& c : cases) {
    try {
      compute_root_path(c.root_type, "", &c.headers);
      ADD_FAILURE() << "accepted " << c.root_type;
    } catch (const RootTypeNotImplemented& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("root_type `") + c.root_type + "` is not implemented");
    }
  }
  // Nothing was created next to or above the cloud roots.
  EXPECT_FALSE(fs::exists("data_cloud/user_.."));
  EXPECT_FALSE(fs::exists("data_cloud/user_a"));
  EXPECT_FALSE(fs::exists("app"));
}

// Globals such as WORKFLOW_RUNS_SAVE_ROOT follow the last init_project_tree call, so the test
// clears the setting and calls it again at the end, keeping later tests off "elsewhere".
TEST_F(ProjectTreeTest, ProjectRootComesFromTheEnvironment) {
  set_config_values({{"TAVRIX_PROJECT_ROOT", "elsewhere"}});
  init_project_tree();
  EXPECT_EQ(compute_root_path("app"), "elsewhere/app");
  EXPECT_EQ(WORKFLOW_RUNS_SAVE_ROOT, "elsewhere/runs/workflow");
  set_config_values({{"TAVRIX_PROJECT_ROOT", std::nullopt}});
  init_project_tree();
}

// The file was just written, so its timestamp lies within five seconds of now; the regular
// expression expects ctime's blank-padded day and no trailing newline.
TEST_F(ProjectTreeTest, FileTimesInCtimeFormOrNullsWhenMissing) {
  write_file_atomic("reactflow.json", "{}");
  auto times = get_file_times("reactflow.json");
  ASSERT_TRUE(times.create_time && times.update_time && times.timestamp);
  const std::regex ctime_form(
      "^(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
      "[ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}$");
  EXPECT_TRUE(std::regex_match(*times.update_time, ctime_form)) << *times.update_time;
  EXPECT_NEAR(*times.timestamp, static_cast<double>(std::time(nullptr)), 5.0);

  auto missing = get_file_times("nope.json");
  EXPECT_FALSE(missing.create_time || missing.update_time || missing.timestamp);
}

TEST(CtimeText, PadsTheDayWithABlank) {
  // 1993-06-09 12:00:00 local time.
  std::tm tm{};
  // tm_year counts years since 1900 and tm_mon counts from zero, so 93 and 5 mean June 1993;
  // tm_isdst -1 lets mktime work out daylight saving, keeping the hour at noon local time.
  tm.tm_year = 93;
  tm.tm_mon = 5;
  tm.tm_mday = 9;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  // Day 9 is padded to " 9", giving the two blanks after "Jun".
  EXPECT_EQ(ctime_text(std::mktime(&tm)), "Wed Jun  9 12:00:00 1993");
}

class InitializeEnvsTest : public TempCwdTest {};

// With neither file present, initialize_envs writes a default settings file and an empty model
// status under models.
TEST_F(InitializeEnvsTest, CreatesMissingSettingsAndModelStatus) {
  initialize_envs();
  EXPECT_EQ(read_file("settings.json"), R"({"model_location": "models", "envs": {}})");
  EXPECT_EQ(read_file("models/model_status.json"), "{}");
}

// The settings file is read but not rewritten; a number is exported as "5" and true as "True",
// while the entry with an empty key must not stop the start.
TEST_F(InitializeEnvsTest, KeepsPresentFilesAndExportsEntries) {
  const std::string settings =
      R"({"envs": {"": "ignored", "WENDRAL_TEST_PORT": 5, "WENDRAL_TEST_FLAG": true, )"
      R"("WENDRAL_TEST_KEY": "k1"}, "extra": [1]})";
  write_file_atomic("settings.json", settings);
  write_file_atomic("models/model_status.json", R"({"a.safetensors": "done"})");
  initialize_envs();
  EXPECT_EQ(read_file("settings.json"), settings);
  EXPECT_EQ(read_file("models/model_status.json"), R"({"a.safetensors": "done"})");
  EXPECT_EQ(config_env("WENDRAL_TEST_PORT"), "5");
  EXPECT_EQ(config_env("WENDRAL_TEST_FLAG"), "True");
  EXPECT_EQ(config_env("WENDRAL_TEST_KEY"), "k1");
}

// The cases are text that is not JSON, settings without envs, envs that is not an object, and a
// top-level array; each rewrites the same file and must throw.
TEST_F(InitializeEnvsTest, BrokenSettingsStopTheStart) {
  for (const char* text :
       {"{not json", R"({"model_location": "models"})", R"({"envs": []})", "[]"}) {
    write_file_atomic("settings.json", text);
    EXPECT_THROW(initialize_envs(), std::runtime_error) << text;
  }
}

}  // namespace
}  // namespace wendral
