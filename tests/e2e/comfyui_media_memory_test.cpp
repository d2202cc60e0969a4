// A large media output of a ComfyUI run, through the real binary: the video goes from the
// server's /view to its file without passing whole through the studio's memory. The studio's
// peak resident memory (VmHWM) is read before and after the turn that saves it.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <string>

#include "event_stream_client.h"
#include "fakes/fake_comfyui.h"
#include "fakes/json_client.h"
#include "infra/files.h"
#include "service_process.h"

namespace wendral::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kVideoBytes = 256u << 20;

const char* kBundle = R"({
  "workflow": {"last_node_id": 11, "nodes": []},
  "workflow_api": {"3": {"class_type": "WendralTextInput", "inputs": {"default_value": ""}}},
  "schemas": {
    "inputs": {"3": {"title": "prompt", "type": "string"}},
    "outputs": {"11": {"title": "clips", "type": "array", "items": {"url_type": "video"}}}
  },
  "dependencies": {}
})";

// The process's peak resident memory so far, in KiB; 0 when it cannot be read.
long peak_resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

Json video_app(const std::string& api) {
  Json app = parse_json(R"({
    "type": "automata", "initial": "greet",
    "blocks": {
      "greet": {
        "render": {"text": "Describe a clip"},
        "transitions": {"CHAT": {"target": "gen", "target_inputs": {"q": "{{payload.text}}"}}}},
      "gen": {
        "inputs": {"q": {"type": "text", "name": "q"}},
        "render": {"text": "{{comfy.clips}}"},
        "transitions": {}}
    }})");
  app["blocks"]["gen"]["blocks"] = Json::array({{{"type", "task"},
                                                 {"name", "comfy"},
                                                 {"mode", "comfy_workflow"},
                                                 {"widget_class_name", "ComfyUIWidget"},
                                                 {"api", api},
                                                 {"comfy_workflow_id", "wf1"},
                                                 {"inputs", {{"3", "{{q}}"}}}}});
  return app;
}

TEST(ComfyUIMediaMemory, A256MiBVideoIsSavedWithoutHoldingItInMemory) {
  TempDir dir;
  const fs::path data = dir.path() / "wendral";
  FakeComfyUI comfy;
  comfy.set_history(Json{{"status_str", "success"}, {"messages", Json::array()}},
                    Json{{"11", {{"video", Json::array({"output/clips/big.mp4"})}}}});
  comfy.add_large_file("output", "clips", "big.mp4", kVideoBytes);
  write_file_atomic(data / "data/comfy_workflow/wf1/workflow.wendral.json", kBundle);
  ServiceProcess service({.data_dir = data});
  ASSERT_TRUE(service.start()) << service.output();

  auto client = service.client();
  JsonReply opened = post_json(client, "/api/app/init_bot", {{"automata", video_app(comfy.api())}});
  ASSERT_EQ(opened.status, 200) << opened.text;
  const std::string session = opened.body.value("session_id", "");
  read_event_stream(service.port(), "POST", "/api/app/run",
                    {{"session_id", session}, {"messageType", -1}}, 60s);
  const long before = peak_resident_kib(service.pid());
  EventStream turn =
      read_event_stream(service.port(), "POST", "/api/app/run",
                        {{"session_id", session}, {"messageType", 1}, {"message", "a fox"}}, 120s);
  const long after = peak_resident_kib(service.pid());
  std::cout << "studio VmHWM before the turn: " << before << " KiB, after saving "
            << (kVideoBytes >> 20) << " MiB: " << after << " KiB\n";

  ASSERT_FALSE(turn.frames.empty()) << service.output();
  EXPECT_EQ(turn.frames.back().data["node_status"], "succeeded") << turn.raw;
  const fs::path saved = data / "output/clips/big.mp4";
  ASSERT_TRUE(fs::exists(saved)) << service.output();
  EXPECT_EQ(fs::file_size(saved), kVideoBytes);
  ASSERT_GT(before, 0);
  // Holding the video would add its 256 MiB (and more for copies); streaming adds buffers only.
  EXPECT_LT(after - before, 64L << 10) << "KiB";
}

}  // namespace
}  // namespace wendral::testing
