// The editor's home against the real binary: uploads, files, listings, templates and the item
// operations, for local callers and cloud users, with the platform's file store faked on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "fakes/fake_platform.h"
#include "fakes/json_client.h"
#include "infra/files.h"
#include "service_process.h"

namespace wendral::testing {
namespace {

const httplib::Headers kCloud42 = {{"x-brannic-openapi-user-id", "42"}};
constexpr const char* kComfyTemplateId = "c0ffee00c0ffee00c0ffee00c0ffee00";

class ProjectItems : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<ServiceProcess>(
        ServiceConfig{.data_dir = data(),
                      .env = {{"BRANNIC_KEY", "TEST_UPLOAD_KEY"},
                              {"BRANNIC_OPENAPI_HOST", platform_.url()},
                              {"BRANNIC_FILE_STORE_URL", std::nullopt},
                              {"HTTP_PROXY", std::nullopt},
                              {"http_proxy", std::nullopt}}});
    ASSERT_TRUE(service_->start()) << service_->output();
    write_file_atomic(data() / "VERSION", "v9.8.7\n");
  }

  fs::path data() const { return dir_.path() / "wendral"; }
  httplib::Client client() const { return service_->client(); }

  // An item folder as the editor leaves it after a save.
  void make_item(const fs::path& root, const std::string& id, const Json& metadata,
                 std::optional<int> age_seconds = 0) {
    fs::path latest = root / id / "latest";
    fs::create_directories(latest);
    if (!metadata.is_null()) write_json_file(latest / "metadata.json", metadata);
    if (age_seconds) {
      write_json_file(latest / "reactflow.json", Json{{"config", {}}, {"reactflow", {}}});
      fs::last_write_time(latest / "reactflow.json",
                          fs::file_time_type::clock::now() - std::chrono::seconds(*age_seconds));
    }
  }

  // An app template with one ComfyUI task, and the ComfyUI workflow it names.
  void make_comfy_app_template(const std::string& id) {
    fs::path comfy = data() / "assets/templates/comfy_workflow" / kComfyTemplateId;
    write_json_file(comfy / "workflow.wendral.json",
                    Json{{"workflow", {{"nodes", Json::array()}}}});
    Json automata = {
        {"type", "automata"},
        {"initial", "s"},
        {"blocks",
         {{"s",
           {{"type", "state"},
            {"blocks",
             Json::array({{{"type", "task"},
                           {"name", "paint"},
                           {"mode", "comfy_workflow"},
                           {"api", "http://127.0.0.1:8188"},
                           {"comfy_workflow_id", kComfyTemplateId},
                           {"location", "kept/as/is.json"}},
                          {{"type", "task"}, {"name", "plain"}, {"mode", "widget"}}})}}}}}};
    make_item(data() / "assets/templates/app", id, Json{{"name", "Painter"}});
    write_json_file(data() / "assets/templates/app" / id / "latest/automata.json", automata);
  }

  TempDir dir_;
  FakePlatform platform_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(ProjectItems, UploadRenamesOnCollisionAndKeepsFolders) {
  auto c = client();
  JsonReply first = upload(c, "photo.png", "one");
  ASSERT_EQ(first.status, 200) << first.text;
  EXPECT_EQ(first.body, (Json{{"file_path", "input/photo.png"}}));
  JsonReply second = upload(c, "photo.png", "two");
  std::string renamed = second.body["file_path"];
  EXPECT_TRUE(renamed.starts_with("input/") && renamed.ends_with("_photo.png")) << renamed;
  std::string seconds = renamed.substr(6, renamed.size() - 6 - 10);
  EXPECT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos) << seconds;
  EXPECT_EQ(read_file(data() / "input/photo.png"), "one");
  EXPECT_EQ(read_file(data() / renamed), "two");

  JsonReply nested = upload(c, "shots/day1/a.png", "A");
  EXPECT_EQ(nested.body["file_path"], "input/shots/day1/a.png");
  EXPECT_EQ(read_file(data() / "input/shots/day1/a.png"), "A");
  JsonReply nested_again = upload(c, "shots/day1/a.png", "B");
  std::string nested_renamed = nested_again.body["file_path"];
  EXPECT_TRUE(nested_renamed.starts_with("input/shots/day1/")) << nested_renamed;
  EXPECT_EQ(read_file(data() / nested_renamed), "B");

  EXPECT_EQ(upload(c, "x.png", "x", {{"upload_to_cdn", "maybe"}}).status, 422);
  EXPECT_EQ(post_json(c, "/api/upload", Json::object()).status, 422);
  EXPECT_TRUE(platform_.uploads().empty());
}

TEST_F(ProjectItems, UploadToTheFileStoreForCdnAndCloudUsers) {
  auto c = client();
  JsonReply cdn = upload(c, "cat.png", "meow", {{"upload_to_cdn", "true"}});
  ASSERT_EQ(cdn.status, 200) << cdn.text;
  auto uploads = platform_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(cdn.body["file_path"], uploads[0].url);
  EXPECT_EQ(uploads[0].key, "TEST_UPLOAD_KEY");
  EXPECT_EQ(uploads[0].filename, "cat.png");
  EXPECT_EQ(uploads[0].content_type, "image/png");
  EXPECT_EQ(uploads[0].content, "meow");
  EXPECT_EQ(read_file(data() / "input/cat.png"), "meow");

  // A cloud user's upload lands in its own root and always goes to the store.
  JsonReply cloud = upload(c, "cat.png", "purr", {}, kCloud42);
  ASSERT_EQ(cloud.status, 200) << cloud.text;
  EXPECT_EQ(cloud.body["file_path"], platform_.uploads().at(1).url);
  EXPECT_EQ(read_file(data() / "data_cloud/user_42/input/cat.png"), "purr");
  EXPECT_EQ(read_file(data() / "input/cat.png"), "meow");

  platform_.fail_uploads(503, "down");
  JsonReply failed = upload(c, "dog.png", "woof", {{"upload_to_cdn", "1"}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body["detail"].get<std::string>().find("[HTTP ERROR] 503 - down"),
            std::string::npos)
      << failed.text;
  JsonReply text_file = upload(c, "notes.txt", "n", {{"upload_to_cdn", "true"}});
  EXPECT_EQ(text_file.status, 500);
  EXPECT_EQ(text_file.body["detail"], "Unsupported file type: .txt");
}

TEST_F(ProjectItems, FilesServesLocalFilesAndUrls) {
  auto c = client();
  write_file_atomic(data() / "output/x.png", "PNGDATA");
  JsonReply found = get(c, "/api/files/output/x.png");
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.text, "PNGDATA");
  EXPECT_EQ(found.content_type, "image/png");
  JsonReply missing = get(c, "/api/files/output/none.png");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, (Json{{"detail", "File not found"}}));
  EXPECT_EQ(get(c, "/api/files/output").status, 404);         // a folder is no file
  EXPECT_EQ(get(c, "/api/files/settings.json").status, 404);  // it holds the keys

  platform_.put_file("/media/pic.webp", "REMOTE");
  JsonReply remote = get(c, "/api/files/" + platform_.url() + "/media/pic.webp");
  EXPECT_EQ(remote.status, 200) << remote.text;
  EXPECT_EQ(remote.text, "REMOTE");
  EXPECT_EQ(remote.content_type, "image/webp");
  JsonReply broken = get(c, "/api/files/" + platform_.url() + "/media/none.png");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body["detail"],
            "Failed to download content from url: " + platform_.url() + "/media/none.png");

  JsonReply cloud = get(c, "/api/files/output/x.png", kCloud42);
  EXPECT_EQ(cloud.status, 500);
  EXPECT_EQ(cloud.body["detail"], "root_type `file` is not implemented");
}

TEST_F(ProjectItems, ListSkipsUnsavedItemsAndCountsThem) {
  auto c = client();
  fs::path apps = data() / "data/app";
  make_item(apps, "old", Json{{"name", "Old"}, {"create_time", "kept"}}, 300);
  make_item(apps, "new", Json{{"name", "New"}}, 10);
  make_item(apps, "unsaved", Json{{"name", "Unsaved"}}, std::nullopt);
  make_item(apps, ".hidden", Json{{"name", "Hidden"}}, 5);
  JsonReply list = post_json(c, "/api/list", {{"type", "app"}});
  ASSERT_EQ(list.status, 200) << list.text;
  EXPECT_EQ(list.body["total"], 3);
  EXPECT_EQ(list.body["success"], true);
  EXPECT_EQ(list.body["message"], "");
  ASSERT_EQ(list.body["data"].size(), 2u);
  const Json& newest = list.body["data"][0];
  const Json& oldest = list.body["data"][1];
  EXPECT_EQ(newest["id"], "new");
  EXPECT_EQ(oldest["id"], "old");
  EXPECT_GT(newest["timestamp"].get<double>(), oldest["timestamp"].get<double>());
  EXPECT_EQ(oldest["metadata"]["create_time"], "kept");  // stored members win in the list
  EXPECT_EQ(oldest["metadata"]["name"], "Old");
  EXPECT_TRUE(oldest["metadata"]["update_time"].is_string());

  // The cloud user sees only its own tree.
  JsonReply cloud = post_json(c, "/api/list", {{"type", "app"}}, kCloud42);
  EXPECT_EQ(cloud.body["total"], 0);
  EXPECT_TRUE(fs::is_directory(data() / "data_cloud/user_42/app"));

  EXPECT_EQ(post_json(c, "/api/list", {{"type", "file"}}).body,
            (Json{{"detail", "Invalid type specified"}}));
  JsonReply unknown = post_json(c, "/api/list", {{"type", "bogus"}});
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.body["detail"], "root_type `bogus` is not implemented");

  // A broken item is listed as damaged, under its folder's name; the others are listed too.
  write_file_atomic(apps / "new/latest/metadata.json", "{broken");
  JsonReply damaged = post_json(c, "/api/list", {{"type", "app"}});
  ASSERT_EQ(damaged.status, 200) << damaged.text;
  ASSERT_EQ(damaged.body["data"].size(), 2u) << damaged.text;
  for (const Json& item : damaged.body["data"])
    EXPECT_EQ(item["metadata"].contains("damaged"), item["id"] == "new") << item;
}

// Listings are answered from memory between changes: every change must show at once.
TEST_F(ProjectItems, ListFollowsEveryChangeAtOnce) {
  auto c = client();
  auto names = [&] {
    std::vector<std::string> out;
    JsonReply reply = post_json(c, "/api/list", {{"type", "app"}});
    for (const Json& item : reply.body["data"]) out.push_back(item["metadata"].value("name", "?"));
    std::sort(out.begin(), out.end());
    return out;
  };
  fs::path apps = data() / "data/app";
  std::string id =
      post_json(c, "/api/create", {{"type", "app"}, {"name", "n0"}}).body["data"]["id"];
  write_json_file(apps / id / "latest/reactflow.json", Json::object());
  for (int i = 1; i <= 20; ++i) {
    ASSERT_EQ(names(), std::vector<std::string>{"n" + std::to_string(i - 1)});
    post_json(c, "/api/edit", {{"type", "app"}, {"id", id}, {"name", "n" + std::to_string(i)}});
  }
  // Written in place, as an editor outside the studio might.
  { std::ofstream(apps / id / "latest/metadata.json") << "{\"name\": \"by hand\"}"; }
  EXPECT_EQ(names(), std::vector<std::string>{"by hand"});
  make_item(apps, "second", Json{{"name", "second"}}, 1);
  EXPECT_EQ(names(), (std::vector<std::string>{"by hand", "second"}));
  fs::remove(apps / "second/latest/reactflow.json");
  EXPECT_EQ(names(), std::vector<std::string>{"by hand"});
  post_json(c, "/api/delete", {{"type", "app"}, {"id", id}});
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(post_json(c, "/api/list", {{"type", "app"}}).body["total"], 1);
}

TEST_F(ProjectItems, TemplateListFiltersByCategoryAndShowsFileTimes) {
  auto c = client();
  fs::path templates = data() / "assets/templates/workflow";
  fs::remove_all(templates);
  make_item(templates, "image", Json{{"categories", {"Image", "Art"}}, {"create_time", "stored"}},
            100);
  make_item(templates, "chat", Json{{"categories", {"Chat"}}}, 50);
  make_item(templates, "plain", Json{{"name", "Plain"}}, 10);
  make_item(templates, "unsaved", Json{{"categories", {"Image"}}}, std::nullopt);

  JsonReply all = post_json(c, "/api/template_list", {{"type", "workflow"}});
  ASSERT_EQ(all.status, 200) << all.text;
  EXPECT_FALSE(all.body.contains("total"));
  ASSERT_EQ(all.body["data"].size(), 3u);
  EXPECT_EQ(all.body["data"][0]["id"], "plain");
  EXPECT_EQ(all.body["data"][2]["id"], "image");
  EXPECT_NE(all.body["data"][2]["metadata"]["create_time"], "stored");  // file times win here

  JsonReply image =
      post_json(c, "/api/template_list", {{"type", "workflow"}, {"categories", {"Image"}}});
  ASSERT_EQ(image.body["data"].size(), 1u);
  EXPECT_EQ(image.body["data"][0]["id"], "image");
  JsonReply none =
      post_json(c, "/api/template_list", {{"type", "workflow"}, {"categories", {"Audio"}}});
  EXPECT_TRUE(none.body["data"].empty());

  EXPECT_EQ(post_json(c, "/api/template_list", {{"type", "temp"}}).body,
            (Json{{"detail", "Invalid type specified"}}));
  EXPECT_EQ(post_json(c, "/api/template_list", {{"type", "app"}, {"categories", "Image"}}).status,
            422);
}

TEST_F(ProjectItems, CreateFromTemplateDuplicatesItsComfyWorkflows) {
  auto c = client();
  make_comfy_app_template("tpl");
  JsonReply created = post_json(c, "/api/create",
                                {{"type", "app"}, {"template_id", "tpl"}, {"name", "My painter"}});
  ASSERT_EQ(created.status, 200) << created.text;
  EXPECT_EQ(created.body["success"], true);
  std::string id = created.body["data"]["id"];
  EXPECT_EQ(id.size(), 36u);
  fs::path latest = data() / "data/app" / id / "latest";
  Json metadata = read_json_file(latest / "metadata.json");
  EXPECT_EQ(
      metadata,
      (Json{
          {"type", "app"}, {"template_id", "tpl"}, {"name", "My painter"}, {"version", "v9.8.7"}}));
  EXPECT_EQ(read_json_file(latest / "reactflow.json"),
            read_json_file(data() / "assets/templates/app/tpl/latest/reactflow.json"));
  Json automata = read_json_file(latest / "automata.json");
  const Json& task = automata["blocks"]["s"]["blocks"][0];
  std::string comfy_id = task["comfy_workflow_id"];
  EXPECT_NE(comfy_id, kComfyTemplateId);
  EXPECT_EQ(comfy_id.size(), 32u);
  EXPECT_EQ(task["location"], "kept/as/is.json");
  EXPECT_EQ(read_json_file(data() / "data/comfy_workflow" / comfy_id / "workflow.wendral.json"),
            (Json{{"workflow", {{"nodes", Json::array()}}}}));
  EXPECT_FALSE(automata["blocks"]["s"]["blocks"][1].contains("comfy_workflow_id"));

  JsonReply empty = post_json(c, "/api/create", {{"type", "workflow"}});
  std::string empty_id = empty.body["data"]["id"];
  fs::path empty_latest = data() / "data/workflow" / empty_id / "latest";
  EXPECT_EQ(read_json_file(empty_latest / "tavrix.json"), Json::object());
  EXPECT_EQ(read_json_file(empty_latest / "reactflow.json"), Json::object());
  EXPECT_EQ(read_json_file(empty_latest / "metadata.json")["template_id"], "");

  JsonReply comfy = post_json(c, "/api/create", {{"type", "comfy_workflow"}});
  EXPECT_EQ(comfy.status, 200);
  EXPECT_EQ(comfy.body,
            (Json{{"success", false}, {"message", "type comfy_workflow is not supported"}}));
  int folders = 0;
  for (const auto& entry : fs::directory_iterator(data() / "data/comfy_workflow")) {
    if (entry.path().filename() == comfy_id) continue;
    ++folders;
    EXPECT_TRUE(fs::exists(entry.path() / "latest/metadata.json"));
    EXPECT_FALSE(fs::exists(entry.path() / "latest/automata.json"));
  }
  EXPECT_EQ(folders, 1);

  EXPECT_EQ(post_json(c, "/api/create", {{"type", "app"}, {"template_id", "absent"}}).status, 500);

  // A cloud user's item and its ComfyUI copy land in that user's root.
  JsonReply cloud =
      post_json(c, "/api/create", {{"type", "app"}, {"template_id", "tpl"}}, kCloud42);
  ASSERT_EQ(cloud.status, 200) << cloud.text;
  fs::path cloud_app =
      data() / "data_cloud/user_42/app" / cloud.body["data"]["id"].get<std::string>();
  Json cloud_automata = read_json_file(cloud_app / "latest/automata.json");
  std::string cloud_comfy = cloud_automata["blocks"]["s"]["blocks"][0]["comfy_workflow_id"];
  EXPECT_TRUE(fs::exists(data() / "data_cloud/user_42/comfy_workflow" / cloud_comfy));
}

TEST_F(ProjectItems, ShippedTemplatesCreateWorkingItems) {
  auto c = client();
  JsonReply apps = post_json(c, "/api/template_list", {{"type", "app"}, {"categories", {"Image"}}});
  ASSERT_EQ(apps.status, 200) << apps.text;
  ASSERT_FALSE(apps.body["data"].empty()) << "no shipped app template in the Image category";
  std::string template_id = apps.body["data"][0]["id"];
  JsonReply created = post_json(c, "/api/create", {{"type", "app"}, {"template_id", template_id}});
  ASSERT_EQ(created.status, 200) << created.text;
  Json automata = read_json_file(
      data() / "data/app" / created.body["data"]["id"].get<std::string>() / "latest/automata.json");
  int comfy_tasks = 0;
  for (const auto& [name, state] : automata["blocks"].items())
    for (const Json& task : state["blocks"])
      if (task.contains("comfy_workflow_id")) {
        ++comfy_tasks;
        EXPECT_TRUE(fs::exists(data() / "data/comfy_workflow" /
                               task["comfy_workflow_id"].get<std::string>() /
                               "workflow.wendral.json"));
      }
  EXPECT_GE(comfy_tasks, 1);
  JsonReply workflows = post_json(c, "/api/template_list", {{"type", "workflow"}});
  EXPECT_FALSE(workflows.body["data"].empty());
}

TEST_F(ProjectItems, EditDuplicateAndDelete) {
  auto c = client();
  fs::path apps = data() / "data/app";
  make_item(apps, "a1", Json{{"name", "First"}, {"extra", 1}}, 20);
  write_file_atomic(apps / "a1/v1(abc)/automata.json", "{\"released\": true}");

  EXPECT_EQ(post_json(c, "/api/edit",
                      {{"type", "app"}, {"id", "a1"}, {"name", "Renamed"}, {"tags", {"x"}}})
                .body,
            (Json{{"success", true}, {"message", ""}}));
  EXPECT_EQ(read_json_file(apps / "a1/latest/metadata.json"),
            (Json{{"name", "Renamed"}, {"tags", {"x"}}}));
  JsonReply no_item = post_json(c, "/api/edit", {{"type", "app"}, {"id", "nope"}, {"name", "x"}});
  EXPECT_EQ(no_item.status, 404);
  EXPECT_EQ(no_item.body, (Json{{"detail", "Metadata file not found"}}));
  EXPECT_FALSE(fs::exists(apps / "nope"));
  // An app that has only its automata may still be given metadata.
  write_file_atomic(apps / "bare/latest/automata.json", "{}");
  EXPECT_EQ(post_json(c, "/api/edit", {{"type", "app"}, {"id", "bare"}, {"name", "B"}}).status,
            200);
  EXPECT_EQ(read_json_file(apps / "bare/latest/metadata.json"), (Json{{"name", "B"}}));

  JsonReply copy =
      post_json(c, "/api/duplicate", {{"type", "app"}, {"id", "a1"}, {"name", "Copy"}});
  ASSERT_EQ(copy.status, 200) << copy.text;
  std::string copy_id = copy.body["data"]["id"];
  EXPECT_EQ(read_json_file(apps / copy_id / "latest/metadata.json"),
            (Json{{"name", "Copy"}, {"tags", {"x"}}}));
  EXPECT_EQ(read_file(apps / copy_id / "v1(abc)/automata.json"), "{\"released\": true}");
  EXPECT_EQ(read_json_file(apps / "a1/latest/metadata.json")["name"], "Renamed");
  EXPECT_EQ(post_json(c, "/api/duplicate", {{"type", "app"}, {"id", "gone"}, {"name", "x"}}).body,
            (Json{{"detail", "Source workflow not found"}}));
  JsonReply no_metadata =
      post_json(c, "/api/duplicate", {{"type", "app"}, {"id", "bare2"}, {"name", "x"}});
  EXPECT_EQ(no_metadata.status, 404);
  write_file_atomic(apps / "bare2/latest/automata.json", "{}");
  no_metadata = post_json(c, "/api/duplicate", {{"type", "app"}, {"id", "bare2"}, {"name", "x"}});
  EXPECT_EQ(no_metadata.body, (Json{{"detail", "Metadata file not found"}}));

  EXPECT_EQ(post_json(c, "/api/delete", {{"type", "app"}, {"id", copy_id}}).body,
            (Json{{"success", true}, {"message", ""}}));
  EXPECT_FALSE(fs::exists(apps / copy_id));
  EXPECT_TRUE(fs::exists(apps / "a1"));
  EXPECT_EQ(post_json(c, "/api/delete", {{"type", "app"}, {"id", copy_id}}).body,
            (Json{{"detail", "The workflow to delete does not exist"}}));
  EXPECT_EQ(post_json(c, "/api/delete", {{"type", "file"}, {"id", "a1"}}).status, 400);
}

TEST_F(ProjectItems, SaveAsTemplateCopiesComfyWorkflowsAndUploadsMedia) {
  auto c = client();
  fs::path apps = data() / "data/app";
  std::string comfy_id = "0123456789abcdef0123456789abcdef";
  write_json_file(data() / "data/comfy_workflow" / comfy_id / "workflow.wendral.json",
                  Json{{"w", 1}});
  write_file_atomic(data() / "input/cat.png", "CAT");
  make_item(apps, "mine", Json{{"name", "Mine"}, {"categories", {"Old"}}}, 5);
  Json automata = {{"type", "automata"},
                   {"initial", "s"},
                   {"blocks",
                    {{"s",
                      {{"blocks", Json::array({{{"name", "t"}, {"comfy_workflow_id", comfy_id}}})},
                       {"render", {{"image", "cat.png"}, {"text", "cat.png is a cat"}}}}}}}};
  write_json_file(apps / "mine/latest/automata.json", automata);

  JsonReply saved =
      post_json(c, "/api/save_as_template", {{"app_id", "mine"}, {"categories", {"Pets"}}});
  ASSERT_EQ(saved.status, 200) << saved.text;
  std::string id = saved.body["data"]["id"];
  fs::path latest = data() / "assets/templates/app" / id / "latest";
  EXPECT_EQ(read_json_file(latest / "metadata.json"),
            (Json{{"name", "Mine"}, {"categories", {"Pets"}}}));
  EXPECT_EQ(read_json_file(latest / "reactflow.json"),
            read_json_file(apps / "mine/latest/reactflow.json"));
  Json stored = read_json_file(latest / "automata.json");
  std::string copied = stored["blocks"]["s"]["blocks"][0]["comfy_workflow_id"];
  EXPECT_NE(copied, comfy_id);
  EXPECT_EQ(
      read_json_file(data() / "assets/templates/comfy_workflow" / copied / "workflow.wendral.json"),
      (Json{{"w", 1}}));
  ASSERT_EQ(platform_.uploads().size(), 1u);
  EXPECT_EQ(stored["blocks"]["s"]["render"]["image"], platform_.uploads()[0].url);
  EXPECT_EQ(stored["blocks"]["s"]["render"]["text"], "cat.png is a cat");
  JsonReply listed =
      post_json(c, "/api/template_list", {{"type", "app"}, {"categories", {"Pets"}}});
  ASSERT_EQ(listed.body["data"].size(), 1u);
  EXPECT_EQ(listed.body["data"][0]["id"], id);

  EXPECT_EQ(post_json(c, "/api/save_as_template", {{"app_id", "absent"}}).status, 500);
  platform_.fail_uploads(500, "no");
  EXPECT_EQ(post_json(c, "/api/save_as_template", {{"app_id", "mine"}}).status, 500);
}

TEST_F(ProjectItems, WorkingDirectory) {
  auto c = client();
  EXPECT_EQ(get(c, "/api/get_cwd").body, (Json{{"cwd", fs::canonical(data()).string()}}));
}

}  // namespace
}  // namespace wendral::testing
