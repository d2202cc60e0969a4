// The dependency check over apps and workflows (called workflows, bundles by location and by id,
// nested blocks, undefined widgets), the custom widget packages in local git repositories (clean,
// dirty, wrong commit, unregistered, missing, not a repository), RunningHub copies against a
// loopback fake, and model records found by hash and by metadata file.
#include "servers/dependency_checker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/wendral_exception.h"
#include "fakes/loopback_server.h"
#include "infra/config_env.h"
#include "infra/files.h"
#include "utils/widget_registry.h"
#include "widgets/imagen_widgets/model_files.h"

extern char** environ;

namespace wendral {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Runs git in `folder` (no shell); gives its trimmed output.
std::string git(const fs::path& folder, std::vector<std::string> args) {
  // Puts the program name, the -C folder and per-call settings in front of the caller's arguments,
  // so commits work with no git identity configured and never try to sign.
  args.insert(args.begin(), {"git", "-C", folder.string(), "-c", "user.name=t", "-c",
                             "user.email=t@t", "-c", "commit.gpgsign=false"});
  // argv points into the strings of `args`, so `args` must not change until the spawn has read
  // them; the trailing nullptr ends the list as exec requires.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The write end fds[1] becomes the child's standard output, and the child closes its copy of the
  // read end so that only the parent reads.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid;
  // posix_spawnp looks "git" up on PATH and hands the child the same environment; a failed spawn
  // is recorded through EXPECT_EQ.
  EXPECT_EQ(posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), ::environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  ::close(fds[0]);
  // Reaps the child once its output has ended; its exit status is not looked at.
  int status;
  ::waitpid(pid, &status, 0);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // After the trim, `rev-parse HEAD` gives the bare hash that the registry and the expected
  // messages compare against.
  return out;
}

// A committed repository with one file; gives its HEAD.
std::string make_repo(const fs::path& folder) {
  fs::create_directories(folder);
  write_file_atomic(folder / "widget.py", "print('hi')\n");
  git(folder, {"init", "-q"});
  git(folder, {"add", "."});
  git(folder, {"commit", "-q", "-m", "one"});
  // The hash of the single commit is what SetUpTestSuite records as a package's expected commit.
  return git(folder, {"rev-parse", "HEAD"});
}

// Gives every test class the same fixed info; SetUpTestSuite registers it under many class names,
// one per entry in kPackages.
class Dummy : public BaseWidget {
 public:
  static const WidgetInfo& static_info() {
    static const WidgetInfo info{.NAME = "Dummy"};
    return info;
  }
  const WidgetInfo& info() const override { return static_info(); }
};

// Pairs of package folder and widget class name. pkg_clean holds two classes, so a document using
// both still reports the package once. The other packages cover one case each: edited after
// commit, wrong commit, missing from the registry, registered without a folder, a folder without a
// repository, and the RunningHub widget package.
const char* kPackages[][2] = {
    {"pkg_clean", "CleanWidget"}, {"pkg_clean", "CleanWidget2"},
    {"pkg_dirty", "DirtyWidget"}, {"pkg_old", "OldWidget"},
    {"pkg_unreg", "UnregWidget"}, {"pkg_nodir", "NoDirWidget"},
    {"pkg_nogit", "NoGitWidget"}, {"rh_wendral_widget", "RunningHubWidget"}};

class DependencyCheckTest : public ::testing::Test {
 protected:
  // Runs once for the suite and moves into a temporary folder, so relative paths such as
  // custom_widget_info.json, model_info.json, wfroot/ and models/ resolve there; then it builds
  // the repositories, the registry and the model catalogue and registers the widgets.
  static void SetUpTestSuite() {
    previous_ = new fs::path(fs::current_path());
    // The process id in the folder name keeps concurrent runs apart, and remove_all clears
    // anything left by an earlier run with the same id.
    dir_ = new fs::path(fs::temp_directory_path() / ("wendral-deps-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    fs::current_path(*dir_);
    const fs::path widgets = *dir_ / "custom_widgets";
    std::string clean = make_repo(widgets / "pkg_clean");
    std::string dirty = make_repo(widgets / "pkg_dirty");
    make_repo(widgets / "pkg_old");
    make_repo(widgets / "pkg_unreg");
    std::string rh = make_repo(widgets / "rh_wendral_widget");
    fs::create_directories(widgets / "pkg_nogit");
    // Editing the file after its commit leaves pkg_dirty with an uncommitted change.
    write_file_atomic(widgets / "pkg_dirty/widget.py", "print('edited')\n");
    // pkg_old records forty 'a' characters, which its HEAD does not match; pkg_nodir and pkg_nogit
    // reuse the clean hash, and pkg_unreg is left out on purpose.
    Json registry = {{"pkg_clean", {{"git", "https://git/clean"}, {"commit", clean}}},
                     {"pkg_dirty", {{"git", "https://git/dirty"}, {"commit", dirty}}},
                     {"pkg_old", {{"git", "https://git/old"}, {"commit", std::string(40, 'a')}}},
                     {"pkg_nodir", {{"git", "https://git/nodir"}, {"commit", clean}}},
                     {"pkg_nogit", {{"git", "https://git/nogit"}, {"commit", clean}}},
                     {"rh_wendral_widget", {{"git", "https://git/rh"}, {"commit", rh}}}};
    write_json_file("custom_widget_info.json", registry);
    // A catalogue keyed by model id; the model test's metadata file names "abc" and gets these two
    // URLs back.
    write_file_atomic("model_info.json",
                      R"({"abc": {"links": [{"url": "https://m/1"}, {"url": "https://m/2"}]}})");
    // Each class name is registered while its package is current; afterwards the current package
    // is set back to the built-in one.
    for (const auto& [package, name] : kPackages) {
      set_current_package(package);
      WIDGETS.register_module(make_widget_class<Dummy>(name));
    }
    set_current_package(kBuiltinPackage);
  }
  // Leaves the temporary folder before deleting it, then frees both paths.
  static void TearDownTestSuite() {
    fs::current_path(*previous_);
    fs::remove_all(*dir_);
    delete previous_;
    delete dir_;
  }

  // A widget-mode task whose widget name and class name are the same.
  static Json widget_task(const std::string& name, const std::string& widget) {
    return {{"type", "task"},
            {"name", name},
            {"mode", "widget"},
            {"widget_name", widget},
            {"widget_class_name", widget},
            {"inputs", Json::object()}};
  }
  // Either `location` or `id` may be null; the first test expects a location to be turned into a
  // generated comfy_workflow_id and the location cleared.
  static Json comfy_task(const std::string& name, Json location, Json id) {
    return {{"type", "task"},
            {"name", name},
            {"mode", "widget"},
            {"widget_class_name", "ComfyUIWidget"},
            {"api", "http://127.0.0.1:8188"},
            {"location", location},
            {"comfy_workflow_id", id},
            {"inputs", Json::object()}};
  }
  // Calls another workflow by id; the tests resolve the id under the WORKFLOW_ROOT config value.
  static Json call_task(const std::string& name, const std::string& workflow_id) {
    return {{"type", "task"},
            {"name", name},
            {"mode", "workflow"},
            {"workflow_id", workflow_id},
            {"inputs", Json::object()}};
  }
  // Blocks are keyed by each task's name, so a later task with a repeated name would replace the
  // earlier one.
  static Json workflow(Json tasks) {
    Json blocks = Json::object();
    for (auto& t : tasks) blocks[t["name"].get<std::string>()] = t;
    return {{"type", "workflow"}, {"blocks", blocks}};
  }
  // One state per key of `states`, each with a placeholder render; `initial` is the first key in
  // the Json object's iteration order.
  static Json app(Json states) {
    Json blocks = Json::object();
    for (auto& [name, tasks] : states.items())
      blocks[name] = {{"type", "state"}, {"blocks", tasks}, {"render", {{"text", "x"}}}};
    return {{"type", "automata"}, {"initial", states.begin().key()}, {"blocks", blocks}};
  }

  // Heap-held and set in SetUpTestSuite; null until then.
  static fs::path* previous_;
  static fs::path* dir_;
};

fs::path* DependencyCheckTest::previous_ = nullptr;
fs::path* DependencyCheckTest::dir_ = nullptr;

TEST_F(DependencyCheckTest, TheWalkReportsWorkflowsBundlesPackagesAndUndefinedWidgets) {
  // UnknownWidget is registered nowhere, yet below it shows up in neither undefined_widgets nor
  // used_func; only the task whose mode is "undefined" is reported as undefined.
  write_json_file("wfroot/wf1/tavrix.json",
                  workflow(Json::array(
                      {widget_task("w1", "CleanWidget2"), widget_task("w2", "UnknownWidget")})));
  // The same undefined task is placed in both states, and GoneWidget is still reported once.
  Json undefined = widget_task("u", "GoneWidget");
  undefined["mode"] = "undefined";
  Json modeless = {{"type", "task"}, {"name", "m"}};
  // A block task wrapping a workflow that calls wf1 again; wf1 is still listed once.
  Json block = {{"type", "task"},
                {"name", "b"},
                {"mode", "block"},
                {"block", workflow(Json::array({call_task("inner", "wf1")}))}};
  // c1 and c3 share one location and so share one generated id, while c2 already carries "f00d".
  Json document =
      app({{"one", Json::array({comfy_task("c1", "apps/a.wendral.json", nullptr),
                                comfy_task("c2", nullptr, "f00d"), call_task("call1", "wf1"),
                                undefined, modeless, widget_task("w", "CleanWidget")})},
           {"two", Json::array({comfy_task("c3", "apps/a.wendral.json", nullptr),
                                call_task("call2", "wf1"), block, undefined})}});
  // The comparison after the call shows that check_dependency leaves its input unchanged and
  // returns the changes in `converted`.
  const Json original = document;
  auto [result, converted] = check_dependency(document, {{"WORKFLOW_ROOT", "wfroot"}});
  EXPECT_EQ(document, original);

  // One entry for the single location; its generated id is 32 characters long.
  const Json& map = result["comfy_workflow_path_id_map"];
  ASSERT_EQ(map.size(), 1u);
  std::string generated = map["apps/a.wendral.json"];
  EXPECT_EQ(generated.size(), 32u);
  // Ids appear in the order they are first met: c1's generated id comes before c2's "f00d".
  EXPECT_EQ(result["comfyui_workflow_ids"], Json::array({generated, "f00d"}));
  const Json& one = converted["blocks"]["one"]["blocks"];
  EXPECT_EQ(one[0]["mode"], "comfy_workflow");
  EXPECT_EQ(one[0]["comfy_workflow_id"], generated);
  EXPECT_TRUE(one[0]["location"].is_null());
  EXPECT_EQ(one[1]["comfy_workflow_id"], "f00d");
  // one[4] is the task without a mode, which stays without one after conversion.
  EXPECT_TRUE(one[4]["mode"].is_null());
  EXPECT_EQ(converted["blocks"]["two"]["blocks"][0]["comfy_workflow_id"], generated);

  // wf1 is called by call1, call2 and the nested block but is listed only once.
  EXPECT_EQ(result["workflow_ids"], Json::array({"wf1"}));
  EXPECT_EQ(result["undefined_widgets"], Json::array({"GoneWidget"}));
  // Only pkg_clean is reported, once, with its registered repo and the commit its HEAD had, even
  // though two of its classes are used.
  EXPECT_EQ(
      result["widgets"]["custom_widgets"],
      Json::parse(
          R"([{"name": "pkg_clean", "repo": "https://git/clean", "commit": ")" +
          read_json_file("custom_widget_info.json")["pkg_clean"]["commit"].get<std::string>() +
          R"("}])"));
  EXPECT_THAT(result["widgets"]["used_func"].get<std::vector<std::string>>(),
              UnorderedElementsAre("CleanWidget", "CleanWidget2"));
  // No task loads a model, so both model results are empty.
  EXPECT_EQ(result["non_existed_models"], Json::array());
  EXPECT_EQ(result["models"], Json::object());
}

// Each case puts one failing widget next to a clean one; the check must throw with that package's
// code and a message that starts with the given text.
TEST_F(DependencyCheckTest, EachPackageThatCannotBeSharedFailsWithItsCode) {
  struct Case {
    const char* widget;
    const char* code;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {"DirtyWidget", "WENDRAL-1114", "Widget pkg_dirty has uncommitted local changes"},
           {"OldWidget", "WENDRAL-1116", "Widget pkg_old commit mismatch: expected aaaa"},
           {"UnregWidget", "WENDRAL-1112",
            "pkg_unreg should be registered to custom_widget_info.json"},
           {"NoDirWidget", "WENDRAL-1113", "Widget pkg_nodir directory not found"},
           {"NoGitWidget", "WENDRAL-1115", "Failed to check git status for widget pkg_nogit"},
       }) {
    SCOPED_TRACE(c.widget);
    try {
      check_dependency(app(
          {{"s", Json::array({widget_task("ok", "CleanWidget"), widget_task("t", c.widget)})}}));
      // Reached only when no exception was thrown.
      ADD_FAILURE() << "the check passed";
    } catch (const WendralException& error) {
      EXPECT_EQ(error.error_code(), c.code);
      EXPECT_THAT(error.msg(), ::testing::StartsWith(c.message));
    }
  }
}

TEST_F(DependencyCheckTest, DocumentsThatCannotBeCheckedAreRejected) {
  // A bare state is not accepted as the document to check.
  EXPECT_THROW(check_dependency(Json{{"type", "state"}, {"blocks", Json::array()}}),
               std::invalid_argument);
  // Inside a called workflow a ComfyUI task has no bundle to report.
  write_json_file("wfroot/wfc/tavrix.json",
                  workflow(Json::array({comfy_task("c", "apps/a.wendral.json", nullptr)})));
  // The called workflow holds a ComfyUI task, which fails the check with a runtime_error.
  EXPECT_THROW(check_dependency(app({{"s", Json::array({call_task("x", "wfc")})}}),
                                {{"WORKFLOW_ROOT", "wfroot"}}),
               std::runtime_error);
  // For an unknown workflow id the test requires only some std::exception.
  EXPECT_THROW(check_dependency(app({{"s", Json::array({call_task("x", "missing")})}}),
                                {{"WORKFLOW_ROOT", "wfroot"}}),
               std::exception);
  // Workflows calling each other do not loop.
  write_json_file("wfroot/loop_a/tavrix.json", workflow(Json::array({call_task("b", "loop_b")})));
  write_json_file("wfroot/loop_b/tavrix.json", workflow(Json::array({call_task("a", "loop_a")})));
  // Each workflow is visited once, so the mutual calls end, with both ids listed in the order they
  // were reached.
  auto [result, converted] = check_dependency(app({{"s", Json::array({call_task("x", "loop_a")})}}),
                                              {{"WORKFLOW_ROOT", "wfroot"}});
  EXPECT_EQ(result["workflow_ids"], Json::array({"loop_a", "loop_b"}));
  // Called workflows are found as the runner finds them: a version folder below the root is a
  // workflow id, a path that leaves the root is not.
  write_json_file("wfroot/versioned/latest/tavrix.json", workflow(Json::array()));
  // An id that names a version folder below a workflow folder resolves like any other id.
  auto [versioned, unused] = check_dependency(
      app({{"s", Json::array({call_task("x", "versioned/latest")})}}), {{"WORKFLOW_ROOT", "wfroot"}});
  EXPECT_EQ(versioned["workflow_ids"], Json::array({"versioned/latest"}));
  write_json_file("outside/tavrix.json", workflow(Json::array()));
  // A path that climbs out of the root, an absolute path and an empty id each fail.
  for (const char* id : {"../outside", "/etc", ""}) {
    SCOPED_TRACE(id);
    EXPECT_THROW(check_dependency(app({{"s", Json::array({call_task("x", id)})}}),
                                  {{"WORKFLOW_ROOT", "wfroot"}}),
                 std::runtime_error);
  }
}

TEST_F(DependencyCheckTest, RunningHubTasksGetFreshWorkflowCopies) {
  // The fake answers duplication requests: the id "bad" gets a 500, and any other id gets a new id
  // "copy-of-" followed by the old one.
  testing::LoopbackServer rh([](const testing::RawRequest& request) {
    Json body = Json::parse(request.body);
    if (body["workflowId"] == "bad") return testing::RawResponse{500, "application/json", "{}"};
    return testing::RawResponse{
        200, "application/json",
        dumps(Json{
            {"data", {{"newWorkflowId", "copy-of-" + body["workflowId"].get<std::string>()}}}})};
  });
  // Points the API host at the fake and sets the key that must appear in the request body.
  ScopedConfigValues config({{"RUNNINGHUB_API_HOST", rh.url()}, {"RUNNINGHUB_API_KEY", "rk"}});
  Json task = widget_task("r", "RunningHubWidget");
  task["inputs"] = {{"workflow_id", "123"}};
  auto [result, converted] = check_dependency(app({{"s", Json::array({task})}}));
  // The task's workflow_id input is replaced by the id of the fresh copy.
  EXPECT_EQ(converted["blocks"]["s"]["blocks"][0]["inputs"]["workflow_id"], "copy-of-123");
  // rh_wendral_widget is registered in custom_widget_info.json yet is not listed among the custom
  // widgets.
  EXPECT_EQ(result["widgets"]["custom_widgets"], Json::array());
  EXPECT_EQ(Json::parse(rh.requests().at(0).body), (Json{{"apiKey", "rk"}, {"workflowId", "123"}}));
  try {
    // The 500 answer becomes WENDRAL-1113 with a fixed message.
    duplicate_rh_workflow("bad");
    FAIL();
  } catch (const WendralException& error) {
    EXPECT_EQ(error.error_code(), "WENDRAL-1113");
    EXPECT_EQ(error.msg(), "RunningHub workflow id not found");
  }
}

TEST_F(DependencyCheckTest, ModelRecordsComeFromTheHashOnceThenFromTheMetadataFile) {
  write_file_atomic("models/checkpoints/sub/m.safetensors", "weights");
  // The hash is computed on its own so the record's id can be compared with it.
  std::string sha = compute_sha256("models/checkpoints/sub/m.safetensors");
  // Backslash separators are accepted: save_path is the folder below models/ written with forward
  // slashes, and filename is the last part of the path.
  auto [id, record] = handle_model_info("models\\checkpoints\\sub\\m.safetensors");
  EXPECT_EQ(id, sha);
  // The urls are empty because this hash has no entry in model_info.json.
  EXPECT_EQ(record, (Json{{"filename", "m.safetensors"},
                          {"save_path", "checkpoints/sub"},
                          {"urls", Json::array()}}));
  // The first lookup writes a metadata file "<model>.json" holding the id, so a later lookup can
  // take the id from there.
  EXPECT_EQ(read_json_file("models/checkpoints/sub/m.safetensors.json")["id"], sha);

  // With a metadata file the model file is never read (here it does not even exist).
  write_json_file("models/loras/x.safetensors.json",
                  {{"id", "abc"}, {"save_path", "loras"}, {"filename", "x.safetensors"}});
  // The metadata file names "abc", which model_info.json lists with two URLs.
  auto [id2, record2] = handle_model_info("models/loras/x.safetensors");
  EXPECT_EQ(id2, "abc");
  EXPECT_EQ(record2["urls"], Json::array({"https://m/1", "https://m/2"}));
  // A path outside models/ is rejected.
  EXPECT_THROW(handle_model_info("m.safetensors"), std::invalid_argument);
}

TEST(ModelCatalogueTest, KeepsAtMostTenUrlsAndSkipsOddLinks) {
  std::string text = R"({"a": {"links": [)";
  // Builds twelve links, u0 to u11; every link except the first is preceded by a comma.
  for (int i = 0; i < 12; ++i)
    text += (i ? "," : "") + std::string(R"({"url": "u)") + std::to_string(i) + "\"}";
  // b's links are a number, an object without "url" and a non-string url, and each is skipped; c
  // has no links member.
  text += R"(]}, "b": {"links": [1, {"x": 2}, {"url": 3}]}, "c": {}})";
  ModelCatalogue catalogue = parse_model_catalogue(text);
  // Only the first ten URLs are kept, so the last one is u9.
  EXPECT_EQ(catalogue.at("a").size(), 10u);
  EXPECT_EQ(catalogue.at("a").back(), "u9");
  EXPECT_TRUE(catalogue.at("b").empty());
  EXPECT_TRUE(catalogue.at("c").empty());
  // A top-level array is rejected.
  EXPECT_THROW(parse_model_catalogue("[]"), std::runtime_error);
}

TEST(ModelCatalogueTest, EscapesAndSkippedValuesReadAsAJsonParserWouldReadThem) {
  // The text covers an escaped quote in a key, values that must be skipped (a number, literals,
  // nested arrays holding "]}" inside a string), a links array under meta that must be ignored, a
  // url nested under mirror, unicode escapes with a surrogate pair, an escaped slash and a link
  // that is a bare string.
  const std::string text = R"({
    "id\"1": {"name": "a \"quoted\" \\", "size": -1.5e3, "ok": true, "none": null,
               "meta": {"links": [{"url": "not this"}], "deep": [[1, {"x": "]}"}]]},
               "links": [{"mirror": {"url": "nested"}, "url": "https://h/caf\u00e9\ud83d\ude00?a=1\/2"},
                         "text", {"url": "https://h/2"}]},
    "plain": {"links": []}
  })";
  ModelCatalogue catalogue = parse_model_catalogue(text);
  ASSERT_EQ(catalogue.size(), 2u);
  // The surrogate pair decodes to one code point and the escaped slash becomes "/"; the nested
  // mirror url and the bare string are not taken.
  EXPECT_EQ(catalogue.at("id\"1"),
            (std::vector<std::string>{"https://h/caf\u00e9\U0001F600?a=1/2", "https://h/2"}));
  // The same text through the JSON library gives the same ids and URLs.
  Json reference = parse_json(text);
  EXPECT_EQ(reference["id\"1"]["links"][0]["url"], catalogue.at("id\"1")[0]);
  // An unterminated string, a missing colon, a broken literal, text after the value and an unknown
  // escape must each fail.
  for (const char* bad : {R"({"a": {"links": [{"url": "x})", R"({"a" {}})", R"({"a": tru})",
                          R"({"a": {}} extra)", R"({"a": {"links": [{"url": "\q"}]}})"}) {
    EXPECT_THROW(parse_model_catalogue(bad), std::runtime_error) << bad;
  }
}

}  // namespace
}  // namespace wendral
