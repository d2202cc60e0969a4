// Custom widget packages through the real binary: packages registered in custom_widget_info.json
// are cloned from local git repositories at start-up and loaded; the catalogue lists their
// widgets with categories and schemas; they run as workflow tasks (with progress frames) and in
// app states. A package whose requirement conflicts, one that fails to import, one registered at
// a repository that does not exist and a widget that raises are each reported while the studio
// keeps serving.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "event_stream_client.h"
#include "fakes/json_client.h"
#include "infra/files.h"
#include "service_process.h"
#include "widgets/custom_widgets/custom_widget_loader.h"

namespace wendral::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

// Python source that becomes the sample package's __init__.py. Shout calls its hidden callback
// with progress 50 and "half way", then returns the text upper-cased with "!" appended, so "hello"
// gives "HELLO!". Boom raises from the helper explode, so the traceback names "in explode". Both
// widgets use CATEGORY "Tools/Shouting", which the catalogue test expects as a "Shouting" child
// inside the "Tools" group.
constexpr const char* kSamplePackage = R"PY(
from typing import Any

from pydantic import Field

from tavrix import WIDGETS, BaseWidget, InputsSchema, OutputsSchema, hidden_field


@WIDGETS.register_module()
class Shout(BaseWidget):
    NAME = "Shout"
    CATEGORY = "Tools/Shouting"

    class InputsSchema(InputsSchema):
        text: str = Field(..., description="what to shout")
        callback: Any = hidden_field()

    class OutputsSchema(OutputsSchema):
        text: str

    def execute(self, environ, config):
        config.callback(progress=50, stream_output="half way")
        return {"text": config.text.upper() + "!"}


@WIDGETS.register_module()
class Boom(BaseWidget):
    NAME = "Boom"
    CATEGORY = "Tools/Shouting"

    def execute(self, environ, config):
        return {"x": explode()}


def explode():
    raise RuntimeError("the widget blew up")
)PY";

// Makes a git repository at `dir` (branch main) holding `files`; gives its commit.
std::string make_repository(const fs::path& dir,
                            const std::vector<std::pair<std::string, std::string>>& files) {
  fs::create_directories(dir);
  for (const auto& [name, text] : files) std::ofstream(dir / name) << text;
  // The user identity and the signing switch go in as -c options for each command, so the commit
  // works on a machine with no git user configured and no signing key.
  const std::vector<std::string> identity = {"-c", "user.name=t",         "-c", "user.email=t@t",
                                             "-c", "commit.gpgsign=false"};
  // The branch is created as "main" to match the branch that sample_pkg is registered with.
  EXPECT_EQ(run_git_command({"init", "-q", "-b", "main"}, dir).status, 0);
  EXPECT_EQ(run_git_command({"add", "."}, dir).status, 0);
  std::vector<std::string> commit = identity;
  commit.insert(commit.end(), {"commit", "-q", "-m", "widgets"});
  // EXPECT rather than ASSERT because this function returns a value and gtest's ASSERT macros need
  // a void function. A failed git step is recorded, and the function still goes on to return
  // whatever hash it can read.
  EXPECT_EQ(run_git_command(commit, dir).status, 0);
  GitResult head = run_git_command({"rev-parse", "HEAD"}, dir);
  // rev-parse ends its output with a newline. Trailing newlines are stripped so the hash compares
  // equal to the commit read back from the checkout and to the one stored in the registry.
  std::string hash = head.output;
  while (!hash.empty() && hash.back() == '\n') hash.pop_back();
  return hash;
}

// Every task built here names the package "custom/sample_pkg" and runs in "widget" mode. Only the
// node name, the widget class and the inputs vary between tests.
Json widget_task(const std::string& name, const std::string& widget, Json inputs) {
  return {{"type", "task"},
          {"name", name},
          {"mode", "widget"},
          {"widget_class_name", widget},
          {"package_name", "custom/sample_pkg"},
          {"inputs", std::move(inputs)}};
}

// One studio serves every test in the suite. It is started once in SetUpTestSuite, after the
// registry and the repositories exist, so the tests share its log and its data directory. The
// dependency-checker test edits the sample checkout and moves it back to the registered commit
// before it ends.
class CustomWidgetsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held by raw pointer because the static members must outlive each single test.
    // TearDownTestSuite deletes the service before the directory that holds its data.
    tmp_ = new TempDir();
    const fs::path repos = tmp_->path() / "repos";
    Json registry = Json::object();
    registry["sample_pkg"] = {
        {"git", (repos / "sample").string()},
        {"commit", make_repository(repos / "sample", {{"__init__.py", kSamplePackage}})},
        {"branch", "main"}};
    // conflict_pkg has no branch key. Its requirements hold pydantic>=2.0, which the problem test
    // expects to be reported as a conflict, a blank line, and a distribution name that is never
    // installed.
    registry["conflict_pkg"] = {
        {"git", (repos / "conflict").string()},
        {"commit", make_repository(repos / "conflict",
                                   {{"__init__.py", "import tavrix\n"},
                                    {"requirements.txt", "pydantic>=2.0\n\nno-such-dist==1\n"}})}};
    // broken_pkg imports a module that does not exist, so loading it fails with
    // ModuleNotFoundError.
    registry["broken_pkg"] = {
        {"git", (repos / "broken").string()},
        {"commit", make_repository(repos / "broken",
                                   {{"__init__.py", "import no_such_module_for_wendral\n"}})}};
    // No repository is ever made at "nowhere" and no commit is given, so the clone at start-up
    // fails.
    registry["unreachable_pkg"] = {{"git", (repos / "nowhere").string()}, {"branch", "main"}};
    // The registry is written before the service starts, so start-up reads it. The custom_widgets
    // folder is created empty as the target of the clones.
    write_file_atomic(data_dir() / "custom_widget_info.json", dumps(registry, {.indent = 2}));
    fs::create_directories(data_dir() / "custom_widgets");
    service_ = new ServiceProcess({.data_dir = data_dir()});
    ASSERT_TRUE(service_->start()) << service_->output();
  }
  static void TearDownTestSuite() {
    delete service_;
    delete tmp_;
  }
  static fs::path data_dir() { return tmp_->path() / "wendral"; }
  // Builds a fresh client for each call, so nothing carries over from one request to the next.
  static JsonReply post(const std::string& path, const Json& body) {
    auto client = service_->client();
    return post_json(client, path, body);
  }
  // Wraps the blocks in a workflow document named "custom". Placeholders such as {{word}} are
  // filled from user_input, and a run may go 60 seconds without a frame.
  static EventStream run_workflow(Json blocks, Json user_input = Json::object()) {
    Json doc = {{"type", "workflow"}, {"name", "custom"}, {"blocks", std::move(blocks)}};
    return read_event_stream(service_->port(), "POST", "/api/workflow/run",
                             {{"workflow", doc}, {"user_input", user_input}}, 60s);
  }
  // Returns the first frame that matches both the event and the node. value() with a Json()
  // default keeps frames that have no node_id from throwing. The pointer stays valid only while
  // `run` lives.
  static const Frame* find_frame(const EventStream& run, const std::string& event,
                                 const std::string& node) {
    for (const auto& f : run.frames)
      if (f.event == event && f.data.value("node_id", Json()) == node) return &f;
    return nullptr;
  }

  static TempDir* tmp_;
  static ServiceProcess* service_;
};

TempDir* CustomWidgetsTest::tmp_ = nullptr;
ServiceProcess* CustomWidgetsTest::service_ = nullptr;

// The checkout should sit at the registered commit in detached state, so the branch reads "HEAD".
// The sample package ships no requirements.txt, hence the skip message in the log.
TEST_F(CustomWidgetsTest, StartUpInstallsRegisteredPackagesAtTheirCommits) {
  const fs::path checkout = data_dir() / "custom_widgets" / "sample_pkg";
  ASSERT_TRUE(fs::exists(checkout / "__init__.py"));
  GitInfo info = get_git_info(checkout);
  Json registry = read_json_file(data_dir() / "custom_widget_info.json");
  EXPECT_EQ(info.commit, registry["sample_pkg"]["commit"].get<std::string>());
  EXPECT_EQ(info.branch, "HEAD");  // checked out at the commit, detached
  std::string log = service_->output();
  EXPECT_THAT(log, HasSubstr("Checked out to commit " + *info.commit));
  EXPECT_THAT(log, HasSubstr("No requirements.txt found. Skipping dependency installation."));
}

// Runs on the same shared log, so it sees what start-up printed for all four registered packages.
TEST_F(CustomWidgetsTest, ProblemPackagesAreReportedAndTheStudioServes) {
  std::string log = service_->output();
  // The requirement that the embedded interpreter cannot meet is named; nothing is installed.
  EXPECT_THAT(log, HasSubstr("Conflicts detected with the following requirements:"));
  EXPECT_THAT(log, HasSubstr("pydantic>=2.0"));
  EXPECT_THAT(log, HasSubstr("No non-conflicting dependencies to install."));
  // A repository that cannot be cloned is logged, and start-up goes on.
  EXPECT_THAT(log, HasSubstr("An error occurred during git or pip operations: Command 'git"));
  // The package that fails to import is skipped loudly and shows in the catalogue.
  EXPECT_THAT(log, HasSubstr("Custom widget package broken_pkg failed to load and is skipped: "
                             "ModuleNotFoundError: No module named 'no_such_module_for_wendral'"));
  auto client = service_->client();
  JsonReply list = get(client, "/api/widget/get_local_widget_list");
  ASSERT_EQ(list.status, 200) << list.text;
  Json errors;
  for (const Json& group : list.body["widget_list"])
    if (group["title"] == "Custom Widget Errors") errors = group["items"];
  // The package whose repository does not exist was not installed, and says so there too.
  ASSERT_EQ(errors.size(), 2u) << list.text;
  std::map<std::string, Json> by_package;
  // Keys each error group by package name and keeps its first child, which holds the error's name
  // and its message.
  for (const Json& item : errors) by_package[item["name"].get<std::string>()] = item["children"][0];
  EXPECT_EQ(by_package["broken_pkg"]["name"], "broken_pkg:load_error");
  EXPECT_THAT(by_package["broken_pkg"]["display_name"].get<std::string>(),
              HasSubstr("No module named 'no_such_module_for_wendral'"));
  EXPECT_EQ(by_package["unreachable_pkg"]["name"], "unreachable_pkg:not_installed");
  EXPECT_THAT(by_package["unreachable_pkg"]["display_name"].get<std::string>(),
              HasSubstr("unreachable_pkg was not installed"));
}

TEST_F(CustomWidgetsTest, CatalogueListsTheWidgetsWithCategoryAndSchema) {
  auto client = service_->client();
  JsonReply list = get(client, "/api/widget/get_local_widget_list");
  ASSERT_EQ(list.status, 200) << list.text;
  Json tools;
  for (const Json& group : list.body["widget_list"])
    if (group["title"] == "Tools") tools = group["items"];
  // The "Tools/Shouting" category splits into the "Tools" group and a "Shouting" child, with both
  // widgets in declaration order.
  Json shouting = {{"name", "Shouting"},
                   {"children",
                    {{{"name", "Shout"},
                      {"dynamic_schema_mode", false},
                      {"display_name", "Shout"},
                      {"widget_name", "Shout"}},
                     {{"name", "Boom"},
                      {"dynamic_schema_mode", false},
                      {"display_name", "Boom"},
                      {"widget_name", "Boom"}}}}};
  EXPECT_THAT(tools, Contains(shouting)) << list.text;

  JsonReply schema = post("/api/workflow/get_widget_schema", {{"widget_name", "Shout"}});
  ASSERT_EQ(schema.status, 200) << schema.text;
  EXPECT_EQ(schema.body["multi_input_schema"], false);
  Json inputs = schema.body["input_schema"];
  EXPECT_EQ(inputs["title"], "InputsSchema");
  EXPECT_EQ(inputs["required"], Json::array({"text"}));
  EXPECT_EQ(inputs["properties"]["text"],
            Json({{"title", "Text"}, {"type", "string"}, {"description", "what to shout"}}));
  // The hidden callback field still appears in the schema, with a null default, hidden true and
  // visible false. It is left out of "required", which lists only "text".
  EXPECT_EQ(
      inputs["properties"]["callback"],
      Json({{"title", "Callback"}, {"default", nullptr}, {"hidden", true}, {"visible", false}}));
  EXPECT_EQ(schema.body["output_schema"]["properties"]["text"]["type"], "string");
}

// {{word}} comes from user_input. The callback's progress should arrive as a node_running frame
// before the node_end frame that carries "HELLO!".
TEST_F(CustomWidgetsTest, WorkflowTaskRunsWithProgressFrames) {
  EventStream run = run_workflow(
      Json::array({widget_task("shout", "Shout", {{"text", "{{word}}"}})}), {{"word", "hello"}});
  ASSERT_EQ(run.status, 200) << run.raw;
  const Frame* progress = find_frame(run, "node_running", "shout");
  ASSERT_NE(progress, nullptr) << run.raw;
  EXPECT_EQ(progress->data["output"]["progress"], 50);
  EXPECT_EQ(progress->data["output"]["stream_output"], "half way");
  const Frame* end = find_frame(run, "node_end", "shout");
  ASSERT_NE(end, nullptr) << run.raw;
  EXPECT_EQ(end->data["node_status"], "succeeded");
  EXPECT_EQ(end->data["output"], Json({{"text", "HELLO!"}}));
}

// The Python exception should fail only this node: the short message names the error, the detail
// carries the full traceback, and the stream still ends with workflow_end.
TEST_F(CustomWidgetsTest, RaisingWidgetFailsItsTaskWithThePythonTraceback) {
  EventStream run = run_workflow(Json::array({widget_task("boom", "Boom", Json::object())}));
  ASSERT_EQ(run.status, 200) << run.raw;
  const Frame* end = find_frame(run, "node_end", "boom");
  ASSERT_NE(end, nullptr) << run.raw;
  EXPECT_EQ(end->data["node_status"], "failed");
  EXPECT_THAT(end->data["output"]["error_message"].get<std::string>(),
              HasSubstr("RuntimeError: the widget blew up"));
  std::string detail = end->data["output"]["error_message_detail"].get<std::string>();
  EXPECT_THAT(detail, HasSubstr("Traceback (most recent call last)"));
  EXPECT_THAT(detail, HasSubstr("in explode"));
  EXPECT_EQ(run.frames.back().event, "workflow_end");

  // The studio still runs the package's other widget afterwards.
  EventStream again = run_workflow(Json::array({widget_task("s", "Shout", {{"text", "ok"}})}));
  const Frame* ok = find_frame(again, "node_end", "s");
  ASSERT_NE(ok, nullptr) << again.raw;
  EXPECT_EQ(ok->data["output"]["text"], "OK!");
}

// messageType -1 asks for the opening turn. The greet state runs its Shout task and renders
// {{shout.text}}, so the last frame, state_exit, should carry "WELCOME!".
TEST_F(CustomWidgetsTest, AppStateRunsTheWidget) {
  Json app = parse_json(R"({
    "type": "automata", "initial": "greet",
    "blocks": {
      "greet": {
        "render": {"text": "{{shout.text}}"},
        "blocks": []}}})");
  app["blocks"]["greet"]["blocks"].push_back(widget_task("shout", "Shout", {{"text", "welcome"}}));
  JsonReply session = post("/api/app/init_bot", {{"automata", app}});
  ASSERT_EQ(session.status, 200) << session.text;
  EventStream turn =
      read_event_stream(service_->port(), "POST", "/api/app/run",
                        {{"session_id", session.body["session_id"]}, {"messageType", -1}}, 60s);
  ASSERT_EQ(turn.status, 200) << turn.raw;
  ASSERT_FALSE(turn.frames.empty()) << turn.raw;
  EXPECT_EQ(turn.frames.back().event, "state_exit") << turn.raw;
  EXPECT_EQ(turn.frames.back().data["server_message"]["text"], "WELCOME!") << turn.raw;
}

// The steps depend on each other and must stay in this order: clean, then edited, then committed,
// then checked out back at the registered commit. The last step leaves the shared checkout as the
// other tests expect it.
TEST_F(CustomWidgetsTest, TheDependencyCheckerReportsThePackageCleanDirtyOrMoved) {
  // An app whose state runs the package's widget, exported (the export runs the checker).
  Json task = widget_task("shout", "Shout", {{"text", "hi"}});
  // widget_name is set as well as widget_class_name, so "Shout" can appear in used_func.
  task["widget_name"] = "Shout";
  Json app = {
      {"type", "automata"},
      {"initial", "greet"},
      {"blocks",
       {{"greet",
         {{"type", "state"}, {"render", {{"text", "x"}}}, {"blocks", Json::array({task})}}}}}};
  // The app is written straight into the data tree as version "latest" of app "custom_app", with
  // empty reactflow and metadata files beside it.
  const fs::path version = data_dir() / "data/app/custom_app/latest";
  write_file_atomic(version / "automata.json", dumps(app, {.indent = 2}));
  write_file_atomic(version / "reactflow.json", "{}");
  write_file_atomic(version / "metadata.json", "{}");
  auto export_app = [] {
    return post("/api/app/export", {{"app_id", "custom_app"}, {"version_name", "latest"}});
  };
  const Json registry = read_json_file(data_dir() / "custom_widget_info.json");
  const fs::path checkout = data_dir() / "custom_widgets" / "sample_pkg";

  JsonReply clean = export_app();
  ASSERT_EQ(clean.status, 200) << clean.text;
  ASSERT_EQ(clean.body["success"], true) << clean.text;
  // A clean checkout is exported with the repository and commit exactly as they appear in the
  // registry.
  EXPECT_EQ(clean.body["data"]["dependencies"]["custom_widgets"],
            Json::array({{{"name", "sample_pkg"},
                          {"repo", registry["sample_pkg"]["git"]},
                          {"commit", registry["sample_pkg"]["commit"]}}}));
  EXPECT_THAT(clean.body["data"]["dependencies"]["used_func"], Contains("Shout"));

  // A local change: the package cannot be shared as registered.
  std::ofstream(checkout / "__init__.py", std::ios::app) << "# edited by hand\n";
  JsonReply dirty = export_app();
  EXPECT_EQ(dirty.body["success"], false) << dirty.text;
  EXPECT_THAT(dirty.body["message"].get<std::string>(), HasSubstr("uncommitted local changes"));

  // The change committed: the checkout is no longer at the registered commit.
  ASSERT_EQ(run_git_command({"-c", "user.name=t", "-c", "user.email=t@t", "-c",
                             "commit.gpgsign=false", "commit", "-q", "-am", "local"},
                            checkout)
                .status,
            0);
  // After the commit made with -am, the working tree is clean again but HEAD is no longer the
  // registered commit, so the refusal changes to a commit mismatch.
  JsonReply moved = export_app();
  EXPECT_EQ(moved.body["success"], false) << moved.text;
  EXPECT_THAT(moved.body["message"].get<std::string>(), HasSubstr("commit mismatch"));

  // Back at the registered commit, the package is clean again.
  ASSERT_EQ(run_git_command({"checkout", "-q", registry["sample_pkg"]["commit"].get<std::string>()},
                            checkout)
                .status,
            0);
  // Checking out the registered commit by hash returns the checkout to the registered state, and
  // the export succeeds again.
  EXPECT_EQ(export_app().body["success"], true);
}

}  // namespace
}  // namespace wendral::testing
