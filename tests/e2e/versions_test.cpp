// Versions, update settings, health and restart against the real binary, with the release hub
// faked on loopback.
#include "support/test_paths.h"
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "fakes/fake_hub.h"
#include "fakes/json_client.h"
#include "infra/files.h"
#include "service_process.h"

namespace wendral::testing {
namespace {

// Returns the local calendar date as "YYYY-MM-DD", ten characters plus the terminator in a 16-byte
// buffer, so tests can compare the dates the service writes against the machine's own day.
std::string today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Each test gets a fresh temporary directory, fake hub and service process; start() must run
// before check() or any client call, because service_ stays null until then.
class Versions : public ::testing::Test {
 protected:
  // try_emplace adds the fake hub's URL only when the caller gave no entry, so a test passing
  // WENDRAL_HUB_URL as nullopt runs with that variable removed; the other entries are always
  // forced to nullopt so the release repo and proxy settings of the surrounding environment cannot
  // reach the child.
  void start(std::map<std::string, std::optional<std::string>> env = {}) {
    env.try_emplace("WENDRAL_HUB_URL", hub_.url());
    env["WENDRAL_RELEASE_REPO"] = std::nullopt;
    env["HTTP_PROXY"] = std::nullopt;
    env["http_proxy"] = std::nullopt;
    service_ = std::make_unique<ServiceProcess>(ServiceConfig{.data_dir = data(), .env = env});
    // ASSERT_TRUE returns only from start(), not from the test, and attaches the service's output
    // to the failure.
    ASSERT_TRUE(service_->start()) << service_->output();
  }
  void set_version(const std::string& version) {
    // The service reads VERSION on each request, so tests may change it after start(); the
    // trailing newline does not appear in the reported version ("v1.2.0" is what comes back).
    write_file_atomic(data() / "VERSION", version + "\n");
  }
  fs::path data() const { return dir_.path() / "wendral"; }
  // State files live one level deeper than VERSION, under <data>/data/.
  fs::path state(const std::string& name) const { return data() / "data" / name; }
  JsonReply check() {
    auto c = service_->client();
    // Each check uses a new client against /api/check_repo_status and returns status, text and
    // parsed body.
    return get(c, "/api/check_repo_status");
  }

  TempDir dir_;
  FakeHub hub_;
  std::unique_ptr<ServiceProcess> service_;
};

// Numeric ordering makes v1.10.0 newer than v1.9.9 although it sorts lower as text; the stable
// channel skips v1.10.0-beta.2, and a top-level file or a dot-named folder is not taken as a
// version.
TEST_F(Versions, StableChannelTakesTheNumericallyNewestRelease) {
  start();
  set_version("v1.2.0");
  hub_.put_file("v1.2.0/changelog.md", "old");
  hub_.put_file("v1.9.9/Wendral.zip", "zip");
  hub_.put_file("v1.10.0/docs/changelog.md", "# 1.10\n\nFaster.");
  hub_.put_file("v1.10.0-beta.2/changelog.md", "beta");
  hub_.put_file("README.md", "top-level files are no versions");
  hub_.put_file(".gitattributes/x", "not a version");
  JsonReply reply = check();
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.body, (Json{{"has_new_stable", true},
                              {"current_version", "v1.2.0"},
                              {"latest_tag_name", "v1.10.0"},
                              {"changelog", "# 1.10\n\nFaster."},
                              {"target_release_date", today()}}));
  // The state file is compared byte for byte, so its ": " separator and absence of a trailing
  // newline are part of the contract.
  EXPECT_EQ(read_file(state("latest_tag.json")), "{\"latest_tag_name\": \"v1.10.0\"}");
  Json last = read_json_file(state("last_check_time.json"));
  std::string when = last["last_check_time"];
  EXPECT_EQ(when.size(), 26u) << when;  // 2025-01-06T10:00:00.123456
  EXPECT_EQ(when[10], 'T');
  auto c = service_->client();
  EXPECT_EQ(get(c, "/api/last_check_time").body, last);
  // Downloaded hub files keep their relative path under temp/<tag>/, which is how the changelog
  // nested in docs/ was found.
  EXPECT_TRUE(fs::exists(data() / "temp/v1.10.0/docs/changelog.md"));
}

// On the beta channel previews compete with stable releases: v1.10.0-beta.2 beats both v1.10.0 and
// v1.9.0-beta.7.
TEST_F(Versions, PreviewChannelPrefersANewerPreview) {
  start();
  set_version("v1.2.0");
  auto c = service_->client();
  EXPECT_EQ(get(c, "/api/update_channel").body, (Json{{"update_channel", "stable"}}));
  EXPECT_EQ(post_json(c, "/api/update_channel", {{"update_channel", "beta"}}).body,
            (Json{{"success", true}, {"message", "Update channel updated successfully."}}));
  EXPECT_EQ(get(c, "/api/update_channel").body, (Json{{"update_channel", "beta"}}));
  // The channel setting is persisted with the same single-line layout as the other state files.
  EXPECT_EQ(read_file(state("update_channel.json")), "{\"update_channel\": \"beta\"}");

  hub_.put_file("v1.2.0/a", "");
  hub_.put_file("v1.10.0/a", "");
  EXPECT_EQ(check().body["latest_tag_name"], "v1.10.0");  // only stable releases: the stable one
  hub_.put_file("v1.10.0-beta.2/a", "");
  hub_.put_file("v1.9.0-beta.7/a", "");
  JsonReply reply = check();
  EXPECT_EQ(reply.body["latest_tag_name"], "v1.10.0-beta.2");
  // The hub holds only files named "a" for that tag, so no changelog is found; the reply then
  // carries this message and "Unknown" instead of a date.
  EXPECT_EQ(reply.body["changelog"], "Failed to get changelog");
  EXPECT_EQ(reply.body["target_release_date"], "Unknown");

  // After clear() only a preview exists, and the beta channel still reports it.
  hub_.clear();
  hub_.put_file("v2.0.0-beta.1/changelog.md", "preview only");
  EXPECT_EQ(check().body["latest_tag_name"], "v2.0.0-beta.1");
}

TEST_F(Versions, UpToDateWritesOnlyTheCheckTime) {
  start();
  set_version("v1.10.0");
  hub_.put_file("v1.2.0/changelog.md", "");
  hub_.put_file("v1.10.0/changelog.md", "");
  JsonReply reply = check();
  // When the current version already equals the newest, the reply has just these two members and
  // no tag file is written, while the check time still is.
  EXPECT_EQ(reply.body, (Json{{"has_new_stable", false}, {"current_version", "v1.10.0"}}));
  EXPECT_FALSE(fs::exists(state("latest_tag.json")));
  EXPECT_TRUE(fs::exists(state("last_check_time.json")));

  // A development build always hears of the release.
  fs::remove(data() / "VERSION");
  // With VERSION removed the service reports "dev", which counts as older than any release.
  reply = check();
  EXPECT_EQ(reply.body["current_version"], "dev");
  EXPECT_EQ(reply.body["has_new_stable"], true);
}

TEST_F(Versions, FailedChecksWriteNothing) {
  start();
  set_version("v1.0.0");
  hub_.put_file("v1.1.0/changelog.md", "ok");
  // A failing hub listing makes the check answer 500.
  hub_.fail_listing(true);
  EXPECT_EQ(check().status, 500);
  hub_.fail_listing(false);
  // Unlike the dot-named folder in the stable test, a plain folder whose name is not a version
  // fails the whole check.
  hub_.put_file("docs/index.md", "a stable name that is no version");
  EXPECT_EQ(check().status, 500);
  hub_.clear();
  // A changelog body of these four bytes also fails the check with 500.
  hub_.put_file("v1.1.0/changelog.md", std::string("caf\xe9", 4));
  EXPECT_EQ(check().status, 500);
  // None of the three failed checks left a check time or tag file behind.
  EXPECT_FALSE(fs::exists(state("last_check_time.json")));
  EXPECT_FALSE(fs::exists(state("latest_tag.json")));

  // A change log that cannot be fetched is null; the check still succeeds.
  hub_.clear();
  // A changelog the hub cannot deliver gives a null changelog but a 200 reply with the release
  // date still set.
  hub_.put_broken_file("v1.1.0/changelog.md");
  JsonReply reply = check();
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_TRUE(reply.body["changelog"].is_null());
  EXPECT_EQ(reply.body["target_release_date"], today());
}

// The hub has no built-in host: without WENDRAL_HUB_URL nothing is contacted and nothing written.
TEST_F(Versions, WithoutAHubTheCheckSaysSoAndContactsNothing) {
  // Passing nullopt overrides the default try_emplace in start(), so the service runs with no hub
  // URL at all.
  start({{"WENDRAL_HUB_URL", std::nullopt}});
  set_version("v1.0.0");
  JsonReply reply = check();
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.body, (Json{{"has_new_stable", false},
                              {"current_version", "v1.0.0"},
                              {"configured", false},
                              {"message",
                               "No release hub is configured: set WENDRAL_HUB_URL to "
                               "check for updates"}}));
  EXPECT_FALSE(fs::exists(state("last_check_time.json")));
  // The service output must not contain this host name, showing no fallback host was tried.
  EXPECT_THAT(service_->output(), ::testing::Not(::testing::HasSubstr("huggingface")));
}

TEST_F(Versions, AHubPathNeverLeavesTheDownloadFolder) {
  start();
  set_version("v1.0.0");
  // A hub file name whose dots climb out of the tag folder; the tag is still recognised but the
  // file is not written, so the changelog is null.
  hub_.put_file("v1.1.0/../../../escaped/changelog.md", "evil");
  JsonReply reply = check();
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.body["latest_tag_name"], "v1.1.0");
  EXPECT_TRUE(reply.body["changelog"].is_null());
  // Neither the temp root nor the data directory gains the escaped folder.
  EXPECT_FALSE(fs::exists(dir_.path() / "escaped"));
  EXPECT_FALSE(fs::exists(data() / "escaped"));
}

TEST_F(Versions, SettingsVersionHealthAndUpdate) {
  start();
  auto c = service_->client();
  std::string shipped = read_file(wendral::test::source_dir() / "VERSION");
  // Trailing spaces and newlines are stripped before comparing with the version the service
  // reports before any set_version call.
  shipped.erase(shipped.find_last_not_of(" \n") + 1);
  EXPECT_EQ(get(c, "/api/current_version").body["current_version"], shipped);
  set_version("v3.1.4");
  EXPECT_EQ(get(c, "/api/current_version").body, (Json{{"current_version", "v3.1.4"}}));
  // With no update pending, /api/update reports success with a null message.
  EXPECT_EQ(get(c, "/api/update").body, (Json{{"success", true}, {"message", nullptr}}));
  // No check has run in this test, so the stored check time is null.
  EXPECT_EQ(get(c, "/api/last_check_time").body, (Json{{"last_check_time", nullptr}}));

  EXPECT_EQ(get(c, "/api/auto_update").body, (Json{{"auto_update", false}}));
  EXPECT_EQ(post_json(c, "/api/auto_update", {{"auto_update", true}}).body,
            (Json{{"success", true}, {"message", "Auto update setting updated successfully."}}));
  EXPECT_EQ(get(c, "/api/auto_update").body, (Json{{"auto_update", true}}));
  // Values are kept as sent.
  post_json(c, "/api/auto_update", {{"auto_update", {{"weekly", 2}}}});
  EXPECT_EQ(get(c, "/api/auto_update").body, (Json{{"auto_update", {{"weekly", 2}}}}));
  // A body without an auto_update member is rejected with 500, while a body that is not JSON at
  // all gives 422; none of the refused posts changes the channel from stable.
  EXPECT_EQ(post_json(c, "/api/auto_update", {{"other", 1}}).status, 500);
  EXPECT_EQ(post_json(c, "/api/update_channel", Json::array()).status, 500);
  EXPECT_EQ(post_raw(c, "/api/update_channel", "{nope").status, 422);
  EXPECT_EQ(get(c, "/api/update_channel").body, (Json{{"update_channel", "stable"}}));

  JsonReply health = get(c, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body["status"], "success");
  std::string stamp = health.body["timestamp"];
  // 19 characters: a ten-character local date, one separator and an eight-character time.
  EXPECT_EQ(stamp.size(), 19u);
  EXPECT_EQ(stamp.substr(0, 10), today());
}

// The running start.sh is backdated by a day so the test can prove the backup keeps the old file's
// modification time, not the time of the copy.
TEST_F(Versions, RestartAnswersThenExitsWith42AndRefreshesTheStartScript) {
  fs::path root = dir_.path() / "install";
  write_file_atomic(root / "start.sh", "#!/bin/sh\necho old\n");
  // The reference copy sits under Wendral/.ci/linux_base_files/ inside the install root given
  // through WENDRAL_INSTALL_ROOT.
  write_file_atomic(root / "Wendral/.ci/linux_base_files/start.sh", "#!/bin/sh\necho new\n");
  auto old_time = fs::last_write_time(root / "start.sh") - std::chrono::hours(24);
  fs::last_write_time(root / "start.sh", old_time);
  start({{"WENDRAL_INSTALL_ROOT", root.string()}});

  auto c = service_->client();
  auto asked = std::chrono::steady_clock::now();
  JsonReply reply = get(c, "/api/restart");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, (Json{{"message", "Server is restarting"}}));
  // The reply arrives while the process is still alive; it exits afterwards.
  EXPECT_TRUE(service_->running());
  std::optional<int> code = service_->wait(std::chrono::seconds(10));
  auto waited = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 42);
  // The exit comes after a delay of at least about one second but well under five, measured from
  // before the request.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(5));

  // On restart the reference script replaces start.sh and the previous content moves to
  // start.sh.bak.
  EXPECT_EQ(read_file(root / "start.sh"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(read_file(root / "start.sh.bak"), "#!/bin/sh\necho old\n");
  EXPECT_EQ(fs::last_write_time(root / "start.sh.bak"), old_time);
  EXPECT_NE(service_->output().find("Startup file updated and old file backed up to " +
                                    (root / "start.sh.bak").string()),
            std::string::npos);
}

TEST_F(Versions, RestartWithoutAReferenceScriptLeavesItAlone) {
  fs::path root = dir_.path() / "install";
  write_file_atomic(root / "start.sh", "mine");
  // No reference script exists under the install root here.
  start({{"WENDRAL_INSTALL_ROOT", root.string()}});
  auto c = service_->client();
  EXPECT_EQ(get(c, "/api/restart").status, 200);
  // The restart still exits with 42 although nothing was replaced.
  EXPECT_EQ(service_->wait(std::chrono::seconds(10)), 42);
  EXPECT_EQ(read_file(root / "start.sh"), "mine");
  EXPECT_FALSE(fs::exists(root / "start.sh.bak"));
}

}  // namespace
}  // namespace wendral::testing
