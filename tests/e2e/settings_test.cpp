// Settings through the real binary: load, save, refused bodies, and a save cut short by a crash.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

#include "code_task.h"
#include "event_stream_client.h"
#include "infra/json.h"
#include "service_process.h"

namespace wendral::testing {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh service in a temporary folder of its own. The member order matters: tmp_
// comes before service_, which uses its path, and service_ comes before client_, which uses its
// port. Destruction runs in reverse, so the service stops before the folder is removed.
class SettingsE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.start()) << service_.output(); }

  // The service writes settings.json directly under the data folder passed as WENDRAL_DATA_DIR.
  fs::path settings_path() const { return tmp_.path() / "data" / "settings.json"; }
  httplib::Result save(const std::string& body) {
    return client_.Post("/api/settings/env/save", body, "application/json");
  }

  TempDir tmp_;
  ServiceProcess service_{{.data_dir = tmp_.path() / "data"}};
  httplib::Client client_ = service_.client();
};

// Before any save, both GET and POST give the default model location and an empty list of entries.
TEST_F(SettingsE2E, FirstLoadHasNoEntriesByGetOrPost) {
  httplib::Result results[] = {client_.Get("/api/settings/env/load"),
                               client_.Post("/api/settings/env/load")};
  for (auto& res : results) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"model_location":"models","envs":[]})");
  }
}

// A duplicate key keeps the position of its first occurrence but takes the last value ("sk-2"). An
// empty key is kept, and the unknown top-level member "ui" survives the round trip.
TEST_F(SettingsE2E, SaveThenLoadKeepsOrderLastDuplicateEmptyKeysAndUnknownMembers) {
  auto saved = save(R"({"model_location": "models",
      "envs": [{"key": "OPENAI_API_KEY", "value": "sk-1"}, {"key": "", "value": "x"},
               {"key": "COMFYUI_API", "value": "http://127.0.0.1:8188"},
               {"key": "OPENAI_API_KEY", "value": "sk-2"}],
      "ui": {"language": "中文"}})");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200);
  EXPECT_EQ(saved->body, R"({"success":true})");

  auto loaded = client_.Get("/api/settings/env/load");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->body,
            R"({"model_location":"models","envs":[{"key":"OPENAI_API_KEY","value":"sk-2"},)"
            R"({"key":"","value":"x"},{"key":"COMFYUI_API","value":"http://127.0.0.1:8188"}],)"
            R"("ui":{"language":"中文"}})");
  // One line, non-ASCII escaped.
  std::string file = read_text(settings_path());
  EXPECT_EQ(file.find('\n'), std::string::npos);
  EXPECT_NE(file.find(R"("language": "\u4e2d\u6587")"), std::string::npos) << file;
}

TEST_F(SettingsE2E, ASaveReachesTheSnippetsOfLaterRuns) {
  // Python reads os.environ; JavaScript reads its worker's environment (the console of the
  // sandbox belongs to the worker's own realm, which reaches `process`).
  Json workflow = {
      {"type", "workflow"},
      {"name", "env"},
      {"blocks",
       Json::array(
           {code_task(
                "py", "python",
                "import os\ndef main(params):\n    return os.environ.get('WENDRAL_E2E_SEEN')\n",
                Json::object()),
            code_task("js", "javascript",
                      "function main(params) { const env = console.log.constructor("
                      "'return process')().env; return env.WENDRAL_E2E_SEEN || null; }",
                      Json::object())})},
      {"outputs", {{"py", "{{py.result}}"}, {"js", "{{js.result}}"}}}};
  // Runs the workflow once and returns its final output, or an empty Json when the stream has no
  // frames.
  auto outputs = [&] {
    EventStream run =
        read_event_stream(service_.port(), "POST", "/api/workflow/run",
                          {{"workflow", workflow}, {"user_input", Json::object()}}, 60s);
    EXPECT_FALSE(run.frames.empty()) << run.raw;
    return run.frames.empty() ? Json() : run.frames.back().data["output"];
  };
  // Before any save the variable is unset in both languages, so both snippets return null.
  EXPECT_EQ(outputs(), (Json{{"py", nullptr}, {"js", nullptr}}));
  // Two saves in a row check that each save reaches the next run, not only the first save.
  for (const char* value : {"first", "second"}) {
    auto saved =
        save(dumps(Json{{"model_location", "models"},
                        {"envs", Json::array({{{"key", "WENDRAL_E2E_SEEN"}, {"value", value}}})}}));
    ASSERT_TRUE(saved && saved->status == 200);
    EXPECT_EQ(outputs(), (Json{{"py", value}, {"js", value}})) << value;
  }
}

TEST_F(SettingsE2E, RefusedBodiesLeaveTheFileAlone) {
  ASSERT_TRUE(save(R"({"model_location": "models", "envs": [{"key": "A", "value": "1"}]})"));
  const std::string before = read_text(settings_path());
  // Bodies that do not parse, or are not an object, give 422. Objects with a missing or mistyped
  // envs give 500. Every reply must carry a detail member and leave the file exactly as it was
  // before.
  struct Case {
    const char* body;
    int status;
  } cases[] = {
      {"{\"envs\": [", 422},                                 // malformed JSON
      {"[1, 2]", 422},                                       // not an object
      {"", 422},                                             // no body at all
      {R"({"model_location": "models"})", 500},              // no envs
      {R"({"envs": {"A": "2"}})", 500},                      // envs of the wrong type
      {R"({"envs": [{"key": "A"}]})", 500},                  // element without value
      {R"({"envs": [{"value": "2"}]})", 500},                // element without key
      {R"({"envs": [{"key": ["A"], "value": "2"}]})", 500},  // key of the wrong type
      {R"({"envs": ["A=2"]})", 500},
  };
  for (const auto& c : cases) {
    auto res = save(c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body << " -> " << res->body;
    EXPECT_TRUE(parse_json(res->body).contains("detail")) << res->body;
    EXPECT_EQ(read_text(settings_path()), before) << c.body;
  }
}

TEST_F(SettingsE2E, BrokenSettingsFileFailsTheLoadWith500) {
  // The truncated file is written behind the service's back, and the load reads it from disk and
  // fails.
  std::ofstream(settings_path()) << "{broken";
  auto res = client_.Get("/api/settings/env/load");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
}

TEST_F(SettingsE2E, ACrashDuringSavesLeavesACompleteFile) {
  // Large saves in a loop, then the process is killed without warning mid-stream.
  std::atomic<bool> stop{false};
  // Each body pads with 200000 copies of one letter, and the letter changes with i. A file that
  // mixes two saves, or one that was cut short, therefore fails the checks below.
  std::thread saver([&] {
    auto c = service_.client();
    for (int i = 0; !stop; ++i) {
      Json body = {{"model_location", "models"},
                   {"envs", Json::array({Json{{"key", "N"}, {"value", std::to_string(i)}}})},
                   {"padding", std::string(200000, static_cast<char>('a' + i % 26))}};
      c.Post("/api/settings/env/save", dumps(body), "application/json");
    }
  });
  std::this_thread::sleep_for(700ms);
  ::kill(service_.pid(), SIGKILL);
  // stop is set only after the kill, so the saver is still posting when the process dies. Posts to
  // the dead service then fail quickly, and the loop ends.
  stop = true;
  saver.join();
  // Reaps the killed child so its exit is recorded.
  service_.wait();

  Json settings = parse_json(read_text(settings_path()));  // throws on half a file
  ASSERT_TRUE(settings.contains("padding"));
  std::string padding = settings["padding"];
  EXPECT_EQ(padding.size(), 200000u);
  // Every padding character must equal the first one, which shows the file holds one save, whole.
  EXPECT_EQ(padding.find_first_not_of(padding[0]), std::string::npos);
}

}  // namespace
}  // namespace wendral::testing
