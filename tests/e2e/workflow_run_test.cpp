// Workflow runs through the real binary: POST /api/workflow/run answers with a server-sent event
// stream of the run's progress. JavaScript and Python code-runner tasks feed each other, and the
// stream, the node ids, the run record, failures, breakpoints, called workflows, the result cache,
// heartbeats, queuing, clients that hang up, and the hundred run slots are checked from outside.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>

#include "code_task.h"
#include "event_stream_client.h"
#include "infra/json.h"
#include "service_process.h"

namespace wendral::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// ---- Reading a run stream ----

struct RunStream : EventStream {
  // The frames that are not heartbeats or queue notices.
  std::vector<Frame> progress() const {
    // Heartbeats and queue notices depend on timing, so they are dropped to let tests compare
    // exact event sequences.
    std::vector<Frame> out;
    for (const auto& f : frames) {
      if (f.event != "heartbeat" && f.event != "queuing") out.push_back(f);
    }
    return out;
  }
  // "event node_id status" for each progress frame.
  std::vector<std::string> summary() const {
    std::vector<std::string> out;
    for (const auto& f : progress()) {
      std::string line = f.event;
      const Json& node = f.data["node_id"];
      // A null node id or status is dumped as "null", giving lines such as "workflow_start null
      // start".
      line += " " + (node.is_string() ? node.get<std::string>() : node.dump());
      const Json& status = f.data["node_status"];
      line += " " + (status.is_string() ? status.get<std::string>() : status.dump());
      out.push_back(line);
    }
    return out;
  }
  // Callers that may get an empty stream check frames first, as the concurrency tests do.
  const Frame& last() const { return frames.back(); }
  std::string run_id() const {
    // Heartbeat data is {} and queue notices carry only previous_tasks, so the first frame with
    // task_id is a progress frame; "" means no progress frame arrived.
    for (const auto& f : frames) {
      if (f.data.is_object() && f.data.contains("task_id")) return f.data["task_id"];
    }
    return "";
  }
};

// Sends a run request (without a body when `body` is null) and reads the answer frame by frame as
// it arrives. `on_frame` sees each frame; returning false hangs up.
RunStream run_stream(int port, const Json& body, const FrameHandler& on_frame = {},
                     const std::string& method = "POST") {
  // Each stream gets 60 seconds; a null body sends the request with no body at all.
  return {read_event_stream(port, method, "/api/workflow/run", body, 60s, on_frame)};
}

// Counts events seen by many streams at once, and lets a test wait for a number of them.
class Tally {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
    // Notifying under the lock lets several reader threads report events while a test thread waits
    // for a total.
    changed_.notify_all();
  }
  bool wait_for(int n, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wakeups; false means fewer than n events arrived
    // before the timeout.
    return changed_.wait_for(lock, timeout, [&] { return count_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// ---- Documents ----

Json workflow_doc(const std::string& name, Json blocks, Json extra = Json::object()) {
  Json doc = {{"type", "workflow"}, {"name", name}, {"blocks", std::move(blocks)}};
  // Members of extra are copied over the base document, so extra may also replace name or blocks.
  for (auto& [key, value] : extra.items()) doc[key] = value;
  return doc;
}

Json run_body(Json workflow, Json user_input = Json::object(), Json node_id_map = nullptr) {
  Json body = {{"workflow", std::move(workflow)}, {"user_input", std::move(user_input)}};
  // node_id_map is left out entirely when null, so requests without a map stay distinguishable
  // from ones with an empty map.
  if (!node_id_map.is_null()) body["node_id_map"] = std::move(node_id_map);
  return body;
}

// A Python task that waits until the file params["flag"] exists, then writes params["done"] when
// given; the runs that must stay open use it.
const char* kWaitForFlag = R"(import os, time
def main(params):
    while not os.path.exists(params['flag']):
        time.sleep(0.05)
    if params.get('done'):
        with open(params['done'], 'w') as f:
            f.write('done')
    return 'released'
)";

// flag and done are taken from user_input through templates; passing "" for done skips the done
// file.
Json waiting_workflow(const std::string& name) {
  return workflow_doc(name, Json::array({code_task("wait", "python", kWaitForFlag,
                                                   {{"flag", "{{flag}}"}, {"done", "{{done}}"}})}));
}

// Echoes the user input v back as the workflow output v.
Json quick_workflow(const std::string& name) {
  return workflow_doc(
      name,
      Json::array({code_task("quick", "python", "def main(params):\n    return params['v']\n",
                             {{"v", "{{v}}"}})}),
      {{"outputs", {{"v", "{{quick.result}}"}}}});
}

void touch(const fs::path& path) {
  // Creating the file is what releases waiting tasks, which poll for it every 0.05 seconds.
  std::ofstream(path) << "go";
}

class WorkflowRunTest : public ::testing::Test {
 protected:
  // One service serves every test in the suite, so runs, caches and queues persist between tests;
  // each test uses its own workflow names and flag files to stay apart.
  static void SetUpTestSuite() {
    tmp_ = new TempDir();
    service_ = new ServiceProcess({.data_dir = data_dir()});
    ASSERT_TRUE(service_->start()) << service_->output();
  }
  static void TearDownTestSuite() {
    delete service_;
    delete tmp_;
  }
  static fs::path data_dir() { return tmp_->path() / "data"; }
  static fs::path scratch(const std::string& name) { return tmp_->path() / name; }
  static int port() { return service_->port(); }
  // Each run's record is runtime_data.json under data/runs/workflow/<run id>.
  static fs::path run_record(const std::string& run_id) {
    return data_dir() / "data/runs/workflow" / run_id / "runtime_data.json";
  }

  static TempDir* tmp_;
  static ServiceProcess* service_;
};

TempDir* WorkflowRunTest::tmp_ = nullptr;
ServiceProcess* WorkflowRunTest::service_ = nullptr;

// ---- A whole run ----

TEST_F(WorkflowRunTest, CodeRunnerTasksFeedEachOtherThroughTheStream) {
  // js: n * 2 + len(word) = 12; py: js + 1 = 13, with the tag taken from a default that reads
  // the context.
  Json doc = workflow_doc(
      "feeding",
      Json::array(
          {code_task("js", "javascript",
                     "function main(params) { return params.a * 2 + params.b.length; }",
                     {{"a", "{{n}}"}, {"b", "{{context.word}}"}}),
           code_task(
               "py", "python",
               "def main(params):\n    return {'sum': params['x'] + 1, 'tag': params['tag']}\n",
               {{"x", "{{js.result}}"}, {"tag", "{{tag}}"}})}),
      {{"inputs",
        {{"n", {{"type", "integer"}, {"user_input", true}}},
         {"tag",
          {{"type", "text"}, {"user_input", false}, {"default_value", "{{context.word}}-t"}}}}},
       {"context", {{"word", "n\u00e9"}}},
       {"outputs",
        {{"total", "{{py.result.sum}}"},
         {"k", {{"type", "text"}, {"name", "label"}, {"value", "{{py.result.tag}}"}}}}}});

  // The map renames js to node-7 in the stream while py keeps its name; n=5 with the word "né"
  // (two characters) gives 5*2+2=12, then py adds 1 for 13.
  RunStream run = run_stream(port(), run_body(doc, {{"n", 5}}, {{"js", "node-7"}}));
  ASSERT_TRUE(run.transport_ok);
  ASSERT_EQ(run.status, 200) << run.raw;

  // The run is framed by null-id workflow events and the @@@start and @@@end pseudo-nodes around
  // the two tasks.
  EXPECT_THAT(run.summary(),
              ElementsAre("workflow_start null start", "node_start @@@start start",
                          "node_end @@@start succeeded", "node_start node-7 start",
                          "node_end node-7 succeeded", "node_start py start",
                          "node_end py succeeded", "node_start @@@end start",
                          "node_end @@@end succeeded", "workflow_end null succeeded"));
  auto frames = run.progress();
  Json outputs = {{"total", 13}, {"label", "n\u00e9-t"}};
  // Frame 0 is workflow_start, whose input merges user_input with the context.
  EXPECT_EQ(frames[0].data["input"], (Json{{"n", 5}, {"context", {{"word", "n\u00e9"}}}}));
  // Frame 2 is @@@start's end, which carries the resolved inputs, including the tag default built
  // from the context.
  EXPECT_EQ(frames[2].data["output"]["tag"], "n\u00e9-t");
  EXPECT_EQ(frames[3].data["input"]["params"], (Json{{"a", 5}, {"b", "n\u00e9"}}));
  EXPECT_EQ(frames[4].data["output"], (Json{{"result", 12}}));
  // py's params use js's result 12, giving sum 13; frame 9 is workflow_end, whose output renames k
  // to label through its name member.
  EXPECT_EQ(frames[6].data["output"], (Json{{"result", {{"sum", 13}, {"tag", "n\u00e9-t"}}}}));
  EXPECT_EQ(frames[9].data["output"], outputs);

  // Every data object has the same members in the same order, and names the run.
  const std::string run_id = run.run_id();
  // Run ids are 32 lowercase hex characters.
  EXPECT_TRUE(std::regex_match(run_id, std::regex("[0-9a-f]{32}")));
  for (const auto& f : frames) {
    std::vector<std::string> keys;
    for (auto& [key, value] : f.data.items()) keys.push_back(key);
    // Member order is checked, not just the set, because each frame's wire text depends on that
    // order.
    EXPECT_THAT(keys, ElementsAre("input", "output", "node_id", "create_time", "finish_time",
                                  "node_status", "task_id"))
        << f.event;
    EXPECT_EQ(f.data["task_id"], run_id);
  }
  // A start event has no output or finish time, an end event no input, and workflow_end reuses
  // workflow_start's create time.
  EXPECT_TRUE(frames[0].data["output"].is_null());
  EXPECT_TRUE(frames[0].data["finish_time"].is_null());
  EXPECT_TRUE(frames[4].data["input"].is_null());
  EXPECT_GE(frames[4].data["finish_time"].get<double>(),
            frames[4].data["create_time"].get<double>());
  EXPECT_EQ(frames[9].data["create_time"], frames[0].data["create_time"]);

  // The wire form: "event:" and "data:" lines, Python's separators, non-ASCII escaped.
  EXPECT_THAT(frames[9].raw, StartsWith("event: workflow_end\ndata: {\"input\": null, \"output\": "
                                        "{\"total\": 13, \"label\": \"n\\u00e9-t\"}, "
                                        "\"node_id\": null, \"create_time\": "));
  EXPECT_THAT(frames[9].raw,
              ::testing::EndsWith(", \"node_status\": \"succeeded\", \"task_id\": \"" + run_id +
                                  "\"}\n\n"));
  EXPECT_EQ(run.raw.find("n\xc3\xa9"), std::string::npos);

  auto header = [&](const char* name) {
    auto it = run.headers.find(name);
    return it == run.headers.end() ? std::string("<absent>") : it->second;
  };
  // Only the Content-Type prefix is checked, so a charset suffix is allowed.
  EXPECT_THAT(header("Content-Type"), StartsWith("text/event-stream"));
  EXPECT_EQ(header("Connection"), "keep-alive");
  EXPECT_EQ(header("Content-Encoding"), "none");
  EXPECT_EQ(header("Cache-Control"), "no-cache");
  EXPECT_EQ(header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(header("Access-Control-Allow-Methods"), "*");
  EXPECT_EQ(header("Access-Control-Allow-Headers"), "*");
  EXPECT_EQ(header("Access-Control-Allow-Credentials"), "true");

  // The record holds the last event, written with two-space indentation.
  ASSERT_TRUE(fs::exists(run_record(run_id)));
  std::string record = read_text(run_record(run_id));
  // The record holds exactly the final workflow_end data.
  EXPECT_EQ(Json::parse(record), frames[9].data);
  EXPECT_THAT(record, StartsWith("{\n  \"input\": null,\n  \"output\": {\n    \"total\": 13,"));
}

TEST_F(WorkflowRunTest, FailuresArriveAsTheLastEventsOfTheStream) {
  // One run per case on the shared service; each case gives the expected progress lines, the
  // error_message prefix and a code that must appear in the detail.
  struct Case {
    std::string name;
    Json doc;
    Json user_input;
    std::vector<std::string> summary;
    std::string message;  // the failed workflow_end's error_message begins with this
    std::string code;     // ... and its detail names this code
  };
  Json needs_prompt =
      workflow_doc("needs-prompt", Json::array(),
                   {{"inputs", {{"prompt", {{"type", "text"}, {"user_input", true}}}}}});
  // A default of 0 is treated as no usable default, as the expected message shows.
  Json zero_default = workflow_doc(
      "zero-default", Json::array(),
      {{"inputs", {{"n", {{"type", "integer"}, {"user_input", false}, {"default_value", 0}}}}}});
  Json bad_language = workflow_doc(
      "bad-language", Json::array({code_task("ruby", "ruby", "puts 1", Json::object())}));
  Json python_raises = workflow_doc(
      "python-raises",
      Json::array(
          {code_task("div", "python", "def main(params):\n    return 1 / 0\n", Json::object())}));
  std::vector<Case> cases = {
      {"required input missing",
       needs_prompt,
       Json::object(),
       {"workflow_start null start", "node_start @@@start start", "workflow_end null failed"},
       "prompt requires user_input=True but no input is provided!",
       "WENDRAL-1104"},
      {"no usable default",
       zero_default,
       Json::object(),
       {"workflow_start null start", "node_start @@@start start", "workflow_end null failed"},
       "n user_input=False but has neither default_value nor transition payload!",
       "WENDRAL-1105"},
      {"widget refuses its inputs",
       bad_language,
       Json::object(),
       {"workflow_start null start", "node_start @@@start start", "node_end @@@start succeeded",
        "node_start ruby start", "node_end ruby failed", "workflow_end null failed"},
       "error when executing widget CodeRunnerWidget \n",
       "WENDRAL-1102"},
      {"snippet raises",
       python_raises,
       Json::object(),
       {"workflow_start null start", "node_start @@@start start", "node_end @@@start succeeded",
        "node_start div start", "node_end div failed", "workflow_end null failed"},
       "",
       "WENDRAL-1106"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunStream run = run_stream(port(), run_body(c.doc, c.user_input));
    ASSERT_EQ(run.status, 200) << run.raw;
    EXPECT_EQ(run.summary(), c.summary);
    const Json& end = run.last().data;
    EXPECT_EQ(run.last().event, "workflow_end");
    EXPECT_THAT(end["output"]["error_message"].get<std::string>(), StartsWith(c.message));
    EXPECT_THAT(end["output"]["error_message_detail"].get<std::string>(), HasSubstr(c.code));
    // Failed runs also leave a record equal to their final event.
    EXPECT_EQ(Json::parse(read_text(run_record(run.run_id()))), end);
    auto frames = run.progress();
    // Only task failures reach frame 4, the failed node_end (0 workflow_start, 1-2 @@@start, 3 the
    // task's start), whose output must carry its own error.
    if (frames.size() > 4) {
      const Json& failed_task = frames[4].data["output"];
      EXPECT_FALSE(failed_task["error_message"].get<std::string>().empty());
      EXPECT_TRUE(failed_task.contains("error_message_detail"));
    }
  }
}

TEST_F(WorkflowRunTest, RequestsThatCannotRunAreRefusedBeforeAnyStream) {
  // "type" is refused as an output name before any stream begins.
  Json reserved_output = workflow_doc("bad", Json::array(), {{"outputs", {{"type", "{{x}}"}}}});
  struct Case {
    std::string name;
    Json body;
    int status;
    std::string method = "POST";
  };
  // A node_id_map that is not an object gives 422, while every other refusal here gives 500.
  std::vector<Case> cases = {
      {"GET without a body", nullptr, 500, "GET"},
      {"reserved output name", run_body(reserved_output), 500},
      {"not a workflow", run_body(Json{{"type", "state"}, {"name", "s"}}), 500},
      {"no user_input", Json{{"workflow", quick_workflow("q")}}, 500},
      {"no workflow", Json{{"user_input", Json::object()}}, 500},
      {"node_id_map not an object", run_body(quick_workflow("q"), {{"v", 1}}, "x"), 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunStream run = run_stream(port(), c.body, {}, c.method);
    EXPECT_EQ(run.status, c.status) << run.raw;
    // Refusals are plain JSON replies with a detail member, never an event stream.
    EXPECT_TRUE(run.frames.empty());
    EXPECT_TRUE(Json::parse(run.raw).contains("detail")) << run.raw;
  }
}

// t2 carries the breakpoint and the workflow a debug_uuid that names the files kept between the
// stop and the resume.
TEST_F(WorkflowRunTest, BreakpointStopsTheStreamWithoutWorkflowEnd) {
  Json doc = workflow_doc(
      "with-breakpoint",
      Json::array({code_task("t1", "python", "def main(params):\n    return 1\n", Json::object()),
                   code_task("t2", "python", "def main(params):\n    return 2\n", Json::object(),
                             {{"breakpoint", true}}),
                   code_task("t3", "python", "def main(params):\n    return 3\n", Json::object())}),
      {{"debug_uuid", "dbg-e2e"}});
  // The service writes the debug document from the run request, as the editor's debugging
  // client; the stop clears the stopping task's flag in it.
  fs::path debug_doc = data_dir() / "BREAKPOINT_CACHE_DIR" / "dbg-e2e.json";

  // t2 is mapped to node-2; the stream stops with a breakpoint event for node-2 instead of
  // starting t2, and has no workflow_end.
  RunStream run = run_stream(port(), run_body(doc, Json::object(), {{"t2", "node-2"}}));
  EXPECT_THAT(run.summary(), ElementsAre("workflow_start null start", "node_start @@@start start",
                                         "node_end @@@start succeeded", "node_start t1 start",
                                         "node_end t1 succeeded", "breakpoint node-2 succeeded"));
  EXPECT_EQ(run.last().data["output"], (Json{{"debug_uuid", "dbg-e2e"}}));
  // A .pkl file beside the debug document keeps the stopped run's state.
  EXPECT_TRUE(fs::exists(data_dir() / "BREAKPOINT_CACHE_DIR" / "dbg-e2e.pkl"));
  Json updated = Json::parse(read_text(debug_doc));
  EXPECT_EQ(updated["workflow"]["blocks"][1]["breakpoint"], false);
  EXPECT_EQ(Json::parse(read_text(run_record(run.run_id()))), run.last().data);

  // Resumed with the same debug id: t1 is not run again, t2 runs first, the run ends as usual.
  doc["blocks"][1]["breakpoint"] = false;
  Json resume = run_body(doc, Json::object(), {{"t2", "node-2"}});
  resume["run_from_breakpoint"] = true;
  RunStream resumed = run_stream(port(), resume);
  EXPECT_THAT(resumed.summary(),
              ElementsAre("node_start node-2 start", "node_end node-2 succeeded",
                          "node_start t3 start", "node_end t3 succeeded", "node_start @@@end start",
                          "node_end @@@end succeeded", "workflow_end null succeeded"));
}

TEST_F(WorkflowRunTest, WorkflowTaskRunsAStoredWorkflow) {
  Json called = workflow_doc(
      "echo",
      Json::array({code_task("inner", "python", "def main(params):\n    return params['q'] * 2\n",
                             {{"q", "{{q}}"}})}),
      {{"inputs", {{"q", {{"type", "text"}, {"user_input", true}}}}},
       {"outputs", {{"key", "{{inner.result}}"}}}});
  httplib::Client client = service_->client();
  // The called workflow is stored under flow_id echo-flow and is reached by the caller as
  // "echo-flow/latest".
  auto saved = client.Post("/api/workflow/save",
                           Json{{"flow_id", "echo-flow"},
                                {"workflow", called},
                                {"config", Json::object()},
                                {"reactflow", Json::object()}}
                               .dump(),
                           "application/json");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->body, R"({"success":true})");

  Json caller = workflow_doc("caller",
                             Json::array({{{"type", "task"},
                                           {"name", "sub"},
                                           {"mode", "workflow"},
                                           {"workflow_id", "echo-flow/latest"},
                                           {"inputs", {{"q", "{{context.word}}"}}}}}),
                             {{"context", {{"word", "ab"}}}, {"outputs", {{"r", "{{sub.key}}"}}}});
  // The called workflow's whole event sequence appears inline between the caller's @@@start and
  // @@@end.
  RunStream run = run_stream(port(), run_body(caller));
  EXPECT_THAT(run.summary(),
              ElementsAre("workflow_start null start", "node_start @@@start start",
                          "node_end @@@start succeeded", "workflow_start null start",
                          "node_start @@@start start", "node_end @@@start succeeded",
                          "node_start inner start", "node_end inner succeeded",
                          "node_start @@@end start", "node_end @@@end succeeded",
                          "workflow_end null succeeded", "node_start @@@end start",
                          "node_end @@@end succeeded", "workflow_end null succeeded"));
  // The context word "ab" passes through q and is doubled to "abab".
  EXPECT_EQ(run.last().data["output"], (Json{{"r", "abab"}}));
}

TEST_F(WorkflowRunTest, CachedTaskIsNotCalledAgainForTheSameInputs) {
  // Each real call of the task appends one line here, so the line count counts real executions.
  fs::path calls = scratch("cache-calls.txt");
  auto doc_with = [&](int x) {
    return workflow_doc("cached-flow",
                        Json::array({code_task("count", "python",
                                               "def main(params):\n"
                                               "    with open(params['log'], 'a') as f:\n"
                                               "        f.write('call\\n')\n"
                                               "    return params['x'] * 10\n",
                                               {{"log", calls.string()}, {"x", x}},
                                               {{"properties", {{"cache", true}}}})}),
                        {{"outputs", {{"r", "{{count.result}}"}}}});
  };
  auto line_count = [&] {
    std::string text = read_text(calls);
    return std::count(text.begin(), text.end(), '\n');
  };

  // Both runs use x=4 (result 40); the second still shows node_start and node_end for count, but
  // the log gains no line.
  RunStream first = run_stream(port(), run_body(doc_with(4)));
  RunStream second = run_stream(port(), run_body(doc_with(4)));
  EXPECT_EQ(line_count(), 1);
  for (const RunStream* run : {&first, &second}) {
    EXPECT_THAT(run->summary(), ::testing::Contains("node_start count start"));
    EXPECT_THAT(run->summary(), ::testing::Contains("node_end count succeeded"));
    EXPECT_EQ(run->last().data["output"], (Json{{"r", 40}}));
  }
  // Repeated runs of one workflow share one cache file named after it.
  Json cache = Json::parse(read_text(data_dir() / "cache" / "workflow_cached-flow.json"));
  EXPECT_EQ(cache["workflow_cached-flow:count_result"], (Json{{"result", 40}}));

  // Changing x to 5 misses the cache, so the task runs again and gives 50.
  RunStream changed = run_stream(port(), run_body(doc_with(5)));
  EXPECT_EQ(line_count(), 2);
  EXPECT_EQ(changed.last().data["output"], (Json{{"r", 50}}));
}

// ---- Stream timing, queuing, hang-ups and slots ----

TEST_F(WorkflowRunTest, HeartbeatsFillSilenceAboutOncePerSecond) {
  // A task that sleeps 3.2 seconds leaves the stream silent apart from heartbeats.
  Json doc = workflow_doc(
      "sleeper", Json::array({code_task("nap", "python",
                                        "import time\ndef main(params):\n    time.sleep(3.2)\n"
                                        "    return 'woke'\n",
                                        Json::object())}));
  RunStream run = run_stream(port(), run_body(doc));
  ASSERT_EQ(run.last().event, "workflow_end");
  std::vector<const Frame*> beats;
  for (const auto& f : run.frames) {
    if (f.event == "heartbeat") beats.push_back(&f);
  }
  // 3.2 seconds of silence allows between two and four heartbeats, each an empty {} data frame
  // about a second apart (0.6 to 1.4 s).
  ASSERT_GE(beats.size(), 2u);
  EXPECT_LE(beats.size(), 4u);
  EXPECT_EQ(beats[0]->raw, "event: heartbeat\ndata: {}\n\n");
  for (std::size_t i = 1; i < beats.size(); ++i) {
    auto gap = std::chrono::duration<double>(beats[i]->at - beats[i - 1]->at).count();
    EXPECT_NEAR(gap, 1.0, 0.4);
  }
}

TEST_F(WorkflowRunTest, RunBehindTwoUnfinishedRunsIsToldItQueues) {
  fs::path flag = scratch("queue-flag");
  Tally waiting;
  std::vector<std::thread> earlier;
  std::vector<RunStream> earlier_runs(2);
  for (int i = 0; i < 2; ++i) {
    // Two earlier runs hold their stream open until the flag exists; the tally counts when each
    // reaches its wait task.
    earlier.emplace_back([&, i] {
      earlier_runs[i] = run_stream(
          port(), run_body(waiting_workflow("wait-q"), {{"flag", flag.string()}, {"done", ""}}),
          [&](const Frame& f) {
            if (f.event == "node_start" && f.data["node_id"] == "wait") waiting.add();
            return true;
          });
    });
  }
  ASSERT_TRUE(waiting.wait_for(2, 60s));
  // The third run completes while the earlier two are still waiting, so the queue notice does not
  // block it; only then is the flag created.
  RunStream third = run_stream(port(), run_body(quick_workflow("third"), {{"v", 3}}));
  touch(flag);
  for (auto& t : earlier) t.join();

  std::vector<const Frame*> told;  // what the run said before its progress, heartbeats aside
  for (const auto& f : third.frames) {
    if (f.event != "heartbeat") told.push_back(&f);
  }
  ASSERT_GE(told.size(), 2u);
  EXPECT_EQ(told[0]->event, "queuing");
  // previous_tasks counts the two unfinished runs ahead of it.
  EXPECT_EQ(told[0]->data, (Json{{"previous_tasks", 2}}));
  EXPECT_EQ(told[1]->event, "workflow_start");
  EXPECT_EQ(third.last().data["output"], (Json{{"v", 3}}));
  for (const auto& run : earlier_runs) EXPECT_EQ(run.last().data["node_status"], "succeeded");
}

TEST_F(WorkflowRunTest, ClientThatHangsUpDoesNotStopItsRun) {
  fs::path flag = scratch("hangup-flag");
  fs::path done = scratch("hangup-done");
  // The handler returns false on the wait task's node_start, closing the connection while the task
  // is still polling.
  RunStream gone = run_stream(
      port(),
      run_body(waiting_workflow("hangup"), {{"flag", flag.string()}, {"done", done.string()}}),
      [](const Frame& f) { return !(f.event == "node_start" && f.data["node_id"] == "wait"); });
  const std::string run_id = gone.run_id();
  ASSERT_FALSE(run_id.empty());
  EXPECT_NE(gone.last().event, "workflow_end");

  // The wait gives the service its next heartbeat to find the closed connection before the task is
  // released.
  std::this_thread::sleep_for(1500ms);  // the service notices the hang-up at its next heartbeat
  touch(flag);
  Json record;
  auto deadline = Clock::now() + 30s;
  // The run goes on without a client; polling the record until it shows the workflow-level
  // success, node id null, proves it finished.
  while (Clock::now() < deadline) {
    if (fs::exists(run_record(run_id))) {
      record = Json::parse(read_text(run_record(run_id)));
      if (record["node_status"] == "succeeded" && record["node_id"].is_null()) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(fs::exists(done));
  // The waiting workflow declares no outputs, so the final output is {}.
  EXPECT_EQ(record["output"], Json::object());
  EXPECT_EQ(record["node_status"], "succeeded");
  EXPECT_TRUE(record["node_id"].is_null());
}

TEST_F(WorkflowRunTest, TwoHundredConcurrentStreamsAreServed) {
  constexpr int kClients = 200;
  std::vector<RunStream> runs(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // 200 client threads each run the quick workflow with their own v=i.
      runs[i] = run_stream(port(), run_body(quick_workflow("many"), {{"v", i}}));
    });
  }
  for (auto& t : clients) t.join();
  std::set<std::string> run_ids;
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(runs[i].transport_ok);
    ASSERT_FALSE(runs[i].frames.empty());
    ASSERT_EQ(runs[i].last().event, "workflow_end") << runs[i].raw;
    EXPECT_EQ(runs[i].last().data.value("output", Json()), (Json{{"v", i}}));
    run_ids.insert(runs[i].run_id());
    // Every record ends with its run's last event, however the writes of the runs interleaved.
    EXPECT_EQ(Json::parse(read_text(run_record(runs[i].run_id()))), runs[i].last().data);
  }
  // Every run got a distinct id.
  EXPECT_EQ(run_ids.size(), static_cast<std::size_t>(kClients));
}

TEST_F(WorkflowRunTest, HundredAndFirstRunWaitsForASlotWithHeartbeats) {
  // One hundred holders fill every run slot; holder 0 waits on its own flag so exactly one slot
  // can be freed.
  constexpr int kHolders = 100;
  fs::path first_flag = scratch("slot-flag-first");
  fs::path rest_flag = scratch("slot-flag-rest");
  Tally executing;
  std::vector<RunStream> holders(kHolders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kHolders; ++i) {
    fs::path flag = i == 0 ? first_flag : rest_flag;
    threads.emplace_back([&, i, flag] {
      holders[i] = run_stream(
          port(), run_body(waiting_workflow("holder"), {{"flag", flag.string()}, {"done", ""}}),
          [&](const Frame& f) {
            if (f.event == "node_start" && f.data["node_id"] == "wait") executing.add();
            return true;
          });
    });
  }
  // Every holder must reach its wait task before the late run is sent.
  ASSERT_TRUE(executing.wait_for(kHolders, 120s)) << "the hundred runs did not all start";

  // The hundred-and-first is accepted at once but waits for a slot, its stream kept alive.
  std::mutex mutex;
  std::vector<std::string> seen_before_release;
  std::atomic<bool> released{false};
  RunStream late;
  std::thread late_thread([&] {
    late =
        run_stream(port(), run_body(quick_workflow("late"), {{"v", "late"}}), [&](const Frame& f) {
          // Until released is set, every frame the late run sees is recorded; the mutex guards the
          // vector between the two threads.
          if (!released) {
            std::lock_guard lock(mutex);
            seen_before_release.push_back(f.event);
          }
          return true;
        });
  });
  // 3.5 seconds of waiting should produce at least two heartbeats and nothing else.
  std::this_thread::sleep_for(3500ms);
  {
    std::lock_guard lock(mutex);
    released = true;
    EXPECT_GE(seen_before_release.size(), 2u);
    for (const auto& event : seen_before_release) EXPECT_EQ(event, "heartbeat");
  }
  touch(first_flag);  // one slot frees; the late run takes it
  late_thread.join();
  EXPECT_EQ(late.last().data["output"], (Json{{"v", "late"}}));
  std::vector<std::string> events;
  for (const auto& f : late.frames) {
    if (f.event != "heartbeat") events.push_back(f.event);
  }
  ASSERT_GE(events.size(), 2u);
  // After the slot frees, the late run first gets a queue notice, then workflow_start.
  EXPECT_EQ(events[0], "queuing");
  EXPECT_EQ(events[1], "workflow_start");
  for (const auto& f : late.frames) {
    if (f.event == "queuing") {
      // The notice counts the 99 holders still unfinished after holder 0 left.
      EXPECT_EQ(f.data, (Json{{"previous_tasks", kHolders - 1}}));
    }
  }

  // Releasing the rest lets all holders finish with workflow_end.
  touch(rest_flag);
  for (auto& t : threads) t.join();
  for (int i = 0; i < kHolders; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(holders[i].frames.empty());
    EXPECT_EQ(holders[i].last().event, "workflow_end");
    EXPECT_EQ(holders[i].last().data["node_status"], "succeeded");
  }
}

}  // namespace
}  // namespace wendral::testing
