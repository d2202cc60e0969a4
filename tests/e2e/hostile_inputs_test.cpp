// Hostile requests against the project items and version endpoints: traversal in every id, type,
// template id and file name (plain, percent-encoded, absolute, with backslashes, through links
// planted in the tree), malformed, oversized and wrongly typed bodies. Each gets its endpoint's
// error, and nothing outside the data directory is read or written.
#include <gtest/gtest.h>

#include <functional>

#include "fakes/fake_platform.h"
#include "fakes/json_client.h"
#include "infra/files.h"
#include "service_process.h"

namespace wendral::testing {
namespace {

constexpr const char* kSecret = "TOP-SECRET-CONTENT";

struct HostileCase {
  std::string name;
  std::function<JsonReply(httplib::Client&)> send;
  int status;
};

JsonReply post(httplib::Client& c, const std::string& path, const Json& body,
               const httplib::Headers& headers = {}) {
  return post_json(c, path, body, headers);
}

TEST(HostileInputs, AreRefusedAndNothingOutsideIsTouched) {
  TempDir dir;
  fs::path data = dir.path() / "wendral";
  fs::path outside = dir.path() / "outside";
  write_file_atomic(outside / "secret.txt", kSecret);
  write_file_atomic(outside / "secret.png", kSecret);
  write_json_file(outside / "latest/metadata.json", Json{{"name", kSecret}});
  write_json_file(outside / "latest/automata.json", Json{{"type", "automata"}});
  write_json_file(outside / "latest/reactflow.json", Json{{"secret", kSecret}});

  FakePlatform platform;
  ServiceProcess service({.data_dir = data,
                          .env = {{"BRANNIC_KEY", "K"},
                                  {"BRANNIC_OPENAPI_HOST", platform.url()},
                                  {"HTTP_PROXY", std::nullopt}}});
  ASSERT_TRUE(service.start()) << service.output();

  // Links planted inside the tree that lead out of it.
  fs::create_symlink(outside, data / "data/app/evil");
  fs::create_symlink(outside, data / "input/link");
  fs::create_symlink(outside, data / "assets/templates/app/evil");
  fs::create_directories(data / "data/app/half");
  fs::create_symlink(outside / "latest", data / "data/app/half/latest");
  fs::create_directories(data / "data/app/good/latest");
  write_json_file(
      data / "data/app/good/latest/automata.json",
      Json{{"blocks",
            {{"s", {{"blocks", Json::array({{{"comfy_workflow_id", "../../../outside"}}})}}}}}});
  write_json_file(data / "data/app/good/latest/reactflow.json", Json::object());
  write_json_file(data / "data/app/good/latest/metadata.json", Json::object());
  auto outside_before = snapshot_tree(outside);

  const std::string big(5 * 1024 * 1024, 'a');
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const httplib::Headers cloud_dotdot = {{"x-brannic-openapi-user-id", "../outside"}};
  const httplib::Headers cloud_parent = {{"x-brannic-openapi-user-id", ".."}};
  const httplib::Headers cloud_slash = {{"x-brannic-openapi-user-id", "a/b"}};

  std::vector<HostileCase> cases;
  // Types: not a root type at all is the not-implemented error; template types are checked.
  for (std::string type : std::vector<std::string>{"../../outside", "app/../../outside", "/etc",
                                                   "..\\outside", "..", "app/"})
    cases.push_back({"list type " + type,
                     [=](httplib::Client& c) {
                       return post(c, "/api/list", {{"type", type}});
                     },
                     500});
  cases.push_back({"create type ../x",
                   [](httplib::Client& c) {
                     return post(c, "/api/create", {{"type", "../x"}});
                   },
                   500});
  cases.push_back({"template_list type traversal",
                   [](httplib::Client& c) {
                     return post(c, "/api/template_list", {{"type", "../../outside"}});
                   },
                   400});
  // Ids of every item endpoint.
  for (const std::string& id : std::vector<std::string>{
           "..", ".", "", "../outside", "/tmp", "a/b", "a\\b", "%2e%2e/outside",
           std::string(300, 'x'), "evil", std::string("a\0b", 3)}) {
    if (id == "%2e%2e/outside") {
      cases.push_back({"edit id " + id,
                       [=](httplib::Client& c) {
                         return post(c, "/api/edit", {{"type", "app"}, {"id", id}});
                       },
                       400});
      continue;
    }
    for (std::string endpoint :
         std::vector<std::string>{"/api/edit", "/api/duplicate", "/api/delete"})
      cases.push_back({endpoint + " id " + id,
                       [=](httplib::Client& c) {
                         return post(c, endpoint, {{"type", "app"}, {"id", id}, {"name", "n"}});
                       },
                       400});
    cases.push_back({"save_as_template app_id " + id,
                     [=](httplib::Client& c) {
                       return post(c, "/api/save_as_template", {{"app_id", id}});
                     },
                     400});
    cases.push_back({"create template_id " + id,
                     [=](httplib::Client& c) {
                       return post(c, "/api/create", {{"type", "app"}, {"template_id", id}});
                     },
                     id.empty() ? 200 : 400});
  }
  cases.push_back({"edit through a link in the item",
                   [](httplib::Client& c) {
                     return post(c, "/api/edit", {{"type", "app"}, {"id", "half"}, {"name", "x"}});
                   },
                   400});
  cases.push_back(
      {"duplicate through a link in the item",
       [](httplib::Client& c) {
         return post(c, "/api/duplicate", {{"type", "app"}, {"id", "half"}, {"name", "x"}});
       },
       400});
  cases.push_back({"comfy id traversal inside an app",
                   [](httplib::Client& c) {
                     return post(c, "/api/save_as_template", {{"app_id", "good"}});
                   },
                   400});
  // Cloud user ids.
  for (const auto* headers : {&cloud_dotdot, &cloud_parent, &cloud_slash})
    cases.push_back({"cloud user id",
                     [=](httplib::Client& c) {
                       return post(c, "/api/list", {{"type", "app"}}, *headers);
                     },
                     500});
  // Upload names.
  for (std::string name :
       std::vector<std::string>{"../escape.png", "/tmp/escape.png", "sub/../../escape.png",
                                "..\\escape.png", "link/escape.png", "a/./b.png"})
    cases.push_back(
        {"upload " + name, [=](httplib::Client& c) { return upload(c, name, kSecret); }, 500});
  // File names, raw and percent-encoded.
  for (std::string path : std::vector<std::string>{
           "/api/files/%2e%2e/outside/secret.txt", "/api/files/..%2foutside%2fsecret.txt",
           "/api/files/%2e%2e", "/api/files/input/link/secret.txt",
           "/api/files/input/link/../../outside/secret.txt",
           "/api/files/%2E%2E%2F%2E%2E%2Foutside%2Fsecret.png"})
    cases.push_back({"files " + path, [=](httplib::Client& c) { return get(c, path); }, 500});
  cases.push_back(
      {"files absolute",
       [](httplib::Client& c) { return get(c, "/api/files/%2F" + std::string("tmp/none.png")); },
       404});
  // Malformed, oversized and wrongly typed bodies.
  cases.push_back(
      {"malformed body", [](httplib::Client& c) { return post_raw(c, "/api/list", "{"); }, 422});
  cases.push_back({"deeply nested body",
                   [&](httplib::Client& c) { return post_raw(c, "/api/list", deep); }, 422});
  cases.push_back(
      {"array body", [](httplib::Client& c) { return post(c, "/api/edit", Json::array()); }, 422});
  cases.push_back({"type not a text",
                   [](httplib::Client& c) {
                     return post(c, "/api/list", {{"type", 5}});
                   },
                   422});
  cases.push_back({"id not a text",
                   [](httplib::Client& c) {
                     return post(c, "/api/delete", {{"type", "app"}, {"id", {"x"}}});
                   },
                   422});
  cases.push_back({"missing id",
                   [](httplib::Client& c) {
                     return post(c, "/api/delete", {{"type", "app"}});
                   },
                   422});
  cases.push_back(
      {"categories not a list",
       [](httplib::Client& c) {
         return post(c, "/api/save_as_template", {{"app_id", "good"}, {"categories", "x"}});
       },
       422});
  cases.push_back({"categories of numbers",
                   [](httplib::Client& c) {
                     return post(c, "/api/template_list", {{"type", "app"}, {"categories", {1}}});
                   },
                   422});
  cases.push_back(
      {"name not a text",
       [](httplib::Client& c) {
         return post(c, "/api/duplicate", {{"type", "app"}, {"id", "good"}, {"name", 5}});
       },
       422});
  cases.push_back({"oversized id",
                   [&](httplib::Client& c) {
                     return post(c, "/api/edit", {{"type", "app"}, {"id", big}});
                   },
                   400});
  cases.push_back(
      {"oversized upload name",
       [&](httplib::Client& c) { return upload(c, std::string(4096, 'n') + ".png", "x"); }, 500});
  cases.push_back({"update channel malformed",
                   [](httplib::Client& c) {
                     return post_raw(c, "/api/update_channel", "{\"update_channel\": ");
                   },
                   422});
  cases.push_back(
      {"update channel not an object",
       [](httplib::Client& c) { return post_raw(c, "/api/update_channel", "[\"beta\"]"); }, 500});
  cases.push_back({"auto update missing member",
                   [](httplib::Client& c) { return post(c, "/api/auto_update", Json::object()); },
                   500});

  auto client = service.client();
  for (const HostileCase& hostile : cases) {
    JsonReply reply = hostile.send(client);
    EXPECT_EQ(reply.status, hostile.status) << hostile.name << ": " << reply.text.substr(0, 300);
    EXPECT_EQ(reply.text.find(kSecret), std::string::npos) << hostile.name;
    if (reply.status >= 400 && reply.status != 422) {
      EXPECT_TRUE(reply.body.is_object() && reply.body.contains("detail")) << hostile.name;
    }
  }

  // Nothing outside the data directory was read into an answer, changed or added.
  EXPECT_EQ(snapshot_tree(outside), outside_before);
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_TRUE(entry.path() == data || entry.path() == outside) << entry.path();
  }
  EXPECT_TRUE(fs::is_symlink(data / "data/app/evil"));
  EXPECT_TRUE(platform.uploads().empty());
  EXPECT_FALSE(fs::exists(data / "escape.png"));
}

}  // namespace
}  // namespace wendral::testing
