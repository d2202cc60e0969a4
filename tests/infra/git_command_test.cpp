// git as the studio runs it: a deadline for every call (the setting, or the caller's, whichever
// comes first), only the https, http, file and ssh transports, and no prompt.
#include "infra/git_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "fakes/silent_server.h"
#include "infra/config_env.h"
#include "infra/uuid.h"

namespace wendral {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class GitCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("wendral_git_" + uuid4_hex());
    fs::create_directories(dir_);
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"})
      config_.set(name, std::nullopt);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  ScopedConfigValues config_;
};

TEST_F(GitCommandTest, AServerThatNeverAnswersIsLeftAtTheDeadline) {
  testing::SilentServer silent;
  struct Case {
    const char* what;
    std::optional<std::string> setting;
    bool own_deadline;  // the caller's deadline of one second, the setting left at its default
  };
  int n = 0;
  for (const Case& c : {Case{"the setting", "1", false}, Case{"a fraction", "0.5", false},
                        Case{"the caller's deadline", std::nullopt, true}}) {
    config_.set("WENDRAL_GIT_TIMEOUT", c.setting);
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (c.own_deadline) deadline = start + 1s;
    const fs::path target = dir_ / ("clone" + std::to_string(++n));
    GitResult result =
        run_git_command({"clone", "--", silent.url("/repo.git"), target.string()}, {}, deadline);
    EXPECT_TRUE(result.timed_out) << c.what;
    EXPECT_EQ(result.status, -1) << c.what;
    EXPECT_THAT(result.error, HasSubstr("git did not finish in time")) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << c.what;
  }
}

TEST_F(GitCommandTest, TransportsThatRunCommandsOrReadDescriptorsAreRefused) {
  config_.set("WENDRAL_GIT_TIMEOUT", "20");
  const fs::path marker = dir_ / "ext-ran";
  for (const std::string& url : {"ext::sh -c touch% " + marker.string(), std::string("fd::0"),
                                 std::string("fd::3,4")}) {
    GitResult result = run_git_command({"clone", "--", url, (dir_ / "refused").string()});
    EXPECT_NE(result.status, 0) << url;
    EXPECT_FALSE(result.timed_out) << url;
    EXPECT_THAT(result.error, HasSubstr("not allowed")) << url;
  }
  EXPECT_FALSE(fs::exists(marker));
  // The transports that remain work: a local repository through "file".
  ASSERT_EQ(run_git_command({"init", "-q", "-b", "main", (dir_ / "origin").string()}).status, 0);
  GitResult local = run_git_command({"clone", "-q", "--", "file://" + (dir_ / "origin").string(),
                                     (dir_ / "copy").string()});
  EXPECT_EQ(local.status, 0) << local.error;
}

TEST(GitTimeout, TheSettingTakesPositiveSecondsAndFallsBackToTwoMinutes) {
  ScopedConfigValues config;
  for (auto [text, expected] : std::vector<std::pair<std::optional<std::string>, long>>{
           {std::nullopt, 120000}, {"30", 30000}, {"1.5", 1500}, {"0", 120000}, {"x", 120000}}) {
    config.set("WENDRAL_GIT_TIMEOUT", text);
    EXPECT_EQ(git_timeout().count(), expected) << text.value_or("unset");
  }
}

}  // namespace
}  // namespace wendral
