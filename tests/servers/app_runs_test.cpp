// App runs in process: what the feedback form reads of each run, and what a failed turn leaves
// in its session.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "infra/config_env.h"
#include "infra/files.h"
#include "servers/app_run_service.h"
#include "servers/app_sessions.h"
#include "servers/http/router.h"
#include "servers/project_tree.h"
#include "servers/run_streams.h"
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

// Resident memory of the process in MiB.
double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Many turns across many sessions leave no per-turn residue: finished runs leave the run list
// and the record writer, the feedback form keeps a bounded number of runs, and the memory of the
// process stops growing once every session has run.
TEST_F(AppRunsTest, TenThousandTurnsAcrossAThousandSessionsStayBounded) {
  constexpr int kSessions = 1000;
  // Sanitized builds run a fifth of the turns (still past the run list's bound): at their speed
  // the whole would outlast the test's time limit, and the memory figure only counts without them.
  constexpr int kTurns = kSanitized ? 2000 : 10000;
  const Json automata = parse_json(R"({
      "type": "automata", "initial": "greet",
      "blocks": {"greet": {"render": {"text": "hello", "buttons": [{"content": "Go", "on_click": "go"}]},
                           "transitions": {"go": {"target": "greet"}}}}})");
  std::vector<std::string> sessions;
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(
        parse_json(post("/api/app/init_bot", {{"automata", automata}}).body)["session_id"]);
  }
  const std::size_t runs_before = app_sessions().run_count();
  double rss_at_2000 = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int turn = 0; turn < kTurns; ++turn) {
    auto frames = drain(
        post("/api/app/run", {{"session_id", sessions[turn % kSessions]}, {"messageType", -1}}));
    ASSERT_FALSE(frames.empty());
    ASSERT_TRUE(frames.back().data.contains("server_message")) << frames.back().data;
    if (turn + 1 == 2000) rss_at_2000 = resident_mib();  // the last turn when sanitized
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rss_at_end = resident_mib();
  std::cout << "turns: " << kTurns << " in " << seconds << " s; resident memory after 2000 turns "
            << rss_at_2000 << " MiB, after " << kTurns << " turns " << rss_at_end << " MiB\n";

  EXPECT_GE(app_sessions().session_count(), static_cast<std::size_t>(kSessions));
  EXPECT_LE(app_sessions().session_count(), AppSessionBounds{}.max_sessions);
  EXPECT_EQ(app_sessions().run_count(), AppSessionBounds{}.max_runs);
  EXPECT_GT(runs_before + kTurns, AppSessionBounds{}.max_runs);
  // The last run leaves the list just after its stream closed.
  for (int i = 0; i < 100 && app_run_list().size() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(app_run_list().size(), 0u);
  RunRecords::Stats records = RunRecords::shared().stats();
  EXPECT_EQ(records.waiting, 0u);
  EXPECT_LE(records.layouts, kMaxRecordLayouts);
  // Each session's record holds its ten runs.
  EXPECT_EQ(read_json_file(app_session_record_path(sessions[7])).size(),
            static_cast<std::size_t>(kTurns / kSessions));
  // Sanitizers hold freed memory back on purpose; the figure means something only without them.
  if (!kSanitized) EXPECT_LT(rss_at_end - rss_at_2000, 16.0);
}

}  // namespace
}  // namespace wendral
