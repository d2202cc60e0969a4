// Values that JSON proper cannot carry, through the real binary: NaN and the infinities, integers
// beyond 64 bits, and Python values without a JSON form (numpy arrays, sets). Streams must stay
// strict JSON that a browser reads, stored files (run records, the result cache) must read back,
// and a big array must not turn into megabytes of events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "code_task.h"
#include "event_stream_client.h"
#include "infra/json.h"
#include "infra/json_values.h"
#include "service_process.h"

namespace wendral::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

Json workflow_doc(const std::string& name, Json blocks, Json outputs) {
  return {{"type", "workflow"},
          {"name", name},
          {"blocks", std::move(blocks)},
          {"outputs", std::move(outputs)}};
}

class RunValuesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new TempDir();
    service_ = new ServiceProcess({.data_dir = tmp_->path() / "data"});
    ASSERT_TRUE(service_->start()) << service_->output();
  }
  static void TearDownTestSuite() {
    delete service_;
    delete tmp_;
  }
  static fs::path data_dir() { return tmp_->path() / "data"; }

  // Runs the workflow; every frame must parse as strict JSON (parse_frame uses nlohmann's reader,
  // which refuses NaN), which the reading itself checks.
  static EventStream run(const Json& workflow) {
    Json body = {{"workflow", workflow}, {"user_input", Json::object()}};
    return read_event_stream(service_->port(), "POST", "/api/workflow/run", body, 60s);
  }
  static std::string run_id(const EventStream& stream) {
    for (const auto& f : stream.frames) {
      if (f.data.is_object() && f.data.contains("task_id")) return f.data["task_id"];
    }
    return "";
  }

  static TempDir* tmp_;
  static ServiceProcess* service_;
};

TempDir* RunValuesTest::tmp_ = nullptr;
ServiceProcess* RunValuesTest::service_ = nullptr;

TEST_F(RunValuesTest, NonFiniteResultsAreNullOnTheStreamAndReadBackFromStoredFiles) {
  fs::path calls = tmp_->path() / "non-finite-calls.txt";
  Json task = code_task("f", "python",
                        "def main(p):\n"
                        "    with open(p['log'], 'a') as f:\n"
                        "        f.write('call\\n')\n"
                        "    return {'nan': float('nan'), 'inf': float('inf'), 'x': 1.5}\n",
                        {{"log", calls.string()}}, {{"properties", {{"cache", true}}}});
  Json workflow = workflow_doc("non-finite", Json::array({task}), {{"r", "{{ f.result }}"}});

  EventStream first = run(workflow);
  ASSERT_TRUE(first.transport_ok);
  ASSERT_FALSE(first.frames.empty());
  EXPECT_EQ(first.frames.back().event, "workflow_end");
  EXPECT_EQ(first.frames.back().data["node_status"], "succeeded");
  EXPECT_EQ(first.frames.back().data["output"],
            parse_json(R"({"r": {"nan": null, "inf": null, "x": 1.5}})"));
  EXPECT_THAT(first.raw, Not(HasSubstr("NaN")));

  // The run record and the cache keep Python's spelling, and both read back.
  Json record = parse_json(
      read_text(data_dir() / "data/runs/workflow" / run_id(first) / "runtime_data.json"));
  EXPECT_TRUE(std::isnan(record["output"]["r"]["nan"].get<double>()));
  fs::path cache = data_dir() / "cache" / "workflow_non-finite.json";
  EXPECT_THAT(read_text(cache), HasSubstr("NaN"));

  // A second run reads the cache file back and takes the stored result.
  EventStream second = run(workflow);
  EXPECT_EQ(read_text(calls), "call\n");
  EXPECT_EQ(second.frames.back().data["node_status"], "succeeded");
  EXPECT_EQ(second.frames.back().data["output"], first.frames.back().data["output"]);
}

TEST_F(RunValuesTest, BigIntegersKeepEveryDigit) {
  Json workflow = workflow_doc(
      "big-ints",
      Json::array({code_task("p", "python", "def main(p):\n    return p['n'] * 2 ** 64 + 1\n",
                             {{"n", "{{ 2 ** 100 }}"}})}),
      {{"template", "{{ 2 ** 100 }}"},
       {"snippet", "{{ p.result }}"},
       {"text", "n={{ p.result }}"}});
  EventStream stream = run(workflow);
  ASSERT_FALSE(stream.frames.empty());
  const Frame& end = stream.frames.back();
  EXPECT_EQ(end.event, "workflow_end");
  // The digits as Python writes them, not a float.
  EXPECT_THAT(end.raw, HasSubstr(R"("template": 1267650600228229401496703205376)"));
  EXPECT_THAT(end.raw,
              HasSubstr(R"("snippet": 23384026197294446691258957323460528314494920687617)"));
  EXPECT_THAT(end.raw,
              HasSubstr(R"("text": "n=23384026197294446691258957323460528314494920687617")"));
  Json output = parse_json(end.raw.substr(end.raw.find("data: ") + 6))["output"];
  EXPECT_EQ(output["snippet"], make_integer("23384026197294446691258957323460528314494920687617"));
}

TEST_F(RunValuesTest, AnArrayStaysInItsSnippetsAndTheStreamShowsItsShape) {
  Json workflow = workflow_doc(
      "arrays",
      Json::array({code_task("make", "python",
                             "def main(p):\n"
                             "    arr = np.ones((1024, 1024, 3))\n"
                             "    return {'arr': arr, 'id': id(arr)}\n",
                             Json::object()),
                   code_task("use", "python",
                             "def main(p):\n"
                             "    return {'same': id(p['arr']) == p['id'],\n"
                             "            'total': float(p['arr'].sum())}\n",
                             {{"arr", "{{ make.result.arr }}"}, {"id", "{{ make.result.id }}"}})}),
      {{"use", "{{ use.result }}"}, {"arr", "{{ make.result.arr }}"}});
  EventStream stream = run(workflow);
  ASSERT_FALSE(stream.frames.empty());
  const Frame& end = stream.frames.back();
  EXPECT_EQ(end.data["node_status"], "succeeded");
  EXPECT_EQ(end.data["output"], parse_json(R"j({"use": {"same": true, "total": 3145728.0},
                            "arr": "Array: (1024, 1024, 3)"})j"));
  // 25 MB as a nested list; a few kilobytes with the display form.
  EXPECT_LT(stream.raw.size(), 10000u);
  Json record = parse_json(
      read_text(data_dir() / "data/runs/workflow" / run_id(stream) / "runtime_data.json"));
  EXPECT_EQ(record["output"]["arr"], "Array: (1024, 1024, 3)");
}

}  // namespace
}  // namespace wendral::testing
