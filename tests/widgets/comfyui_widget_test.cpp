// The ComfyUI widget and its client against the loopback fake ComfyUI server (HTTP and WebSocket
// on one port) and, for uploads and the platform run, the fake platform.
#include "widgets/imagen_widgets/comfyui_widget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "core/wendral_exception.h"
#include "fakes/fake_comfyui.h"
#include "fakes/fake_platform.h"
#include "infra/config_env.h"
#include "infra/files.h"
#include "infra/websocket_client.h"
#include "utils/local_files.h"
#include "widgets/imagen_widgets/comfyui_client.h"

namespace wendral {
namespace {

namespace fs = std::filesystem;
using testing::FakeComfyUI;
using testing::FakePlatform;
using ::testing::HasSubstr;
using testing::SocketDrop;

// A workflow bundle as the widget reads it: user inputs are keyed by node id and written into each
// input node's default_value in workflow_api, the schemas give each node id its title, and an
// output's url_type (or its items' url_type for arrays) marks it as media to fetch and save, while
// node 12 has none and stays text. Node 4's url_type makes it a file input.
const char* kBundle = R"({
  "workflow": {"last_node_id": 12, "nodes": []},
  "workflow_api": {
    "3": {"class_type": "WendralTextInput", "inputs": {"default_value": ""}},
    "4": {"class_type": "WendralImageInput", "inputs": {"default_value": ""}},
    "5": {"class_type": "WendralNumberInput", "inputs": {"default_value": 0}}
  },
  "schemas": {
    "inputs": {
      "3": {"title": "prompt", "type": "string"},
      "4": {"title": "picture", "type": "string", "url_type": "image"},
      "5": {"title": "seed", "type": "integer"}
    },
    "outputs": {
      "9": {"title": "images", "type": "array", "items": {"url_type": "image"}},
      "10": {"title": "voice", "type": "string", "url_type": "audio"},
      "11": {"title": "clips", "type": "array", "items": {"url_type": "video"}},
      "12": {"title": "caption", "type": "string"}
    }
  },
  "dependencies": {}
})";

// History outputs the fake serves for the prompt: node 99 has no output schema, node 11 gives its
// video as one backslash path rather than a record, and node 12's text list is expected to yield
// only its first item, "a cat".
Json history_outputs() {
  return parse_json(R"({
    "9": {"images": [{"filename": "a.png", "subfolder": "", "type": "output"},
                     {"filename": "b.png", "subfolder": "batch", "type": "output"}]},
    "99": {"images": [{"filename": "ghost.png", "subfolder": "", "type": "output"}]},
    "10": {"audio": [{"filename": "v.wav", "subfolder": "", "type": "output"}]},
    "11": {"video": ["output\\sub\\v.mp4"]},
    "12": {"output": ["a cat", "ignored"]}
  })");
}

// A finished run with no messages, so no execution_error is found and the outputs are read.
Json success_status() {
  return Json{{"status_str", "success"}, {"messages", Json::array()}};
}

class ComfyUIWidgetTest : public ::testing::Test {
 protected:
  // Each test works in a fresh folder named by process id and made the current directory, so
  // relative paths such as input/a.png and output/... resolve below dir_.
  void SetUp() override {
    previous_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("wendral-comfy-" + std::to_string(::getpid()));
    // Clears a folder left by an earlier process with the same id, so old outputs cannot satisfy
    // the checks.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "input");
    fs::create_directories(dir_ / "comfy" / "wf1");
    fs::current_path(dir_);
    // Called after the directory change so the code under test sees dir_ as its working directory.
    capture_working_directory();
    write_file_atomic(dir_ / "comfy" / "wf1" / "workflow.wendral.json", kBundle);
    write_file_atomic(dir_ / "input" / "a.png", "PNG-IN");
    // Bundles are looked up by id below this root, where wf1 lives.
    environ_.set("COMFY_WORKFLOW_ROOT", (dir_ / "comfy").string());
    // With no deploy setting the widget runs against ComfyUI directly; the cloud test sets
    // BRANNIC_DEPLOY to reach the platform path instead.
    for (const char* name : {"BRANNIC_DEPLOY", "RUN_AS_CLOUD_SERVER", "COMFYUI_API"})
      config_.set(name, std::nullopt);
    // Uploads and platform runs go to the fake platform, whose records the tests inspect.
    config_.set("BRANNIC_OPENAPI_HOST", platform_.url());
    config_.set("BRANNIC_API_KEY", "api-key");
    config_.set("BRANNIC_KEY", "store-key");
    comfy_.set_history(success_status(), history_outputs());
    comfy_.add_file("output", "", "a.png", "PNG-A");
    comfy_.add_file("output", "batch", "b.png", "PNG-B");
    comfy_.add_file("output", "", "v.wav", "WAV");
    comfy_.add_file("output", "sub", "v.mp4", "MP4");
  }

  void TearDown() override {
    // The working directory is restored and re-captured before dir_ is removed, so nothing later
    // resolves paths into a deleted folder.
    fs::current_path(previous_);
    capture_working_directory();
    fs::remove_all(dir_);
  }

  // Inputs keyed by the bundle's node ids, plus the extras the widget needs: the fake's address
  // with a trailing slash, the bundle id, and a null location so the id is used. picture lets a
  // test pass a missing file, a URL or a number instead.
  Json inputs(Json picture = "input/a.png") const {
    return Json{
        {"3", "a cat"},
        {"4", picture},
        {"5", 42},
        {"comfy_extra_inputs",
         {{"api", comfy_.api() + "/"}, {"comfy_workflow_id", "wf1"}, {"location", nullptr}}},
        {"callback", callback_placeholder()},
        {"widget_run_id", "run_1"}};
  }

  // A new widget per call, so repeated runs in one test share only the fakes' state.
  Json run(Json in, ProgressFn progress = {}) {
    ComfyUIWidget widget;
    return widget(environ_, std::move(in), std::move(progress));
  }

  fs::path previous_;
  fs::path dir_;
  FakeComfyUI comfy_;
  FakePlatform platform_;
  Environ environ_;
  ScopedConfigValues config_;
};

TEST_F(ComfyUIWidgetTest, ALocalRunFillsTheInputsWaitsForItsPromptAndSavesEveryMediaOutput) {
  std::vector<Json> progress;
  // Only the first argument of each progress call is kept.
  Json outputs = run(inputs(), [&](Json value, Json) { progress.push_back(value); });

  // The file-output subfolder becomes a path level: "" gives output/a.png and "batch" gives
  // output/batch/b.png; the text output keeps only its first item.
  EXPECT_EQ(outputs, (Json{{"images", {"output/a.png", "output/batch/b.png"}},
                           {"voice", "output/v.wav"},
                           {"clips", {"output/sub/v.mp4"}},
                           {"caption", "a cat"}}));
  EXPECT_EQ(read_file(dir_ / "output/a.png"), "PNG-A");
  EXPECT_EQ(read_file(dir_ / "output/batch/b.png"), "PNG-B");
  EXPECT_EQ(read_file(dir_ / "output/v.wav"), "WAV");
  EXPECT_EQ(read_file(dir_ / "output/sub/v.mp4"), "MP4");
  EXPECT_FALSE(fs::exists(dir_ / "output/ghost.png"));  // node 99 has no output schema
  // Two progress steps of this prompt; the other run's completion did not end the wait early.
  EXPECT_EQ(progress, (std::vector<Json>{50, 100}));

  auto prompts = comfy_.prompts();
  ASSERT_EQ(prompts.size(), 1u);
  const Json& sent = prompts[0];
  EXPECT_EQ(sent["prompt"]["3"]["inputs"]["default_value"], "a cat");
  // A local server is sent the relative input as an absolute path below dir_, not an upload.
  EXPECT_EQ(sent["prompt"]["4"]["inputs"]["default_value"], (dir_ / "input/a.png").string());
  EXPECT_EQ(sent["prompt"]["5"]["inputs"]["default_value"], 42);
  // The UI form of the workflow travels in extra_pnginfo alongside the API form.
  EXPECT_EQ(sent["extra_data"]["extra_pnginfo"]["workflow"]["last_node_id"], 12);
  ASSERT_EQ(comfy_.socket_clients().size(), 1u);
  // The prompt is queued under the same client id the socket connected with; 36 characters is the
  // length of a hyphenated UUID.
  EXPECT_EQ(sent["client_id"], comfy_.socket_clients()[0]);
  EXPECT_EQ(comfy_.socket_clients()[0].size(), 36u);

  // The local check posts the working directory and an integer MAC address to the plugin endpoint.
  bool asked_local = false;
  for (const auto& call : comfy_.calls()) {
    if (call.target != "/wendral/check_exist") continue;
    asked_local = true;
    EXPECT_EQ(call.body["path"], dir_.string());
    EXPECT_TRUE(call.body["mac_addr"].is_number_integer());
  }
  EXPECT_TRUE(asked_local);
  // The video path written with backslashes is fetched as type, subfolder and name.
  bool fetched_video = false;
  for (const auto& call : comfy_.calls())
    fetched_video |= call.target == "/view?filename=v.mp4&subfolder=sub&type=output";
  EXPECT_TRUE(fetched_video);
}

// The bundle can only come from location here, since the root setting is removed; IS_CLOUD with
// SAVE_ROOT stores outputs under user7.
TEST_F(ComfyUIWidgetTest, ABundleByLocationAndACloudSaveRootAreHonoured) {
  fs::create_directories(dir_ / "elsewhere");
  write_file_atomic(dir_ / "elsewhere/mine.wendral.json", kBundle);
  environ_.erase("COMFY_WORKFLOW_ROOT");
  environ_.set("IS_CLOUD", true);
  environ_.set("SAVE_ROOT", "user7");
  Json in = inputs();
  in["comfy_extra_inputs"]["location"] = (dir_ / "elsewhere/mine.wendral.json").string();
  Json outputs = run(in);
  // Saved below the save root, then uploaded: every media output is a stored URL.
  EXPECT_EQ(read_file(dir_ / "user7/output/a.png"), "PNG-A");
  // One upload per media file (two images, the audio and the video); the text caption is not
  // uploaded.
  ASSERT_EQ(platform_.uploads().size(), 4u);
  EXPECT_THAT(outputs["voice"].get<std::string>(), HasSubstr(platform_.url()));
  EXPECT_EQ(outputs["caption"], "a cat");
}

TEST_F(ComfyUIWidgetTest, ARemoteServerGetsUploadedFilesAndUnknownTextsUnchanged) {
  // A 200 answer of false makes the server count as remote, so file inputs must be uploaded.
  comfy_.set_check_exist(200, false);
  run(inputs("input/a.png"));
  run(inputs("input/none.png"));
  run(inputs("https://cdn.example/x.png"));
  auto prompts = comfy_.prompts();
  ASSERT_EQ(prompts.size(), 3u);
  ASSERT_EQ(platform_.uploads().size(), 1u);
  EXPECT_EQ(platform_.uploads()[0].content, "PNG-IN");
  EXPECT_EQ(prompts[0]["prompt"]["4"]["inputs"]["default_value"], platform_.uploads()[0].url);
  // On a remote server a path naming no file is sent as written, whereas a local server refuses
  // it.
  EXPECT_EQ(prompts[1]["prompt"]["4"]["inputs"]["default_value"], "input/none.png");
  EXPECT_EQ(prompts[2]["prompt"]["4"]["inputs"]["default_value"], "https://cdn.example/x.png");
}

// Each failure here is raised before queuing, which the empty prompt list at the end confirms.
TEST_F(ComfyUIWidgetTest, BadInputsFailBeforeAnythingIsQueued) {
  Json missing = inputs();
  // The error names the input by its schema title, "prompt", not by node id.
  missing.erase("3");
  try {
    run(missing);
    FAIL() << "a missing input ran";
  } catch (const WendralException& error) {
    EXPECT_EQ(error.error_code(), "WENDRAL-1100");
    EXPECT_EQ(error.error_head(), "Value Error");
    EXPECT_EQ(error.msg(),
              "prompt is not provided in the user_inputs, please check the input of the ComfyUI "
              "widget");
  }
  try {
    run(inputs(7));
    FAIL() << "a number ran as a file input";
  } catch (const WendralException& error) {
    EXPECT_EQ(error.error_code(), "WENDRAL-1100");
    EXPECT_EQ(error.msg(), "picture is 7, which is invalid");
  }
  try {
    run(inputs("input/none.png"));
    FAIL() << "a missing local file ran";
  } catch (const std::exception& error) {
    EXPECT_THAT(error.what(),
                HasSubstr("filename " + (dir_ / "input/none.png").string() + " not exists"));
  }
  // A bundle id is one folder name without "..": one that climbs out of the root (even back into
  // it) is refused, and so is any other id that holds "..".
  fs::create_directories(dir_ / "comfy" / "....");
  write_file_atomic(dir_ / "comfy" / "...." / "workflow.wendral.json", kBundle);
  for (const char* id : {"../comfy/wf1", "....", ".. ", "..\t", "wf1..x"}) {
    Json hostile = inputs();
    hostile["comfy_extra_inputs"]["comfy_workflow_id"] = id;
    EXPECT_THAT([&] { run(hostile); },
                ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("comfy_workflow_id")))
        << id;
  }
  EXPECT_TRUE(comfy_.prompts().empty());
}

// An input schema whose node the API form lacks would reach ComfyUI as a node without a class.
TEST_F(ComfyUIWidgetTest, AnInputNodeMissingFromTheWorkflowApiIsNamed) {
  Json bundle = parse_json(kBundle);
  bundle["workflow_api"].erase("5");
  write_file_atomic(dir_ / "comfy" / "wf1" / "workflow.wendral.json", dumps(bundle));
  try {
    run(inputs());
    FAIL() << "a bundle without its input node ran";
  } catch (const WendralException& error) {
    EXPECT_EQ(error.error_code(), "WENDRAL-1100");
    EXPECT_THAT(error.msg(), HasSubstr("the input node 5 (seed)"));
    EXPECT_THAT(error.msg(), HasSubstr("not in its workflow_api"));
  }
  EXPECT_TRUE(comfy_.prompts().empty());
}

// Files for a remote server leave the machine: only those inside the data directory may.
TEST_F(ComfyUIWidgetTest, ARemoteServerNeverGetsFilesThatMayNotLeave) {
  // The outside file sits beside dir_, and keys.png is a hard link whose path lies inside input
  // while its contents are settings.json; the test expects both to be refused with the local-file
  // rule.
  comfy_.set_check_exist(200, false);
  const fs::path outside = dir_.parent_path() / ("wendral-outside-" + std::to_string(::getpid()) +
                                                 ".png");
  write_file_atomic(outside, "SECRET");
  write_file_atomic(dir_ / "settings.json", R"({"envs": {"OPENAI_API_KEY": "sk-x"}})");
  fs::create_hard_link(dir_ / "settings.json", dir_ / "input" / "keys.png");
  for (const std::string& picture : {outside.string(), std::string("input/keys.png")}) {
    try {
      run(inputs(picture));
      ADD_FAILURE() << picture << " was sent";
    } catch (const std::runtime_error& error) {
      EXPECT_THAT(error.what(), HasSubstr(kLocalFileRule)) << picture;
    }
  }
  // The outside file is removed here because TearDown only deletes dir_.
  fs::remove(outside);
  EXPECT_TRUE(platform_.uploads().empty());
  EXPECT_TRUE(comfy_.prompts().empty());
}

// A media output is streamed to its file, never held whole; what lands is the server's bytes.
TEST_F(ComfyUIWidgetTest, ALargeMediaOutputIsStreamedToItsFile) {
  // 8 MiB plus 12345 bytes, that is 8400953 bytes, more than one megabyte block of the fake's
  // pattern.
  constexpr std::size_t kSize = (8 << 20) + 12345;
  comfy_.add_large_file("output", "sub", "big.mp4", kSize);
  Json outputs = history_outputs();
  outputs["11"]["video"] = Json::array({"output/sub/big.mp4"});
  comfy_.set_history(success_status(), outputs);
  EXPECT_EQ(run(inputs())["clips"], Json::array({"output/sub/big.mp4"}));
  const std::string saved = read_file(dir_ / "output/sub/big.mp4");
  ASSERT_EQ(saved.size(), kSize);
  // The test expects byte at offset n to be (n mod 1048576) mod 251: offsets 0, 250 and 251 give
  // 0, 250 and 0, and the last offset, 8400952, gives 12344 mod 251 = 45.
  for (std::size_t at : {std::size_t{0}, std::size_t{250}, std::size_t{251}, kSize - 1})
    EXPECT_EQ(static_cast<unsigned char>(saved[at]), (at % (1 << 20)) % 251) << at;
  // No partial file is left beside it.
  std::vector<std::string> entries;
  // The folder must hold exactly the finished file, with no temporary file beside it.
  for (const auto& entry : fs::directory_iterator(dir_ / "output/sub"))
    entries.push_back(entry.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"big.mp4"});
}

// One expected outcome of a rejected prompt; a null message or traceback is left unchecked.
struct RejectionCase {
  const char* name;
  int status;
  std::string body;
  const char* code;
  const char* head;
  const char* message;
  const char* traceback;  // nullptr: not checked
};

TEST_F(ComfyUIWidgetTest, EachPromptRejectionBecomesItsError) {
  // Shared by two cases: node 7 has two errors and node 8 none, so both the message and the
  // traceback layouts are checked.
  const char* node_errors = R"("node_errors": {
      "7": {"class_type": "KSampler", "errors": [{"message": "Value too big", "details": "steps 900"},
                                                 {"message": "Bad", "details": "cfg"}]},
      "8": {"class_type": "SaveImage", "errors": []}})";
  // The error type picks the code (1101 to 1104), an unknown type falls to 1106 "others",
  // node_errors without an error object means input validation failed, a 500 gives the HTTP error
  // head, and a 400 body that is not JSON gives the generic head.
  const std::vector<RejectionCase> cases = {
      {"invalid_prompt", 400,
       R"({"error": {"type": "invalid_prompt", "message": "Cannot execute", "details": "node 3"}})",
       "COMFY-1101", "ComfyUI Workflow Validation Error: invalid_prompt", "Cannot execute",
       "Invalid prompt for node 3"},
      {"no outputs", 400,
       R"({"error": {"type": "prompt_no_outputs", "message": "No outputs", "details": ""}})",
       "COMFY-1102", "ComfyUI Workflow Validation Error: prompt_no_outputs", "No outputs",
       "Your workflow has no output nodes, which is invalid."},
      {"outputs failed", 400,
       std::string(R"({"error": {"type": "prompt_outputs_failed_validation", "message": "Failed", )"
                   R"("details": ""}, )") +
           node_errors + "}",
       "COMFY-1103", "ComfyUI Workflow Validation Error: prompt_outputs_failed_validation",
       "Failed:\n * KSampler 7:\n* SaveImage 8:\n",
       "The output of your workfow failed to pass validation: \n* KSampler 7:\n  - Value too big: "
       "steps 900\n  - Bad: cfg\n* SaveImage 8:\n"},
      {"other type", 400,
       R"({"error": {"type": "server_busy", "message": "Busy", "details": "later"}})", "COMFY-1106",
       "ComfyUI Workflow Validation Error: others", "Busy", "later"},
      {"inputs failed", 400, std::string("{") + node_errors + "}", "COMFY-1104",
       "ComfyUI Workflow Validation Error: prompt_inputs_failed_validation",
       "Prompt inputs failed validation:\n * KSampler 7:\n* SaveImage 8:\n",
       "* KSampler 7:\n  - Value too big: steps 900\n  - Bad: cfg\n* SaveImage 8:\n"},
      {"server error", 500, R"({"x": 1})", "COMFY-1106",
       "Unknown HTTPError occurs when we attempt to connect with ComfyUI",
       "HTTP Error: 500 - Internal Server Error", nullptr},
      {"400 not JSON", 400, "<html>", "COMFY-1106",
       "Unknown Error occurs when we attempt to connect with ComfyUI", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // Names the failing case in any assertion message from this iteration.
    SCOPED_TRACE(c.name);
    // Each case replaces the fake's reply, so the next run sees only this one.
    comfy_.set_prompt_reply(c.status, c.body);
    try {
      run(inputs());
      ADD_FAILURE() << "the run did not fail";
    } catch (const WendralException& error) {
      EXPECT_EQ(error.error_code(), c.code);
      EXPECT_EQ(error.error_head(), c.head);
      if (c.message) {
        EXPECT_EQ(error.msg(), c.message);
      }
      if (c.traceback) {
        EXPECT_EQ(error.traceback().value_or(""), c.traceback);
      }
    }
  }
}

TEST_F(ComfyUIWidgetTest, PromptAnswersOutsideTheTableFailPlainly) {
  // node_errors as an array instead of an object is outside the handled shapes and fails as a
  // plain runtime_error.
  comfy_.set_prompt_reply(400, R"({"error": {"type": "prompt_outputs_failed_validation",
                                   "message": "m", "details": ""}, "node_errors": []})");
  EXPECT_THAT([&] { run(inputs()); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("ComfyUI output is ")));
  // No error and no node errors: nothing to raise, but there is no prompt id either.
  comfy_.set_prompt_reply(400, R"({"node_errors": {}})");
  EXPECT_THAT([&] { run(inputs()); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("prompt_id")));
}

// The fake is destroyed at the end of its block, so its port is closed when the client connects.
TEST_F(ComfyUIWidgetTest, AServerThatCannotBeReachedIsAUrlError) {
  int closed_port;
  {
    FakeComfyUI gone;
    closed_port = gone.port();
  }
  ComfyServer server = comfy_server("http://127.0.0.1:" + std::to_string(closed_port));
  try {
    // queue_prompt is called directly with an empty prompt, empty extra data and client id "c1".
    queue_prompt(Json::object(), Json::object(), server, "c1");
    FAIL() << "queued on a closed port";
  } catch (const WendralException& error) {
    EXPECT_EQ(error.error_code(), "COMFY-1106");
    EXPECT_EQ(error.error_head(),
              "Unknown URLError occurs when we attempt to connect with ComfyUI");
    EXPECT_THAT(error.msg(), HasSubstr("URL Error: "));
  }
}

TEST_F(ComfyUIWidgetTest, AFailedRunRaisesItsExecutionErrorWithTheTraceback) {
  // The execution_error's exception_message becomes the message, and its traceback pieces are
  // joined with no separator: "Traceback:\n", "  File a.py\n" and "RuntimeError" give the expected
  // single string.
  comfy_.set_history(parse_json(R"({"status_str": "error", "messages": [
      ["execution_start", {"prompt_id": "x"}],
      ["execution_error", {"exception_message": "CUDA out of memory",
                           "traceback": ["Traceback:\n", "  File a.py\n", "RuntimeError"]}]]})"),
                     Json::object());
  try {
    run(inputs());
    FAIL() << "a failed run gave outputs";
  } catch (const WendralException& error) {
    EXPECT_EQ(error.error_code(), "COMFY-1000");
    EXPECT_EQ(error.error_head(), "ComfyUI Workflow RunTime Error");
    EXPECT_EQ(error.msg(), "CUDA out of memory");
    EXPECT_EQ(error.traceback().value_or(""), "Traceback:\n  File a.py\nRuntimeError");
  }
  // An error status without an execution_error message gives no outputs and raises nothing.
  comfy_.set_history(Json{{"status_str", "error"}, {"messages", Json::array()}}, Json::object());
  EXPECT_EQ(run(inputs()), Json::object());
}

TEST_F(ComfyUIWidgetTest, ASocketThatClosesOrDropsMidRunFailsTheWait) {
  // Both a close frame and a plain hang-up must end the wait with WebSocketError; the ten-second
  // bound shows the wait ends on the drop.
  for (SocketDrop drop : {SocketDrop::close_frame, SocketDrop::hang_up}) {
    comfy_.set_socket_drop(drop);
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(run(inputs()), WebSocketError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
}

TEST_F(ComfyUIWidgetTest, MissingOrUnusableOutputsAreOutputProcessingErrors) {
  // An array schema without url_type stores nothing: the output counts as missing.
  Json bundle = parse_json(kBundle);
  // Without url_type on the array items, node 9's files are not stored, so "images" counts as
  // missing and the traceback, asserted only to contain "caption", is also checked.
  bundle["schemas"]["outputs"]["9"]["items"].erase("url_type");
  write_file_atomic(dir_ / "comfy/wf1/workflow.wendral.json", dumps(bundle));
  try {
    run(inputs());
    FAIL();
  } catch (const WendralException& error) {
    EXPECT_EQ(error.error_code(), "COMFY-1105");
    EXPECT_EQ(error.msg(),
              "Wendral outputs Node 'images' cannot be founded in the ComfyUI results. Please "
              "check the ComfyUI workflow.");
    EXPECT_THAT(error.traceback().value_or(""), HasSubstr("caption"));
  }
  // A server that names a file outside the save root gets nothing written there.
  write_file_atomic(dir_ / "comfy/wf1/workflow.wendral.json", kBundle);
  Json outputs = history_outputs();
  // dir_/output/../.. is the parent of dir_, where the check at the end looks for escape.png.
  outputs["9"]["images"][0] =
      Json{{"filename", "escape.png"}, {"subfolder", "../.."}, {"type", "output"}};
  comfy_.add_file("output", "../..", "escape.png", "EVIL");
  comfy_.set_history(success_status(), outputs);
  try {
    run(inputs());
    FAIL();
  } catch (const WendralException& error) {
    EXPECT_EQ(error.error_code(), "COMFY-1105");
    EXPECT_THAT(error.msg(), HasSubstr("Error occurs when we deal with the outputs of ComfyUI "
                                       "workflow with Wendral-Plugin nodes: "));
  }
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "escape.png"));
}

TEST(ComfyUIAddressTest, HostSchemesAndMediaPathsAreWorkedOutFromTheText) {
  struct Case {
    std::string api, scheme, ws, host;
  };
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:8188/", "http", "ws", "127.0.0.1:8188"},
           {"https://comfy.example.com", "https", "wss", "comfy.example.com"},
           {"127.0.0.1:8188", "http", "ws", "127.0.0.1:8188"},
           {"http://proxy//gpu-box:8188/", "http", "ws", "gpu-box:8188"},
           {"https://gpu-box//", "https", "wss", ""},
       }) {
    ComfyServer server = comfy_server(c.api);
    EXPECT_EQ(server.scheme, c.scheme) << c.api;
    EXPECT_EQ(server.ws_scheme, c.ws) << c.api;
    EXPECT_EQ(server.host, c.host) << c.api;
  }
  using Split = std::tuple<std::string, std::string, std::string>;
  // Backslashes split like slashes, a path with no middle level gives ".", and several middle
  // levels are joined with "/".
  EXPECT_EQ(split_media_path("output\\sub\\v.mp4"), Split("output", "sub", "v.mp4"));
  EXPECT_EQ(split_media_path("output/v.mp4"), Split("output", ".", "v.mp4"));
  EXPECT_EQ(split_media_path("temp/a/b/c.webm"), Split("temp", "a/b", "c.webm"));
  EXPECT_FALSE(check_comfyui_is_local("http://gpu-box:8188"));
}

TEST_F(ComfyUIWidgetTest, TheLocalCheckAsksThePluginOnlyForALocalAddress) {
  // The fake's plugin answers that the folder exists, so the loopback server is local.
  EXPECT_TRUE(check_comfyui_is_local(comfy_.api()));
  comfy_.set_check_exist(200, false);
  EXPECT_FALSE(check_comfyui_is_local(comfy_.api()));
  // A 404 from the plugin leaves the decision to the address, and the loopback address counts as
  // local.
  comfy_.set_check_exist(404, false);  // an older plugin: the address decides
  EXPECT_TRUE(check_comfyui_is_local(comfy_.api()));
  // The plugin's version record is given as the server sends it.
  EXPECT_EQ(comfy_inspect_version(comfy_server(comfy_.api())),
            (Json{{"comfyui", "0.3.10"}, {"plugin", "1.2.0"}}));
}

// With BRANNIC_DEPLOY set, the bundle runs on the platform's workflow endpoint and ComfyUI is
// never asked.
TEST_F(ComfyUIWidgetTest, ACloudDeploymentRunsTheBundleOnThePlatform) {
  const char* path = "/public/v2/workflow/run";
  config_.set("BRANNIC_DEPLOY", "PROD");
  environ_.set("BRANNIC_HEADERS", Json{{"x-brannic-openapi-user-id", "u1"}});
  // The platform's result field is a JSON string that is parsed into the widget's outputs.
  platform_.answer(path, 200, R"({"result": "{\"images\": [\"https://cdn/1.png\"]}"})");
  EXPECT_EQ(run(inputs()), (Json{{"images", {"https://cdn/1.png"}}}));
  auto calls = platform_.calls();
  ASSERT_EQ(calls.size(), 1u);
  Json body = parse_json(calls[0].body);
  EXPECT_EQ(body["workflow_id"], "wf1");
  // Only the node-id inputs are sent, as a JSON string, with the file path unchanged; the extras,
  // callback and run id are left out.
  EXPECT_EQ(parse_json(body["input"].get<std::string>()),
            (Json{{"3", "a cat"}, {"4", "input/a.png"}, {"5", 42}}));
  // Headers given in the BRANNIC_HEADERS setting are forwarded on the request.
  EXPECT_EQ(calls[0].headers["x-brannic-openapi-user-id"], "u1");
  EXPECT_TRUE(comfy_.prompts().empty());

  struct Case {
    int status;
    std::string body, head, message;
  };
  // A non-2xx status gives the request error with "Unknown reason" and "No error message provided"
  // as defaults, a 200 without result gives the format error, and a body that is not JSON gives
  // the parse error; each is checked by prefix because the message goes on past it.
  for (const Case& c : std::vector<Case>{
           {402, R"({"reason": "quota", "message": "no credit"})", "HTTP Request Error",
            "Workflow failed to run (status code: 402). Reason: quota. Message: no credit"},
           {500, R"({})", "HTTP Request Error",
            "Workflow failed to run (status code: 500). Reason: Unknown reason. Message: No "
            "error message provided"},
           {200, R"({"ok": true})", "Invalid Response Format",
            "Response missing or invalid 'result' field (status code: 200): "},
           {502, "<html>", "Invalid JSON Response",
            "Failed to parse response as JSON (status code: 502): "},
       }) {
    platform_.answer(path, c.status, c.body);
    try {
      run(inputs());
      ADD_FAILURE() << c.body;
    } catch (const WendralException& error) {
      EXPECT_EQ(error.error_code(), "WENDRAL-1109");
      EXPECT_EQ(error.error_head(), c.head);
      EXPECT_THAT(error.msg(), ::testing::StartsWith(c.message));
    }
  }
}

}  // namespace
}  // namespace wendral
