// Storing apps through the real binary: save (with its metadata time and its refusal of an
// empty app), release, the version list and the getters, a cloud user's own tree, and ids and
// version names that try to leave the app folder.
#include <gtest/gtest.h>

#include <regex>

#include "fakes/json_client.h"
#include "infra/files.h"
#include "service_process.h"

namespace wendral::testing {
namespace {

// The app most tests store: one state whose render text holds a non-ASCII character, so saves can
// be checked for keeping "héllo" unescaped and reads for returning the same JSON.
const Json kAutomata = parse_json(R"({"type": "automata", "initial": "hi",
    "blocks": {"hi": {"render": {"text": "héllo"}}}})");

// One service process and one temporary data folder serve every test in the suite, so each test
// uses its own app ids (a1, a2, empty, ctx, odd, r1, c1, ok) and their files never collide.
class AppServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new TempDir();
    service_ = new ServiceProcess({.data_dir = tmp_->path() / "wendral"});
    // If the binary does not come up, the suite setup fails and shows the service's output.
    ASSERT_TRUE(service_->start()) << service_->output();
  }
  static void TearDownTestSuite() {
    // The service is deleted before the folder it writes into.
    delete service_;
    delete tmp_;
  }
  // The local app tree, where each app's files lie under <id>/<version>/; cloud users' files lie
  // elsewhere.
  static fs::path apps() { return tmp_->path() / "wendral/data/app"; }
  // Headers default to none; only the cloud test sends the user id header.
  static JsonReply post(const std::string& path, const Json& body,
                        const httplib::Headers& headers = {}) {
    auto client = service_->client();
    return post_json(client, path, body, headers);
  }
  // A body that save accepts; callers add "metadata" and sometimes "version_name" to make a
  // release body.
  static Json save_body(const std::string& app_id, Json automata) {
    return {{"app_id", app_id},
            {"automata", std::move(automata)},
            {"config", {{"zoom", 1}}},
            {"reactflow", {{"nodes", Json::array()}}}};
  }

  static TempDir* tmp_;
  static ServiceProcess* service_;
};

TempDir* AppServiceTest::tmp_ = nullptr;
ServiceProcess* AppServiceTest::service_ = nullptr;

TEST_F(AppServiceTest, SaveWritesTheWorkingCopyAndStampsExistingMetadata) {
  // An app that the item list created: metadata.json is there already.
  write_json_file(apps() / "a1/latest/metadata.json",
                  Json{{"name", "Mine"}, {"create_time", "Mon Jan  1 00:00:00 2024"}});
  JsonReply saved = post("/api/app/save", save_body("a1", kAutomata));
  ASSERT_EQ(saved.status, 200) << saved.text;
  EXPECT_EQ(saved.body, (Json{{"success", true}}));

  // App files keep non-ASCII characters as they are, with two-space indentation.
  EXPECT_NE(read_text(apps() / "a1/latest/automata.json").find("\"text\": \"héllo\""),
            std::string::npos);
  EXPECT_EQ(read_json_file(apps() / "a1/latest/reactflow.json"),
            parse_json(R"({"config": {"zoom": 1}, "reactflow": {"nodes": []}})"));
  Json metadata = read_json_file(apps() / "a1/latest/metadata.json");
  EXPECT_EQ(metadata["name"], "Mine");
  EXPECT_EQ(metadata["create_time"], "Mon Jan  1 00:00:00 2024");
  // The stamp has the form "Mon Jan  1 00:00:00 2024", with a one-digit day padded by a space.
  EXPECT_TRUE(
      std::regex_match(metadata["update_time"].get<std::string>(),
                       std::regex(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4})")))
      << metadata["update_time"];
  // The save also leaves a lock file in the version folder.
  EXPECT_TRUE(fs::exists(apps() / "a1/latest/lock.lock"));

  // A save into an app without metadata creates none.
  ASSERT_EQ(post("/api/app/save", save_body("a2", kAutomata)).status, 200);
  EXPECT_TRUE(fs::exists(apps() / "a2/latest/automata.json"));
  EXPECT_FALSE(fs::exists(apps() / "a2/latest/metadata.json"));

  EXPECT_EQ(post("/api/app/get_automata", {{"app_id", "a1"}}).body["data"], kAutomata);
  JsonReply flow = post("/api/app/get_flow", {{"app_id", "a1"}});
  EXPECT_EQ(flow.body["config"], (Json{{"zoom", 1}}));
  EXPECT_EQ(flow.body["metadata"]["name"], "Mine");
}

TEST_F(AppServiceTest, EmptyAppIsNotSaved) {
  // Two shapes count as empty: an object with no members, and one whose blocks and context are
  // empty even though it has a type and an initial.
  for (Json automata : {Json::object(), parse_json(R"({"type": "automata", "blocks": {},
                                                       "context": {}, "initial": "x"})")}) {
    JsonReply reply = post("/api/app/save", save_body("empty", automata));
    // Both refusals are a normal reply with success false and the message, not an HTTP error.
    EXPECT_EQ(reply.body, (Json{{"success", false}, {"message", "empty tavrix"}}));
  }
  // Neither refused save created the app folder.
  EXPECT_FALSE(fs::exists(apps() / "empty"));
  // A context alone is something to keep.
  EXPECT_EQ(post("/api/app/save", save_body("ctx", {{"context", {{"n", 1}}}})).body["success"],
            true);
}

TEST_F(AppServiceTest, AnAutomataThatIsNoObjectIsRefusedAndNothingIsWritten) {
  // Such a working copy could never be loaded again.
  for (Json automata : {Json("x"), Json(5), Json(true), Json(nullptr), Json::array({1})}) {
    for (const char* path : {"/api/app/save", "/api/app/release"}) {
      Json body = save_body("odd", automata);
      body["metadata"] = Json::object();
      JsonReply reply = post(path, body);
      EXPECT_EQ(reply.status, 422) << path << " " << dumps(automata);
      // The 422 detail points at body.automata as the field it refused.
      EXPECT_EQ(reply.body["detail"][0]["loc"], (Json{"body", "automata"})) << reply.text;
    }
  }
  EXPECT_FALSE(fs::exists(apps() / "odd"));
}

TEST_F(AppServiceTest, ReleasesAreListedAndReadBack) {
  ASSERT_EQ(post("/api/app/save", save_body("r1", kAutomata)).status, 200);
  Json release = save_body("r1", kAutomata);
  release["metadata"] = {{"note", "first"}};
  release["version_name"] = "v1";
  ASSERT_EQ(post("/api/app/release", release).status, 200);
  // The repeated release reuses its folder, so the list gains no entry for it.
  ASSERT_EQ(post("/api/app/release", release).status, 200);  // the same release: the same folder
  release["metadata"] = {{"note", "second"}};
  ASSERT_EQ(post("/api/app/release", release).status, 200);

  // Three entries: "latest" from the save, the release with note "first" and the one with note
  // "second".
  JsonReply list = post("/api/app/get_version_list", {{"app_id", "r1"}});
  ASSERT_EQ(list.status, 200) << list.text;
  ASSERT_EQ(list.body["data"].size(), 3u);
  std::vector<std::string> releases;
  for (const Json& entry : list.body["data"]) {
    EXPECT_TRUE(entry["create_time"].is_number_float());
    std::string name = entry["version_name"];
    if (name != "latest") {
      // A release name is the given version name followed by 64 hex digits in parentheses, so the
      // two releases with different notes get distinct names.
      EXPECT_TRUE(std::regex_match(name, std::regex(R"(v1\([0-9a-f]{64}\))"))) << name;
      releases.push_back(name);
    }
  }
  ASSERT_EQ(releases.size(), 2u);
  for (const std::string& name : releases) {
    EXPECT_EQ(
        post("/api/app/get_automata", {{"app_id", "r1"}, {"version_name", name}}).body["data"],
        kAutomata);
    Json flow = post("/api/app/get_flow", {{"app_id", "r1"}, {"version_name", name}}).body;
    // Which release holds which note is not checked, only that each reads back one of the two.
    EXPECT_TRUE(flow["metadata"]["note"] == "first" || flow["metadata"]["note"] == "second");
  }

  // Missing items read as empty; the version list knows its errors.
  EXPECT_EQ(post("/api/app/get_automata", {{"app_id", "nope"}}).body,
            (Json{{"data", Json::object()}}));
  EXPECT_EQ(post("/api/app/get_flow", {{"app_id", "nope"}}).body,
            (Json{{"metadata", Json::object()}}));
  // An empty id answers 400, a missing one names flow_id, and an unknown one answers 404.
  EXPECT_EQ(post("/api/app/get_version_list", {{"app_id", ""}}).status, 400);
  EXPECT_EQ(post("/api/app/get_version_list", Json::object()).body["detail"],
            "flow_id is required");
  JsonReply unknown = post("/api/app/get_version_list", {{"app_id", "nope"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["detail"], "Flow ID not found");
  // A save body with no automata answers 500.
  EXPECT_EQ(post("/api/app/save", {{"app_id", "x"}}).status, 500);
}

TEST_F(AppServiceTest, CloudUsersWorkInTheirOwnTree) {
  // With the user id header, storage moves to data_cloud/user_<id>; without it the same id reads
  // as an empty automata from the local tree.
  const httplib::Headers cloud = {{"x-brannic-openapi-user-id", "u7"}};
  ASSERT_EQ(post("/api/app/save", save_body("c1", kAutomata), cloud).status, 200);
  EXPECT_TRUE(fs::exists(tmp_->path() / "wendral/data_cloud/user_u7/app/c1/latest/automata.json"));
  EXPECT_FALSE(fs::exists(apps() / "c1"));
  EXPECT_EQ(post("/api/app/get_automata", {{"app_id", "c1"}}, cloud).body["data"], kAutomata);
  EXPECT_EQ(post("/api/app/get_automata", {{"app_id", "c1"}}).body["data"], Json::object());
}

TEST_F(AppServiceTest, IdsAndVersionNamesStayInsideTheAppFolder) {
  fs::path outside = tmp_->path() / "outside";
  write_json_file(outside / "latest/automata.json", Json{{"secret", 1}});
  // A symlink whose name looks like a plain app id points outside the app tree; the snapshot shows
  // whether anything outside is changed.
  fs::create_symlink(outside, apps() / "evil");
  auto before = snapshot_tree(outside);

  struct Case {
    std::string path;
    Json body;
  };
  std::vector<Case> cases;
  // Ids tried: parent and current folder, a nested path, a backslash, an absolute path, the
  // symlink, and a three-character id with an embedded NUL built from an explicit length.
  for (const std::string& id : std::vector<std::string>{"..", ".", "a/b", "..\\x", "/etc", "evil",
                                                        std::string("a\0b", 3)}) {
    Json release = save_body(id, kAutomata);
    release["metadata"] = Json::object();
    cases.push_back({"/api/app/save", save_body(id, kAutomata)});
    cases.push_back({"/api/app/release", release});
    cases.push_back({"/api/app/get_automata", {{"app_id", id}}});
    cases.push_back({"/api/app/get_flow", {{"app_id", id}}});
    cases.push_back({"/api/app/get_version_list", {{"app_id", id}}});
  }
  // Version names that climb out of the app or nest are tried on release and get_automata under
  // the harmless id "ok".
  for (std::string version : {"..", "../latest", "x/y"}) {
    Json release = save_body("ok", kAutomata);
    release["metadata"] = Json::object();
    release["version_name"] = version;
    cases.push_back({"/api/app/release", release});
    cases.push_back({"/api/app/get_automata", {{"app_id", "ok"}, {"version_name", version}}});
  }
  for (const auto& c : cases) {
    JsonReply reply = post(c.path, c.body);
    // Every endpoint must refuse every case with 400.
    EXPECT_EQ(reply.status, 400) << c.path << " " << c.body.dump() << ": " << reply.text;
  }
  // The outside tree is unchanged, and no refused version case created the "ok" app.
  EXPECT_EQ(snapshot_tree(outside), before);
  EXPECT_FALSE(fs::exists(apps() / "ok"));
}

}  // namespace
}  // namespace wendral::testing
