// The sessions' bounds: idle sessions expire, the least recently used go beyond the count, the
// feedback form keeps the most recent runs, and a dropped session's values are released.
#include "servers/app_sessions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "infra/json_values.h"
#include "utils/automata_load.h"

namespace wendral {
namespace {

using namespace std::chrono_literals;

Automata tiny_automata() {
  return load_automata(parse_json(R"({"type": "automata", "initial": "a",
                                     "blocks": {"a": {"render": {"text": "hi"}}}})"));
}

class AppSessionsTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
  AppSessions sessions{{.idle = 1h, .max_sessions = 3, .max_runs = 2}, [this] { return now; }};
};

TEST_F(AppSessionsTest, LeastRecentlyUsedSessionsGoBeyondTheCount) {
  for (const char* id : {"s1", "s2", "s3"}) sessions.add(id, tiny_automata());
  // Using s1 makes s2 the least recently used.
  ASSERT_TRUE(sessions.snapshot("s1"));
  sessions.add("s4", tiny_automata());
  EXPECT_EQ(sessions.session_count(), 3u);
  EXPECT_FALSE(sessions.snapshot("s2"));
  EXPECT_TRUE(sessions.snapshot("s1"));
  EXPECT_TRUE(sessions.snapshot("s4"));
}

TEST_F(AppSessionsTest, IdleSessionsExpireAndReleaseTheirValues) {
  sessions.add("idle", tiny_automata());
  SessionState state;
  state.value_scope = std::make_shared<ValueScope>();
  std::weak_ptr<ValueScope> scope = state.value_scope;
  sessions.store("idle", std::move(state));
  now += 30min;
  sessions.add("busy", tiny_automata());
  EXPECT_EQ(sessions.session_count(), 2u);
  EXPECT_FALSE(scope.expired());

  now += 45min;  // "idle" unused for 75 minutes, "busy" for 45
  ASSERT_TRUE(sessions.snapshot("busy"));
  EXPECT_FALSE(sessions.snapshot("idle"));
  EXPECT_EQ(sessions.session_count(), 1u);
  EXPECT_TRUE(scope.expired());
  // Storing into a dropped session (a run that outlived it) does not bring it back.
  sessions.store("idle", SessionState{});
  EXPECT_FALSE(sessions.snapshot("idle"));
}

TEST_F(AppSessionsTest, TheFeedbackFormKeepsTheMostRecentRuns) {
  sessions.add("s", tiny_automata());
  for (const char* run : {"r1", "r2", "r3"}) sessions.record_run(run, "s", Json{{"run", run}});
  sessions.set_runtime_error("r1", Json{{"msg", "gone anyway"}});
  EXPECT_EQ(sessions.run_count(), 2u);
  EXPECT_FALSE(sessions.runtime_data("r1"));
  std::optional<Json> latest = sessions.runtime_data("r3");
  ASSERT_TRUE(latest);
  EXPECT_EQ((*latest)["event_data"]["run"], "r3");
  EXPECT_EQ((*latest)["automata"]["initial"], "a");
  EXPECT_TRUE((*latest)["sess_state"].is_null());
}

}  // namespace
}  // namespace wendral
