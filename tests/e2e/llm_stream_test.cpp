// A streamed GPT task through the real binary: the workflow run's event stream carries the growing
// reply in "node_running" frames while the model server is still sending, and a client that hangs
// up does not stop the task. The model server is the loopback fake of the chat completions API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "event_stream_client.h"
#include "fakes/fake_openai.h"
#include "infra/json.h"
#include "service_process.h"

namespace wendral::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

Json chat_workflow() {
  return {{"type", "workflow"},
          {"name", "chat"},
          {"blocks", Json::array({Json{{"type", "task"},
                                       {"name", "chat"},
                                       {"mode", "widget"},
                                       {"widget_class_name", "GPTWidget"},
                                       {"inputs", {{"user_prompt", "{{q}}"}, {"stream", true}}}}})},
          {"inputs", {{"q", {{"type", "text"}, {"user_input", true}}}}},
          {"outputs", {{"reply", "{{chat.reply}}"}}}};
}

Json run_body() {
  return {{"workflow", chat_workflow()}, {"user_input", {{"q", "greet me"}}}};
}

class LlmStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    openai_ = new FakeOpenAI();
    tmp_ = new TempDir();
    service_ = new ServiceProcess(
        {.data_dir = tmp_->path() / "data",
         .env = {{"OPENAI_API_KEY", "sk-e2e"}, {"OPENAI_BASE_URL", openai_->base_url()}}});
    ASSERT_TRUE(service_->start()) << service_->output();
  }
  static void TearDownTestSuite() {
    delete service_;
    delete tmp_;
    delete openai_;
  }
  static fs::path run_record(const std::string& run_id) {
    return tmp_->path() / "data/data/runs/workflow" / run_id / "runtime_data.json";
  }

  static FakeOpenAI* openai_;
  static TempDir* tmp_;
  static ServiceProcess* service_;
};

FakeOpenAI* LlmStreamTest::openai_ = nullptr;
TempDir* LlmStreamTest::tmp_ = nullptr;
ServiceProcess* LlmStreamTest::service_ = nullptr;

std::vector<std::string> stream_outputs(const EventStream& stream) {
  std::vector<std::string> out;
  for (const Frame& f : stream.frames)
    if (f.event == "node_running") out.push_back(f.data["output"]["stream_output"]);
  return out;
}

TEST_F(LlmStreamTest, TheGrowingReplyReachesTheClientWhileTheModelIsStillSending) {
  // The last delta is held back until the first "node_running" frame has reached this client,
  // so the run can finish only if frames travel while the model server is still sending.
  openai_->script({.deltas = {"Hel", "lo", " there"}, .hold_last = true});
  EventStream run = read_event_stream(service_->port(), "POST", "/api/workflow/run", run_body(),
                                      60s, [](const Frame& f) {
                                        if (f.event == "node_running") openai_->release_last();
                                        return true;
                                      });
  ASSERT_TRUE(run.transport_ok);
  ASSERT_EQ(run.status, 200) << run.raw;
  EXPECT_FALSE(openai_->hold_timed_out());
  EXPECT_THAT(stream_outputs(run), ElementsAre("Hel", "Hello", "Hello there"));
  const Frame& last = run.frames.back();
  EXPECT_EQ(last.event, "workflow_end");
  EXPECT_EQ(last.data["node_status"], "succeeded");
  EXPECT_EQ(last.data["output"], (Json{{"reply", "Hello there"}}));
  EXPECT_EQ(openai_->calls().back().body["messages"][1]["content"], "greet me");
}

TEST_F(LlmStreamTest, AClientThatHangsUpDoesNotStopTheWidget) {
  openai_->script({.deltas = {"one", " two", " three"}, .hold_last = true});
  EventStream gone =
      read_event_stream(service_->port(), "POST", "/api/workflow/run", run_body(), 60s,
                        [](const Frame& f) { return f.event != "node_running"; });
  std::string run_id;
  for (const Frame& f : gone.frames)
    if (f.data.is_object() && f.data["task_id"].is_string()) run_id = f.data["task_id"];
  ASSERT_FALSE(run_id.empty()) << gone.raw;

  std::this_thread::sleep_for(1500ms);  // the service notices the hang-up at its next heartbeat
  openai_->release_last();
  Json record;
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    if (!fs::exists(run_record(run_id))) continue;
    record = Json::parse(read_text(run_record(run_id)));
    if (record["node_status"] == "succeeded" && record["node_id"].is_null()) break;
  }
  EXPECT_EQ(record["node_status"], "succeeded") << dumps(record);
  EXPECT_EQ(record["output"], (Json{{"reply", "one two three"}}));
}

}  // namespace
}  // namespace wendral::testing
