// App export and import through the real binary: an app with a ComfyUI state and a local picture
// is exported from one studio (its picture and the document itself go to the fake platform's
// store), imported into another, and the imported app runs a turn there against the fake ComfyUI
// server. Also: the service does not start without a usable export key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "event_stream_client.h"
#include "fakes/fake_comfyui.h"
#include "fakes/fake_platform.h"
#include "fakes/json_client.h"
#include "infra/files.h"
#include "service_process.h"

namespace wendral::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kBundleId = "0123456789abcdef0123456789abcdef";

const char* kBundle = R"({
  "workflow": {"last_node_id": 12, "nodes": []},
  "workflow_api": {"3": {"class_type": "WendralTextInput", "inputs": {"default_value": ""}}},
  "schemas": {"inputs": {"3": {"title": "prompt", "type": "string"}},
              "outputs": {"12": {"title": "caption", "type": "string"}}},
  "dependencies": {"comfyui_version": {"name": "comfyui", "repo": ""},
                   "custom_nodes": [{"name": "wendral-nodes", "repo": ""}],
                   "models": {}, "files": {}, "pypi": {}}
})";

// A greeting with a local picture, then a state that paints with the stored bundle, named by its
// path; states and tasks are typed as the editor saves them.
Json painter_app(const std::string& comfy_api) {
  Json app = parse_json(R"({
    "type": "automata", "initial": "greet",
    "blocks": {
      "greet": {
        "type": "state",
        "render": {"text": "Describe a picture", "image": "output/logo.png"},
        "transitions": {"CHAT": {"target": "paint", "target_inputs": {"q": "{{payload.text}}"}}}},
      "paint": {
        "type": "state",
        "inputs": {"q": {"type": "text", "name": "q"}},
        "render": {"text": "Painted: {{comfy.caption}}"},
        "transitions": {"CHAT": {"target": "paint", "target_inputs": {"q": "{{payload.text}}"}}}}
    }})");
  app["blocks"]["paint"]["blocks"] = Json::array(
      {{{"type", "task"},
        {"name", "comfy"},
        {"mode", "widget"},
        {"widget_class_name", "ComfyUIWidget"},
        {"api", comfy_api},
        {"location", std::string("data/comfy_workflow/") + kBundleId + "/workflow.wendral.json"},
        {"inputs", {{"3", "{{q}}"}}}}});
  return app;
}

class AppExportRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    comfy_.set_history(Json{{"status_str", "success"}, {"messages", Json::array()}},
                       parse_json(R"({"12": {"output": ["a red fox"]}})"));
    fs::path project = source_dir() / "data";
    write_file_atomic(project / "app/a1/latest/automata.json", dumps(painter_app(comfy_.api())));
    write_file_atomic(project / "app/a1/latest/metadata.json", R"({"name": "Painter"})");
    write_file_atomic(project / "app/a1/latest/reactflow.json", R"({"nodes": []})");
    write_file_atomic(project / "comfy_workflow" / kBundleId / "workflow.wendral.json", kBundle);
    write_file_atomic(source_dir() / "output/logo.png", "PNG-LOGO");
    write_file_atomic(source_dir() / "settings.json",
                      R"({"model_location": "models", "envs": {"MY_TOKEN": "t0k3n",)"
                      R"( "OPENAI_API_KEY": "sk-secret"}})");
    ASSERT_TRUE(source_.start()) << source_.output();
    ASSERT_TRUE(target_.start()) << target_.output();
  }

  fs::path source_dir() const { return dir_.path() / "source"; }
  fs::path target_dir() const { return dir_.path() / "target"; }
  ServiceConfig studio(const fs::path& data_dir) const {
    return {.data_dir = data_dir,
            .env = {{"BRANNIC_KEY", "store-key"},
                    {"BRANNIC_OPENAPI_HOST", platform_.url()},
                    {"BRANNIC_FILE_STORE_URL", std::nullopt},
                    {"BRANNIC_DEPLOY", std::nullopt}}};
  }
  static JsonReply post(ServiceProcess& service, const std::string& path, const Json& body) {
    auto client = service.client();
    return post_json(client, path, body);
  }

  TempDir dir_;
  FakePlatform platform_;
  FakeComfyUI comfy_;
  ServiceProcess source_{studio(source_dir())};
  ServiceProcess target_{studio(target_dir())};
};

TEST_F(AppExportRoundTrip, AnExportedAppImportedElsewhereRunsATurn) {
  JsonReply exported = post(source_, "/api/app/export",
                            {{"app_id", "a1"}, {"version_name", "latest"}, {"upload_cdn", true}});
  ASSERT_EQ(exported.status, 200) << exported.text;
  ASSERT_EQ(exported.body["success"], true) << exported.text;
  const Json& data = exported.body["data"];

  // The picture and then the document went to the store; the document names the picture's
  // address, its bundle by id, and carries only the environment values it may.
  auto uploads = platform_.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].filename, "logo.png");
  EXPECT_EQ(uploads[1].filename, "a1.json");
  EXPECT_EQ(exported.body["data_url"], uploads[1].url);
  EXPECT_EQ(parse_json(uploads[1].content), data);
  EXPECT_EQ(data["automata"]["blocks"]["greet"]["render"]["image"], uploads[0].url);
  const Json& task = data["automata"]["blocks"]["paint"]["blocks"][0];
  EXPECT_TRUE(task["location"].is_null());
  ASSERT_TRUE(data["comfyui_workflows"].contains(task["comfy_workflow_id"].get<std::string>()));
  EXPECT_EQ(data["comfyui_dependencies"]["custom_nodes"],
            parse_json(R"([{"name": "wendral-nodes", "repo": ""}])"));
  ASSERT_EQ(data["envs"].size(), 1u) << data["envs"];
  EXPECT_EQ(data["envs"]["MY_TOKEN"].get<std::string>().size(), 512u);
  EXPECT_THAT(exported.text, ::testing::Not(HasSubstr("sk-secret")));
  EXPECT_THAT(exported.text, ::testing::Not(HasSubstr("t0k3n")));
  // Nothing of the upload stays behind in the studio.
  EXPECT_TRUE(fs::is_empty(source_dir() / "data/temp"));

  JsonReply imported = post(target_, "/api/app/import", data);
  ASSERT_EQ(imported.status, 200) << imported.text;
  ASSERT_EQ(imported.body["success"], true) << imported.text;
  const std::string app_id = imported.body["data"]["id"].get<std::string>();

  JsonReply stored = post(target_, "/api/app/get_automata", {{"app_id", app_id}});
  ASSERT_EQ(stored.status, 200) << stored.text;
  const Json& automata = stored.body["data"];
  const Json& imported_task = automata["blocks"]["paint"]["blocks"][0];
  EXPECT_FALSE(imported_task.contains("comfy_workflow_id"));
  ASSERT_TRUE(imported_task["location"].is_string()) << imported_task;
  std::string location = imported_task["location"].get<std::string>();
  EXPECT_THAT(location, StartsWith("data/comfy_workflow/"));
  EXPECT_TRUE(fs::exists(target_dir() / location));
  JsonReply flow = post(target_, "/api/app/get_flow", {{"app_id", app_id}});
  EXPECT_EQ(flow.body["metadata"], (Json{{"name", "Painter"}}));

  // A turn of the imported app: the greeting shows the uploaded picture, and a chat message runs
  // the imported bundle on the ComfyUI server.
  JsonReply opened = post(target_, "/api/app/init_bot", {{"automata", automata}});
  ASSERT_EQ(opened.status, 200) << opened.text;
  const std::string session = opened.body["session_id"].get<std::string>();
  EventStream greet = read_event_stream(target_.port(), "POST", "/api/app/run",
                                        {{"session_id", session}, {"messageType", -1}}, 60s);
  ASSERT_FALSE(greet.frames.empty()) << greet.raw;
  EXPECT_EQ(greet.frames.back().event, "state_exit");
  EXPECT_EQ(greet.frames.back().data["server_message"]["embedObjs"][0]["url"], uploads[0].url)
      << greet.raw;
  EventStream turn =
      read_event_stream(target_.port(), "POST", "/api/app/run",
                        {{"session_id", session}, {"messageType", 1}, {"message", "a fox"}}, 60s);
  ASSERT_FALSE(turn.frames.empty()) << turn.raw;
  EXPECT_EQ(turn.frames.back().data["node_status"], "succeeded") << turn.raw;
  EXPECT_EQ(turn.frames.back().data["server_message"]["text"], "Painted: a red fox");
  ASSERT_FALSE(comfy_.prompts().empty());
  EXPECT_EQ(comfy_.prompts().back()["prompt"]["3"]["inputs"]["default_value"], "a fox");
}

TEST(AppExportStart, TheServiceDoesNotStartWithoutAUsableKey) {
  TempDir dir;
  fs::path data = dir.path() / "data";
  {
    ServiceProcess first({.data_dir = data});
    ASSERT_TRUE(first.start()) << first.output();
  }
  // The packaged assets are current, so the start does not copy the key again.
  for (const std::string& key : {std::string("not a key"), std::string()}) {
    SCOPED_TRACE(key);
    if (key.empty())
      fs::remove(data / "assets/public_key.pem");
    else
      write_file_atomic(data / "assets/public_key.pem", key);
    ServiceProcess refused({.data_dir = data});
    EXPECT_FALSE(refused.start());
    EXPECT_EQ(refused.wait(), 1);
    EXPECT_THAT(refused.output(), HasSubstr("Wendral could not start"));
    EXPECT_THAT(refused.output(), HasSubstr("assets/public_key.pem"));
  }
}

}  // namespace
}  // namespace wendral::testing
