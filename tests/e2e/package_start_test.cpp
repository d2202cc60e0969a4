// The custom widget packages of custom_widget_info.json at start-up, through the real binary,
// when they cannot be had: a package server that accepts and never answers, transports that run
// commands or read the studio's descriptors, and names that would clone outside custom_widgets.
// The studio listens all the same, within the install bound, and says which packages it lacks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fakes/json_client.h"
#include "fakes/silent_server.h"
#include "infra/files.h"
#include "infra/git_command.h"
#include "infra/json.h"
#include "service_process.h"

namespace wendral::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The names of the packages listed under "Custom Widget Errors" with their widget names.
std::map<std::string, std::string> catalogue_errors(const ServiceProcess& service) {
  auto client = service.client();
  JsonReply list = get(client, "/api/widget/get_local_widget_list");
  std::map<std::string, std::string> out;
  for (const Json& group : list.body["widget_list"]) {
    if (group["title"] != "Custom Widget Errors") continue;
    for (const Json& item : group["items"])
      out[item["name"].get<std::string>()] = item["children"][0]["name"].get<std::string>();
  }
  return out;
}

TEST(PackageStart, ASilentPackageServerDoesNotKeepTheStudioFromListening) {
  SilentServer silent;
  TempDir dir;
  const fs::path data = dir.path() / "wendral";
  fs::create_directories(data / "custom_widgets");
  Json registry = Json::object();
  registry["silent_a"] = {{"git", silent.url("/a.git")}};
  registry["silent_b"] = {{"git", silent.url("/b.git")}};
  write_file_atomic(data / "custom_widget_info.json", dumps(registry, {.indent = 2}));

  // Each git call alone may take its default 120 s; the install step as a whole 1 s.
  ServiceProcess service(
      {.data_dir = data,
       .env = {{"WENDRAL_PACKAGE_INSTALL_TIMEOUT", "1"}, {"WENDRAL_GIT_TIMEOUT", std::nullopt}}});
  const auto spawned = std::chrono::steady_clock::now();
  ASSERT_TRUE(service.start(60s)) << service.output();
  // Far below the 120 s of one git call: the install bound stopped the clone.
  EXPECT_LT(std::chrono::steady_clock::now() - spawned, 30s);

  const std::string log = service.output();
  EXPECT_THAT(log, HasSubstr("git did not finish in time and was stopped"));
  EXPECT_THAT(log, HasSubstr("Custom widget packages not installed at start (tried again at the "
                             "next start): silent_a, silent_b"));
  // Nothing is left that would look installed at the next start.
  EXPECT_FALSE(fs::exists(data / "custom_widgets" / "silent_a"));
  EXPECT_FALSE(fs::exists(data / "custom_widgets" / "silent_b"));
  auto errors = catalogue_errors(service);
  EXPECT_EQ(errors["silent_a"], "silent_a:not_installed");
  EXPECT_EQ(errors["silent_b"], "silent_b:not_installed");
}

TEST(PackageStart, HostileNamesAndTransportsAreRefused) {
  TempDir dir;
  const fs::path data = dir.path() / "wendral";
  fs::create_directories(data / "custom_widgets");
  // A real repository, so that only the name or the transport is at fault.
  const fs::path repo = dir.path() / "repo";
  fs::create_directories(repo);
  write_file_atomic(repo / "__init__.py", "import tavrix\n");
  for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q", "-b", "main"},
                                        {"add", "."},
                                        {"-c", "user.name=t", "-c", "user.email=t@t", "-c",
                                         "commit.gpgsign=false", "commit", "-q", "-m", "p"}})
    ASSERT_EQ(run_git_command(args, repo).status, 0);

  Json registry = Json::object();
  // Rule: a package is one folder name below custom_widgets.
  registry["../../escape-zone/p6"] = {{"git", repo.string()}};
  registry[(dir.path() / "absolute-zone").string()] = {{"git", repo.string()}};
  registry["a/b"] = {{"git", repo.string()}};
  registry[".."] = {{"git", repo.string()}};
  // Rule: only https, http, file and ssh: ext runs a command, fd reads the studio's stdin.
  registry["ext_pkg"] = {{"git", "ext::sh -c touch% " + (dir.path() / "ext-ran").string()}};
  registry["fd_pkg"] = {{"git", "fd::0"}};
  write_file_atomic(data / "custom_widget_info.json", dumps(registry, {.indent = 2}));

  ServiceProcess service({.data_dir = data});
  ASSERT_TRUE(service.start(60s)) << service.output();
  const std::string log = service.output();
  for (const char* name : {"../../escape-zone/p6", "a/b", ".."})
    EXPECT_THAT(log, HasSubstr(std::string("the package name \"") + name +
                               "\" is not a single folder name; the entry is refused"));
  EXPECT_FALSE(fs::exists(dir.path() / "escape-zone"));
  EXPECT_FALSE(fs::exists(dir.path() / "absolute-zone"));
  EXPECT_FALSE(fs::exists(data / "custom_widgets" / "a"));
  EXPECT_FALSE(fs::exists(dir.path() / "ext-ran"));
  EXPECT_FALSE(fs::exists(data / "custom_widgets" / "ext_pkg"));
  EXPECT_FALSE(fs::exists(data / "custom_widgets" / "fd_pkg"));
  auto errors = catalogue_errors(service);
  EXPECT_EQ(errors["ext_pkg"], "ext_pkg:not_installed");
  EXPECT_EQ(errors["fd_pkg"], "fd_pkg:not_installed");
}

}  // namespace
}  // namespace wendral::testing
