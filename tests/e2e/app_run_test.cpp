// Apps in the editor's chat view, through the real binary: a session is opened with init_bot and
// every user action is one streamed app run ending in "state_exit" with the reply. A guest app
// with a greeting (image, two buttons, a chat box), a chat state that reads text and images with
// a JavaScript and a Python task and counts turns in its context, a survey form reached by a
// button whose "ALWAYS" transition chains into a thanks state, and a global "home" transition
// reached only through buttons. Also the refusals, the intro display, failed turns, the run
// records, and two sessions waiting for each other in the one app run list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "code_task.h"
#include "event_stream_client.h"
#include "fakes/json_client.h"
#include "infra/files.h"
#include "service_process.h"

namespace wendral::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// ---- Reading a run stream ----

struct RunStream : EventStream {
  // The event names, without heartbeats and queue notices ("task_start words" for tasks).
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& f : frames) {
      if (f.event == "heartbeat" || f.event == "queuing" || f.event == "task_running") continue;
      std::string line = f.event;
      if (f.data["node_id"].is_string()) line += " " + f.data["node_id"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }
  const Frame& exit() const { return frames.back(); }
  const Json& reply() const { return frames.back().data["server_message"]; }
  const Json& error() const { return frames.back().data["output"]["runningError"]; }
  const Json& button(std::size_t i) const {
    return reply()["componentContainer"]["components"][i]["button"];
  }
};

// Sends an app run and reads its stream frame by frame; `on_frame` returning false hangs up.
RunStream run_app(int port, const Json& body, const FrameHandler& on_frame = {}) {
  return {read_event_stream(port, "POST", "/api/app/run", body, 120s, on_frame)};
}

// ---- The guest app ----

Json guest_app() {
  Json app = parse_json(R"({
    "type": "automata", "initial": "greet",
    "context": {"turns": 0, "user": "guest"},
    "transitions": {"home": {"target": "greet"}},
    "blocks": {
      "greet": {
        "render": {"text": "Welcome {{context.user}}! <img src=\"output/logo.png\">",
                   "image": "output/logo.png",
                   "buttons": [{"content": "Survey", "on_click": "survey"},
                               {"content": "Help", "on_click": {"event": "help",
                                "payload": {"topic": {"value": "{{context.user}}"}}}}]},
        "transitions": {
          "CHAT": {"target": "chat", "target_inputs": {"q": "{{payload.text}}",
                                                       "pics": "{{payload.files}}"}},
          "survey": {"target": "survey"},
          "help": {"target": "help", "target_inputs": {"topic": "{{payload.topic}}"}}}},
      "chat": {
        "inputs": {"q": {"type": "text", "name": "q"},
                   "pics": {"type": "image", "name": "pics",
                            "validations": [{"min_items": 1, "max_items": 3}]}},
        "outputs": {"context.turns": "{{context.turns + 1}}", "word_count": "{{words.result}}"},
        "render": {"text": "You said \"{{q}}\": {{words.result}} words, {{pictures.result}} pictures, turn {{context.turns}}",
                   "buttons": [{"content": "Home", "on_click": "home"}]},
        "transitions": {"CHAT": {"target": "chat", "target_inputs": {"q": "{{payload.text}}",
                                                                     "pics": "{{payload.files}}"}}}},
      "survey": {
        "type": "form",
        "inputs": {"name": {"type": "text", "name": "name", "user_input": true,
                            "description": "Your name"},
                   "nick": {"type": "text", "name": "nick", "value": "{{name}}!"}},
        "outputs": {"context.user": "{{name}}"},
        "transitions": {"ALWAYS": {"target": "thanks", "target_inputs": {"who": "{{nick}}"}}}},
      "thanks": {
        "inputs": {"who": {"type": "text", "name": "who"}},
        "render": {"text": "Thanks {{who}}", "buttons": [{"content": "Home", "on_click": "home"}]}},
      "help": {
        "inputs": {"topic": {"type": "text", "name": "topic"}},
        "render": {"text": "Help for {{topic}}",
                   "buttons": [{"content": "Home", "on_click": "home"}]}}
    }})");
  app["blocks"]["chat"]["blocks"] = Json::array(
      {code_task("words", "javascript",
                 "function main(p) { return p.text.split(' ').filter(w => w).length; }",
                 {{"text", "{{q}}"}}),
       code_task("pictures", "python", "def main(params):\n    return len(params['pics'])\n",
                 {{"pics", "{{pics}}"}})});
  return app;
}

Json action(const std::string& session, int type, Json extra = Json::object()) {
  Json body = {{"session_id", session}, {"messageType", type}};
  for (auto& [key, value] : extra.items()) body[key] = value;
  return body;
}

Json image(const std::string& url) {
  return {{"type", "MESSAGE_METADATA_TYPE_IMAGE_FILE"}, {"url", url}};
}

class AppRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new TempDir();
    write_file_atomic(data_dir() / "output/logo.png", "png");
    service_ = new ServiceProcess({.data_dir = data_dir()});
    ASSERT_TRUE(service_->start()) << service_->output();
  }
  static void TearDownTestSuite() {
    delete service_;
    delete tmp_;
  }
  static fs::path data_dir() { return tmp_->path() / "wendral"; }
  static int port() { return service_->port(); }
  static JsonReply post(const std::string& path, const Json& body) {
    auto client = service_->client();
    return post_json(client, path, body);
  }
  static std::string open_session(const Json& automata) {
    JsonReply reply = post("/api/app/init_bot", {{"automata", automata}});
    EXPECT_EQ(reply.status, 200) << reply.text;
    EXPECT_TRUE(reply.body["session_id"].is_string()) << reply.text;
    return reply.body["session_id"].is_string() ? reply.body["session_id"].get<std::string>() : "";
  }
  static Json run_record(const std::string& session) {
    return read_json_file(data_dir() / "data/runs/app" / session / "runtime_data.json");
  }

  static TempDir* tmp_;
  static ServiceProcess* service_;
};

TempDir* AppRunTest::tmp_ = nullptr;
ServiceProcess* AppRunTest::service_ = nullptr;

TEST_F(AppRunTest, AGuestChatsFillsTheSurveyAndGoesHome) {
  const std::string session = open_session(guest_app());
  ASSERT_EQ(session.size(), 36u);

  // The greeting: text with its local image pointed at the files endpoint, the image embedded,
  // two buttons, and a chat box that takes text and one to three images.
  RunStream greet = run_app(port(), action(session, -1));
  ASSERT_EQ(greet.status, 200) << greet.raw;
  EXPECT_THAT(greet.events(), ElementsAre("state_start", "state_end", "state_exit"));
  EXPECT_EQ(greet.exit().data["node_status"], "succeeded");
  EXPECT_EQ(greet.exit().data["session_id"], session);
  const Json& hello = greet.reply();
  EXPECT_EQ(hello["id"], "0");
  EXPECT_EQ(hello["session_id"], session);
  EXPECT_EQ(hello["text"], "Welcome guest! <img src=\"/api/files/output/logo.png\">");
  ASSERT_EQ(hello["embedObjs"].size(), 1u);
  EXPECT_EQ(hello["embedObjs"][0]["url"], "output/logo.png");
  EXPECT_EQ(hello["embedObjs"][0]["extensionName"], "png");
  EXPECT_EQ(hello["embedObjs"][0]["type"], "MESSAGE_METADATA_TYPE_IMAGE_FILE");
  ASSERT_EQ(hello["componentContainer"]["components"].size(), 2u);
  const Json& survey = greet.button(0);
  EXPECT_EQ(survey["buttonId"], "MESSAGE_0_BUTTON_0");
  EXPECT_EQ(survey["content"]["text"], "Survey");
  ASSERT_EQ(survey["actions"].size(), 1u);
  EXPECT_EQ(survey["actions"][0]["action"], "MESSAGE_COMPONENTS_BUTTON_ACTION_TYPE_POP_UP_FORM");
  // Only the input the user fills is asked for; the other takes its own value.
  const Json& form = survey["actions"][0]["formSchema"];
  EXPECT_EQ(form["required"], Json::array({"name"}));
  EXPECT_EQ(form["properties"].size(), 1u);
  EXPECT_EQ(form["properties"]["name"]["type"], "string");
  EXPECT_EQ(form["properties"]["name"]["description"], "Your name");
  const Json& help = greet.button(1);
  EXPECT_EQ(help["buttonId"], "MESSAGE_0_BUTTON_1");
  EXPECT_EQ(help["actions"], Json::array());
  EXPECT_EQ(help["payload"], (Json{{"topic", "guest"}}));
  const Json& box = hello["inputSetting"];
  EXPECT_TRUE(box["canInputText"]);
  EXPECT_TRUE(box["canUploadFile"]);
  EXPECT_FALSE(box["canInputAudio"]);
  ASSERT_EQ(box["supportedFileInfos"].size(), 1u);
  EXPECT_EQ(box["supportedFileInfos"][0]["type"], "MESSAGE_METADATA_TYPE_IMAGE_FILE");
  EXPECT_EQ(box["supportedFileInfos"][0]["minUploadNum"], 1);
  EXPECT_EQ(box["supportedFileInfos"][0]["maxUploadNum"], 3);
  EXPECT_THAT(box["supportedFileInfos"][0]["fileExtensions"].dump(), HasSubstr("\".webp\""));

  // Two chat turns: the tasks read the text and the images, the context counts the turns.
  RunStream chat = run_app(
      port(), action(session, 1,
                     {{"message", "hello big world"},
                      {"embedObjs", {image("https://x/a.png"), image("https://x/b.jpg")}}}));
  ASSERT_EQ(chat.status, 200) << chat.raw;
  EXPECT_THAT(chat.events(),
              ElementsAre("state_start", "task_start words", "task_end words",
                          "task_start pictures", "task_end pictures", "state_end", "state_exit"))
      << chat.exit().data.dump();
  EXPECT_EQ(chat.frames[0].data["input"]["CHAT_IMAGES"],
            (Json::array({"https://x/a.png", "https://x/b.jpg"})));
  EXPECT_EQ(chat.reply()["id"], "1");
  EXPECT_EQ(chat.reply()["text"], "You said \"hello big world\": 3 words, 2 pictures, turn 1");
  EXPECT_EQ(chat.reply()["embedObjs"], Json::array());
  EXPECT_EQ(chat.button(0)["buttonId"], "MESSAGE_1_BUTTON_0");
  EXPECT_EQ(chat.button(0)["content"]["text"], "Home");

  RunStream again = run_app(
      port(), action(session, 1, {{"message", "once"}, {"embedObjs", {image("https://x/c.png")}}}));
  EXPECT_EQ(again.reply()["text"], "You said \"once\": 1 words, 1 pictures, turn 2");

  // An earlier message's button is refused before anything runs.
  JsonReply old = post("/api/app/run", action(session, 22, {{"buttonId", "MESSAGE_0_BUTTON_0"}}));
  EXPECT_EQ(old.status, 500);
  EXPECT_EQ(old.body["detail"],
            "Get event_name from event_mapping failed, KeyError: MESSAGE_0_BUTTON_0");

  RunStream home = run_app(port(), action(session, 22, {{"buttonId", "MESSAGE_2_BUTTON_0"}}));
  EXPECT_EQ(home.reply()["id"], "3");
  EXPECT_THAT(home.reply()["text"].get<std::string>(), HasSubstr("Welcome guest!"));

  // The survey without its required input fails the turn; the session stays usable and the
  // failed turn sends no reply, so the next one is still message 4.
  RunStream empty = run_app(port(), action(session, 22, {{"buttonId", "MESSAGE_3_BUTTON_0"}}));
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.exit().event, "state_exit");
  EXPECT_EQ(empty.exit().data["node_status"], "failed");
  EXPECT_EQ(empty.error()["error_code"], "WENDRAL-1104");
  EXPECT_EQ(empty.error()["msg"], "name requires user_input=True but no input is provided!");
  EXPECT_EQ(empty.error()["trace_id"], empty.exit().data["task_id"]);
  EXPECT_EQ(empty.exit().data["output"]["error_message"], "Wendral Execution Error: missing input");
  EXPECT_TRUE(empty.exit().data["output"]["error_message_detail"].is_string());

  // The survey runs, and its "ALWAYS" transition chains into the thanks state.
  RunStream filled = run_app(
      port(),
      action(session, 22, {{"buttonId", "MESSAGE_3_BUTTON_0"}, {"form_data", {{"name", "Ann"}}}}));
  EXPECT_THAT(filled.events(),
              ElementsAre("state_start", "state_end", "state_start", "state_end", "state_exit"));
  EXPECT_EQ(filled.reply()["id"], "4");
  EXPECT_EQ(filled.reply()["text"], "Thanks Ann!");

  RunStream back = run_app(port(), action(session, 22, {{"buttonId", "MESSAGE_4_BUTTON_0"}}));
  EXPECT_EQ(back.reply()["id"], "5");
  EXPECT_THAT(back.reply()["text"].get<std::string>(), HasSubstr("Welcome Ann!"));

  // A button payload carries into its transition.
  RunStream helped = run_app(port(), action(session, 22, {{"buttonId", "MESSAGE_5_BUTTON_1"}}));
  EXPECT_EQ(helped.reply()["text"], "Help for Ann");

  // The run record holds every run's latest event by run id: the state_exit frames.
  Json record = run_record(session);
  std::vector<RunStream*> runs = {&greet, &chat, &again, &home, &empty, &filled, &back, &helped};
  EXPECT_EQ(record.size(), runs.size());
  for (RunStream* run : runs) {
    const std::string run_id = run->exit().data["task_id"];
    ASSERT_TRUE(record.contains(run_id)) << run_id;
    EXPECT_EQ(record[run_id], run->exit().data);
  }
}

TEST_F(AppRunTest, RefusalsLeaveTheRunListFree) {
  const std::string session = open_session(guest_app());

  // A body without messageType never reaches the app.
  JsonReply untyped = post("/api/app/run", {{"session_id", session}});
  EXPECT_EQ(untyped.status, 422);
  EXPECT_THAT(untyped.text, HasSubstr("messageType"));
  EXPECT_EQ(post("/api/app/run", action("no-such-session", 1, {{"message", "x"}})).status, 500);
  // No chat box before the first message, and no button of a message never sent.
  EXPECT_EQ(post("/api/app/run", action(session, 1, {{"message", "x"}})).status, 500);
  JsonReply invalid = post("/api/app/run", action(session, 22, {{"buttonId", "a:b:c:d"}}));
  EXPECT_EQ(invalid.status, 500);

  // A malformed automata gives the failure object, not an HTTP error.
  for (const char* automata :
       {R"({"type": "automata", "initial": "", "blocks": {"a": {}}})",
        R"({"type": "automata", "initial": "a", "blocks": 7})", R"("not an app")"}) {
    JsonReply failed = post("/api/app/init_bot", {{"automata", parse_json(automata)}});
    EXPECT_EQ(failed.status, 200) << automata;
    EXPECT_TRUE(failed.body["session_id"].is_null()) << failed.text;
    EXPECT_TRUE(failed.body["message"].is_string()) << failed.text;
    EXPECT_TRUE(failed.body["message_detail"].is_string()) << failed.text;
  }
  JsonReply empty_initial = post(
      "/api/app/init_bot",
      {{"automata", parse_json(R"({"type": "automata", "initial": "", "blocks": {"a": {}}})")}});
  EXPECT_EQ(empty_initial.body["message_detail"], "the initial of automata cannot be empty");
  EXPECT_EQ(post("/api/app/init_bot", Json::object()).body["session_id"], nullptr);

  // After all that, a run still starts at once and the session answers.
  auto started = Clock::now();
  RunStream greet = run_app(port(), action(session, -1));
  EXPECT_EQ(greet.reply()["id"], "0");
  EXPECT_LT(Clock::now() - started, 2s);
  for (const auto& frame : greet.frames) EXPECT_NE(frame.event, "queuing");
}

TEST_F(AppRunTest, IntroDisplayShowsTheGreetingAndKeepsTheSession) {
  JsonReply intro = post("/api/app/get_intro_display", {{"automata", guest_app()}});
  ASSERT_EQ(intro.status, 200) << intro.text;
  EXPECT_EQ(intro.body,
            parse_json(R"({"text": "Welcome guest! <img src=\"/api/files/output/logo.png\">",
                                       "images": ["output/logo.png"]})"));
  JsonReply failure = post("/api/app/get_intro_display",
                           {{"automata", parse_json(R"({"type": "automata", "initial": "x",
                                                        "blocks": {"a": {}}})")}});
  EXPECT_EQ(failure.status, 200);
  EXPECT_EQ(failure.body["message_detail"], "the initial must be in the states");
  // An intro whose first state fails answers 500.
  JsonReply broken = post("/api/app/get_intro_display",
                          {{"automata", parse_json(R"({"type": "automata", "initial": "a",
                             "blocks": {"a": {"inputs": {"n": {"type": "text", "name": "n",
                                                               "user_input": true}}}}})")}});
  EXPECT_EQ(broken.status, 500);
}

// A Python task that waits until the file in the context's "flag" exists.
Json waiting_app(const fs::path& flag) {
  Json app = parse_json(R"({"type": "automata", "initial": "wait",
      "blocks": {"wait": {"render": {"text": "{{hold.result}}"}}}})");
  app["context"] = {{"flag", flag.string()}};
  app["blocks"]["wait"]["blocks"] = Json::array({code_task(
      "hold", "python",
      "import os, time\ndef main(params):\n    while not os.path.exists(params['flag']):\n"
      "        time.sleep(0.05)\n    return 'released'\n",
      {{"flag", "{{context.flag}}"}})});
  return app;
}

TEST_F(AppRunTest, AppRunsOfTwoSessionsWaitForEachOther) {
  const fs::path flag = tmp_->path() / "release-flag";
  const std::string first = open_session(waiting_app(flag));
  const std::string second = open_session(waiting_app(flag));
  const std::string third = open_session(waiting_app(flag));

  std::mutex mutex;
  std::condition_variable changed;
  bool first_started = false;
  int queuing_seen = 0;
  RunStream first_run, second_run, third_run;
  std::thread first_thread([&] {
    first_run = run_app(port(), action(first, -1), [&](const Frame& f) {
      if (f.event == "task_start") {
        std::lock_guard lock(mutex);
        first_started = true;
        changed.notify_all();
      }
      return true;
    });
  });
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 60s, [&] { return first_started; }));
  }
  std::thread second_thread([&] {
    second_run = run_app(port(), action(second, -1), [&](const Frame& f) {
      if (f.event == "queuing") {
        std::lock_guard lock(mutex);
        ++queuing_seen;
        changed.notify_all();
      }
      return true;
    });
  });
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 30s, [&] { return queuing_seen >= 1; }));
  }
  // A third client goes away while its run waits: the run still executes in its turn.
  std::thread third_thread([&] {
    third_run =
        run_app(port(), action(third, -1), [](const Frame& f) { return f.event != "queuing"; });
  });
  third_thread.join();
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 30s, [&] { return queuing_seen >= 2; }));
  }
  std::ofstream(flag) << "go";
  first_thread.join();
  second_thread.join();

  EXPECT_EQ(first_run.reply()["text"], "released");
  EXPECT_EQ(second_run.reply()["text"], "released");
  // The second run waited in the list, one run ahead of it, every 2 seconds, and started only
  // once the first had ended.
  std::vector<Frame> queuing;
  for (const auto& f : second_run.frames) {
    if (f.event == "queuing") queuing.push_back(f);
  }
  ASSERT_GE(queuing.size(), 2u);
  for (const auto& f : queuing) EXPECT_EQ(f.data, (Json{{"previous_tasks", 1}}));
  auto gap = std::chrono::duration<double>(queuing[1].at - queuing[0].at).count();
  EXPECT_GT(gap, 1.5);
  EXPECT_LT(gap, 3.0);
  auto second_start = std::find_if(second_run.frames.begin(), second_run.frames.end(),
                                   [](const Frame& f) { return f.event == "state_start"; });
  ASSERT_NE(second_start, second_run.frames.end());
  EXPECT_GE(second_start->data["create_time"].get<double>(),
            first_run.exit().data["finish_time"].get<double>());
  EXPECT_EQ(second_run.events().front(), "state_start");  // nothing ran before the wait

  ASSERT_FALSE(third_run.frames.empty());
  EXPECT_EQ(third_run.frames.back().data, (Json{{"previous_tasks", 2}}));
  Json record;
  for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;
       std::this_thread::sleep_for(50ms)) {
    // The record's last member is rewritten in place while the run goes on, under the record's
    // file lock; a reader holds it too.
    const std::filesystem::path path = data_dir() / "data/runs/app" / third / "runtime_data.json";
    if (!std::filesystem::exists(path)) continue;
    std::optional<std::string> text;
    {
      FileLock lock(path);
      text = try_read_file(path);
    }
    if (!text) continue;
    record = parse_json(*text);
    if (record.size() == 1 && record.begin()->contains("server_message")) break;
  }
  ASSERT_EQ(record.size(), 1u) << record.dump();
  EXPECT_EQ(record.begin()->at("node_status"), "succeeded");
  EXPECT_EQ(record.begin()->at("server_message")["text"], "released");
}

}  // namespace
}  // namespace wendral::testing
