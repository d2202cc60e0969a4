// The custom widget installer against local git repositories and a loopback GitHub: repository
// URLs, GitHub look-ups, installs at a commit, a clone into a folder that is in use, and the
// second install of a package whose checkout is behind the remote head.
#include "widgets/custom_widgets/custom_widget_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/wendral_exception.h"
#include "fakes/fake_github.h"
#include "infra/config_env.h"
#include "infra/http_client.h"
#include "infra/uuid.h"

namespace wendral {
namespace {

namespace fs = std::filesystem;
using testing::FakeGitHub;

std::string commit_all(const fs::path& repo, const std::string& file, const std::string& text) {
  std::ofstream(repo / file) << text;
  EXPECT_EQ(run_git_command({"add", "."}, repo).status, 0);
  EXPECT_EQ(run_git_command({"-c", "user.name=t", "-c", "user.email=t@t", "-c",
                             "commit.gpgsign=false", "commit", "-q", "-m", file},
                            repo)
                .status,
            0);
  return get_latest_commit_hash(repo);
}

// Works in a fresh folder holding the repository "acme/widgets.git" (a relative path, so the
// same text is a clone source and a GitHub URL), with the custom widget root "cw" and GitHub's
// API at the fake.
class CustomWidgetLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("wendral-loader-" + uuid4_hex());
    fs::create_directories(dir_ / "acme" / "widgets.git");
    fs::create_directories(dir_ / "cw");
    previous_ = fs::current_path();
    fs::current_path(dir_);
    ASSERT_EQ(run_git_command({"init", "-q", "-b", "main"}, "acme/widgets.git").status, 0);
    first_ = commit_all("acme/widgets.git", "__init__.py", "VERSION = 1\n");
    config_.set("CUSTOM_WIDGETS_DIR", "cw");
    config_.set("WENDRAL_GITHUB_API", github_.url());
  }
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  FakeGitHub github_;
  ScopedConfigValues config_;
  fs::path dir_;
  fs::path previous_;
  std::string first_;
};

TEST(ParseGithubUrlTest, OwnerAndRepositoryFromThePath) {
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(parse_github_url("https://github.com/acme/widgets.git"), Pair("acme", "widgets"));
  EXPECT_EQ(parse_github_url("https://github.com//acme/widgets/tree/main"),
            Pair("acme", "widgets"));
  EXPECT_EQ(parse_github_url("acme/widgets.git"), Pair("acme", "widgets"));
  for (const char* url : {"https://github.com/acme", "https://github.com/", ""}) {
    try {
      parse_github_url(url);
      ADD_FAILURE() << url;
    } catch (const WendralException& e) {
      EXPECT_EQ(e.error_code(), "WENDRAL-1111");
      EXPECT_EQ(e.msg(), "Invalid GitHub URL");
    }
  }
}

TEST_F(CustomWidgetLoaderTest, GithubLookUps) {
  const std::string url = "https://github.com/acme/widgets.git";
  EXPECT_EQ(get_github_repo_hash(url, "main", "abc123"), "abc123");
  EXPECT_EQ(github_.requests(), 0);                    // a concrete commit asks nothing
  EXPECT_EQ(get_github_repo_hash(url), std::nullopt);  // no such branch: 404
  github_.set_branch_head("acme/widgets", "main", "f00d");
  EXPECT_EQ(get_github_repo_hash(url), "f00d");

  github_.set_tags("acme/widgets", {{{"name", "v1"}, {"commit", {{"sha", "aaa"}}}}});
  EXPECT_EQ(get_github_repo_tags(url), Json({{"v1", "aaa"}}));
  github_.set_commits(
      "acme/widgets",
      {{{"sha", "bbb"},
        {"commit", {{"message", "first"}, {"author", {{"name", "Ann"}, {"date", "2024"}}}}}}});
  EXPECT_EQ(get_github_repo_commits(url),
            Json({{"bbb", {{"author", "Ann"}, {"date", "2024"}, {"message", "first"}}}}));
  EXPECT_THROW(get_github_repo_tags("https://github.com/acme/other"), std::runtime_error);
}

TEST_F(CustomWidgetLoaderTest, InstallAtACommitLeavesTheCheckoutDetachedThere) {
  std::string second = commit_all("acme/widgets.git", "b.py", "B = 2\n");
  install_widget("acme/widgets.git", "cw/pinned", first_);
  GitInfo info = get_git_info("cw/pinned");
  EXPECT_EQ(info.commit, first_);
  EXPECT_EQ(info.branch, "HEAD");
  EXPECT_FALSE(fs::exists("cw/pinned/b.py"));
  EXPECT_TRUE(check_repo_valid("cw/pinned", first_));
  EXPECT_FALSE(check_repo_valid("cw/pinned", second));

  // A clone into a folder in use fails quietly and leaves it as it was.
  fs::create_directories("cw/busy");
  std::ofstream("cw/busy/mine.txt") << "keep";
  EXPECT_NO_THROW(install_widget("acme/widgets.git", "cw/busy"));
  EXPECT_TRUE(fs::exists("cw/busy/mine.txt"));
  EXPECT_FALSE(fs::exists("cw/busy/__init__.py"));

  GitInfo none = get_git_info("cw/busy");
  EXPECT_THAT(none.remote_url, ::testing::StartsWith("Failed to get remote URL: "));
  EXPECT_EQ(none.commit, std::nullopt);
}

TEST_F(CustomWidgetLoaderTest, InstallMissingWidgetsInstallsAndFollowsTheRemoteHead) {
  Json packages = {{"acme_pkg", {{"git", "acme/widgets.git"}, {"commit", first_}}}};
  Json workflow = {{"type", "workflow"},
                   {"blocks",
                    {{{"type", "task"},
                      {"name", "t"},
                      {"mode", "widget"},
                      {"widget_class_name", "W"},
                      {"package_name", "custom/acme_pkg"}}}}};
  // Missing: installed from main, nothing asked of GitHub.
  install_missing_widgets(workflow, packages);
  EXPECT_EQ(get_latest_commit_hash("cw/acme_pkg"), first_);
  EXPECT_EQ(github_.requests(), 0);

  // No head from GitHub: an error, and the task keeps its package.
  EXPECT_THROW(install_missing_widgets(workflow, packages), std::runtime_error);
  EXPECT_EQ(workflow["blocks"][0]["package_name"], "custom/acme_pkg");

  // Up to date: nothing changes.
  github_.set_branch_head("acme/widgets", "main", first_);
  install_missing_widgets(workflow, packages);
  EXPECT_EQ(workflow["blocks"][0]["package_name"], "custom/acme_pkg");

  // Behind: the head is installed beside the old checkout and the task names it.
  std::string second = commit_all("acme/widgets.git", "b.py", "B = 2\n");
  github_.set_branch_head("acme/widgets", "main", second);
  install_missing_widgets(workflow, packages);
  const std::string beside = "acme_pkg-" + second.substr(0, 6);
  EXPECT_EQ(workflow["blocks"][0]["package_name"], "custom/" + beside);
  EXPECT_EQ(get_latest_commit_hash("cw/" + beside), second);
  EXPECT_EQ(get_latest_commit_hash("cw/acme_pkg"), first_);

  Json stranger = workflow;
  stranger["blocks"][0]["package_name"] = "custom/unknown_pkg";
  try {
    install_missing_widgets(stranger, packages);
    FAIL() << "an unregistered package was accepted";
  } catch (const WendralException& e) {
    EXPECT_EQ(e.error_code(), "WENDRAL-1112");
    EXPECT_EQ(e.msg(),
              "unknown_pkg should be either registered to custom_widget_info.json or to the "
              "dependency");
  }
}

}  // namespace
}  // namespace wendral
