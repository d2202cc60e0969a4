// The workflow storage endpoints and the widget palette through the real binary: save and its
// emptiness rule, releases named by their content, version lists and their order, the getters,
// refused flow ids and version names, and the palette built from the registered widgets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "infra/json.h"
#include "service_process.h"
#include "utils/hash_value.h"

namespace wendral::testing {
namespace {

using ::testing::ElementsAre;

class WorkflowServiceTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. ASSERT_TRUE here only returns from this
  // function, so a service that fails to start shows its captured output and then fails each test.
  static void SetUpTestSuite() {
    tmp_ = new TempDir();
    service_ = new ServiceProcess({.data_dir = tmp_->path() / "data"});
    ASSERT_TRUE(service_->start()) << service_->output();
  }
  // The service is deleted before the temporary directory, because its data directory lives inside
  // that directory.
  static void TearDownTestSuite() {
    delete service_;
    delete tmp_;
  }

  // The service is given tmp/data as its data directory, and the tests expect workflow items two
  // levels further down, under data/workflow. Each item is one directory named by its flow id.
  static fs::path workflow_root() { return tmp_->path() / "data/data/workflow"; }

  // A status of 0 with a null body means the client got no response at all.
  struct Answer {
    int status = 0;
    Json body;
  };
  // The body is sent as serialized JSON, and the reply body is parsed as JSON whatever its status,
  // so error replies can be inspected too.
  static Answer post(const std::string& path, const Json& body) {
    auto res = service_->client().Post(path, body.dump(), "application/json");
    if (!res) return {};
    return {res->status, Json::parse(res->body)};
  }
  static Answer get(const std::string& path) {
    auto res = service_->client().Get(path);
    if (!res) return {};
    return {res->status, Json::parse(res->body)};
  }

  // Config and reactflow are fixed, so tests can compare reactflow.json and get_flow against
  // exactly these members.
  static Json save_body(const std::string& flow_id, Json workflow) {
    return {{"flow_id", flow_id},
            {"workflow", std::move(workflow)},
            {"config", {{"zoom", 1}}},
            {"reactflow", {{"nodes", Json::array()}}}};
  }
  // A release request is a save request plus metadata and version_name. The release folder name
  // depends on this whole body, so every member here affects it.
  static Json release_body(const std::string& flow_id, const std::string& version_name,
                           Json workflow) {
    Json body = save_body(flow_id, std::move(workflow));
    body["metadata"] = {{"name", "flow"}, {"description", "r"}};
    body["version_name"] = version_name;
    return body;
  }
  // The word is the only part that varies, so releases built from different words hash to
  // different folders.
  static Json some_workflow(const std::string& word) {
    return {{"type", "workflow"}, {"name", "w"}, {"context", {{"word", word}}}};
  }

  // One service process and one directory are shared by every test in the suite. Files written by
  // one test stay visible to the tests that run after it.
  static TempDir* tmp_;
  static ServiceProcess* service_;
};

TempDir* WorkflowServiceTest::tmp_ = nullptr;
ServiceProcess* WorkflowServiceTest::service_ = nullptr;

// Two shapes count as empty: a bare object, and a workflow whose blocks, inputs, outputs and
// context are all empty. Both are refused with status 200 and success false, not with an error
// status.
TEST_F(WorkflowServiceTest, SaveRefusesAnEmptyWorkflowAndWritesTheRest) {
  // A snapshot of the workflow tree is taken first, so the check after the loop can prove the
  // refused saves wrote nothing.
  auto before = snapshot_tree(workflow_root());
  for (const Json& empty : {Json::object(), Json{{"type", "workflow"},
                                                 {"name", "blank"},
                                                 {"blocks", Json::array()},
                                                 {"inputs", Json::object()},
                                                 {"outputs", Json::object()},
                                                 {"context", Json::object()}}}) {
    SCOPED_TRACE(empty.dump());
    Answer a = post("/api/workflow/save", save_body("empty-flow", empty));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, (Json{{"success", false}, {"message", "empty tavrix"}}));
  }
  EXPECT_EQ(snapshot_tree(workflow_root()), before);

  // One context entry is enough; metadata.json that the item already has stays as it was.
  fs::path latest = workflow_root() / "ctx-flow/latest";
  // metadata.json is created before the save so the test can show that save leaves an existing
  // metadata.json untouched.
  fs::create_directories(latest);
  std::ofstream(latest / "metadata.json") << R"({"name": "kept"})";
  Json workflow = {{"type", "workflow"}, {"context", {{"word", "caf\u00e9"}}}};
  Answer a = post("/api/workflow/save", save_body("ctx-flow", workflow));
  EXPECT_EQ(a.body, (Json{{"success", true}}));
  EXPECT_EQ(read_text(latest / "tavrix.json"),
            "{\n  \"type\": \"workflow\",\n  \"context\": {\n    \"word\": \"caf\\u00e9\"\n  }\n}");
  // reactflow.json holds only the config and reactflow members of the save request. The workflow
  // member goes to tavrix.json instead.
  EXPECT_EQ(Json::parse(read_text(latest / "reactflow.json")),
            (Json{{"config", {{"zoom", 1}}}, {"reactflow", {{"nodes", Json::array()}}}}));
  EXPECT_EQ(read_text(latest / "metadata.json"), R"({"name": "kept"})");

  // Without a version name the getters read the latest folder. get_tavrix wraps the stored
  // workflow under data.
  Answer tavrix = post("/api/workflow/get_tavrix", {{"flow_id", "ctx-flow"}});
  EXPECT_EQ(tavrix.body, (Json{{"data", workflow}}));
  // get_flow joins the two reactflow.json members with the contents of metadata.json under
  // metadata.
  Answer flow = post("/api/workflow/get_flow", {{"flow_id", "ctx-flow"}});
  EXPECT_EQ(flow.body, (Json{{"config", {{"zoom", 1}}},
                             {"reactflow", {{"nodes", Json::array()}}},
                             {"metadata", {{"name", "kept"}}}}));
}

// Each release goes to a folder named version_name + "(" + hash_dict(request body) + ")". Posting
// first, second and then first again yields two folders. The repeat maps to the same name, and the
// same version name with a different workflow gets a folder of its own.
TEST_F(WorkflowServiceTest, ReleaseFoldersAreNamedByTheWholeRequest) {
  Json first = release_body("rel-flow", "v1", some_workflow("a"));
  Json second = release_body("rel-flow", "v1", some_workflow("b"));
  for (const Json& body : {first, second, first}) {
    EXPECT_EQ(post("/api/workflow/release", body).body, (Json{{"success", true}}));
  }
  // A set is used because directory_iterator gives no guaranteed order.
  std::set<std::string> folders;
  for (const auto& entry : fs::directory_iterator(workflow_root() / "rel-flow")) {
    folders.insert(entry.path().filename().string());
  }
  EXPECT_EQ(folders, (std::set<std::string>{"v1(" + hash_dict(first) + ")",
                                            "v1(" + hash_dict(second) + ")"}));
  fs::path folder = workflow_root() / "rel-flow" / ("v1(" + hash_dict(second) + ")");
  EXPECT_EQ(Json::parse(read_text(folder / "tavrix.json")), some_workflow("b"));
  EXPECT_EQ(Json::parse(read_text(folder / "metadata.json")), second["metadata"]);

  // The getters read a release by its folder name; its metadata joins the flow.
  std::string version = folder.filename().string();
  EXPECT_EQ(
      post("/api/workflow/get_tavrix", {{"flow_id", "rel-flow"}, {"version_name", version}}).body,
      (Json{{"data", some_workflow("b")}}));
  Json flow =
      post("/api/workflow/get_flow", {{"flow_id", "rel-flow"}, {"version_name", version}}).body;
  EXPECT_EQ(flow["metadata"], second["metadata"]);
  EXPECT_EQ(flow["config"], (Json{{"zoom", 1}}));

  // No version name: the folder is the hash alone, and an empty workflow is released all the same.
  Json unnamed = release_body("rel-flow", "", Json::object());
  unnamed.erase("version_name");
  EXPECT_EQ(post("/api/workflow/release", unnamed).body, (Json{{"success", true}}));
  EXPECT_TRUE(fs::is_directory(workflow_root() / "rel-flow" / ("(" + hash_dict(unnamed) + ")")));
}

// The item holds four folders: latest from the save plus three releases. The list returned keeps
// the first directory entry first and reverses the others, e.g. directory order [A, B, C, D] is
// returned as [A, D, C, B].
TEST_F(WorkflowServiceTest, VersionListPutsTheFirstListedEntryFirstAndReversesTheRest) {
  ASSERT_EQ(post("/api/workflow/save", save_body("ver-flow", some_workflow("l"))).status, 200);
  for (const char* name : {"alpha", "beta", "gamma"}) {
    ASSERT_EQ(
        post("/api/workflow/release", release_body("ver-flow", name, some_workflow(name))).status,
        200);
  }
  std::vector<std::string> listed;
  for (const auto& entry : fs::directory_iterator(workflow_root() / "ver-flow")) {
    listed.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(listed.size(), 4u);
  std::vector<std::string> expected{listed[0], listed[3], listed[2], listed[1]};

  Answer a = post("/api/workflow/get_version_list", {{"flow_id", "ver-flow"}});
  ASSERT_EQ(a.status, 200);
  std::vector<std::string> names;
  for (const Json& item : a.body["data"]) {
    names.push_back(item["version_name"]);
    // create_time must equal the folder's status-change time as a float, st_ctim seconds plus
    // nanoseconds / 1e9, to within 1e-5 s.
    struct stat info {};
    ASSERT_EQ(
        ::stat((workflow_root() / "ver-flow" / item["version_name"].get<std::string>()).c_str(),
               &info),
        0);
    double ctime = info.st_ctim.tv_sec + info.st_ctim.tv_nsec / 1e9;
    EXPECT_TRUE(item["create_time"].is_number_float());
    EXPECT_NEAR(item["create_time"].get<double>(), ctime, 1e-5);
  }
  EXPECT_EQ(names, expected);

  // get_workflow_versions, unlike get_version_list, returns plain folder names in directory order,
  // unchanged.
  Answer versions = post("/api/workflow/get_workflow_versions", {{"flow_id", "ver-flow"}});
  EXPECT_EQ(versions.body, (Json{{"versions", listed}}));

  // An item directory with no version folders gives empty arrays rather than a not-found error.
  fs::create_directories(workflow_root() / "empty-item");
  EXPECT_EQ(post("/api/workflow/get_version_list", {{"flow_id", "empty-item"}}).body,
            (Json{{"data", Json::array()}}));
  EXPECT_EQ(post("/api/workflow/get_workflow_versions", {{"flow_id", "empty-item"}}).body,
            (Json{{"versions", Json::array()}}));
}

// Each case records how one endpoint treats a missing, empty or unknown member. A null answer
// means only the status is compared.
TEST_F(WorkflowServiceTest, MissingItemsAndMembers) {
  struct Case {
    std::string path;
    Json body;
    int status;
    Json answer;  // null: only the status is checked
  };
  // Removing config from a save, or metadata from a release, makes the request fail with 500.
  Json no_config = save_body("m", some_workflow("x"));
  no_config.erase("config");
  Json no_metadata = release_body("m", "v", some_workflow("x"));
  no_metadata.erase("metadata");
  // The endpoints differ on an unknown or absent flow_id. get_version_list answers 400 or 404 with
  // a detail, and get_workflow_versions answers 500. get_tavrix and get_flow answer 200 with empty
  // data or metadata. A JSON array as the body gets 422.
  std::vector<Case> cases = {
      {"/api/workflow/get_version_list", Json::object(), 400, {{"detail", "flow_id is required"}}},
      {"/api/workflow/get_version_list",
       {{"flow_id", ""}},
       400,
       {{"detail", "flow_id is required"}}},
      {"/api/workflow/get_version_list",
       {{"flow_id", "nope"}},
       404,
       {{"detail", "Flow ID not found"}}},
      {"/api/workflow/get_workflow_versions", {{"flow_id", "nope"}}, 500, nullptr},
      {"/api/workflow/get_workflow_versions", Json::object(), 500, nullptr},
      {"/api/workflow/get_tavrix", {{"flow_id", "nope"}}, 200, {{"data", Json::object()}}},
      {"/api/workflow/get_tavrix", Json::object(), 200, {{"data", Json::object()}}},
      {"/api/workflow/get_tavrix",
       {{"flow_id", "ctx-flow"}, {"version_name", "v9"}},
       200,
       {{"data", Json::object()}}},
      {"/api/workflow/get_flow", {{"flow_id", "nope"}}, 200, {{"metadata", Json::object()}}},
      {"/api/workflow/get_flow", Json::object(), 200, {{"metadata", Json::object()}}},
      {"/api/workflow/save", no_config, 500, nullptr},
      {"/api/workflow/save", Json{{"workflow", some_workflow("x")}}, 500, nullptr},
      {"/api/workflow/release", no_metadata, 500, nullptr},
      {"/api/workflow/get_widgets_by_category", Json::object(), 500, nullptr},
      {"/api/workflow/save", Json::array({1}), 422, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.dump());
    Answer a = post(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.answer.is_null()) {
      EXPECT_EQ(a.body, c.answer);
    }
    // Every error status, whatever its code, must carry a detail member in the body.
    if (c.status >= 400) {
      EXPECT_TRUE(a.body.contains("detail")) << a.body;
    }
  }
  // None of the failed saves or releases for flow m may have left its item directory behind.
  EXPECT_FALSE(fs::exists(workflow_root() / "m"));
}

// Flow ids and version names that are empty, are dot entries, contain / or \, or are absolute must
// be refused with 400 by every endpoint that takes them.
TEST_F(WorkflowServiceTest, FlowIdsAndVersionNamesAreSinglePathComponents) {
  // A bait file one level above the workflow root: no request may reach or write beside it.
  fs::path outside = tmp_->path() / "data/data/tavrix.json";
  std::ofstream(outside) << R"({"secret": 1})";
  // The snapshot covers the whole data directory, not only the workflow root, so a write beside
  // the root would also show up.
  auto before = snapshot_tree(tmp_->path() / "data");

  std::vector<std::string> bad_ids = {"..", ".", "../x", "a/b", "a\\b", "/abs", ""};
  for (const auto& id : bad_ids) {
    SCOPED_TRACE("flow_id " + id);
    EXPECT_EQ(post("/api/workflow/save", save_body(id, some_workflow("x"))).status, 400);
    EXPECT_EQ(post("/api/workflow/release", release_body(id, "v", some_workflow("x"))).status, 400);
    EXPECT_EQ(post("/api/workflow/get_version_list", {{"flow_id", id}}).status, 400);
    EXPECT_EQ(post("/api/workflow/get_workflow_versions", {{"flow_id", id}}).status, 400);
    EXPECT_EQ(post("/api/workflow/get_tavrix", {{"flow_id", id}}).status, 400);
    EXPECT_EQ(post("/api/workflow/get_flow", {{"flow_id", id}}).status, 400);
  }
  // The release requests use flow id safe, so a refused version name must not leave even a safe
  // item directory. The final snapshot comparison catches that.
  for (const std::string version : {"..", ".", "../..", "a/b", "/etc"}) {
    SCOPED_TRACE("version_name " + version);
    EXPECT_EQ(
        post("/api/workflow/release", release_body("safe", version, some_workflow("x"))).status,
        400);
    // Bad version names are refused even for rel-flow, an item that already holds releases.
    Json get_body = {{"flow_id", "rel-flow"}, {"version_name", version}};
    EXPECT_EQ(post("/api/workflow/get_tavrix", get_body).status, 400);
    EXPECT_EQ(post("/api/workflow/get_flow", get_body).status, 400);
  }
  EXPECT_EQ(snapshot_tree(tmp_->path() / "data"), before);
}

// get_widget_list returns one flat entry per widget, and get_widget_category_list groups them by
// title and item name.
TEST_F(WorkflowServiceTest, PaletteListsTheRegisteredWidgets) {
  Answer list = get("/api/workflow/get_widget_list");
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> entries;
  for (const Json& item : list.body["widget_list"]) {
    // The packaged custom widget list names a package that cannot be cloned here: it is shown
    // as not installed, beside the registered widgets.
    if (item["name"].get<std::string>().find(':') != std::string::npos) continue;
    entries.push_back(item["name"].get<std::string>() + "=" +
                      item["display_name"].get<std::string>());
  }
  // ElementsAre also checks the order, which must follow the registration order.
  EXPECT_THAT(entries,
              ElementsAre("ComfyUIWidget=ComfyUI Widget", "GPTWidget=GPT",
                          "ClaudeWidget=Claude 3.5 Sonnet", "DeepSeekV3Widget=DeepSeek V3",
                          "DeepSeekR1Widget=DeepSeek R1", "CodeRunnerWidget=Code Runner",
                          "ImageTextFuserWidget=Image Text Fuser", "ImageCanvasWidget=Image Canvas",
                          "XWidget=Twitter Search", "Html2ImgWidget=HTML to Image",
                          "BrannicAnyWidgetCallerWidget=BrannicAnyWidgetCallerWidget",
                          "CustomAnyWidgetCallerWidget=CustomAnyWidgetCallerWidget"));

  // Builds one child entry of a category item, the same name/display_name pair the flat list uses.
  auto child = [](const std::string& name, const std::string& display) {
    return Json{{"name", name}, {"display_name", display}};
  };
  // The grouping holds only some of the widgets. Code Runner, Image Text Fuser and the two caller
  // widgets appear in the flat list but in no category here. The DeepSeek item gathers its two
  // widgets.
  Json expected = Json::array(
      {{{"title", "Visual Generation"},
        {"items",
         Json::array({{{"name", "ComfyUI Widget"},
                       {"children", Json::array({child("ComfyUIWidget", "ComfyUI Widget")})}}})}},
       {{"title", "Large Language Model"},
        {"items",
         Json::array(
             {{{"name", "OpenAI GPT"}, {"children", Json::array({child("GPTWidget", "GPT")})}},
              {{"name", "Claude"},
               {"children", Json::array({child("ClaudeWidget", "Claude 3.5 Sonnet")})}},
              {{"name", "DeepSeek"},
               {"children", Json::array({child("DeepSeekV3Widget", "DeepSeek V3"),
                                         child("DeepSeekR1Widget", "DeepSeek R1")})}}})}},
       {{"title", "Image Processing"},
        {"items",
         Json::array({{{"name", "Image Canvas"},
                       {"children", Json::array({child("ImageCanvasWidget", "Image Canvas")})}},
                      {{"name", "HTML to Image"},
                       {"children", Json::array({child("Html2ImgWidget", "HTML to Image")})}}})}},
       {{"title", "Tools"},
        {"items",
         Json::array({{{"name", "Twitter Search"},
                       {"children", Json::array({child("XWidget", "Twitter Search")})}}})}}});
  Json categories = get("/api/workflow/get_widget_category_list").body;
  Json& groups = categories["widget_list"];
  // A trailing Custom Widget Errors group is dropped before the comparison, since the custom
  // package cannot be installed in this environment.
  if (!groups.empty() && groups.back()["title"] == "Custom Widget Errors") groups.erase(groups.size() - 1);
  EXPECT_EQ(categories, (Json{{"widget_list", expected}}));

  struct Case {
    Json category;
    Json names;
  };
  // A category is matched only as a full "title/item" path. A title alone, an item name alone, or
  // null returns an empty list with status 200. Only an absent widget_category member gave 500 in
  // the earlier test.
  for (const Case& c : std::vector<Case>{
           {"Large Language Model/DeepSeek", {"DeepSeekV3Widget", "DeepSeekR1Widget"}},
           {"Tools/Twitter Search", {"XWidget"}},
           {"Large Language Model", Json::array()},
           {"DeepSeek", Json::array()},
           {nullptr, Json::array()},
       }) {
    SCOPED_TRACE(c.category.dump());
    Answer a = post("/api/workflow/get_widgets_by_category", {{"widget_category", c.category}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, (Json{{"widget_list", c.names}}));
  }
}

}  // namespace
}  // namespace wendral::testing
