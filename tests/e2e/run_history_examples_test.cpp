// A workflow's run history and the shipped examples, through the real binary: runs that name
// their workflow are listed newest first with their inputs, status and duration, page by page,
// and each opens whole with its timeline (cache hits marked); request-derived names are refused.
// Every example is copied into the project tree, and each offline one runs as shipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "code_task.h"
#include "event_stream_client.h"
#include "fakes/json_client.h"
#include "infra/files.h"
#include "infra/json.h"
#include "service_process.h"

namespace wendral::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One service process and one temporary folder serve every test in the suite, so stored runs and
// copied examples carry over from test to test. Each test uses flow ids of its own so that one
// test's history does not reach another's.
class RunHistoryExamplesTest : public ::testing::Test {
 protected:
  // The service's data folder lies inside tmp_, so the recursive search for a stored history.json
  // further down finds the service's run records. The assertion prints the child's captured output
  // when it never answers.
  static void SetUpTestSuite() {
    tmp_ = new TempDir();
    service_ = new ServiceProcess({.data_dir = tmp_->path() / "wendral"});
    ASSERT_TRUE(service_->start()) << service_->output();
  }
  // The service is deleted before the folder, so the process is stopped (SIGTERM, then SIGKILL)
  // before its data folder is removed.
  static void TearDownTestSuite() {
    delete service_;
    delete tmp_;
  }
  // Each call takes a new client from the service, so no two requests share a client object.
  static JsonReply post(const std::string& path, const Json& body) {
    auto client = service_->client();
    return post_json(client, path, body);
  }
  // Reads the whole server-sent event stream of a POST, waiting up to 60 seconds.
  static EventStream stream(const std::string& path, const Json& body) {
    return read_event_stream(service_->port(), "POST", path, body, 60s);
  }
  // The stream must hold at least one frame, because back() on an empty vector is undefined.
  static const Frame& last(const EventStream& s) { return s.frames.back(); }

  static TempDir* tmp_;
  static ServiceProcess* service_;
};

TempDir* RunHistoryExamplesTest::tmp_ = nullptr;
ServiceProcess* RunHistoryExamplesTest::service_ = nullptr;

// The python snippet returns the input v and raises for "boom", so one run of the history fails.
// The flag sets the block's cache property and also changes the workflow name.
Json echo_workflow(bool cache = false) {
  Json task = code_task("echo", "python",
                        "def main(params):\n    if params['v'] == 'boom':\n        raise ValueError('boom')\n"
                        "    return params['v']\n",
                        {{"v", "{{v}}"}});
  task["properties"] = {{"cache", cache}};
  return {{"type", "workflow"},
          {"name", cache ? "cached_echo" : "echo"},
          {"inputs", {{"v", {{"type", "text"}, {"user_input", true}}}}},
          {"blocks", Json::array({task})},
          {"outputs", {{"out", "{{echo.result}}"}}}};
}

TEST_F(RunHistoryExamplesTest, RunsOfAWorkflowAreListedNewestFirstAndOpenWhole) {
  // Four runs under flow-a, of which the third fails. The order in which they are submitted is
  // what the newest-first check below relies on.
  for (const std::string v : {"one", "two", "boom", "three"}) {
    EventStream run = stream("/api/workflow/run", {{"workflow", echo_workflow()},
                                                   {"user_input", {{"v", v}}},
                                                   {"flow_id", "flow-a"}});
    // This is the HTTP status of the stream. The "boom" run passes this check too, so a failed run
    // still answers 200.
    ASSERT_EQ(run.status, 200) << run.raw;
  }
  // Runs of another workflow, or of no stored one, are not in this history.
  stream("/api/workflow/run", {{"workflow", echo_workflow()}, {"user_input", {{"v", "x"}}},
                               {"flow_id", "flow-b"}});
  // This run names no flow_id. Neither it nor the flow-b run may count toward flow-a's total of 4.
  stream("/api/workflow/run", {{"workflow", echo_workflow()}, {"user_input", {{"v", "y"}}}});

  // The default page, with no offset or limit, is expected to hold all four runs.
  JsonReply page = post("/api/workflow/run_history", {{"flow_id", "flow-a"}});
  ASSERT_EQ(page.status, 200) << page.text;
  EXPECT_EQ(page.body["total"], 4);
  std::vector<std::string> inputs, statuses;
  for (const Json& row : page.body["data"]) {
    inputs.push_back(row["inputs"]["v"]);
    statuses.push_back(row["status"]);
    EXPECT_GE(row["duration"].get<double>(), 0.0);
    EXPECT_LE(row["start_time"].get<double>(), row["finish_time"].get<double>());
    // History rows are summaries, and the event timeline appears only in the full record.
    EXPECT_FALSE(row.contains("events"));
  }
  // The submission order was one, two, boom, three, so newest first reverses it.
  EXPECT_THAT(inputs, ElementsAre("three", "boom", "two", "one"));
  EXPECT_THAT(statuses, ElementsAre("succeeded", "failed", "succeeded", "succeeded"));

  // An offset of 1 skips the newest run ("three"), and a limit of 2 keeps the next two, "boom"
  // then "two".
  JsonReply second = post("/api/workflow/run_history", {{"flow_id", "flow-a"}, {"offset", 1}, {"limit", 2}});
  ASSERT_EQ(second.body["data"].size(), 2u);
  EXPECT_EQ(second.body["data"][0]["inputs"]["v"], "boom");
  EXPECT_EQ(second.body["data"][1]["inputs"]["v"], "two");
  EXPECT_EQ(post("/api/workflow/run_history", {{"flow_id", "flow-b"}}).body["total"], 1);
  // A flow id that was never run is not an error: it gives an empty page with total 0.
  EXPECT_EQ(post("/api/workflow/run_history", {{"flow_id", "never-run"}}).body,
            (Json{{"data", Json::array()}, {"total", 0}}));

  // One run whole: its inputs, outputs and the timeline without progress reports.
  const std::string run_id = page.body["data"][0]["run_id"];
  // Row 0 is the newest run, whose input was "three".
  JsonReply record = post("/api/workflow/run_record", {{"run_id", run_id}});
  ASSERT_EQ(record.status, 200) << record.text;
  const Json& data = record.body["data"];
  EXPECT_EQ(data["flow_id"], "flow-a");
  EXPECT_EQ(data["inputs"], (Json{{"v", "three"}}));
  EXPECT_EQ(data["outputs"], (Json{{"out", "three"}}));
  std::vector<std::string> timeline;
  // Workflow-level events have no string node_id, and they are written as "-".
  for (const Json& e : data["events"]) {
    timeline.push_back(e["event"].get<std::string>() + " " +
                       (e["node_id"].is_string() ? e["node_id"].get<std::string>() : "-"));
  }
  // Eight events in all: workflow_start and workflow_end wrap a start/end pair for the built-in
  // @@@start node, then the echo block, then @@@end. No progress reports appear.
  EXPECT_THAT(timeline, ElementsAre("workflow_start -", "node_start @@@start", "node_end @@@start",
                                    "node_start echo", "node_end echo", "node_start @@@end",
                                    "node_end @@@end", "workflow_end -"));
  // Index 4 is "node_end echo" in the timeline above. An uncached run carries no "cached" member.
  EXPECT_EQ(data["events"][4]["output"], (Json{{"result", "three"}}));
  EXPECT_FALSE(data["events"][4].contains("cached"));

  // The failed run keeps the error as its outputs.
  JsonReply failed = post("/api/workflow/run_record", {{"run_id", page.body["data"][1]["run_id"]}});
  // Row 1 of the page is the "boom" run.
  EXPECT_THAT(failed.body["data"]["outputs"]["error_message"].get<std::string>(), HasSubstr("boom"));

  // A record left "running" by a studio that stopped mid-run reads as interrupted.
  std::filesystem::path kept;
  // The stored record is found by its folder name, which equals run_id, together with the
  // history.json inside it. The search starts at tmp_, so the test does not need to know the
  // folder layout under the data folder.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp_->path()))
    if (entry.path().filename() == "history.json" && entry.path().parent_path().filename() == run_id)
      kept = entry.path();
  ASSERT_FALSE(kept.empty());
  Json cut = read_json_file(kept);
  // A run id of 32 'c' characters, the same length as the 32-character id in the not-found case
  // below.
  const std::string cut_id(32, 'c');
  cut["run_id"] = cut_id;
  cut["status"] = "running";
  cut["start_time"] = 1000.0;
  cut["finish_time"] = nullptr;
  // The copy goes into a sibling of the real run's folder, so it sits where the service keeps its
  // run folders.
  const std::filesystem::path cut_folder = kept.parent_path().parent_path() / cut_id;
  std::filesystem::create_directories(cut_folder);
  write_file_atomic(cut_folder / "history.json", dumps(cut));
  // The record says "running" and has no finish time, but no such run is active in the service, so
  // the service reports it as interrupted.
  EXPECT_EQ(post("/api/workflow/run_record", {{"run_id", cut_id}}).body["data"]["status"],
            "interrupted");
}

// Two identical runs of the cached workflow with the same input, so the second run should find the
// stored result.
TEST_F(RunHistoryExamplesTest, ACacheHitIsMarkedInTheTimeline) {
  for (int i = 0; i < 2; ++i) {
    stream("/api/workflow/run", {{"workflow", echo_workflow(true)}, {"user_input", {{"v", "same"}}},
                                 {"flow_id", "flow-cached"}});
  }
  JsonReply page = post("/api/workflow/run_history", {{"flow_id", "flow-cached"}});
  ASSERT_EQ(page.body["data"].size(), 2u);
  // Returns the echo node_end event from a row's full record, or an empty Json when the record has
  // no such event.
  auto echo_end = [&](const Json& row) {
    Json events = post("/api/workflow/run_record", {{"run_id", row["run_id"]}}).body["data"]["events"];
    for (const Json& e : events) {
      if (e["event"] == "node_end" && e["node_id"] == "echo") return e;
    }
    return Json();
  };
  // Row 0 is the newer run, which took the stored result. Row 1 is the first run, which computed
  // it.
  EXPECT_EQ(echo_end(page.body["data"][0]).value("cached", false), true);
  EXPECT_EQ(echo_end(page.body["data"][1]).value("cached", false), false);
}

TEST_F(RunHistoryExamplesTest, NamesFromRequestsStayInTheirFolders) {
  struct Case {
    const char* path;
    Json body;
    int status;
  };
  // A flow id that is "..", contains a slash or is empty gives 400. A limit outside 1 to 100 or a
  // negative offset also gives 400. A run id or example id that escapes its folder gives 400. A
  // well-formed run id with no record, or an unknown example id, gives 404.
  const Case cases[] = {
      {"/api/workflow/run_history", {{"flow_id", ".."}}, 400},
      {"/api/workflow/run_history", {{"flow_id", "a/b"}}, 400},
      {"/api/workflow/run_history", {{"flow_id", ""}}, 400},
      {"/api/workflow/run_history", {{"flow_id", "f"}, {"limit", 0}}, 400},
      {"/api/workflow/run_history", {{"flow_id", "f"}, {"limit", 101}}, 400},
      {"/api/workflow/run_history", {{"flow_id", "f"}, {"offset", -1}}, 400},
      {"/api/workflow/run_record", {{"run_id", "../../settings.json"}}, 400},
      {"/api/workflow/run_record", {{"run_id", std::string(32, 'a')}}, 404},
      {"/api/workflow/run", {{"workflow", echo_workflow()}, {"user_input", Json::object()},
                             {"flow_id", "../escape"}}, 400},
      {"/api/examples/use", {{"id", "../text-pipeline"}}, 400},
      {"/api/examples/use", {{"id", "no-such-example"}}, 404},
  };
  for (const Case& c : cases) {
    JsonReply reply = post(c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.path << " " << c.body.dump() << " " << reply.text;
  }
  EXPECT_EQ(post("/api/workflow/run_history", {{"flow_id", "f"}, {"limit", 0}}).body["detail"],
            "limit must be between 1 and 100");
  // The refused run with flow_id "../escape" created no folder beside the run folders.
  EXPECT_FALSE(fs::exists(tmp_->path() / "wendral/data/runs/escape"));
}

TEST_F(RunHistoryExamplesTest, EveryExampleIsCopiedAndTheOfflineOnesRunAsShipped) {
  auto client = service_->client();
  JsonReply listed = get(client, "/api/examples");
  ASSERT_EQ(listed.status, 200) << listed.text;
  std::map<std::string, Json> examples;
  for (const Json& e : listed.body["data"]) examples[e["id"]] = e;
  // Exactly three examples are listed. model-chat needs a server, and its description names
  // OPENAI_BASE_URL.
  ASSERT_THAT(examples.size(), 3u);
  EXPECT_TRUE(examples["model-chat"]["needs_server"]);
  EXPECT_THAT(examples["model-chat"]["description"].get<std::string>(), HasSubstr("OPENAI_BASE_URL"));

  // std::map visits the ids in sorted order.
  for (const auto& [id, example] : examples) {
    const std::string type = example["type"];
    JsonReply used = post("/api/examples/use", {{"id", id}});
    ASSERT_EQ(used.status, 200) << used.text;
    // The copy has an id of its own in the project tree, which is what the lookups below use.
    const std::string item = used.body["data"]["id"];
    EXPECT_EQ(used.body["data"]["name"], example["name"]);
    // The copy is an item of the project tree like any other.
    JsonReply items = post("/api/list", {{"type", type}});
    bool found = false;
    for (const Json& row : items.body["data"]) {
      // found keeps the result for the last row that has the copy's id, and is true only when that
      // row's name matches the example's.
      if (row["id"] == item) found = row["metadata"]["name"] == example["name"];
    }
    EXPECT_TRUE(found) << items.text;
    // Examples that need a server are only copied, not run.
    if (example["needs_server"].get<bool>()) continue;

    // The workflow document is fetched under the copy's id and run as stored. Every offline
    // workflow example is expected to give this one output.
    if (type == "workflow") {
      Json doc = post("/api/workflow/get_tavrix", {{"flow_id", item}}).body["data"];
      EventStream run = stream("/api/workflow/run", {{"workflow", doc}, {"user_input", Json::object()},
                                                     {"flow_id", item}});
      ASSERT_EQ(last(run).event, "workflow_end") << run.raw;
      EXPECT_EQ(last(run).data["node_status"], "succeeded") << run.raw;
      EXPECT_EQ(last(run).data["output"],
                (Json{{"count", 6}, {"summary", "SUMMARY: 6 WORDS, THE LONGEST IS SMALL"}}));
    } else {
      Json automata = post("/api/app/get_automata", {{"app_id", item}}).body["data"];
      JsonReply session = post("/api/app/init_bot", {{"automata", automata}});
      const std::string sid = session.body["session_id"];
      EventStream hello = stream("/api/app/run", {{"session_id", sid}, {"messageType", -1}});
      EXPECT_EQ(last(hello).data["server_message"]["text"], "Welcome to the quiz! Your score is 0.");
      EventStream answered = stream("/api/app/run", {{"session_id", sid}, {"messageType", 22},
                                                     {"buttonId", "MESSAGE_0_BUTTON_0"},
                                                     {"form_data", {{"answer", "42"}}}});
      EXPECT_EQ(last(answered).data["server_message"]["text"], "Right, 42! Score: 1.") << answered.raw;
    }
  }
  // A second copy of an example gets a name of its own.
  JsonReply again = post("/api/examples/use", {{"id", "text-pipeline"}});
  EXPECT_EQ(again.body["data"]["name"], "Text pipeline (2)");
}

}  // namespace
}  // namespace wendral::testing
