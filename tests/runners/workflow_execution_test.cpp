// Whole workflow runs: inputs and defaults, outputs, breakpoints with their files, parallel
// waves, and the tasks that run a stored or inline workflow.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "infra/config_env.h"
#include "infra/files.h"
#include "runner_fixture.h"
#include "runners/breakpoint.h"

namespace wendral::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Adds nothing to EngineTest: each test uses its runner, environ and event log, and builds its
// workflow with workflow_of and the "Probe" widget.
class WorkflowExecutionTest : public EngineTest {};

TEST_F(WorkflowExecutionTest, FullRunSendsEveryEventWithItsPayload) {
  // The probe ignores its config and always answers {"x": 5}, so every template that reads t.x
  // sees 5.
  set_probe("Probe", [](Environ&, const Json&, const auto&) -> Json { return {{"x", 5}}; });
  // An output given as a record is reported under its "name" ("out"), not under its map key "k",
  // and its value is typed: the expected outputs hold the integer 5.
  Json output_record = {{"type", "integer"}, {"name", "out"}, {"value", "{{t.x}}"}};
  Workflow wf = workflow_of(Json::array({widget_task("t", "Probe", {{"p", "{{prompt}}"}})}),
                            {{"inputs", {{"prompt", {{"type", "text"}, {"user_input", true}}}}},
                             {"outputs", {{"k", output_record}, {"plain", "{{t.x + 1}}"}}},
                             {"context", {{"style", "ink"}}}});
  // The payload supplies the required input prompt = "hi"; the plain output "{{t.x + 1}}"
  // evaluates to 5 + 1 = 6.
  Json outputs = runner.run_workflow(wf, environ, {{"prompt", "hi"}});

  EXPECT_EQ(outputs, (Json{{"out", 5}, {"plain", 6}}));
  // The run is bracketed by workflow_start and workflow_end, and the engine's own @@@start and
  // @@@end tasks surround the one real task t.
  EXPECT_THAT(log.summary(), ElementsAre("workflow_start start", "task_start @@@start start",
                                         "task_end @@@start succeeded", "task_start t start",
                                         "task_end t succeeded", "task_start @@@end start",
                                         "task_end @@@end succeeded", "workflow_end succeeded"));
  // Indices follow the summary above: 0 workflow_start, 1 and 2 @@@start, 3 and 4 task t, 5 and 6
  // @@@end, 7 workflow_end.
  auto events = log.events();
  // The run's variables are the payload plus the workflow's context under "context".
  Json run_vars = {{"prompt", "hi"}, {"context", {{"style", "ink"}}}};
  EXPECT_EQ(events[0].inputs, run_vars);
  EXPECT_FALSE(events[0].has_outputs);
  EXPECT_TRUE(events[0].task_name.is_null());
  // @@@start hands the run's variables on as its outputs, and its end event reuses its start
  // event's create_time.
  EXPECT_EQ(events[2].outputs, run_vars);
  EXPECT_EQ(events[2].create_time, events[1].create_time);
  // Task t's start event carries its rendered inputs: "{{prompt}}" became "hi".
  EXPECT_EQ(events[3].inputs, (Json{{"p", "hi"}}));
  // By @@@end every finished task's outputs have joined the variables under the task's name.
  Json all_vars = run_vars;
  all_vars["t"] = {{"x", 5}};
  EXPECT_EQ(events[5].inputs, all_vars);
  EXPECT_EQ(events[6].outputs, outputs);
  EXPECT_EQ(events[7].outputs, outputs);
  // workflow_end reuses workflow_start's create_time, so the finish time measured against it spans
  // the whole run.
  EXPECT_EQ(events[7].create_time, events[0].create_time);
  EXPECT_GE(events[7].finish_time.get<double>(), events[7].create_time.get<double>());
}

TEST_F(WorkflowExecutionTest, InputsDefaultsAndPayload) {
  struct Case {
    std::string name;
    Json inputs;
    Json payload;
    std::string error_code;  // empty: the run succeeds
    std::string message;
    Json task_sees;  // the probe's input "v"
  };
  // Each case runs the same one-task workflow; only the declared inputs and the payload change.
  std::vector<Case> cases = {
      {"required input missing",
       {{"prompt", {{"type", "text"}, {"user_input", true}}}},
       Json::object(),
       "WENDRAL-1104",
       "prompt requires user_input=True but no input is provided!",
       nullptr},
      {"zero default",
       {{"n", {{"type", "integer"}, {"default_value", 0}}}},
       Json::object(),
       "WENDRAL-1105",
       "n user_input=False but has neither default_value nor transition payload!",
       nullptr},
      {"default reads the context",
       {{"n", {{"type", "integer"}, {"default_value", "{{context.n}}"}}}},
       Json::object(),
       "",
       "",
       7},
      {"payload wins over the default",
       {{"n", {{"type", "integer"}, {"default_value", 3}}}},
       {{"n", "given"}},
       "",
       "",
       "given"},
  };
  // The probe state is reset per case so calls_of sees only this case's calls.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeState::get().reset();
    // Every case has context n = 7, and the task reads the input n through "{{n}}".
    Workflow wf = workflow_of(Json::array({widget_task("t", "Probe", {{"v", "{{n}}"}})}),
                              {{"inputs", c.inputs}, {"context", {{"n", 7}}}});
    // Cases that succeed check only what the probe received.
    if (c.error_code.empty()) {
      runner.run_workflow(wf, environ, c.payload);
      EXPECT_EQ(ProbeState::get().calls_of("Probe").at(0).config["v"], c.task_sees);
      continue;
    }
    // Cases that fail must fail with the given code and message before any task runs, which the
    // empty call list after the catch confirms.
    try {
      runner.run_workflow(wf, environ, c.payload);
      ADD_FAILURE() << "no error";
    } catch (const WendralException& e) {
      EXPECT_EQ(e.error_code(), c.error_code);
      EXPECT_EQ(e.msg(), c.message);
    }
    EXPECT_TRUE(ProbeState::get().calls_of("Probe").empty());
  }
}

// Payload entries that are not declared inputs still become variables ("extra" = 1), but a payload
// entry named "context" does not replace the workflow's own context.
TEST_F(WorkflowExecutionTest, PayloadEntriesAreVisibleAndContextIsTheWorkflows) {
  Workflow wf = workflow_of(
      Json::array({widget_task("t", "Probe", {{"e", "{{extra}}"}, {"c", "{{context.k}}"}})}),
      {{"context", {{"k", "mine"}}}});
  runner.run_workflow(wf, environ, {{"extra", 1}, {"context", {{"k", "theirs"}}}});
  Json config = ProbeState::get().calls_of("Probe").at(0).config;
  EXPECT_EQ(config["e"], 1);
  EXPECT_EQ(config["c"], "mine");
}

// An output named under "context." is refused with WENDRAL-1103 while the outputs are rendered.
TEST_F(WorkflowExecutionTest, OutputIntoContextIsRefused) {
  Workflow wf = workflow_of(Json::array({widget_task("t", "Probe")}),
                            {{"outputs", {{"a", "{{1}}"}, {"context.x", "{{2}}"}}}});
  try {
    runner.run_workflow(wf, environ, Json::object());
    ADD_FAILURE() << "no error";
  } catch (const WendralException& e) {
    EXPECT_EQ(e.error_code(), "WENDRAL-1103");
    EXPECT_EQ(e.msg(), "cannot write to context of workflow");
  }
  // The last event sent is @@@end's start: neither its end nor workflow_end follows the refusal.
  EXPECT_EQ(log.summary().back(), "task_start @@@end start");
}

// ---- Breakpoints ----

class BreakpointTest : public EngineTest {
 protected:
  // t1 gives x = 1; t2 (the breakpoint) and t3 each pass on what they read as y; the outputs
  // read t1.x and t3.y.
  Json document() {
    // Only t2 is flagged, so the run stops after t1 and before t2 runs.
    Json t2 = widget_task("t2", "Probe", {{"from", "{{t1.x}}"}});
    t2["breakpoint"] = true;
    // debug_uuid names the file under BREAKPOINT_CACHE_DIR that the stop reads and rewrites, and
    // that the resume reads back.
    return {{"type", "workflow"},
            {"name", "wf"},
            {"debug_uuid", "dbg-1"},
            {"outputs", {{"o", "{{t1.x}}"}, {"p", "{{t3.y}}"}}},
            {"blocks", Json::array({widget_task("t1", "Probe", {{"seed", 1}}), t2,
                                    widget_task("t3", "Probe", {{"from", "{{t2.y}}"}})})}};
  }
  // Each test starts with MODAL_IS_REMOTE unset and a probe that answers {"x": 1} to t1 (the only
  // task with a seed) and echoes its "from" input as y to every other task.
  void SetUp() override {
    EngineTest::SetUp();
    set_config_values({{"MODAL_IS_REMOTE", std::nullopt}});
    set_probe("Probe", [](Environ&, const Json& config, const auto&) -> Json {
      if (config.contains("seed")) return {{"x", 1}};
      return {{"y", config["from"]}};
    });
  }
};

TEST_F(BreakpointTest, StopsBeforeTheTaskSavesStateAndResumes) {
  // The debug document must exist before the run: the stop reads it and writes it back with the
  // flag cleared.
  std::filesystem::create_directories("BREAKPOINT_CACHE_DIR");
  write_json_file("BREAKPOINT_CACHE_DIR/dbg-1.json", {{"workflow", document()}});
  // CKPT_CACHE is left out of the saved state while KEEP is kept, as the checks on the backup
  // show.
  environ.set("CKPT_CACHE", {{"model", 1}});
  environ.set("KEEP", "yes");

  Workflow wf = Workflow::load(document());
  // A stopped run returns empty outputs, and only t1 has called the probe.
  EXPECT_EQ(runner.run_workflow(wf, environ, Json::object()), Json::object());
  EXPECT_EQ(ProbeState::get().calls_of("Probe").size(), 1u);
  // The breakpoint event reports the debug_uuid, has a finish time but no create time, and is the
  // last event: no workflow_end is sent.
  Event stop = log.find("breakpoint", "t2");
  EXPECT_EQ(stop.status, "succeeded");
  EXPECT_EQ(stop.outputs, (Json{{"debug_uuid", "dbg-1"}}));
  EXPECT_TRUE(stop.create_time.is_null());
  EXPECT_FALSE(stop.finish_time.is_null());
  EXPECT_NE(log.summary().back(), "workflow_end succeeded");
  EXPECT_EQ(log.summary().back(), "breakpoint t2 succeeded");

  BreakpointState state = load_breakpoint_backup(wf);
  EXPECT_EQ(state.completed_tasks, (CompletedTasks{"t1"}));
  EXPECT_FALSE(state.environ.contains("CKPT_CACHE"));
  EXPECT_EQ(state.environ["KEEP"], "yes");
  EXPECT_EQ(state.local_vars, (Json{{"t1", {{"x", 1}}}}));  // only what later templates read

  // The debugging client resumes with its document, whose flag the stop cleared.
  Json debug = read_json_file("BREAKPOINT_CACHE_DIR/dbg-1.json");
  // t2's flag is now false, so the resumed run does not stop there again; t1 never had the key and
  // still reads as false.
  EXPECT_EQ(debug["workflow"]["blocks"][1]["breakpoint"], false);
  EXPECT_EQ(debug["workflow"]["blocks"][0].value("breakpoint", false), false);
  Workflow resumed = Workflow::load(debug["workflow"]);
  // A second log keeps the resumed run's events apart from the first run's.
  EventLog second;
  runner.callback = second.callback();
  // The fresh environ holds only CURRENT_TASK_ID; passing true resumes, and KEEP comes back from
  // the saved state.
  Environ fresh;
  fresh.set("CURRENT_TASK_ID", "run2");
  Json outputs = runner.run_workflow(resumed, fresh, Json::object(), true);

  // o reads t1.x from the restored variables; p is t3.y = t2.y = t1.x = 1.
  EXPECT_EQ(outputs, (Json{{"o", 1}, {"p", 1}}));
  EXPECT_EQ(fresh.get("KEEP"), "yes");
  // The resumed run starts at t2 with no workflow_start or @@@start events.
  EXPECT_THAT(second.summary(),
              ElementsAre("task_start t2 start", "task_end t2 succeeded", "task_start t3 start",
                          "task_end t3 succeeded", "task_start @@@end start",
                          "task_end @@@end succeeded", "workflow_end succeeded"));
}

// A resumed run is given no payload: a task after the breakpoint that reads a workflow input gets
// the value the stopped run was given.
TEST_F(BreakpointTest, ResumedTasksReadTheWorkflowInputs) {
  Json doc = document();
  // k defaults to 1 and t3 now reads k; the stopped run is given k = 7, so a resumed p of 7 rather
  // than 1 shows the given value was saved and restored.
  doc["inputs"] = {{"k", {{"type", "integer"}, {"default_value", 1}}}};
  doc["blocks"][2]["inputs"]["from"] = "{{k}}";
  std::filesystem::create_directories("BREAKPOINT_CACHE_DIR");
  write_json_file("BREAKPOINT_CACHE_DIR/dbg-1.json", {{"workflow", doc}});
  Workflow wf = Workflow::load(doc);
  ASSERT_EQ(runner.run_workflow(wf, environ, Json{{"k", 7}}), Json::object());
  ASSERT_EQ(log.find("breakpoint", "t2").status, "succeeded");

  Workflow resumed = Workflow::load(read_json_file("BREAKPOINT_CACHE_DIR/dbg-1.json")["workflow"]);
  Environ fresh;
  fresh.set("CURRENT_TASK_ID", "run2");
  EXPECT_EQ(runner.run_workflow(resumed, fresh, Json::object(), true), (Json{{"o", 1}, {"p", 7}}));
}

TEST_F(BreakpointTest, FailedSaveStillStopsTheRun) {
  // Without the debug document the save fails, yet the run still stops after t1.
  Workflow wf = Workflow::load(document());  // no debug document was written
  EXPECT_EQ(runner.run_workflow(wf, environ, Json::object()), Json::object());
  Event stop = log.find("breakpoint", "t2");
  // The failure is reported on the breakpoint event itself, with a message naming the missing
  // file.
  EXPECT_EQ(stop.status, "failed");
  EXPECT_THAT(stop.outputs["error_message"].get<std::string>(), HasSubstr("dbg-1.json"));
  EXPECT_EQ(ProbeState::get().calls_of("Probe").size(), 1u);
}

TEST_F(BreakpointTest, ResumeNeedsDebugUuidAndState) {
  Json doc = document();
  Workflow with_uuid = Workflow::load(doc);
  // Resuming with a debug_uuid but no saved state throws a plain runtime_error.
  EXPECT_THROW(runner.run_workflow(with_uuid, environ, Json::object(), true), std::runtime_error);
  doc.erase("debug_uuid");
  Workflow without = Workflow::load(doc);
  // Resuming without any debug_uuid throws a runtime_error too.
  EXPECT_THROW(runner.run_workflow(without, environ, Json::object(), true), std::runtime_error);
  doc["debug_uuid"] = "../escape";
  Workflow unsafe = Workflow::load(doc);
  // A debug_uuid with a parent step is refused as a WendralException, and none of the three
  // attempts runs a task.
  EXPECT_THROW(runner.run_workflow(unsafe, environ, Json::object(), true), WendralException);
  EXPECT_TRUE(ProbeState::get().calls_of("Probe").empty());
}

// ---- Parallel waves ----

// a and b each wait until both are running (or give up after 5 s), so the run succeeds only when
// they overlap; c runs after both.
class ParallelTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // With parallel set the runner runs tasks in waves, so tasks with no dependency between them
    // can run at once.
    runner.parallel = true;
  }
  // a and b both move ALWAYS to c, and c reads a.done and b.done; c is listed first in blocks, so
  // the order of running comes from the transitions and templates, not the listing.
  Workflow diamond() {
    Json a = widget_task("a", "Probe", {{"who", "a"}});
    Json b = widget_task("b", "Probe", {{"who", "b"}});
    a["transitions"] = {{"ALWAYS", "c"}};
    b["transitions"] = {{"ALWAYS", "c"}};
    Json c = widget_task("c", "Probe", {{"who", "c"}, {"after", "{{[a.done, b.done]}}"}});
    return workflow_of(Json::array({c, a, b}));
  }
};

TEST_F(ParallelTest, IndependentTasksOverlapAndTheirSuccessorWaits) {
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;
  // c answers at once; a and b each count themselves in and wait for the other, throwing after 5
  // s, so the run succeeds only if both were running together.
  set_probe("Probe", [&](Environ&, const Json& config, const auto&) -> Json {
    if (config["who"] == "c") return {{"done", true}};
    std::unique_lock lock(mutex);
    ++arrived;
    cv.notify_all();
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived == 2; })) {
      throw std::runtime_error("a and b did not run at the same time");
    }
    return {{"done", config["who"]}};
  });
  Workflow wf = diamond();
  runner.run_workflow(wf, environ, Json::object());

  // Three calls with c last; c's "after" is ["a", "b"] because each of a and b returns its own
  // name as done.
  auto c_calls = ProbeState::get().calls_of("Probe");
  ASSERT_EQ(c_calls.size(), 3u);
  EXPECT_EQ(c_calls[2].config["after"], (Json{"a", "b"}));
  auto summary = log.summary();
  // Gives a line's index in the summary, or the summary's size when the line is absent.
  auto at = [&](const std::string& line) {
    return std::find(summary.begin(), summary.end(), line) - summary.begin();
  };
  EXPECT_GT(at("task_start c start"), at("task_end a succeeded"));
  EXPECT_GT(at("task_start c start"), at("task_end b succeeded"));
  // c's end must be present, since a missing line would give the summary's size.
  EXPECT_LT(at("task_end c succeeded"), static_cast<long>(summary.size()));
}

TEST_F(ParallelTest, FailureStopsTheRunAfterTheWaveFinishes) {
  // a throws at once while b sleeps 100 ms and then succeeds.
  set_probe("Probe", [&](Environ&, const Json& config, const auto&) -> Json {
    if (config["who"] == "a") throw std::runtime_error("a broke");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return {{"done", true}};
  });
  Workflow wf = diamond();
  try {
    runner.run_workflow(wf, environ, Json::object());
    ADD_FAILURE() << "no error";
  } catch (const WendralException& e) {
    // The run fails with WENDRAL-1102 and a message carrying a's error, but only once b has ended
    // as succeeded, so the wave was finished first.
    EXPECT_EQ(e.error_code(), "WENDRAL-1102");
    EXPECT_THAT(e.msg(), HasSubstr("a broke"));
  }
  EXPECT_EQ(log.find("task_end", "b").status, "succeeded");  // b was allowed to finish
  auto summary = log.summary();
  // Having failed, the run never starts c.
  EXPECT_EQ(std::count(summary.begin(), summary.end(), "task_start c start"), 0);
}

TEST_F(ParallelTest, HeldBackBreakpointStopsTheTasksThatWaitOnIt) {
  set_config_values({{"MODAL_IS_REMOTE", std::nullopt}});
  Json a = widget_task("a", "Probe", {{"who", "a"}});
  Json b = widget_task("b", "Probe", {{"who", "b"}});
  a["transitions"] = {{"ALWAYS", "c"}};
  b["transitions"] = {{"ALWAYS", "c"}};
  // b is a breakpoint while a runs in the same wave: a runs, b is held back, and c, which waits on
  // both, never runs.
  b["breakpoint"] = true;
  Json doc = {{"type", "workflow"},
              {"debug_uuid", "par"},
              {"blocks", Json::array({a, b, widget_task("c", "Probe", {{"who", "c"}})})}};
  std::filesystem::create_directories("BREAKPOINT_CACHE_DIR");
  write_json_file("BREAKPOINT_CACHE_DIR/par.json", {{"workflow", doc}});
  Workflow wf = Workflow::load(doc);
  EXPECT_EQ(runner.run_workflow(wf, environ, Json::object()), Json::object());
  auto calls = ProbeState::get().calls_of("Probe");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].config["who"], "a");
  EXPECT_EQ(log.find("breakpoint", "b").outputs, (Json{{"debug_uuid", "par"}}));
  // The saved state lists a as completed, so a resume runs b and c only.
  EXPECT_EQ(load_breakpoint_backup(wf).completed_tasks, (CompletedTasks{"a"}));
}

// The debugging client resumes a parallel run with its debug document: the task that completed
// is not run again, the held-back task runs, and the task that waited on both reads their outputs.
TEST_F(ParallelTest, ResumesFromTheHeldBackBreakpoint) {
  set_config_values({{"MODAL_IS_REMOTE", std::nullopt}});
  // c returns the pair of values it read from a and b; a and b return their own names.
  set_probe("Probe", [](Environ&, const Json& config, const auto&) -> Json {
    if (config["who"] == "c") return {{"pair", Json::array({config["from_a"], config["from_b"]})}};
    return {{"done", config["who"]}};
  });
  Json a = widget_task("a", "Probe", {{"who", "a"}});
  Json b = widget_task("b", "Probe", {{"who", "b"}});
  a["transitions"] = {{"ALWAYS", "c"}};
  b["transitions"] = {{"ALWAYS", "c"}};
  b["breakpoint"] = true;
  Json c =
      widget_task("c", "Probe", {{"who", "c"}, {"from_a", "{{a.done}}"}, {"from_b", "{{b.done}}"}});
  Json doc = {{"type", "workflow"},
              {"debug_uuid", "par-resume"},
              {"outputs", {{"p", "{{c.pair}}"}}},
              {"blocks", Json::array({c, a, b})}};
  std::filesystem::create_directories("BREAKPOINT_CACHE_DIR");
  write_json_file("BREAKPOINT_CACHE_DIR/par-resume.json", {{"workflow", doc}});
  Workflow wf = Workflow::load(doc);
  // The first run calls the probe only for a and stops at b.
  ASSERT_EQ(runner.run_workflow(wf, environ, Json::object()), Json::object());
  ASSERT_EQ(log.find("breakpoint", "b").status, "succeeded");

  Json debug = read_json_file("BREAKPOINT_CACHE_DIR/par-resume.json");
  Workflow resumed = Workflow::load(debug["workflow"]);
  EventLog second;
  runner.callback = second.callback();
  Environ fresh;
  fresh.set("CURRENT_TASK_ID", "run2");
  // The probe state is not reset, so across both runs the calls are a, then b, then c; p = ["a",
  // "b"] shows c read a's output from the restored state.
  EXPECT_EQ(runner.run_workflow(resumed, fresh, Json::object(), true),
            (Json{{"p", Json::array({"a", "b"})}}));
  auto calls = ProbeState::get().calls_of("Probe");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].config["who"], "b");
  EXPECT_EQ(calls[2].config["who"], "c");
  EXPECT_THAT(second.summary(),
              ElementsAre("task_start b start", "task_end b succeeded", "task_start c start",
                          "task_end c succeeded", "task_start @@@end start",
                          "task_end @@@end succeeded", "workflow_end succeeded"));
}

// ---- Workflow and block tasks ----

class CalledWorkflowTest : public EngineTest {
 protected:
  // Stores called() as abc/latest under root_ and points WORKFLOW_ROOT at root_, so the
  // workflow_id "abc/latest" resolves to it.
  void SetUp() override {
    EngineTest::SetUp();
    root_ = std::filesystem::current_path() / "flows";
    write_json_file(root_ / "abc" / "latest" / "tavrix.json", called());
    environ.set("WORKFLOW_ROOT", root_.string());
  }
  // Takes q, gives key = q through its task "inner".
  static Json called() {
    // The output key reads inner.echo.v, which the checks below show carries inner's input v, so
    // key ends up equal to q.
    return {{"type", "workflow"},
            {"name", "called"},
            {"inputs", {{"q", {{"type", "text"}, {"user_input", true}}}}},
            {"outputs", {{"key", "{{inner.echo.v}}"}}},
            {"blocks", Json::array({widget_task("inner", "Probe", {{"v", "{{q}}"}})})}};
  }
  // The caller's task "sub" runs a stored workflow, passing the caller's context.word as q.
  static Json workflow_task(const std::string& workflow_id) {
    return {{"type", "task"},
            {"name", "sub"},
            {"mode", "workflow"},
            {"workflow_id", workflow_id},
            {"inputs", {{"q", "{{context.word}}"}}}};
  }
  std::filesystem::path root_;
};

TEST_F(CalledWorkflowTest, WorkflowTaskRunsTheStoredWorkflowBetweenTheCallersEvents) {
  Workflow wf = workflow_of(Json::array({workflow_task("abc/latest"),
                                         widget_task("use", "Probe", {{"k", "{{sub.key}}"}})}),
                            {{"context", {{"word", "hello"}}}});
  // The context word "hello" reaches inner as q and comes back as sub.key to the task "use".
  runner.run_workflow(wf, environ, Json::object());

  EXPECT_EQ(ProbeState::get().calls_of("Probe").at(1).config["k"], "hello");
  auto summary = log.summary();
  // Indices 3 to 10 hold the called workflow's own eight events, after the caller's @@@start and
  // before the caller's next task "use".
  std::vector<std::string> middle(summary.begin() + 3, summary.begin() + 11);
  EXPECT_THAT(middle, ElementsAre("workflow_start start", "task_start @@@start start",
                                  "task_end @@@start succeeded", "task_start inner start",
                                  "task_end inner succeeded", "task_start @@@end start",
                                  "task_end @@@end succeeded", "workflow_end succeeded"));
  EXPECT_EQ(summary[11], "task_start use start");
  // The called workflow's start event shows q and an empty context: it does not inherit the
  // caller's context.
  EXPECT_EQ(log.events()[3].inputs, (Json{{"q", "hello"}, {"context", Json::object()}}));
}

TEST_F(CalledWorkflowTest, WorkflowIdsThatLeaveTheRootAreRefused) {
  std::filesystem::path outside = std::filesystem::current_path() / "outside";
  write_json_file(outside / "latest" / "tavrix.json", called());
  std::filesystem::create_directory_symlink(outside, root_ / "link");
  // Each id leaves the root: a parent step, an absolute path, a parent step through abc, a
  // directory symlink to the outside, and an empty id.
  for (const std::string& id :
       std::vector<std::string>{"../outside/latest", outside.string() + "/latest",
                                "abc/../../outside/latest", "link/latest", ""}) {
    SCOPED_TRACE(id);
    Workflow wf = workflow_of(Json::array({workflow_task(id)}));
    try {
      runner.run_workflow(wf, environ, Json::object());
      ADD_FAILURE() << "not refused";
    } catch (const WendralException& e) {
      // All are refused with WENDRAL-1111 and a message naming workflow_id, and none runs a task.
      EXPECT_EQ(e.error_code(), "WENDRAL-1111");
      EXPECT_THAT(e.msg(), HasSubstr("workflow_id"));
    }
  }
  EXPECT_TRUE(ProbeState::get().calls_of("Probe").empty());

  // An id inside the root that names nothing throws a runtime_error.
  Workflow missing = workflow_of(Json::array({workflow_task("nope/latest")}));
  EXPECT_THROW(runner.run_workflow(missing, environ, Json::object()), std::runtime_error);
  // Without WORKFLOW_ROOT in the environ, even a valid id is refused as a WendralException.
  Environ no_root;
  no_root.set("CURRENT_TASK_ID", "r");
  Workflow ok = workflow_of(Json::array({workflow_task("abc/latest")}));
  EXPECT_THROW(runner.run_workflow(ok, no_root, Json::object()), WendralException);
}

TEST_F(CalledWorkflowTest, BlockTaskRunsAnInlineWorkflowOnly) {
  // Mode "block" runs the workflow given inline in "block"; the stored copy under the root is not
  // used.
  Json block_task = {{"type", "task"},
                     {"name", "blk"},
                     {"mode", "block"},
                     {"block", called()},
                     {"inputs", {{"q", "inline"}}}};
  Workflow wf = workflow_of(Json::array({block_task}), {{"outputs", {{"r", "{{blk.key}}"}}}});
  EXPECT_EQ(runner.run_workflow(wf, environ, Json::object()), (Json{{"r", "inline"}}));

  // A block of type "state" is refused with WENDRAL-1103.
  block_task["block"] = {{"type", "state"}, {"name", "s"}};
  Workflow state = workflow_of(Json::array({block_task}));
  try {
    runner.run_workflow(state, environ, Json::object());
    ADD_FAILURE() << "no error";
  } catch (const WendralException& e) {
    EXPECT_EQ(e.error_code(), "WENDRAL-1103");
    EXPECT_EQ(e.msg(), "the block type of state has not been implemented");
  }
}

}  // namespace
}  // namespace wendral::testing
