// An app whose state runs a stored ComfyUI bundle, through the real binary and /api/app/run,
// against the loopback fake ComfyUI server: the image, audio and video outputs reach the reply
// and the data directory; a failed run, a rejected prompt and a server that drops the WebSocket
// mid-run end the turn with their errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "event_stream_client.h"
#include "fakes/fake_comfyui.h"
#include "fakes/json_client.h"
#include "infra/files.h"
#include "service_process.h"

namespace wendral::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The stored bundle that task "comfy" runs as workflow wf1. Nodes 3 and 4 of workflow_api take the
// prompt text and the picture through their default_value. The output schema names node 9 as
// images, node 10 as audio, node 11 as videos and node 12 as text, the same four nodes the fake
// history in SetUp fills.
const char* kBundle = R"({
  "workflow": {"last_node_id": 12, "nodes": []},
  "workflow_api": {
    "3": {"class_type": "WendralTextInput", "inputs": {"default_value": ""}},
    "4": {"class_type": "WendralImageInput", "inputs": {"default_value": ""}}
  },
  "schemas": {
    "inputs": {"3": {"title": "prompt", "type": "string"},
               "4": {"title": "picture", "type": "string", "url_type": "image"}},
    "outputs": {
      "9": {"title": "images", "type": "array", "items": {"url_type": "image"}},
      "10": {"title": "voice", "type": "string", "url_type": "audio"},
      "11": {"title": "clips", "type": "array", "items": {"url_type": "video"}},
      "12": {"title": "caption", "type": "string"}
    }
  },
  "dependencies": {}
})";

// A two-state app: "greet" answers the opening message, and every chat message enters "gen", or
// re-enters it from "gen" itself, with the text as input q. The reply of "gen" joins the four
// outputs of the ComfyUI task, so a test can find each output in one string.
Json comfy_app(const std::string& api) {
  Json app = parse_json(R"({
    "type": "automata", "initial": "greet",
    "blocks": {
      "greet": {
        "render": {"text": "Describe a picture"},
        "transitions": {"CHAT": {"target": "gen", "target_inputs": {"q": "{{payload.text}}"}}}},
      "gen": {
        "inputs": {"q": {"type": "text", "name": "q"}},
        "render": {"text": "{{comfy.caption}} | {{comfy.images}} | {{comfy.voice}} | {{comfy.clips}}"},
        "transitions": {"CHAT": {"target": "gen", "target_inputs": {"q": "{{payload.text}}"}}}}
    }})");
  // Input "3" gets the chat text and input "4" a relative path. The first test expects the prompt
  // that reaches the server to carry that path made absolute under the data directory.
  app["blocks"]["gen"]["blocks"] =
      Json::array({{{"type", "task"},
                    {"name", "comfy"},
                    {"mode", "comfy_workflow"},
                    {"widget_class_name", "ComfyUIWidget"},
                    {"api", api},
                    {"comfy_workflow_id", "wf1"},
                    {"inputs", {{"3", "{{q}}"}, {"4", "input/a.png"}}}}});
  return app;
}

// Both accessors read the last frame, which a finished turn ends with as "state_exit"; frames must
// not be empty when they are called.
struct AppStream : EventStream {
  const Json& exit_data() const { return frames.back().data; }
  const Json& reply() const { return frames.back().data["server_message"]; }
};

class ComfyUIAppTest : public ::testing::Test {
 protected:
  // The temporary directory, fake ComfyUI server and service are shared by every test in the
  // suite. The bundle is written under data/comfy_workflow/wf1 and the input image under input/
  // before the service starts.
  static void SetUpTestSuite() {
    tmp_ = new TempDir();
    comfy_ = new FakeComfyUI();
    write_file_atomic(data_dir() / "data/comfy_workflow/wf1/workflow.wendral.json", kBundle);
    write_file_atomic(data_dir() / "input/a.png", "PNG-IN");
    service_ = new ServiceProcess({.data_dir = data_dir()});
    ASSERT_TRUE(service_->start()) << service_->output();
  }
  // Deletes in reverse order of creation, so the service stops before the fake server and the
  // directory it uses go away.
  static void TearDownTestSuite() {
    delete service_;
    delete comfy_;
    delete tmp_;
  }
  // Restores a successful run on the fake before each test: an accepted prompt, a socket that
  // stays open, and a history with a result for every output node. The added files are what the
  // service fetches; the backslashed clip path in node 11 must end up as output/clips/v.mp4, as
  // the first test checks.
  void SetUp() override {
    comfy_->set_prompt_reply(200, "");
    comfy_->set_socket_drop(SocketDrop::none);
    comfy_->set_history(Json{{"status_str", "success"}, {"messages", Json::array()}},
                        parse_json(R"({
      "9": {"images": [{"filename": "a.png", "subfolder": "", "type": "output"}]},
      "10": {"audio": [{"filename": "v.wav", "subfolder": "", "type": "output"}]},
      "11": {"video": ["output\\clips\\v.mp4"]},
      "12": {"output": ["a red fox"]}})"));
    comfy_->add_file("output", "", "a.png", "PNG-A");
    comfy_->add_file("output", "", "v.wav", "WAV");
    comfy_->add_file("output", "clips", "v.mp4", "MP4");
  }
  static fs::path data_dir() { return tmp_->path() / "wendral"; }

  // One chat turn of a new session; gives the turn's stream.
  static AppStream chat(const std::string& text) {
    // Each call opens a new session with the fake's current API address, so no state passes
    // between turns or cases.
    auto client = service_->client();
    JsonReply opened =
        post_json(client, "/api/app/init_bot", {{"automata", comfy_app(comfy_->api())}});
    EXPECT_EQ(opened.status, 200) << opened.text;
    std::string session = opened.body.value("session_id", "");
    // The opening turn (messageType -1) is read and dropped, so the returned stream is the chat
    // turn that runs "gen".
    read_event_stream(service_->port(), "POST", "/api/app/run",
                      {{"session_id", session}, {"messageType", -1}}, 60s);
    return {read_event_stream(service_->port(), "POST", "/api/app/run",
                              {{"session_id", session}, {"messageType", 1}, {"message", text}},
                              60s)};
  }

  static TempDir* tmp_;
  static FakeComfyUI* comfy_;
  static ServiceProcess* service_;
};

TempDir* ComfyUIAppTest::tmp_ = nullptr;
FakeComfyUI* ComfyUIAppTest::comfy_ = nullptr;
ServiceProcess* ComfyUIAppTest::service_ = nullptr;

TEST_F(ComfyUIAppTest, TheBundleRunsAndItsMediaReachTheReply) {
  AppStream turn = chat("a fox");
  ASSERT_EQ(turn.status, 200) << turn.raw;
  EXPECT_EQ(turn.exit_data()["node_status"], "succeeded") << turn.raw;
  std::string text = turn.reply()["text"].get<std::string>();
  EXPECT_THAT(text, HasSubstr("a red fox"));
  EXPECT_THAT(text, HasSubstr("output/a.png"));
  EXPECT_THAT(text, HasSubstr("output/v.wav"));
  EXPECT_THAT(text, HasSubstr("output/clips/v.mp4"));
  EXPECT_EQ(read_text(data_dir() / "output/a.png"), "PNG-A");
  EXPECT_EQ(read_text(data_dir() / "output/clips/v.mp4"), "MP4");

  // prompts() keeps every prompt the fake received, so back() is the one this turn sent.
  Json sent = comfy_->prompts().back();
  EXPECT_EQ(sent["prompt"]["3"]["inputs"]["default_value"], "a fox");
  EXPECT_EQ(sent["prompt"]["4"]["inputs"]["default_value"], (data_dir() / "input/a.png").string());
}

// Each case sets up one failure on the fake, runs a fresh chat, and expects a failed "state_exit"
// whose raw stream contains the case's error code or message.
TEST_F(ComfyUIAppTest, FailuresEndTheTurnWithTheirErrors) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* expected;
  };
  std::vector<Case> cases = {
      {"run error",
       [] {
         comfy_->set_history(parse_json(R"({"status_str": "error", "messages": [["execution_error",
             {"exception_message": "CUDA out of memory", "traceback": ["line 1\n", "line 2"]}]]})"),
                             Json::object());
       },
       "COMFY-1000"},
      {"invalid prompt",
       [] {
         comfy_->set_prompt_reply(400, R"({"error": {"type": "invalid_prompt",
             "message": "Cannot execute", "details": "node 3"}, "node_errors": {}})");
       },
       "COMFY-1101"},
      {"no outputs",
       [] {
         comfy_->set_prompt_reply(400, R"({"error": {"type": "prompt_no_outputs",
             "message": "No outputs", "details": ""}, "node_errors": {}})");
       },
       "COMFY-1102"},
      {"outputs failed",
       [] {
         comfy_->set_prompt_reply(400, R"({"error": {"type": "prompt_outputs_failed_validation",
             "message": "Failed", "details": ""}, "node_errors": {"7": {"class_type": "KSampler",
             "errors": [{"message": "bad", "details": "steps"}]}}})");
       },
       "COMFY-1103"},
      {"inputs failed",
       [] {
         comfy_->set_prompt_reply(400, R"({"node_errors": {"7": {"class_type": "KSampler",
             "errors": [{"message": "bad", "details": "steps"}]}}})");
       },
       "COMFY-1104"},
      {"other type",
       [] {
         comfy_->set_prompt_reply(400, R"({"error": {"type": "busy", "message": "m",
             "details": "d"}})");
       },
       "COMFY-1106"},
      {"socket dropped", [] { comfy_->set_socket_drop(SocketDrop::hang_up); },
       "the server closed the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp is called by hand here because TEST_F runs it only once per test. Without it, the
    // prompt reply or socket drop of one case would carry into the next.
    SetUp();
    c.arrange();
    auto started = std::chrono::steady_clock::now();
    AppStream turn = chat("a fox");
    // A turn that waits forever on the fake, for instance after the dropped socket, fails here on
    // time instead of hanging the suite.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    ASSERT_FALSE(turn.frames.empty()) << turn.raw;
    EXPECT_EQ(turn.exit_data()["node_status"], "failed") << turn.raw;
    EXPECT_THAT(turn.raw, HasSubstr(c.expected));
  }
}

TEST_F(ComfyUIAppTest, TheBundleEndpointsAreServedAndConfined) {
  // The test expects the service to have created dependencies.json under data/comfy_data on its
  // own.
  EXPECT_TRUE(fs::exists(data_dir() / "data/comfy_data/dependencies.json"));
  auto client = service_->client();
  JsonReply reply =
      post_json(client, "/api/comfyui/get_file",
                {{"comfy_workflow_id", "wf1"}, {"filename", "workflow.wendral.json"}});
  EXPECT_EQ(reply.body["success"], true) << reply.text;
  EXPECT_EQ(reply.body["data"], parse_json(kBundle));
  // A comfy_workflow_id of ".." would point outside the workflow folder, so the request must fail
  // with an error that names that field.
  reply = post_json(client, "/api/comfyui/get_file",
                    {{"comfy_workflow_id", ".."}, {"filename", "settings.json"}});
  EXPECT_EQ(reply.body["success"], false);
  EXPECT_THAT(reply.text, HasSubstr("comfy_workflow_id"));
}

// Inside a workflow a ComfyUI entry is read without its bundle fields: the run fails before
// anything reaches the server.
TEST_F(ComfyUIAppTest, AWorkflowRunCannotCallABundleDirectly) {
  // Counting prompts first lets the test show that the failed workflow run sent nothing to the
  // server.
  size_t prompts_before = comfy_->prompts().size();
  Json task = comfy_app(comfy_->api())["blocks"]["gen"]["blocks"][0];
  // The task is taken from the app but given mode "widget" so that it runs as a plain workflow
  // block.
  task["mode"] = "widget";
  Json body = {{"workflow", {{"type", "workflow"}, {"name", "w"}, {"blocks", {{"comfy", task}}}}},
               {"user_input", Json::object()}};
  EventStream run = read_event_stream(service_->port(), "POST", "/api/workflow/run", body, 60s);
  ASSERT_EQ(run.status, 200) << run.raw;
  ASSERT_FALSE(run.frames.empty());
  EXPECT_EQ(run.frames.back().event, "workflow_end");
  // The run still ends with "workflow_end", while the stream carries the error about the missing
  // comfy_workflow_id.
  EXPECT_THAT(run.raw, HasSubstr("no comfy_workflow_id is founded"));
  EXPECT_EQ(comfy_->prompts().size(), prompts_before);
}

}  // namespace
}  // namespace wendral::testing
