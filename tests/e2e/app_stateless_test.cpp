// The stateless app API and X bots through the real binary: a platform drives an app one step
// per request, carrying the session state from answer to request; failures come back inside the
// answer; the pool refuses work beyond its hundred waiting steps. An X bot answers an X event
// directly, and after conversion the chat view drives it through its "Reply to mentioned" button.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "code_task.h"
#include "fakes/json_client.h"
#include "infra/json.h"
#include "service_process.h"

namespace wendral::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Each step doubles the context counter in JavaScript and labels it in Python, then counts.
Json counter_app() {
  Json app = parse_json(R"({
    "type": "automata", "initial": "count",
    "context": {"n": 0},
    "transitions": {"home": {"target": "count"}},
    "blocks": {"count": {
      "outputs": {"context.n": "{{context.n + 1}}"},
      "render": {"text": "{{label.result}}",
                 "buttons": [{"content": "Again", "on_click": "again"},
                             {"content": "Home", "on_click": "home"}]},
      "transitions": {"again": {"target": "count"}}}}})");
  app["blocks"]["count"]["blocks"] = Json::array(
      {code_task("double", "javascript", "function main(p) { return p.n * 2; }",
                 {{"n", "{{context.n}}"}}),
       code_task("label", "python", "def main(params):\n    return 'twice: %d' % params['v']\n",
                 {{"v", "{{double.result}}"}})});
  return app;
}

Json x_bot() {
  return parse_json(R"({
    "type": "automata", "initial": "home",
    "blocks": {
      "home": {"render": {"text": "Mention me"},
               "transitions": {"X.MENTIONED": {"target": "reply", "target_inputs": {
                 "q": "{{payload.text}}", "who": "{{payload.user.username}}"}}}},
      "reply": {"inputs": {"q": {"type": "text", "name": "q"}, "who": {"type": "text", "name": "who"}},
                "render": {"text": "Replying to {{who}}: {{q}}"}}}})");
}

Json step_body(const Json& app, Json user_input, const Json& store_session = "",
               Json headers = Json::object()) {
  return {{"tavrix_json", dumps(app)},
          {"user_input", std::move(user_input)},
          {"store_session", store_session},
          {"headers", std::move(headers)}};
}

// The data of the last frame of a finished run stream.
Json last_frame_data(const std::string& stream) {
  auto at = stream.rfind("event: state_exit\ndata: ");
  if (at == std::string::npos) return nullptr;
  auto begin = at + std::string("event: state_exit\ndata: ").size();
  return parse_json(stream.substr(begin, stream.find('\n', begin) - begin));
}

class AppStatelessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new TempDir();
    service_ = new ServiceProcess({.data_dir = tmp_->path() / "wendral"});
    ASSERT_TRUE(service_->start()) << service_->output();
  }
  static void TearDownTestSuite() {
    delete service_;
    delete tmp_;
  }
  static httplib::Client client() {
    httplib::Client c("127.0.0.1", service_->port());
    c.set_connection_timeout(10s);
    c.set_read_timeout(300s);
    return c;
  }
  static JsonReply post(const std::string& path, const Json& body) {
    auto c = client();
    return post_json(c, path, body);
  }
  static JsonReply step(const Json& body) { return post("/api/app/run_stateless", body); }

  static TempDir* tmp_;
  static ServiceProcess* service_;
};

TempDir* AppStatelessTest::tmp_ = nullptr;
ServiceProcess* AppStatelessTest::service_ = nullptr;

TEST_F(AppStatelessTest, SessionStateMakesTheRoundTrip) {
  const Json app = counter_app();
  JsonReply first = step(step_body(app, {{"type", "-1"}}));
  ASSERT_EQ(first.status, 200) << first.text;
  EXPECT_TRUE(first.body["running_error"].is_null()) << first.text;
  EXPECT_EQ(first.body["error_message"], "");
  const Json& reply = first.body["render_result"];
  EXPECT_EQ(reply["id"], "0");
  EXPECT_EQ(reply["session_id"], "");
  EXPECT_EQ(reply["text"], "twice: 0");
  EXPECT_EQ(reply["componentContainer"]["components"][1]["button"]["buttonId"],
            "MESSAGE_0_BUTTON_1");
  const Json& used = first.body["used_widgets"];
  ASSERT_EQ(used.size(), 2u) << used.dump();
  EXPECT_EQ(used[0]["widget_class_name"], "CodeRunnerWidget");
  EXPECT_EQ(used[0]["task_name"], "double");
  EXPECT_EQ(used[1]["task_name"], "label");
  EXPECT_TRUE(used[0].contains("package_name"));

  ASSERT_TRUE(first.body["store_session"].is_string());
  Json state = parse_json(first.body["store_session"].get<std::string>());
  EXPECT_EQ(state["message_count"], 1);
  EXPECT_EQ(state["context"]["n"], 1);
  EXPECT_TRUE(state["event_mapping"].contains("MESSAGE_0_BUTTON_0"));

  // The stored state carries the counter and the offered buttons into the next step.
  JsonReply second = step(step_body(app, {{"type", "22"}, {"button_id", "MESSAGE_0_BUTTON_0"}},
                                    first.body["store_session"]));
  ASSERT_TRUE(second.body["running_error"].is_null()) << second.text;
  EXPECT_EQ(second.body["render_result"]["id"], "1");
  EXPECT_EQ(second.body["render_result"]["text"], "twice: 2");
  Json second_state = parse_json(second.body["store_session"].get<std::string>());
  EXPECT_EQ(second_state["message_count"], 2);
  EXPECT_EQ(second_state["context"]["n"], 2);

  // The same button again is a button of an earlier message: refused inside the answer.
  const Json headers = {{"x-brannic-openapi-trace-id", "trace-42"}};
  JsonReply stale = step(step_body(app, {{"type", "22"}, {"button_id", "MESSAGE_0_BUTTON_0"}},
                                   second.body["store_session"], headers));
  EXPECT_EQ(stale.status, 200);
  EXPECT_TRUE(stale.body["store_session"].is_null());
  EXPECT_TRUE(stale.body["render_result"].is_null());
  EXPECT_EQ(stale.body["used_widgets"], Json::array());
  const Json& error = stale.body["running_error"];
  EXPECT_EQ(error["error_code"], "UNKNOWN-9999");
  EXPECT_EQ(error["error_head"], "Historical Event");
  EXPECT_EQ(error["msg"], "Get event_name from event_mapping failed, KeyError: MESSAGE_0_BUTTON_0");
  EXPECT_EQ(error["trace_id"], "trace-42");
  EXPECT_EQ(stale.body["error_message"], "Historical Event");
  EXPECT_THAT(stale.body["error_message_detail"].get<std::string>(),
              HasSubstr("KeyError: MESSAGE_0_BUTTON_0\n"));

  // The global "home" is offered only through its button, not as a named event.
  JsonReply named =
      step(step_body(app, {{"type", "23"}, {"event_name", "home"}}, second.body["store_session"]));
  EXPECT_EQ(named.body["running_error"]["error_head"], "Invalid Event");
  EXPECT_EQ(named.body["running_error"]["trace_id"], "");
  JsonReply home = step(step_body(app, {{"type", "22"}, {"button_id", "MESSAGE_1_BUTTON_1"}},
                                  second.body["store_session"]));
  EXPECT_EQ(home.body["render_result"]["id"], "2");
  EXPECT_EQ(home.body["render_result"]["text"], "twice: 4");
}

TEST_F(AppStatelessTest, StepsKnowTheirCallersTree) {
  const Json headers = {{"x-brannic-openapi-user-id", "u9"}, {"x-brannic-x", "y"}};
  JsonReply first = step(step_body(counter_app(), {{"type", -1}}, "", headers));
  ASSERT_TRUE(first.body["running_error"].is_null()) << first.text;
  Json environ = parse_json(first.body["store_session"].get<std::string>())["environ"];
  EXPECT_EQ(environ["BRANNIC_HEADERS"], headers);
  EXPECT_EQ(environ["WORKFLOW_ROOT"], "data_cloud/user_u9/workflow");
  EXPECT_EQ(environ["CURRENT_TASK_ID"].get<std::string>().size(), 64u);
  EXPECT_TRUE(fs::is_directory(tmp_->path() / "wendral/data_cloud/user_u9/workflow"));

  // A user id that would leave the cloud folder fails the step, not the request.
  JsonReply refused =
      step(step_body(counter_app(), {{"type", -1}}, "", {{"x-brannic-openapi-user-id", "../x"}}));
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body["running_error"]["error_code"], "UNKNOWN-9999");
  EXPECT_FALSE(fs::exists(tmp_->path() / "wendral/x"));
}

TEST_F(AppStatelessTest, BrokenRequestsAreRefusedOrReported) {
  // Not an automata document at all: reported inside the answer.
  for (const char* text :
       {"{not json", "[1, 2]", R"({"type": "automata", "initial": "", "blocks": {}})"}) {
    JsonReply reply = step({{"tavrix_json", text}, {"user_input", {{"type", "-1"}}}});
    ASSERT_EQ(reply.status, 200) << text << ": " << reply.text;
    EXPECT_TRUE(reply.body["store_session"].is_null());
    EXPECT_TRUE(reply.body["render_result"].is_null());
    EXPECT_EQ(reply.body["used_widgets"], Json::array());
    EXPECT_TRUE(reply.body["running_error"].is_object());
  }
  JsonReply not_json = step({{"tavrix_json", "{not json"}, {"user_input", {{"type", "-1"}}}});
  EXPECT_EQ(not_json.body["running_error"]["error_code"], "UNKNOWN-9999");
  EXPECT_EQ(not_json.body["running_error"]["error_head"], "Unknown Error");
  JsonReply bad_state =
      step(step_body(counter_app(), {{"type", "-1"}}, "{\"message_count\": \"x\"}"));
  EXPECT_EQ(bad_state.body["running_error"]["error_code"], "UNKNOWN-9999");

  // A body that does not fit the request record never reaches a worker.
  for (Json body : {Json{{"tavrix_json", "{}"}}, Json{{"user_input", {{"type", "1"}}}},
                    Json{{"tavrix_json", "{}"}, {"user_input", Json::object()}},
                    Json{{"tavrix_json", 5}, {"user_input", {{"type", "1"}}}}}) {
    EXPECT_EQ(step(body).status, 422) << body.dump();
  }
}

TEST_F(AppStatelessTest, XBotAnswersMentionsAndIsDrivenInTheChatViewAfterConversion) {
  // On the platform, the mention arrives as an X event with the tweet as its payload.
  const Json bot = x_bot();
  JsonReply start = step(step_body(bot, {{"type", "-1"}}));
  ASSERT_TRUE(start.body["running_error"].is_null()) << start.text;
  JsonReply mention = step(step_body(
      bot,
      {{"type", "20"},
       {"payload", {{"text", "hi @app"}, {"user", "{\"username\": \"bob\", \"bot\": false}"}}}},
      start.body["store_session"]));
  ASSERT_TRUE(mention.body["running_error"].is_null()) << mention.text;
  EXPECT_EQ(mention.body["render_result"]["text"], "Replying to bob: hi @app");

  // In the studio, the converted bot offers a button that opens a form with a sample tweet.
  JsonReply converted = post("/api/app/convert_x_bot", {{"automata", bot}});
  ASSERT_EQ(converted.status, 200) << converted.text;
  JsonReply session = post("/api/app/init_bot", {{"automata", converted.body["automata"]}});
  ASSERT_TRUE(session.body["session_id"].is_string()) << session.text;
  const std::string id = session.body["session_id"];
  auto c = client();
  auto run = [&](Json body) {
    body["session_id"] = id;
    JsonReply reply = post_json(c, "/api/app/run", body);
    EXPECT_EQ(reply.status, 200) << reply.text;
    return last_frame_data(reply.text);
  };

  Json home = run({{"messageType", -1}});
  const Json& button = home["server_message"]["componentContainer"]["components"][0]["button"];
  EXPECT_EQ(button["content"]["text"], "Reply to mentioned");
  EXPECT_EQ(button["buttonId"], "MESSAGE_0_BUTTON_0");
  const Json& form = button["actions"][0]["formSchema"];
  EXPECT_EQ(form["required"], Json::array({"payload_str"}));
  const std::string sample = form["properties"]["payload_str"]["default"];
  Json tweet = parse_json(sample);
  EXPECT_EQ(tweet["user"]["username"], "username_default");

  tweet["text"] = "Hello from the form";
  Json reply = run({{"messageType", 22},
                    {"buttonId", "MESSAGE_0_BUTTON_0"},
                    {"form_data", {{"payload_str", dumps(tweet)}}}});
  ASSERT_EQ(reply["node_status"], "succeeded") << reply.dump();
  EXPECT_EQ(reply["server_message"]["text"], "Replying to username_default: Hello from the form");
  // Every state but the first can go back to it.
  const Json& rerun = reply["server_message"]["componentContainer"]["components"][0]["button"];
  EXPECT_EQ(rerun["content"]["text"], "Rerun");
  Json again = run({{"messageType", 22}, {"buttonId", "MESSAGE_1_BUTTON_0"}});
  EXPECT_EQ(again["server_message"]["text"], "Mention me");
}

// A step whose Python task marks that it started, then waits until the flag file exists.
Json waiting_app(const fs::path& flag, const fs::path& markers) {
  Json app = parse_json(R"({"type": "automata", "initial": "wait",
      "blocks": {"wait": {"render": {"text": "{{hold.result}}"}}}})");
  app["context"] = {{"flag", flag.string()}, {"markers", markers.string()}};
  app["blocks"]["wait"]["blocks"] = Json::array(
      {code_task("hold", "python",
                 "import os, time, uuid\ndef main(params):\n"
                 "    open(os.path.join(params['markers'], uuid.uuid4().hex), 'w').close()\n"
                 "    while not os.path.exists(params['flag']):\n        time.sleep(0.05)\n"
                 "    return 'released'\n",
                 {{"flag", "{{context.flag}}"}, {"markers", "{{context.markers}}"}})});
  return app;
}

std::size_t count_files(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(folder)) n += entry.is_regular_file() ? 1 : 0;
  return n;
}

TEST_F(AppStatelessTest, BeyondAHundredWaitingStepsTheServiceIsTooBusy) {
  const fs::path flag = tmp_->path() / "busy-flag";
  const fs::path markers = tmp_->path() / "busy-markers";
  fs::create_directories(markers);
  const Json body = step_body(waiting_app(flag, markers), {{"type", "-1"}});

  std::mutex mutex;
  std::vector<JsonReply> answers;
  std::vector<std::thread> threads;
  auto send = [&] {
    threads.emplace_back([&] {
      JsonReply reply = step(body);
      std::lock_guard lock(mutex);
      answers.push_back(std::move(reply));
    });
  };
  auto answered = [&] {
    std::lock_guard lock(mutex);
    return answers.size();
  };

  // A hundred steps hold every worker...
  for (int i = 0; i < 100; ++i) send();
  auto deadline = std::chrono::steady_clock::now() + 180s;
  while (count_files(markers) < 100 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(count_files(markers), 100u);
  // ...a hundred and one more wait for one, and the next is refused at once. A step may still
  // be on its way when a later one arrives, so probes go on until one is refused.
  for (int i = 0; i < 101; ++i) send();
  std::this_thread::sleep_for(2s);
  bool refused = false;
  for (int probe = 0; probe < 20 && !refused; ++probe) {
    std::size_t before = answered();
    send();
    auto probe_deadline = std::chrono::steady_clock::now() + 3s;
    while (answered() == before && std::chrono::steady_clock::now() < probe_deadline) {
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mutex);
    refused = !answers.empty() && answers.back().status == 503;
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(count_files(markers), 100u);  // nothing beyond the hundred ran meanwhile

  std::ofstream(flag) << "go";
  for (auto& thread : threads) thread.join();
  std::size_t done = 0;
  for (const auto& answer : answers) {
    if (answer.status == 503) {
      EXPECT_EQ(answer.body["detail"], "Server is too busy");
      continue;
    }
    EXPECT_EQ(answer.status, 200) << answer.text;
    EXPECT_EQ(answer.body["render_result"]["text"], "released") << answer.text;
    ++done;
  }
  // Exactly the hundred that ran and the hundred and one that waited were accepted.
  EXPECT_EQ(done, 201u);
  EXPECT_EQ(count_files(markers), 201u);
}

}  // namespace
}  // namespace wendral::testing
