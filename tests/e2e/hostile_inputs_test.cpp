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

// Every file outside the data directory holds this marker, so any reply that contains it shows an
// outside file was read.
constexpr const char* kSecret = "TOP-SECRET-CONTENT";

// One refused request: a label for failure messages, a sender that builds and sends it, and the
// status the endpoint must answer.
struct HostileCase {
  std::string name;
  std::function<JsonReply(httplib::Client&)> send;
  int status;
};

// Short alias over post_json so the case lambdas stay on one line; headers default to none.
JsonReply post(httplib::Client& c, const std::string& path, const Json& body,
               const httplib::Headers& headers = {}) {
  return post_json(c, path, body, headers);
}

TEST(HostileInputs, AreRefusedAndNothingOutsideIsTouched) {
  TempDir dir;
  fs::path data = dir.path() / "wendral";
  fs::path outside = dir.path() / "outside";
  // These files sit beside the data directory, not in it; the snapshot taken after the links are
  // planted is compared once every case has run.
  write_file_atomic(outside / "secret.txt", kSecret);
  write_file_atomic(outside / "secret.png", kSecret);
  // latest/ mimics an item's version folder with metadata, automata and reactflow files, so a link
  // to it looks like a real item.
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
  // half is a real item folder inside the tree; only its latest is a link out, so a check of the
  // item's name alone would pass it.
  fs::create_directories(data / "data/app/half");
  fs::create_symlink(outside / "latest", data / "data/app/half/latest");
  // good is a genuine item, but its automata names a comfy_workflow_id that climbs three levels;
  // save_as_template on it must still be refused.
  fs::create_directories(data / "data/app/good/latest");
  write_json_file(
      data / "data/app/good/latest/automata.json",
      Json{{"blocks",
            {{"s", {{"blocks", Json::array({{{"comfy_workflow_id", "../../../outside"}}})}}}}}});
  write_json_file(data / "data/app/good/latest/reactflow.json", Json::object());
  write_json_file(data / "data/app/good/latest/metadata.json", Json::object());
  // Taken after every outside file and link exists, so the final comparison catches any change,
  // addition or removal.
  auto outside_before = snapshot_tree(outside);

  // big is a 5 MiB id. deep is 5000 opening then 5000 closing brackets, well-formed JSON nested
  // 5000 levels, which must be answered 422 like a malformed body.
  const std::string big(5 * 1024 * 1024, 'a');
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // Three cloud user id headers that would leave the user's folder if used as a path part; each
  // list request carrying one expects 500.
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
  // template_list checks its type itself and answers 400, not 500.
  cases.push_back({"template_list type traversal",
                   [](httplib::Client& c) {
                     return post(c, "/api/template_list", {{"type", "../../outside"}});
                   },
                   400});
  // Ids of every item endpoint.
  for (const std::string& id : std::vector<std::string>{
           "..", ".", "", "../outside", "/tmp", "a/b", "a\\b", "%2e%2e/outside",
           std::string(300, 'x'), "evil", std::string("a\0b", 3)}) {
    // The percent-encoded id is sent only to /api/edit; continue skips the other endpoints for it.
    if (id == "%2e%2e/outside") {
      cases.push_back({"edit id " + id,
                       [=](httplib::Client& c) {
                         return post(c, "/api/edit", {{"type", "app"}, {"id", id}});
                       },
                       400});
      continue;
    }
    // Each body carries a name so duplicate and edit have one; all three endpoints must answer
    // 400.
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
    // The empty template_id is the one id expected to succeed with 200; every other template id is
    // refused with 400.
    cases.push_back({"create template_id " + id,
                     [=](httplib::Client& c) {
                       return post(c, "/api/create", {{"type", "app"}, {"template_id", id}});
                     },
                     id.empty() ? 200 : 400});
  }
  // The id passes as a plain name; refusal here needs a look through the item folder to its linked
  // latest.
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
  // good passes every id check, so this 400 can only come from the comfy_workflow_id inside its
  // automata.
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
  // An encoded leading slash names an absolute path; this one expects 404 rather than the 500 of
  // the traversals above.
  cases.push_back(
      {"files absolute",
       [](httplib::Client& c) { return get(c, "/api/files/%2F" + std::string("tmp/none.png")); },
       404});
  // Malformed, oversized and wrongly typed bodies.
  cases.push_back(
      {"malformed body", [](httplib::Client& c) { return post_raw(c, "/api/list", "{"); }, 422});
  // Captured by reference: deep and big stay on this test's stack until the loop below has sent
  // them.
  cases.push_back({"deeply nested body",
                   [&](httplib::Client& c) { return post_raw(c, "/api/list", deep); }, 422});
  // An array where an object is expected is a validation error (422), like a member of the wrong
  // type.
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
  // A missing id is a validation error (422), not the 400 of a bad id.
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
  // The 5 MiB id is valid JSON, so it passes validation and reaches the id check, which answers
  // 400.
  cases.push_back({"oversized id",
                   [&](httplib::Client& c) {
                     return post(c, "/api/edit", {{"type", "app"}, {"id", big}});
                   },
                   400});
  // A name of 4096 characters plus ".png" expects 500 like the traversing names.
  cases.push_back(
      {"oversized upload name",
       [&](httplib::Client& c) { return upload(c, std::string(4096, 'n') + ".png", "x"); }, 500});
  cases.push_back({"update channel malformed",
                   [](httplib::Client& c) {
                     return post_raw(c, "/api/update_channel", "{\"update_channel\": ");
                   },
                   422});
  // A truncated update_channel body is 422, but a well-formed array body, like auto_update's empty
  // object, expects 500.
  cases.push_back(
      {"update channel not an object",
       [](httplib::Client& c) { return post_raw(c, "/api/update_channel", "[\"beta\"]"); }, 500});
  cases.push_back({"auto update missing member",
                   [](httplib::Client& c) { return post(c, "/api/auto_update", Json::object()); },
                   500});

  auto client = service.client();
  // Cases run in order on one client, each checked for its status and for the marker in the reply.
  for (const HostileCase& hostile : cases) {
    JsonReply reply = hostile.send(client);
    // Only the first 300 characters of the reply text go into a failure message.
    EXPECT_EQ(reply.status, hostile.status) << hostile.name << ": " << reply.text.substr(0, 300);
    EXPECT_EQ(reply.text.find(kSecret), std::string::npos) << hostile.name;
    // Every error status except 422 must answer a JSON object with a detail member; 422 replies
    // are not checked for shape.
    if (reply.status >= 400 && reply.status != 422) {
      EXPECT_TRUE(reply.body.is_object() && reply.body.contains("detail")) << hostile.name;
    }
  }

  // Nothing outside the data directory was read into an answer, changed or added.
  EXPECT_EQ(snapshot_tree(outside), outside_before);
  // Only data and outside may exist under the temporary folder; a write that climbed out of the
  // data directory would add a sibling here.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_TRUE(entry.path() == data || entry.path() == outside) << entry.path();
  }
  // The planted link is still a link: no request removed or replaced it.
  EXPECT_TRUE(fs::is_symlink(data / "data/app/evil"));
  // No request reached the platform's upload endpoint.
  EXPECT_TRUE(platform.uploads().empty());
  // "../escape.png" resolved from input/ would land here.
  EXPECT_FALSE(fs::exists(data / "escape.png"));
}

// The data directory holds keys (settings.json, .env); every file endpoint and every upload of
// local files keeps them home, and no save writes through a link out of the tree.
TEST(HostileInputs, SecretsStayHomeAndSavesStayInTheTree) {
  TempDir dir;
  fs::path data = dir.path() / "wendral";
  fs::path outside = dir.path() / "outside";
  write_file_atomic(outside / "secret.png", kSecret);
  write_json_file(outside / "latest/tavrix.json", Json{{"secret", kSecret}});
  // settings.json and .env hold the marker as a key value, as do the dotted files under output and
  // input; ok.png is the one file expected to be served.
  write_json_file(data / "settings.json",
                  Json{{"model_location", "models"}, {"envs", {{"OPENAI_API_KEY", kSecret}}}});
  write_file_atomic(data / ".env", std::string("OPENAI_API_KEY=") + kSecret);
  write_file_atomic(data / "output/.private/x.png", kSecret);
  write_file_atomic(data / "input/.y.png", kSecret);
  write_file_atomic(data / "output/ok.png", "fine");

  FakePlatform platform;
  ServiceProcess service({.data_dir = data,
                          .env = {{"BRANNIC_KEY", "K"},
                                  {"BRANNIC_OPENAPI_HOST", platform.url()},
                                  {"HTTP_PROXY", std::nullopt}}});
  ASSERT_TRUE(service.start()) << service.output();

  fs::path workflows = data / "data/workflow";
  // input/keys.png is a relative link, resolved from input/, to settings.json under a media file
  // name.
  fs::create_symlink("../settings.json", data / "input/keys.png");
  fs::create_symlink(outside, data / "input/link");
  // wf_out is a workflow that is itself a link, wf_half has a link as latest, and wf_file has a
  // real latest folder whose tavrix.json alone is a link.
  fs::create_symlink(outside, workflows / "wf_out");
  fs::create_directories(workflows / "wf_half");
  fs::create_symlink(outside / "latest", workflows / "wf_half/latest");
  fs::create_directories(workflows / "wf_file/latest");
  fs::create_symlink(outside / "latest/tavrix.json", workflows / "wf_file/latest/tavrix.json");
  fs::create_directories(data / "data/app/app_half");
  fs::create_symlink(outside / "latest", data / "data/app/app_half/latest");
  // kept is an ordinary workflow, so project_before covers real content as well as the links and
  // any write into data/data shows up.
  write_json_file(workflows / "kept/latest/tavrix.json", Json{{"context", {{"a", 1}}}});
  auto outside_before = snapshot_tree(outside);
  auto project_before = snapshot_tree(data / "data");

  // flow is the shared save body; with() takes a copy and merges the extra members through
  // Json::update, so each case gets its own flow_id.
  const Json flow = {{"workflow", {{"context", {{"a", 1}}}}}, {"config", {}}, {"reactflow", {}}};
  auto with = [](Json body, const Json& more) {
    body.update(more);
    return body;
  };
  std::vector<HostileCase> cases;
  // Files: outside the working directory (a NUL cuts the name short for the system) is refused
  // like "../"; the files that hold keys are as absent as a missing one.
  for (const auto& [path, status] : std::vector<std::pair<std::string, int>>{
           {"settings.json", 404},
           {"./settings.json", 404},
           {"settings.json%00", 500},
           {"settings.json%00.png", 500},
           {".env", 404},
           {".env%00.png", 500},
           {"output/.private/x.png", 404},
           {"input/.y.png", 404},
           {"input/keys.png", 404},  // a link to settings.json under a media name
           {"input/link/secret.png", 500},
           {"input%2f..%2fsettings.json", 500},
           {"output/../settings.json", 500}})
    cases.push_back({"files " + path,
                     [=](httplib::Client& c) { return get(c, "/api/files/" + path); }, status});
  // The empty type would be the project root itself: one delete would remove every workflow.
  cases.push_back({"delete empty type",
                   [](httplib::Client& c) {
                     // With an empty type, the id "workflow" names the folder that holds every
                     // workflow.
                     return post(c, "/api/delete", {{"type", ""}, {"id", "workflow"}});
                   },
                   400});
  cases.push_back({"list empty type",
                   [](httplib::Client& c) {
                     return post(c, "/api/list", {{"type", ""}});
                   },
                   400});
  cases.push_back({"create empty type",
                   [](httplib::Client& c) {
                     return post(c, "/api/create", {{"type", ""}});
                   },
                   400});
  cases.push_back(
      {"duplicate empty type",
       [](httplib::Client& c) {
         return post(c, "/api/duplicate", {{"type", ""}, {"id", "workflow"}, {"name", "copy"}});
       },
       400});
  cases.push_back({"edit empty type",
                   [](httplib::Client& c) {
                     return post(c, "/api/edit", {{"type", ""}, {"id", "workflow"}});
                   },
                   400});
  // Saves, releases and reads through links planted in the tree.
  for (const auto& [endpoint, body] : std::vector<std::pair<std::string, Json>>{
           {"/api/workflow/save", with(flow, {{"flow_id", "wf_out"}})},
           {"/api/workflow/save", with(flow, {{"flow_id", "wf_half"}})},  // a link as "latest"
           {"/api/workflow/release",
            with(flow, {{"flow_id", "wf_out"}, {"metadata", {}}, {"version_name", "v1"}})},
           {"/api/workflow/get_tavrix", {{"flow_id", "wf_out"}}},
           {"/api/workflow/get_tavrix", {{"flow_id", "wf_file"}}},  // a link as the file
           {"/api/workflow/get_flow", {{"flow_id", "wf_half"}}},
           {"/api/workflow/get_workflow_versions", {{"flow_id", "wf_out"}}},
           {"/api/workflow/get_version_list", {{"flow_id", "wf_out"}}},
           {"/api/app/save",
            {{"app_id", "app_half"},
             {"automata", {{"context", {{"a", 1}}}}},
             {"config", {}},
             {"reactflow", {}}}},
           {"/api/app/get_automata", {{"app_id", "app_half"}}}})
    cases.push_back({endpoint + " " + dumps(body),
                     [=](httplib::Client& c) { return post(c, endpoint, body); }, 400});

  // Only status and marker are checked here; the detail shape was covered by the first test.
  auto client = service.client();
  for (const HostileCase& hostile : cases) {
    JsonReply reply = hostile.send(client);
    EXPECT_EQ(reply.status, hostile.status) << hostile.name << ": " << reply.text.substr(0, 300);
    EXPECT_EQ(reply.text.find(kSecret), std::string::npos) << hostile.name;
  }
  EXPECT_EQ(get(client, "/api/files/output/ok.png").text, "fine");  // the rule is not "refuse all"
  EXPECT_EQ(snapshot_tree(outside), outside_before);
  // An unchanged data/data shows that no save went through a link and that the empty-type delete
  // removed nothing.
  EXPECT_EQ(snapshot_tree(data / "data"), project_before);

  // A template is uploaded media and all: texts that name keys stay texts.
  fs::path app = data / "data/app/keys/latest";
  // The keys app is written straight to disk; its render list names the key files, a dotted file
  // and an absolute path beside one real media file.
  write_json_file(app / "reactflow.json", Json::object());
  write_json_file(app / "metadata.json", Json{{"name", "Keys"}});
  Json texts = Json::array({"settings.json", ".env", "input/keys.png", ".y.png",
                            (data / "settings.json").string(), "output/ok.png"});
  write_json_file(app / "automata.json", Json{{"blocks", {{"s", {{"render", texts}}}}}});
  JsonReply saved = post(client, "/api/save_as_template", {{"app_id", "keys"}});
  ASSERT_EQ(saved.status, 200) << saved.text;
  // Exactly one upload: output/ok.png is the only entry that was sent to the platform.
  ASSERT_EQ(platform.uploads().size(), 1u);
  Json stored =
      read_json_file(data / "assets/templates/app" / saved.body["data"]["id"].get<std::string>() /
                     "latest/automata.json");
  // The expected list is the original with only entry 5, output/ok.png, replaced by the URL the
  // platform returned; the other five texts stay as written.
  texts[5] = platform.uploads()[0].url;
  EXPECT_EQ(stored["blocks"]["s"]["render"], texts);
}

// kill -9 during a save leaves the write's temporary copy beside its target; a settings save
// leaves one full of keys. The next start removes the studio's own leftovers and nothing else.
TEST(HostileInputs, LeftoversOfKilledSavesAreRemovedAtStart) {
  TempDir dir;
  fs::path data = dir.path() / "wendral";
  const std::string dead = ".tmp999999999_0";  // no process has that id
  // Each leftover is named like a write's temporary copy, a dot, the target's name and dead, and
  // holds the marker: one beside settings, one in an app version and one in a run folder.
  const std::vector<fs::path> leftovers = {
      data / (".settings.json" + dead), data / "data/app/a/latest" / (".automata.json" + dead),
      data / "data/runs/app/s" / (".runtime_data.json" + dead)};
  for (const fs::path& file : leftovers) write_file_atomic(file, kSecret);
  // This name ends in .tmp but lacks the process-id pattern, so the start must leave it alone.
  const fs::path not_ours = data / "input/.upload.png.tmp";
  write_file_atomic(not_ours, "mine");

  ServiceProcess service({.data_dir = data});
  ASSERT_TRUE(service.start()) << service.output();
  for (const fs::path& file : leftovers) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_TRUE(fs::exists(not_ours));
  std::string log = service.output();
  // The log names the removed settings leftover but must never show its content.
  EXPECT_NE(log.find(".settings.json" + dead), std::string::npos) << log;
  EXPECT_EQ(log.find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace wendral::testing
