// App runs in process: what the feedback form reads of each run, and what a failed turn leaves
// in its session.
#include <gtest/gtest.h>

#include <chrono>

#include "infra/config_env.h"
#include "infra/files.h"
#include "servers/app_run_service.h"
#include "servers/http/router.h"
#include "servers/project_tree.h"
#include "temp_cwd.h"

namespace wendral {
namespace {

using namespace std::chrono_literals;

class AppRunsTest : public testing::TempCwdTest {
 protected:
  void SetUp() override {
    TempCwdTest::SetUp();
    set_config_values({{"TAVRIX_PROJECT_ROOT", "data"}});
    init_project_tree();
    static http::Router* router = [] {
      auto* r = new http::Router();
      register_app_run_service(*r);
      return r;
    }();
    router_ = router;
  }

  http::Response post(const std::string& path, const Json& body) {
    http::Request request;
    request.method = "POST";
    request.path = path;
    request.body = dumps(body);
    http::Response response;
    router_->dispatch(request, response);
    return response;
  }

  // The frames of a run stream up to its end.
  std::vector<http::SseFrame> drain(const http::Response& response) {
    std::vector<http::SseFrame> frames;
    EXPECT_TRUE(response.stream) << response.body;
    if (!response.stream) return frames;
    http::SseFrame frame;
    for (int idle = 0; idle < 60;) {
      auto status = response.stream->pop(frame, 1000ms);
      if (status == http::EventQueue::PopStatus::closed) break;
      if (status == http::EventQueue::PopStatus::timeout) {
        ++idle;
        continue;
      }
      frames.push_back(frame);
    }
    return frames;
  }

  http::Router* router_ = nullptr;
};

TEST_F(AppRunsTest, RunsAreRecordedForTheFeedbackForm) {
  http::Response opened = post("/api/app/init_bot", {{"automata", parse_json(R"({
      "type": "automata", "initial": "ask",
      "blocks": {"ask": {"render": {"text": "?", "buttons": [{"content": "Go", "on_click": "go"}]},
                         "transitions": {"go": {"target": "next"}}},
                 "next": {"inputs": {"x": {"type": "text", "name": "x", "user_input": true}},
                          "render": {"text": "{{x}}"}}}})")}});
  const std::string session = parse_json(opened.body)["session_id"];

  auto frames = drain(post("/api/app/run", {{"session_id", session}, {"messageType", -1}}));
  ASSERT_FALSE(frames.empty());
  const std::string first = frames.back().data["task_id"];
  std::optional<Json> record = get_runtime_data(first);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["automata"]["initial"], "ask");
  EXPECT_EQ((*record)["sess_state"]["message_count"], 1);
  EXPECT_EQ((*record)["event_data"]["session_id"], session);
  EXPECT_EQ((*record)["event_data"]["messageType"], -1);
  EXPECT_EQ((*record)["runtime_error"], Json::object());

  // The button leads to a state whose input nobody filled: the turn fails.
  frames = drain(
      post("/api/app/run",
           {{"session_id", session}, {"messageType", 22}, {"buttonId", "MESSAGE_0_BUTTON_0"}}));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().event, "state_exit");
  const std::string failed = frames.back().data["task_id"];
  record = get_runtime_data(failed);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["runtime_error"]["error_code"], "WENDRAL-1104");
  EXPECT_EQ((*record)["runtime_error"]["trace_id"], failed);
  // The failed turn keeps the state it moved to, but sent no reply.
  EXPECT_EQ((*record)["sess_state"]["current_state"], "next");
  EXPECT_EQ((*record)["sess_state"]["message_count"], 1);
  // The session shows through every record of it.
  EXPECT_EQ((*get_runtime_data(first))["sess_state"]["current_state"], "next");

  EXPECT_FALSE(get_runtime_data("no-such-run"));
  // The run record on disk holds both runs.
  EXPECT_EQ(read_json_file(fs::path(APP_RUNS_SAVE_ROOT) / session / "runtime_data.json").size(),
            2u);
}

}  // namespace
}  // namespace wendral
