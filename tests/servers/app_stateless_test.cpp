// The stateless API's answers for busy, late and failing steps, and the X bot conversion.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "runners/thread_pool.h"
#include "servers/http/response.h"
#include "servers/stateless_app_service.h"
#include "utils/automata_load.h"
#include "utils/x_bot.h"

namespace wendral {
namespace {

using namespace std::chrono_literals;

// A gate the pool's jobs wait at until the test opens it.
class Gate {
 public:
  // Sets the flag under the mutex before notifying, so a waiter between its predicate check and
  // its sleep cannot miss the change. notify_all releases every job parked at the gate: here both
  // the running step and the queued one.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // The predicate form returns at once if the gate is already open and goes back to sleep on
  // spurious wakeups.
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Only ever goes from false to true; a Gate is opened once and not reset.
  bool open_ = false;
};

// The detail and status of the HttpError that `answer` throws; {0, null} when it throws none.
std::pair<int, Json> http_error_of(const std::function<void()>& answer) {
  // Only HttpError is caught, so any other exception escapes to gtest and fails the test rather
  // than being reported as a status.
  try {
    answer();
  } catch (const http::HttpError& error) {
    return {error.status(), error.detail()};
  }
  // A step that unexpectedly succeeds shows up as status 0 in the EXPECT_EQ, not as a passing
  // check.
  return {0, nullptr};
}

// The pool has one thread and max_waiting 0. The test shows that the first step runs, a second one
// queues, and a third is refused with 503 while both are held at the gate.
TEST(StatelessStep, BusyLateAndFailingStepsGetTheirAnswers) {
  Gate gate;
  std::atomic<int> started{0};
  ThreadPool pool({.threads = 1, .max_waiting = 0});
  auto blocking = [&] {
    ++started;
    gate.wait();
    return Json("done");
  };
  auto held =
      std::async(std::launch::async, [&] { return await_stateless_step(pool, blocking, 10s); });
  while (started < 1) std::this_thread::sleep_for(1ms);
  auto waiting =
      std::async(std::launch::async, [&] { return await_stateless_step(pool, blocking, 10s); });
  while (pool.waiting() < 1) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(http_error_of([&] { await_stateless_step(pool, blocking, 10s); }),
            (std::pair<int, Json>{503, "Server is too busy"}));
  // The running step finishes, the pool's only thread takes the queued one, and both futures yield
  // "done".
  gate.open();
  EXPECT_EQ(held.get(), "done");
  EXPECT_EQ(waiting.get(), "done");

  // A step that does not answer in time is given up; it still runs to its end.
  std::atomic<bool> finished{false};
  auto slow = [&] {
    std::this_thread::sleep_for(100ms);
    finished = true;
    return Json();
  };
  // The 1ms limit is far below slow's 100ms sleep, so the await answers 408 while slow keeps
  // running. The test then waits for finished: the pool has a single thread, and the failing step
  // would otherwise queue behind slow.
  EXPECT_EQ(http_error_of([&] { await_stateless_step(pool, slow, 1ms); }),
            (std::pair<int, Json>{408, "Request timeout"}));
  while (!finished) std::this_thread::sleep_for(1ms);

  // The exception's what() text is appended to the 500 detail, giving "Internal server error:
  // boom".
  auto failing = []() -> Json { throw std::runtime_error("boom"); };
  EXPECT_EQ(http_error_of([&] { await_stateless_step(pool, failing, 10s); }),
            (std::pair<int, Json>{500, "Internal server error: boom"}));
}

// The sample's creation_date is today's date, so the test takes it from the payload. It checks
// only its ten-character length, then copies it into both creation_date fields of the expected
// document.
TEST(XBot, SampleTweetIsADefaultTweetOfToday) {
  Json tweet = parse_json(x_sample_payload_text());
  std::string date = tweet["creation_date"];
  EXPECT_EQ(date.size(), 10u);
  Json expected = parse_json(R"({"tweet_id": "tweet_id_123", "creation_date": "", "text":
      "This is an example text", "user": {"creation_date": "", "user_id": "user_id_123",
      "username": "username_default", "name": "Default Name", "is_private": false,
      "is_verified": false, "is_blue_verified": false, "is_bot": false, "verified_type": "blue"},
      "images": []})");
  expected["creation_date"] = date;
  expected["user"]["creation_date"] = date;
  // Comparing the serialised text also checks member order, which an object comparison need not
  // check.
  EXPECT_EQ(dumps(tweet), dumps(expected));  // members in this order
  // The sample text is pretty-printed with two-space indentation, and tweet_id is its first
  // member.
  EXPECT_NE(x_sample_payload_text().find("\n  \"tweet_id\": \"tweet_id_123\","), std::string::npos);
}

TEST(XBot, ConversionAddsAFormStatePerXEventAndButtonsForEveryEvent) {
  Json converted = convert_x_bot_to_automata(parse_json(R"({
    "type": "automata", "initial": "home",
    "blocks": {
      "home": {"properties": {"timers": {"t1": {"event": "tick"}}},
               "render": {"text": "hello", "buttons": [{"content": "Own", "on_click": "own"}]},
               "transitions": {
                 "own": {"target": "other"},
                 "X.MENTIONED": {"target": "other", "target_inputs": {"q": "{{payload.text}}",
                                                                      "n": "{{len(payload.images)}}"}},
                 "tick": {"target": "other", "display_name": "Every hour"},
                 "X.PINNED.REPLIED": {"target": "other", "display_name": "Answer replies"}}},
      "other": {"inputs": {"q": {"type": "text", "name": "q"}, "n": {"type": "integer", "name": "n"}},
                "render": {"text": "{{q}}"}}
    }})"));
  const Json& home = converted["blocks"]["home"];
  // An X event's transition now targets a generated state named <state>_event_<n>. The button
  // event "own" comes first yet leaves n at 0, and the timer "tick" moves it, so the second X
  // event gets 2.
  EXPECT_EQ(home["transitions"]["X.MENTIONED"], parse_json(R"({"target": "home_event_0"})"));
  EXPECT_EQ(home["transitions"]["own"], parse_json(R"({"target": "other"})"));
  // The timer advanced the counter before the second X event.
  EXPECT_EQ(home["transitions"]["X.PINNED.REPLIED"], parse_json(R"({"target": "home_event_2"})"));
  // The app's own buttons stay first. One button follows for each non-button event, in transition
  // order, labelled by its display_name, or "Reply to mentioned" for X.MENTIONED, which has none.
  EXPECT_EQ(home["render"]["buttons"], parse_json(R"([
      {"content": "Own", "on_click": "own"},
      {"content": "Reply to mentioned", "on_click": {"event": "X.MENTIONED", "payload": {}}},
      {"content": "Every hour", "on_click": {"event": "tick", "payload": {}}},
      {"content": "Answer replies", "on_click": {"event": "X.PINNED.REPLIED", "payload": {}}}])"));
  // home is the initial state, so it gets no transition back to itself.
  EXPECT_FALSE(home["transitions"].contains("from_home_to_home"));

  // The generated state is a form: payload_str defaults to the sample tweet and is parsed into
  // payload1. The original target_inputs are rewritten from payload to payload1.
  const Json& added = converted["blocks"]["home_event_0"];
  EXPECT_EQ(added["display_name"], "");
  EXPECT_EQ(added["inputs"]["payload_str"]["default_value"], x_sample_payload_text());
  EXPECT_EQ(added["inputs"]["payload_str"]["source"], "form");
  EXPECT_EQ(added["inputs"]["payload_str"]["user_input"], true);
  EXPECT_EQ(added["outputs"], parse_json(R"({"payload1": "{{json.loads(payload_str)}}"})"));
  EXPECT_EQ(added["transitions"], parse_json(R"({"ALWAYS": {"target": "other", "target_inputs":
      {"q": "{{payload1.text}}", "n": "{{len(payload1.images)}}"}}})"));
  // The event's display_name moves onto the generated state's ALWAYS transition.
  EXPECT_EQ(converted["blocks"]["home_event_2"]["transitions"]["ALWAYS"]["display_name"],
            "Answer replies");

  // Each non-initial state gains a from_<state>_to_<initial> transition and a "Rerun" button that
  // fires it.
  const Json& other = converted["blocks"]["other"];
  EXPECT_EQ(other["transitions"], parse_json(R"({"from_other_to_home": {"target": "home"}})"));
  EXPECT_EQ(other["render"]["buttons"], parse_json(R"([{"content": "Rerun", "on_click":
      {"event": "from_other_to_home", "payload": {}}}])"));

  // The added states come after the app's own, and the result loads as an app.
  std::vector<std::string> names;
  // The expected order relies on the Json object keeping insertion order.
  for (auto it = converted["blocks"].begin(); it != converted["blocks"].end(); ++it) {
    names.push_back(it.key());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"home", "other", "home_event_0", "home_event_2"}));
  EXPECT_NO_THROW(load_automata(converted));
}

// A document without "initial" throws invalid_argument. When blocks is an array, generated states
// are appended as array elements carrying "name".
TEST(XBot, ConversionNeedsAnInitialStateAndKeepsArraysOfStates) {
  EXPECT_THROW(convert_x_bot_to_automata(parse_json(R"({"blocks": {}})")), std::invalid_argument);
  Json converted = convert_x_bot_to_automata(parse_json(R"({"initial": "a", "blocks": [
      {"name": "a", "transitions": {"X.MENTIONED": {"target": "a"}}}]})"));
  ASSERT_EQ(converted["blocks"].size(), 2u);
  EXPECT_EQ(converted["blocks"][1]["name"], "a_event_0");
  EXPECT_EQ(converted["blocks"][0]["render"]["buttons"][0]["content"], "Reply to mentioned");
  // A document with no blocks comes back with an empty blocks object.
  EXPECT_EQ(convert_x_bot_to_automata(parse_json(R"({"initial": "a"})"))["blocks"], Json::object());
}

}  // namespace
}  // namespace wendral
