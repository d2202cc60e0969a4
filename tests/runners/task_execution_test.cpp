// One task through the engine: events and their payloads, template inputs, the extra inputs of
// the dispatch, error wrapping, the result cache, exclusive and debug mode, and list mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "infra/files.h"
#include "infra/json_values.h"
#include "runner_fixture.h"
#include "runners/task_cache.h"
#include "utils/base_widget.h"

namespace wendral::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Adds one helper to EngineTest, so every test here runs against the fixture's runner, its event
// log and its environ, whose CURRENT_TASK_ID is "run1".
class TaskExecutionTest : public EngineTest {
 protected:
  // Runs `workflow`'s tasks one after another against `vars`.
  void run_tasks(Workflow& workflow, RunVariables& vars) {
    // Tasks run one after another in document order, with no parallel waves, and each task
    // publishes into `vars` before the next one evaluates its templates.
    runner.run_tasks_sequential(TaskContainer::of(workflow), environ, vars);
  }
};

// Checks three things: a template input resolves from an earlier task's published outputs, the
// dispatch adds callback and widget_run_id to the widget's config, and each event carries only its
// own part of the payload.
TEST_F(TaskExecutionTest, TemplateInputReachesWidgetWithExtraInputsAndEventsCarryPayloads) {
  // Both tasks call the same registered probe, so the behaviour branches on the config. w has no
  // prompt and returns text "hi". p gets the resolved prompt, reports progress once and echoes it
  // back.
  set_probe("Probe", [](Environ&, const Json& config, const auto& report) -> Json {
    if (config.contains("prompt")) {
      report(0.5, "half");
      return {{"echoed", config["prompt"]}};
    }
    return {{"text", "hi"}};
  });
  // p's "{{w.text}}" reads what w published, so w must come first in the array for the sequential
  // run to resolve it.
  Workflow wf = workflow_of(Json::array(
      {widget_task("w", "Probe"), widget_task("p", "Probe", {{"prompt", "{{w.text}}"}})}));
  RunVariables vars;
  run_tasks(wf, vars);

  // calls_of filters by the probe's NAME and keeps call order, so calls[0] is w and calls[1] is p.
  auto calls = ProbeState::get().calls_of("Probe");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].config["prompt"], "hi");
  EXPECT_EQ(calls[1].config["callback"], callback_placeholder());
  // The run id is the environ's CURRENT_TASK_ID joined to the task name with an underscore: "run1"
  // and "p" give "run1_p".
  EXPECT_EQ(calls[1].config["widget_run_id"], "run1_p");

  // The task_running event has no status, so its summary line holds only the type and the task
  // name.
  EXPECT_THAT(log.summary(),
              ElementsAre("task_start w start", "task_end w succeeded", "task_start p start",
                          "task_running p", "task_end p succeeded"));
  Event start = log.find("task_start", "p");
  EXPECT_EQ(start.inputs, (Json{{"prompt", "hi"}}));  // the extra inputs are not shown
  EXPECT_FALSE(start.has_outputs);
  EXPECT_TRUE(start.finish_time.is_null());
  Event running = log.find("task_running", "p");
  // The report(0.5, "half") pair arrives as the progress and stream_output fields of the running
  // event's outputs.
  EXPECT_EQ(running.outputs, (Json{{"progress", 0.5}, {"stream_output", "half"}}));
  EXPECT_TRUE(running.status.is_null());
  EXPECT_FALSE(running.has_inputs);
  Event end = log.find("task_end", "p");
  EXPECT_EQ(end.outputs, (Json{{"echoed", "hi"}}));
  // The end event repeats the start event's create_time, and only the end event sets finish_time.
  EXPECT_EQ(end.create_time, start.create_time);
  EXPECT_GE(end.finish_time.get<double>(), end.create_time.get<double>());
  EXPECT_FALSE(end.has_inputs);

  EXPECT_EQ(vars.values().at("p"), (Json{{"echoed", "hi"}}));
  // used_widgets keeps one entry per task in run order. package_name is null because neither task
  // document sets one.
  EXPECT_EQ(
      runner.used_widgets(),
      (Json::array(
          {{{"widget_class_name", "Probe"}, {"package_name", nullptr}, {"task_name", "w"}},
           {{"widget_class_name", "Probe"}, {"package_name", nullptr}, {"task_name", "p"}}})));
}

// In a blocks object, the key and the task's "name" differ. Only the name decides where the
// outputs are published.
TEST_F(TaskExecutionTest, TaskPublishesUnderItsNameNotItsKey) {
  Json blocks = {{"other_key", widget_task("x", "Probe", {{"v", 1}})}};
  Workflow wf = workflow_of(blocks);
  RunVariables vars;
  run_tasks(wf, vars);
  EXPECT_TRUE(vars.values().contains("x"));
  EXPECT_FALSE(vars.values().contains("other_key"));
}

// Many names: one entry per name in first-publish order, a republished name replaced in place,
// and a direct change between publishes (a resumed run's saved variables) honoured.
TEST(RunVariablesTest, PublishKeepsOneEntryPerNameInOrderAcrossManyNames) {
  // Collects keys in iteration order, so the checks below compare order as well as content.
  auto keys = [](const Json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
  };
  // The initial object's key comes first, so later publishes append after it.
  RunVariables vars(Json{{"payload_key", 1}});
  std::vector<std::string> expected{"payload_key"};
  for (int i = 0; i < 100; ++i) {
    vars.publish("t" + std::to_string(i), i);
    expected.push_back("t" + std::to_string(i));
  }
  // Republishing an existing name changes its value but not its position, which is why `expected`
  // is not touched here.
  vars.publish("t3", "again");
  vars.publish("payload_key", 2);
  EXPECT_EQ(keys(vars.values()), expected);
  EXPECT_EQ(vars.values()["payload_key"], 2);
  EXPECT_EQ(vars.values()["t3"], "again");
  EXPECT_EQ(vars.values()["t99"], 99);

  Json saved = Json::object();
  expected.clear();
  for (int i = 0; i < 50; ++i) {
    saved["s" + std::to_string(i)] = i;
    expected.push_back("s" + std::to_string(i));
  }
  saved["t5"] = "saved";
  expected.push_back("t5");
  expected.push_back("fresh");
  // The whole object is replaced. After this, publish must work from the new keys: t5 stays last
  // among the saved keys, s0 is overwritten in place, and only "fresh" is appended, giving 52
  // keys.
  vars.mutable_values() = saved;
  vars.publish("t5", "resumed");
  vars.publish("s0", "new");
  vars.publish("fresh", true);
  EXPECT_EQ(keys(vars.values()), expected);
  EXPECT_EQ(vars.values()["t5"], "resumed");
  EXPECT_EQ(vars.values()["s0"], "new");
}

TEST_F(TaskExecutionTest, FailuresInsideTheTaskAreReportedAndWrapped) {
  struct Case {
    std::string name;
    ProbeFn behaviour;
    Json inputs;
    std::string code;
    std::string message;
    std::string event_message;
    std::string detail_part;
  };
  // Three sources of failure. A foreign exception is wrapped as WENDRAL-1102, with the widget name
  // in the message and its type in the detail. A WendralException keeps its own code and message,
  // and its detail is "None". A template that fails to evaluate gives WENDRAL-1107 before any
  // probe is installed.
  std::vector<Case> cases = {
      {"plain error",
       [](Environ&, const Json&, const auto&) -> Json { throw std::runtime_error("boom"); },
       Json::object(), "WENDRAL-1102", "error when executing widget Probe \nboom", "boom",
       "std::runtime_error: boom"},
      {"own error",
       [](Environ&, const Json&, const auto&) -> Json {
         throw WendralException("WENDRAL-1109", "HTTP Request Error", "refused");
       },
       Json::object(), "WENDRAL-1109", "refused", "refused", "None"},
      {"template error", nullptr, Json{{"q", "{{missing + 1}}"}}, "WENDRAL-1107",
       "Error evaluating expression", "Error evaluating expression", "None"},
  };
  // Each case gets its own probe state, event log and environ, so the break error and events of
  // one case cannot satisfy the checks of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeState::get().reset();
    EventLog events;
    runner.callback = events.callback();
    Environ env;
    env.set("CURRENT_TASK_ID", "run1");
    if (c.behaviour) set_probe("Probe", c.behaviour);
    Workflow wf = workflow_of(Json::array({widget_task("t", "Probe", c.inputs)}));
    RunVariables vars;
    try {
      runner.run_tasks_sequential(TaskContainer::of(wf), env, vars);
      ADD_FAILURE() << "no error";
    } catch (const WendralException& e) {
      EXPECT_EQ(e.error_code(), c.code);
      EXPECT_THAT(e.msg(), StartsWith(c.message));
      // The environ records the failure as its break error, with the same message as the exception
      // thrown to the caller.
      ASSERT_TRUE(env.break_error());
      EXPECT_EQ(env.break_error()->msg(), e.msg());
    }
    Event end = events.find("task_end", "t");
    EXPECT_EQ(end.status, "failed");
    EXPECT_THAT(end.outputs["error_message"].get<std::string>(), StartsWith(c.event_message));
    EXPECT_THAT(end.outputs["error_message_detail"].get<std::string>(), HasSubstr(c.detail_part));
    // A failed task publishes nothing under its name.
    EXPECT_FALSE(vars.values().contains("t"));
  }
}

// Both failures happen before task_start is sent, so the shared log stays empty across both
// attempts.
TEST_F(TaskExecutionTest, FailuresBeforeTheTaskStartsSendNoEvents) {
  // No CURRENT_TASK_ID; then a package that does not hold the widget.
  Environ bare;
  Workflow wf = workflow_of(Json::array({widget_task("t", "Probe")}));
  RunVariables vars;
  // Without CURRENT_TASK_ID no run id can be formed. The widget was already counted in
  // used_widgets by then.
  EXPECT_THROW(runner.run_tasks_sequential(TaskContainer::of(wf), bare, vars), std::runtime_error);
  EXPECT_EQ(runner.used_widgets().size(), 1u);  // added before the run id is formed

  Json task = widget_task("t", "Probe");
  // A package that does not hold the widget raises RegistryError from the registry lookup, and no
  // break is recorded on the environ.
  task["package_name"] = "x/not_installed";
  Workflow other = workflow_of(Json::array({task}));
  EXPECT_THROW(runner.run_tasks_sequential(TaskContainer::of(other), environ, vars), RegistryError);
  EXPECT_TRUE(log.events().empty());
  EXPECT_FALSE(environ.has_break());
}

// An unregistered widget class is rerouted to CustomAnyWidgetCallerWidget, and the brannic caller
// takes its own extra input. Both callers are registered to the Probe class, so both calls land in
// calls_of("Probe").
TEST_F(TaskExecutionTest, DispatchByModeAndWidgetAddsExtraInputs) {
  Json custom = widget_task("c", "NotRegistered", {{"a", "{{1 + 1}}"}});
  Json brannic = widget_task("b", "BrannicAnyWidgetCallerWidget", {{"k", "v"}});
  // The brannic_actual_inputs widget_id checked below is the text after the "@brannic/" prefix.
  brannic["widget_name"] = "@brannic/1784206090390036480";
  Workflow wf = workflow_of(Json::array({custom, brannic}));
  RunVariables vars;
  run_tasks(wf, vars);

  auto calls = ProbeState::get().calls_of("Probe");
  ASSERT_EQ(calls.size(), 2u);
  // "{{1 + 1}}" evaluates to the integer 2, not the string "2".
  EXPECT_EQ(calls[0].config["a"], 2);
  // The copy rides inside the inputs, so its templates are evaluated with them; the document keeps
  // them as written.
  EXPECT_EQ(calls[0].config["custom_widget_actual_inputs"],
            (Json{{"widget_name", "NotRegistered"}, {"inputs", {{"a", 2}}}}));
  // The workflow's own block is rewritten in place: its class name changes, while its inputs keep
  // the unevaluated template.
  const Task& rewritten = wf.blocks.at("c");
  EXPECT_EQ(rewritten.widget_class_name, "CustomAnyWidgetCallerWidget");
  EXPECT_EQ(to_json(rewritten.inputs)["custom_widget_actual_inputs"]["inputs"]["a"], "{{1 + 1}}");
  EXPECT_EQ(calls[1].config["brannic_actual_inputs"],
            (Json{{"widget_id", "1784206090390036480"}, {"inputs", {{"k", "v"}}}}));
  // used_widgets records the rewritten caller class, not the class written in the document.
  EXPECT_EQ(runner.used_widgets()[0]["widget_class_name"], "CustomAnyWidgetCallerWidget");

  struct Case {
    Json task;
    std::string message;
  };
  // Two dispatch errors. Any mode other than widget is rejected by name, and a ComfyUIWidget with
  // an api but no comfy_workflow_id fails on the missing id.
  Json undefined = widget_task("u", "Probe");
  undefined["mode"] = "undefined";
  Json comfy = widget_task("k", "ComfyUIWidget");
  comfy["api"] = "http://127.0.0.1:1";
  for (const auto& c : {Case{undefined, "task mode is undefined, which is not supported"},
                        Case{comfy, "no comfy_workflow_id is founded"}}) {
    Workflow bad = workflow_of(Json::array({c.task}));
    try {
      run_tasks(bad, vars);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

// With the cache property on, a second run whose inputs are the same is served from the file
// without calling the widget, yet it sends the same events as a real run.
TEST_F(TaskExecutionTest, CachedOutputsAreReusedWithoutCallingTheWidget) {
  std::atomic<int> calls = 0;
  set_probe("Probe", [&](Environ&, const Json& config, const auto&) -> Json {
    ++calls;
    return {{"n", config["x"]}};
  });
  // The run name names the cache file, cache/flow.json, and prefixes its keys, as in
  // "flow:t_hash".
  runner.set_run_name("flow");
  auto run_with = [&](int x) {
    Json task = widget_task("t", "Probe", {{"x", x}});
    task["properties"] = {{"cache", true}};
    Workflow wf = workflow_of(Json::array({task}));
    RunVariables vars;
    run_tasks(wf, vars);
    return vars.values().at("t");
  };
  EXPECT_EQ(run_with(1), (Json{{"n", 1}}));
  EXPECT_EQ(run_with(1), (Json{{"n", 1}}));
  // The atomic counter shows the second run never reached the probe.
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(log.summary(), ElementsAre("task_start t start", "task_end t succeeded",
                                         "task_start t start", "task_end t succeeded"));
  // The fourth event is the cached run's task_end, and it carries the stored result as its
  // outputs.
  EXPECT_EQ(log.events()[3].outputs, (Json{{"n", 1}}));

  Json file = read_json_file("cache/flow.json");
  // Each task stores a 64-character hash of its inputs beside its result, which is how a later run
  // decides whether the result still applies.
  EXPECT_EQ(file["flow:t_hash"].get<std::string>().size(), 64u);
  EXPECT_EQ(file["flow:t_result"], (Json{{"n", 1}}));
  // The file is written indented by two spaces.
  EXPECT_EQ(read_file("cache/flow.json").substr(0, 4), "{\n  ");

  // x = 2 changes the input hash, so the widget runs and its result replaces the stored one.
  run_with(2);  // other inputs: the widget runs again
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(read_json_file("cache/flow.json")["flow:t_result"], (Json{{"n", 2}}));
}

// A result that JSON proper cannot write (NaN, the infinities, an integer beyond 64 bits) is
// stored as Python writes it and read back by the next run, which then skips the widget.
TEST_F(TaskExecutionTest, CachedNonFiniteAndBigResultsReadBack) {
  std::atomic<int> calls = 0;
  // parse_json accepts NaN, the infinities and an integer wider than 64 bits, the values strict
  // JSON cannot hold.
  const Json result = parse_json(
      R"({"nan": NaN, "inf": Infinity, "ninf": -Infinity, "big": -1267650600228229401496703205376})");
  set_probe("Probe", [&](Environ&, const Json&, const auto&) -> Json {
    ++calls;
    return result;
  });
  runner.set_run_name("flow");
  auto run_once = [&] {
    Json task = widget_task("t", "Probe", {{"x", 1}});
    task["properties"] = {{"cache", true}};
    Workflow wf = workflow_of(Json::array({task}));
    RunVariables vars;
    run_tasks(wf, vars);
    return vars.values().at("t");
  };
  Json first = run_once();
  Json second = run_once();
  EXPECT_EQ(calls, 1);
  // Compared through dumps because NaN never equals itself, so comparing Json values would fail
  // even on a correct read.
  EXPECT_EQ(dumps(second), dumps(result));
  // The wide integer comes back from the file as a big integer, not a double.
  EXPECT_TRUE(is_bigint(second["big"]));
  EXPECT_EQ(dumps(first), dumps(second));
  EXPECT_THAT(read_file("cache/flow.json"), HasSubstr(R"("nan": NaN,)"));
}

// A handle names an object of one run only: a task whose inputs or outputs hold one is neither
// looked up in the cache nor stored there, while the cache keeps working for other tasks.
TEST_F(TaskExecutionTest, ValuesWithoutJsonFormAreNotCached) {
  // A foreign object with fixed identity, type and display text, so the handle has a form that
  // shows the cache whether it was stored.
  struct Held : ForeignObject {
    std::string identity_text() const override { return "77"; }
    std::string type_name() const override { return "set"; }
    std::string display_text() const override { return "set"; }
  };
  ValueScope scope;
  int object = 0;
  // The handle is a Json value that stands for `object` while `scope` lives.
  const Json handle = scope.hold(&object, std::make_shared<Held>());
  std::atomic<int> calls = 0;
  set_probe("Probe", [&](Environ&, const Json& config, const auto&) -> Json {
    ++calls;
    return config.value("give_handle", false) ? Json{{"out", handle}} : Json{{"out", 1}};
  });
  auto run_once = [&](Json inputs) {
    Json task = widget_task("t", "Probe", std::move(inputs));
    task["properties"] = {{"cache", true}};
    Workflow wf = workflow_of(Json::array({task}));
    // The handle is preloaded as variable h, so "{{ h }}" puts it into the task's inputs.
    RunVariables vars(Json{{"h", handle}});
    run_tasks(wf, vars);
    return vars.values().at("t");
  };
  EXPECT_EQ(run_once({{"give_handle", true}}), (Json{{"out", handle}}));
  EXPECT_EQ(run_once({{"give_handle", true}}), (Json{{"out", handle}}));
  EXPECT_EQ(calls, 2);  // the outputs held a handle: never stored
  run_once({{"in", "{{ h }}"}});
  run_once({{"in", "{{ h }}"}});
  EXPECT_EQ(calls, 4);  // the inputs held a handle: never looked up
  // Without set_run_name the run uses "default", so the file is cache/default.json.
  Json file = read_json_file("cache/default.json");
  EXPECT_FALSE(contains_opaque(file));
  EXPECT_FALSE(file.contains("default:t_result"));
  // Plain inputs are still cached after the handle cases: two runs add only one call, raising the
  // count from 4 to 5.
  run_once({{"plain", 1}});
  run_once({{"plain", 1}});
  EXPECT_EQ(calls, 5);
}

// A cache file that does not parse fails the task as WENDRAL-1102, and the file is left byte for
// byte as it was.
TEST_F(TaskExecutionTest, UnreadableCacheFailsTheTaskAndKeepsTheFile) {
  std::filesystem::create_directories("cache");
  write_file_atomic("cache/default.json", "{not json");
  Json task = widget_task("t", "Probe", {{"x", 1}});
  task["properties"] = {{"cache", true}};
  Workflow wf = workflow_of(Json::array({task}));
  RunVariables vars;
  try {
    run_tasks(wf, vars);
    ADD_FAILURE() << "no error";
  } catch (const WendralException& e) {
    EXPECT_EQ(e.error_code(), "WENDRAL-1102");
  }
  EXPECT_EQ(read_file("cache/default.json"), "{not json");
  EXPECT_EQ(log.find("task_end", "t").status, "failed");
}

TEST_F(TaskExecutionTest, RunNameIsOneSafeFileNameComponent) {
  struct Case {
    std::string given;
    std::string expected_prefix;
    bool kept;
  };
  // Names made of safe characters are kept. An empty name becomes "default". Altered names get "-"
  // and a suffix. For "../../etc/x", the leading '.' becomes '_' so the name never starts with a
  // dot, and each '/' becomes '_', giving "_._.._etc_x-".
  for (const auto& c : {Case{"my-flow_1.v2", "my-flow_1.v2", true}, Case{"", "default", true},
                        Case{"../../etc/x", "_._.._etc_x-", false}, Case{"a/b", "a_b-", false}}) {
    runner.set_run_name(c.given);
    const std::string& name = runner.run_name();
    EXPECT_THAT(name, StartsWith(c.expected_prefix)) << c.given;
    if (c.kept) EXPECT_EQ(name, c.expected_prefix);
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_NE(name.front(), '.');
    // Whatever the name, the cache file stays directly under the cache directory.
    EXPECT_EQ(TaskCache(name).path().parent_path(), "cache");
  }
  // "a/b" would become "a_b" after replacement alone. The suffix added to altered names keeps it
  // apart from the name given as "a_b".
  runner.set_run_name("a/b");
  std::string slash = runner.run_name();
  runner.set_run_name("a_b");
  EXPECT_NE(slash, runner.run_name());  // sanitising keeps distinct names distinct
}

// In debug mode each task waits about a second instead of calling its widget. The 990 ms bound
// leaves room for timer slack. It still ends succeeded, with empty outputs and nothing published.
TEST_F(TaskExecutionTest, DebugModeWaitsAndSucceedsWithoutCallingOrPublishing) {
  runner.debug_mode = true;
  Workflow wf = workflow_of(Json::array({widget_task("t", "Probe", {{"x", 1}})}));
  RunVariables vars;
  auto start = std::chrono::steady_clock::now();
  run_tasks(wf, vars);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(990));
  EXPECT_TRUE(ProbeState::get().calls_of("Probe").empty());
  EXPECT_FALSE(vars.values().contains("t"));
  Event end = log.find("task_end", "t");
  EXPECT_EQ(end.status, "succeeded");
  EXPECT_EQ(end.outputs, Json::object());
}

// a and b both lead to c, so the parallel runner could run them together. The exclusive widget
// must serialize them, and `most` records the highest number of calls running at once.
TEST_F(TaskExecutionTest, ExclusiveWidgetsNeverOverlap) {
  std::atomic<int> running = 0, most = 0;
  set_probe("Exclusive", [&](Environ&, const Json&, const auto&) -> Json {
    int now = ++running;
    most = std::max(most.load(), now);
    // The sleep widens the window, so two calls would overlap if the runner let them.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    --running;
    return Json::object();
  });
  Json a = widget_task("a", "Exclusive", {{"v", 1}});
  Json b = widget_task("b", "Exclusive", {{"v", 2}});
  a["transitions"] = {{"ALWAYS", "c"}};
  b["transitions"] = {{"ALWAYS", "c"}};
  Workflow wf = workflow_of(Json::array({a, b, widget_task("c", "Probe")}));
  runner.parallel = true;
  runner.run_workflow(wf, environ, Json::object());
  EXPECT_EQ(ProbeState::get().calls_of("Exclusive").size(), 2u);
  EXPECT_EQ(most, 1);
  // Exclusive runs leave a lock file beside the default run's cache.
  EXPECT_TRUE(std::filesystem::exists("cache/default_exclusive_task.lock"));
}

// ---- List mode ----

class ListModeTest : public TaskExecutionTest {
 protected:
  // The base SetUp resets every probe behaviour, so list mode and the ListOut behaviour must be
  // set after it.
  void SetUp() override {
    TaskExecutionTest::SetUp();
    runner.as_list = true;
    install_list_out();
  }
  // With "seed": img = [1, 2, 3] in one call (concatenated into the task's img); otherwise
  // img = [p, q] and one = the input a.
  static void install_list_out() {
    set_probe("ListOut", [](Environ&, const Json& config, const auto&) -> Json {
      if (config.contains("seed")) return {{"img", {1, 2, 3}}};
      return {{"img", {"p", "q"}}, {"one", config.contains("a") ? config["a"] : Json()}};
    });
  }
  // Runs the blocks sequentially with fresh variables and returns what they published.
  Json run(Json blocks) {
    Workflow wf = workflow_of(std::move(blocks));
    RunVariables vars;
    runner.run_tasks_sequential(TaskContainer::of(wf), environ, vars);
    return vars.values();
  }
};

// t publishes img = [1, 2, 3]. u's reference to it makes one call per element, and the constant b
// is repeated in every call.
TEST_F(ListModeTest, ReferenceToListOutputMakesOneCallPerElement) {
  Json vars = run(Json::array({widget_task("t", "ListOut", {{"seed", "s"}}),
                               widget_task("u", "Probe", {{"a", "{{t.img}}"}, {"b", "x"}})}));
  EXPECT_EQ(vars["t"], (Json{{"img", {1, 2, 3}}}));  // "img" concatenated, not [[1, 2, 3]]
  auto calls = ProbeState::get().calls_of("Probe");
  ASSERT_EQ(calls.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].config["a"], i + 1);
    EXPECT_EQ(calls[i].config["b"], "x");
    // All per-element calls share one run id, formed from the task, not from the element.
    EXPECT_EQ(calls[i].config["widget_run_id"], "run1_u");
    EXPECT_EQ(calls[i].config["callback"], callback_placeholder());
  }
  // Outputs not declared "is_list" are collected one value per call.
  EXPECT_EQ(vars["u"]["echo"].size(), 3u);
  // The start event shows each input as its list across calls: the three elements for a, and ["x"]
  // for the constant b.
  EXPECT_EQ(log.find("task_start", "u").inputs, (Json{{"a", {1, 2, 3}}, {"b", {"x"}}}));
}

TEST_F(ListModeTest, CallCountAndCollectedOutputs) {
  struct Case {
    std::string name;
    Json inputs;
    std::size_t calls;
    Json img;  // the collected "img" of the ListOut task (null: not published)
    Json one;
  };
  // A constant input gives one call, so img is that call's ["p", "q"] and one is ["x"]. Three
  // elements give three calls, with img concatenated to six values and one collected as 1, 2, 3. A
  // reference nested under "n" still drives three calls, but the probe sees no top-level a, so one
  // is null each time.
  std::vector<Case> cases = {
      {"constants: one call", {{"a", "x"}}, 1, {"p", "q"}, {"x"}},
      {"three elements, is_list output concatenated",
       {{"a", "{{t.img}}"}},
       3,
       {"p", "q", "p", "q", "p", "q"},
       {1, 2, 3}},
      {"no inputs: no call, empty outputs", Json::object(), 0, nullptr, nullptr},
      {"nested shape: element by element",
       {{"n", {{"a", "{{t.img}}"}}}},
       3,
       {"p", "q", "p", "q", "p", "q"},
       {nullptr, nullptr, nullptr}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeState::get().reset();
    // reset cleared the behaviour, so it is installed again for each case.
    install_list_out();
    Json vars = run(Json::array(
        {widget_task("t", "ListOut", {{"seed", "s"}}), widget_task("l", "ListOut", c.inputs)}));
    // The 1 counts the seed call made by task t.
    EXPECT_EQ(ProbeState::get().calls_of("ListOut").size(), 1 + c.calls);
    if (c.img.is_null()) {
      EXPECT_EQ(vars["l"], Json::object());
    } else {
      EXPECT_EQ(vars["l"]["img"], c.img);
      EXPECT_EQ(vars["l"]["one"], c.one);
    }
  }
}

// A three-element input beside an empty array cannot be paired element by element, so the task
// fails as WENDRAL-1102.
TEST_F(ListModeTest, EmptyArrayBesideElementsFails) {
  set_probe("Probe", [](Environ&, const Json&, const auto&) -> Json {
    return {{"none", Json::array()}};
  });
  try {
    run(Json::array({widget_task("t", "ListOut", {{"seed", "s"}}),
                     widget_task("e", "Probe", {{"v", "x"}}),  // one call: e.none = [[]]
                     widget_task("f", "Probe", {{"a", "{{t.img}}"}, {"b", "{{e.none[0]}}"}})}));
    ADD_FAILURE() << "no error";
  } catch (const WendralException& e) {
    EXPECT_EQ(e.error_code(), "WENDRAL-1102");
  }
  // Every array empty: no call, empty outputs.
  ProbeState::get().reset();
  set_probe("Probe", [](Environ&, const Json&, const auto&) -> Json {
    return {{"none", Json::array()}};
  });
  // When the only list input is empty, the task makes no call and publishes an empty object.
  Json vars = run(Json::array({widget_task("e", "Probe", {{"v", "x"}}),
                               widget_task("g", "ListOut", {{"b", "{{e.none[0]}}"}})}));
  EXPECT_EQ(vars["g"], Json::object());
  EXPECT_TRUE(ProbeState::get().calls_of("ListOut").empty());
}

// A widget marked INPUT_IS_LIST is called once with whole arrays. Even the constant b and the
// extra inputs arrive as one-element lists, and its count output is collected as [3].
TEST_F(ListModeTest, InputIsListWidgetGetsWholeArraysOnce) {
  set_probe("WholeList", [](Environ&, const Json& config, const auto&) -> Json {
    return {{"count", config["a"].size()}};
  });
  Json vars = run(Json::array({widget_task("t", "ListOut", {{"seed", "s"}}),
                               widget_task("w", "WholeList", {{"a", "{{t.img}}"}, {"b", "x"}})}));
  auto calls = ProbeState::get().calls_of("WholeList");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].config["a"], (Json{1, 2, 3}));
  EXPECT_EQ(calls[0].config["b"], (Json{"x"}));
  EXPECT_EQ(calls[0].config["callback"], (Json{callback_placeholder()}));
  EXPECT_EQ(calls[0].config["widget_run_id"], (Json{"run1_w"}));
  EXPECT_EQ(vars["w"], (Json{{"count", {3}}}));
}

}  // namespace
}  // namespace wendral::testing
