// A turn whose "ALWAYS" transitions never stop, through the real binary: it fails at the round
// limit like any failed turn (a failed "state_exit" naming the loop and the setting), the session
// stays usable, and the app run list moves on to the next session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "event_stream_client.h"
#include "fakes/json_client.h"
#include "service_process.h"

namespace wendral::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// "spin" and "spun" lead into each other unless the user's word is "stop"; "hello" just answers.
const char* kSpinningApp = R"({
  "type": "automata", "initial": "ask",
  "blocks": {
    "ask": {"render": {"text": "say something"},
            "transitions": {"CHAT": {"target": "spin", "target_inputs": {"word": "{{payload.text}}"}}}},
    "spin": {"inputs": {"word": {"type": "text", "name": "word"}},
             "outputs": {"word": "{{word}}"},
             "transitions": {"ALWAYS": [{"target": "ask", "condition": "{{word == 'stop'}}"},
                                        {"target": "spun"}]}},
    "spun": {"transitions": {"ALWAYS": {"target": "spin", "target_inputs": {"word": "{{spin.word}}"}}}}
  }})";

const char* kHelloApp = R"({"type": "automata", "initial": "hello",
  "blocks": {"hello": {"render": {"text": "hello"}}}})";

class AppTurnLimitTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.start()) << service_.output(); }

  std::string open_session(const char* app) {
    auto client = service_.client();
    JsonReply reply = post_json(client, "/api/app/init_bot", {{"automata", parse_json(app)}});
    EXPECT_EQ(reply.status, 200) << reply.text;
    return reply.body.value("session_id", std::string());
  }
  EventStream run(const Json& body) {
    return read_event_stream(service_.port(), "POST", "/api/app/run", body, 60s);
  }

  TempDir tmp_;
  ServiceProcess service_{
      {.data_dir = tmp_.path() / "data", .env = {{"WENDRAL_MAX_TURN_ROUNDS", "40"}}}};
};

TEST_F(AppTurnLimitTest, AnEndlessTurnFailsAtTheLimitAndNothingWaitsBehindIt) {
  const std::string spinning = open_session(kSpinningApp);
  EventStream intro = run({{"session_id", spinning}, {"messageType", -1}});
  ASSERT_EQ(intro.frames.back().event, "state_exit") << intro.raw;
  EXPECT_EQ(intro.frames.back().data["node_status"], "succeeded");

  EventStream endless =
      run({{"session_id", spinning}, {"messageType", 1}, {"message", "go round"}});
  ASSERT_FALSE(endless.frames.empty()) << endless.raw;
  const Frame& exit = endless.frames.back();
  ASSERT_EQ(exit.event, "state_exit") << endless.raw;
  EXPECT_EQ(exit.data["node_status"], "failed");
  const std::string message = exit.data["output"]["error_message"];
  EXPECT_THAT(message, HasSubstr("ran 40 states"));
  EXPECT_THAT(message, HasSubstr("\"spin\" → \"spun\" → \"spin\""));
  EXPECT_THAT(message, HasSubstr("WENDRAL_MAX_TURN_ROUNDS"));
  int states = 0;
  for (const auto& f : endless.frames) states += f.event == "state_end";
  EXPECT_EQ(states, 40);

  // The run list moved on: another session answers at once.
  const std::string other = open_session(kHelloApp);
  EventStream hello = run({{"session_id", other}, {"messageType", -1}});
  ASSERT_EQ(hello.frames.back().event, "state_exit") << hello.raw;
  EXPECT_EQ(hello.frames.back().data["server_message"]["text"], "hello");

  // The looping session still takes turns: a word that ends the loop brings it back to "ask".
  EventStream stop = run({{"session_id", spinning}, {"messageType", 1}, {"message", "stop"}});
  ASSERT_EQ(stop.frames.back().event, "state_exit") << stop.raw;
  EXPECT_EQ(stop.frames.back().data["node_status"], "succeeded");
  EXPECT_EQ(stop.frames.back().data["server_message"]["text"], "say something");
}

}  // namespace
}  // namespace wendral::testing
