// The ComfyUI workflow file endpoints over the real router on loopback: uploads of bundles and
// bare graphs, saves through the fake ComfyUI plugin, dependency updates of the bundle and the
// shared registry, reads and checks, and hostile ids, file names and locations that must neither
// read nor write anything outside the bundle folders.
#include "servers/comfyui_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "fakes/fake_comfyui.h"
#include "fakes/json_client.h"
#include "infra/files.h"
#include "servers/http/server.h"
#include "temp_cwd.h"
#include "utils/local_files.h"

namespace wendral {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Every file under `root` (links not followed) with its content: equal snapshots mean nothing
// was written.
std::map<std::string, std::string> snapshot_files(const fs::path& root) {
  // Symlinks are recorded as "link" and not entered, since the iterator does not follow directory
  // links by default. Otherwise the link to ".." made by the tests would walk out of the folder.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink())
      out[rel] = "link";
    else if (it->is_regular_file())
      out[rel] = read_file(it->path());
    else
      out[rel] = "dir";
  }
  return out;
}

// A 32-character hex id, the form of the bundle folder names used throughout these tests.
constexpr const char* kId = "0123456789abcdef0123456789abcdef";

// A full bundle with the editor graph, the API prompt, schemas and dependencies. Both custom nodes
// have empty repos, so the dependency test can see one repo filled in and the other left empty.
Json bundle() {
  return parse_json(
      R"({"workflow": {"last_node_id": 1, "last_link_id": 0, "nodes": [], "links": []},
    "workflow_api": {"1": {"class_type": "A"}}, "schemas": {"inputs": {}, "outputs": {}},
    "dependencies": {"comfyui_version": {"name": "comfyui", "repo": "", "commit": ""},
                     "custom_nodes": [{"name": "nodes-a", "repo": ""},
                                      {"name": "nodes-b", "repo": ""}],
                     "models": {}}})");
}

class ComfyUIServiceTest : public testing::TempCwdTest {
 protected:
  // custom_widget_info.json and model_info.json are written into the temporary directory before
  // the service is registered. The server then listens on a loopback port chosen at start.
  void SetUp() override {
    TempCwdTest::SetUp();
    write_file_atomic("custom_widget_info.json", "{}");
    write_file_atomic("model_info.json", "{}");
    register_comfyui_service(router_);
    port_ = server_.start_in_background();
  }
  // The server stops first, so no request is still touching the temporary directory when
  // TempCwdTest removes it.
  void TearDown() override {
    server_.stop();
    TempCwdTest::TearDown();
  }
  testing::JsonReply post(const std::string& path, const Json& body) {
    httplib::Client c("127.0.0.1", port_);
    return testing::post_json(c, path, body);
  }
  fs::path folder() const { return dir() / "data/comfy_workflow" / kId; }

  // Declared before server_, which is built with a reference to it; members initialise in
  // declaration order.
  http::Router router_;
  http::Server server_{router_};
  int port_ = 0;
};

TEST_F(ComfyUIServiceTest, UploadStoresABundleOrABareGraphAndRefusesAnythingElse) {
  // The shared registry already exists, with empty models and custom_nodes, before any request;
  // registering the service or starting the server creates it.
  EXPECT_EQ(read_json_file(dir() / "data/comfy_data/dependencies.json"),
            (Json{{"models", Json::object()}, {"custom_nodes", Json::object()}}));
  // A full bundle is stored twice: as workflow.wendral.json, and as workflow.json holding just the
  // editor graph. The editor graph is also what the reply returns.
  auto reply = post("/api/comfyui/upload", {{"comfy_workflow_id", kId}, {"workflow", bundle()}});
  EXPECT_EQ(reply.body,
            (Json{{"success", true}, {"comfy_workflow", bundle()["workflow"]}, {"message", ""}}));
  EXPECT_EQ(read_json_file(folder() / "workflow.wendral.json"), bundle());
  EXPECT_EQ(read_json_file(folder() / "workflow.json"), bundle()["workflow"]);

  fs::remove_all(folder());
  // A bare editor graph only yields workflow.json.
  reply =
      post("/api/comfyui/upload", {{"comfy_workflow_id", kId}, {"workflow", bundle()["workflow"]}});
  EXPECT_EQ(reply.body["success"], true);
  EXPECT_TRUE(fs::exists(folder() / "workflow.json"));
  EXPECT_FALSE(fs::exists(folder() / "workflow.wendral.json"));

  fs::remove_all(folder());
  // An array is refused, and so is an object holding only nodes and links, unlike the bundle's
  // graph, which also carries last_node_id and last_link_id.
  for (const Json& bad :
       {Json::array({1}), Json{{"nodes", Json::array()}, {"links", Json::array()}}}) {
    reply = post("/api/comfyui/upload", {{"comfy_workflow_id", kId}, {"workflow", bad}});
    EXPECT_EQ(reply.body,
              (Json{{"success", false}, {"comfy_workflow", nullptr}, {"message", "invalid json"}}));
  }
  // Refused uploads do not create the bundle folder.
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(ComfyUIServiceTest, HostileIdsNamesAndLocationsTouchNothingOutside) {
  // Marker files outside the bundle folders: no reply may contain their content, and the final
  // snapshot must match.
  write_file_atomic(dir() / "secret.wendral.json", R"({"key": "s3cret"})");
  write_file_atomic(dir() / "data/comfy_workflow/secret.json", R"({"key": "s3cret"})");
  fs::create_directories(dir() / "data/comfy_workflow" / kId);
  // A link inside the bundle root that points above the temporary directory. The id "link" and
  // locations through it must both be refused.
  fs::create_symlink(dir() / "..", dir() / "data/comfy_workflow/link");
  const auto before = snapshot_files(dir());
  // Any id holding "..", not only ".." itself.
  const std::vector<std::string> ids = {"..",   "../..", "a/b",  "/tmp", "",     ".",
                                        "link", "a\\b",  "....", ".. ",  "..\t", "a..b"};
  // Every one of these ids is refused by all three endpoints, and the upload's error names the
  // field.
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    auto r = post("/api/comfyui/upload", {{"comfy_workflow_id", id}, {"workflow", bundle()}});
    EXPECT_EQ(r.body["success"], false);
    EXPECT_THAT(r.text, HasSubstr("comfy_workflow_id"));
    r = post("/api/comfyui/get_file", {{"comfy_workflow_id", id}, {"filename", "workflow.json"}});
    EXPECT_EQ(r.body["success"], false);
    r = post("/api/comfyui/update_dependency", {{"comfy_workflow_id", id}});
    EXPECT_EQ(r.body["success"], false);
  }
  // Escaping, absolute, empty and dot-only file names, with or without trailing whitespace, are
  // refused without leaking the marker.
  for (const char* name : {"../secret.json", "..", "/etc/passwd", "", "....", ".. ", "..\t"}) {
    SCOPED_TRACE(name);
    auto r = post("/api/comfyui/get_file", {{"comfy_workflow_id", kId}, {"filename", name}});
    EXPECT_EQ(r.body["success"], false);
    EXPECT_THAT(r.text, Not(HasSubstr("s3cret")));
  }
  // Covers a relative escape, absolute paths outside, a name that is not a .wendral.json bundle,
  // the parent of the temporary directory, a hidden folder, and a path through the link.
  const std::vector<std::string> locations = {
      "../outside.wendral.json",     "/etc/x.wendral.json",
      "data/workflow.json",          (dir().parent_path() / "x.wendral.json").string(),
      "data/.hidden/x.wendral.json", "data/comfy_workflow/link/x.wendral.json"};
  for (const std::string& location : locations) {
    SCOPED_TRACE(location);
    auto r = post("/api/comfyui/check_json_exist", {{"location", location}});
    EXPECT_EQ(r.body, (Json{{"success", false}}));
    r = post("/api/comfyui/get_file", {{"location", location}});
    EXPECT_EQ(r.body["success"], false);
    // The source location is valid, so the refusal comes from location_new. The message names that
    // field and contains kLocalFileRule.
    r = post("/api/comfyui/update_dependency",
             {{"location", "secret.wendral.json"}, {"location_new", location}});
    EXPECT_EQ(r.body["success"], false);
    EXPECT_THAT(r.text, HasSubstr("location_new"));
    EXPECT_THAT(r.body["message"].get<std::string>(), HasSubstr(kLocalFileRule));
    // The ComfyUI address points at port 1, where nothing is expected to answer. The snapshot
    // check below still confirms that nothing was written for any of these locations.
    r = post("/api/comfyui/save", {{"comfyui_api", "http://127.0.0.1:1"},
                                   {"prompt", Json::object()},
                                   {"workflow", Json::object()},
                                   {"location", location}});
    EXPECT_EQ(r.body["success"], false);
  }
  // Equal snapshots show that none of the refused calls created, changed or removed a file.
  EXPECT_EQ(snapshot_files(dir()), before);
  // A bundle path inside the data directory is fine.
  EXPECT_EQ(
      post("/api/comfyui/check_json_exist", {{"location", "secret.wendral.json"}}).body["success"],
      true);
  // An absolute path inside the data directory is accepted as well as a relative one.
  EXPECT_EQ(post("/api/comfyui/check_json_exist",
                 {{"location", (dir() / "secret.wendral.json").string()}})
                .body["success"],
            true);
}

TEST_F(ComfyUIServiceTest, SaveAsksThePluginAndWritesTheBundleWhereTheRequestSays) {
  testing::FakeComfyUI comfy;
  Json prompt = {{"1", {{"class_type", "A"}}}};
  Json editor = {{"last_node_id", 1}};
  // The plugin's export reply supplies dependencies and schemas. Its warning_message is passed
  // back in the reply but is not stored in the bundle.
  comfy.set_export_reply({{"success", true},
                          {"dependencies", {{"models", Json::object()}}},
                          {"schemas", {{"inputs", Json::object()}}},
                          {"warning_message", "old node"}});
  auto reply = post("/api/comfyui/save", {{"comfyui_api", comfy.api()},
                                          {"prompt", prompt},
                                          {"workflow", editor},
                                          {"comfy_workflow_id", kId}});
  // The stored bundle combines the request's editor graph (workflow) and prompt (workflow_api)
  // with the plugin's dependencies and schemas.
  Json expected = {{"workflow", editor},
                   {"workflow_api", prompt},
                   {"dependencies", {{"models", Json::object()}}},
                   {"schemas", {{"inputs", Json::object()}}}};
  EXPECT_EQ(reply.body,
            (Json{{"success", true}, {"data", expected}, {"warning_message", "old node"}}));
  EXPECT_EQ(read_json_file(folder() / "workflow.wendral.json"), expected);
  EXPECT_EQ(read_json_file(folder() / "workflow.json"), editor);
  // Saving by id also writes metadata.json with the id; saving by location (below) writes none.
  EXPECT_EQ(read_json_file(folder() / "metadata.json")["workflow_id"], kId);
  Json sent = comfy.calls().back().body;
  EXPECT_EQ(sent["prompt"], prompt);
  // The plugin is sent the prompt and the shared registry's current content as
  // custom_dependencies.
  EXPECT_EQ(sent["custom_dependencies"],
            (Json{{"models", Json::object()}, {"custom_nodes", Json::object()}}));

  reply = post("/api/comfyui/save", {{"comfyui_api", comfy.api()},
                                     {"prompt", prompt},
                                     {"workflow", editor},
                                     {"location", "apps/mine.wendral.json"}});
  EXPECT_EQ(reply.body["success"], true);
  EXPECT_EQ(read_json_file(dir() / "apps/mine.wendral.json"), expected);
  EXPECT_FALSE(fs::exists(dir() / "apps/metadata.json"));

  // A failed export passes its message on and leaves the stored files as they were.
  comfy.set_export_reply({{"success", false}, {"message", "missing node"}});
  reply = post("/api/comfyui/save", {{"comfyui_api", comfy.api()},
                                     {"prompt", Json::object()},
                                     {"workflow", Json::object()},
                                     {"comfy_workflow_id", kId}});
  // A failed export is answered with the plugin's message and an empty message_detail.
  EXPECT_EQ(reply.body,
            (Json{{"success", false}, {"message", "missing node"}, {"message_detail", ""}}));
  EXPECT_EQ(read_json_file(folder() / "workflow.wendral.json"), expected);
}

TEST_F(ComfyUIServiceTest, UpdateDependencyMergesIntoTheBundleAndTheSharedRegistry) {
  write_json_file(folder() / "workflow.wendral.json", bundle());
  Json request = {{"comfy_workflow_id", kId},
                  {"missing_models",
                   {{"m1", {{"name", "m1.safetensors"}, {"urls", {"https://h/m1"}}}},
                    {"m2", {{"name", "m2.safetensors"}, {"urls", Json::array()}}}}},
                  {"missing_custom_nodes",
                   {{{"name", "nodes-a"}, {"repo", "https://git/a"}, {"commit", "abc"}},
                    {{"name", "comfyui"}, {"commit", "v1"}},
                    {{"name", "unknown"}, {"repo", "https://git/u"}}}},
                  {"location_new", "data/copy.wendral.json"}};
  auto reply = post("/api/comfyui/update_dependency", request);
  ASSERT_EQ(reply.body["success"], true) << reply.text;
  Json updated = read_json_file(dir() / "data/copy.wendral.json");
  EXPECT_EQ(reply.body["data"], updated);
  // Both models reach the bundle, but only m1, which has a URL, reaches the registry. nodes-a gets
  // its repo and the entry named comfyui sets comfyui_version's commit. Of the custom nodes, only
  // nodes-a ends up in the registry.
  EXPECT_EQ(updated["dependencies"]["models"].size(), 2u);
  EXPECT_EQ(updated["dependencies"]["custom_nodes"][0]["repo"], "https://git/a");
  EXPECT_EQ(updated["dependencies"]["custom_nodes"][1]["repo"], "");
  EXPECT_EQ(updated["dependencies"]["comfyui_version"]["commit"], "v1");
  Json registry = read_json_file(dir() / "data/comfy_data/dependencies.json");
  EXPECT_EQ(registry["models"].size(), 1u);
  EXPECT_TRUE(registry["models"].contains("m1"));
  EXPECT_EQ(registry["custom_nodes"].size(), 1u);
  EXPECT_EQ(registry["custom_nodes"]["nodes-a"]["commit"], "abc");
  // With location_new given, the result goes there and the source bundle stays as it was.
  EXPECT_EQ(read_json_file(folder() / "workflow.wendral.json"), bundle());  // location_new only

  // Concurrent updates each keep their registry entry: the read-modify-write is serialised.
  std::vector<std::thread> threads;
  // Eight threads each add model c<i> with a URL. Together with m1 from above, the registry must
  // end with 1 + 8 = 9 models if no update overwrote another.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      post("/api/comfyui/update_dependency",
           {{"comfy_workflow_id", kId},
            {"missing_models", {{"c" + std::to_string(i), {{"urls", {"https://h/x"}}}}}}});
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_json_file(dir() / "data/comfy_data/dependencies.json")["models"].size(), 9u);
}

TEST_F(ComfyUIServiceTest, GetFileAndCheckReadOnlyBundleFolders) {
  write_json_file(folder() / "workflow.json", Json{{"nodes", Json::array()}});
  auto reply =
      post("/api/comfyui/get_file", {{"comfy_workflow_id", kId}, {"filename", "workflow.json"}});
  // A bundle folder's JSON file comes back parsed under "data".
  EXPECT_EQ(reply.body, (Json{{"success", true}, {"data", {{"nodes", Json::array()}}}}));
  reply = post("/api/comfyui/get_file", {{"comfy_workflow_id", kId}, {"filename", "none.json"}});
  EXPECT_EQ(reply.body["success"], false);
  // The wording "does not exists" is what the service sends, and the assertion matches it as is.
  EXPECT_THAT(reply.body["message"].get<std::string>(), HasSubstr("none.json does not exists"));
  // An existing workflow.json is not a bundle path.
  EXPECT_EQ(post("/api/comfyui/check_json_exist",
                 {{"location", "data/comfy_workflow/" + std::string(kId) + "/workflow.json"}})
                .body["success"],
            false);
  write_file_atomic(folder() / "bad.json", "{not json");
  // An unparsable file gives HTTP status 500 rather than a success:false body.
  EXPECT_EQ(
      post("/api/comfyui/get_file", {{"comfy_workflow_id", kId}, {"filename", "bad.json"}}).status,
      500);
}

}  // namespace
}  // namespace wendral
