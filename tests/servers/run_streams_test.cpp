// The plumbing every streamed run shares: the failure description, the run list's turns, and the
// record writer (whole records, and session records extended in place).
#include "servers/run_streams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "infra/files.h"
#include "temp_cwd.h"

namespace wendral {
namespace {

using namespace std::chrono_literals;

TEST(RunFailure, DescribesOwnAndForeignErrorsForEveryRunKind) {
  RunFailure foreign = describe_run_failure(std::make_exception_ptr(std::out_of_range("no x")));
  EXPECT_FALSE(foreign.raised_as_wendral);
  EXPECT_EQ(foreign.error.error_code(), "UNKNOWN-9999");
  EXPECT_EQ(foreign.error.error_head(), "Unknown Error");
  EXPECT_EQ(foreign.error.msg(), "no x");
  EXPECT_EQ(foreign.error.traceback(), "std::out_of_range: no x");
  EXPECT_EQ(foreign.message, "no x");
  EXPECT_EQ(foreign.detail, "std::out_of_range: no x");

  // Without a traceback of its own, the record gets one and the detail is the heading alone.
  RunFailure bare = describe_run_failure(std::make_exception_ptr(
      WendralException("WENDRAL-1104", "Wendral Execution Error", "q missing")));
  EXPECT_TRUE(bare.raised_as_wendral);
  EXPECT_EQ(bare.error.error_code(), "WENDRAL-1104");
  EXPECT_EQ(bare.error.traceback(),
            "WendralException: WENDRAL-1104 Wendral Execution Error: q missing");
  EXPECT_EQ(bare.message, "q missing");
  EXPECT_EQ(bare.detail, "WENDRAL-1104 Wendral Execution Error: q missing");

  RunFailure traced = describe_run_failure(std::make_exception_ptr(
      WendralException("WENDRAL-1102", "Widget Execution Error", "boom", "at line 3")));
  EXPECT_EQ(traced.error.traceback(), "at line 3");
  EXPECT_EQ(traced.detail, "WENDRAL-1102 Widget Execution Error: boom\nat line 3");
}

TEST(RunList, RunsStartInArrivalOrderWithinTheCapacity) {
  RunList list;
  auto first = std::make_unique<RunList::Ticket>(list.append("a"));
  auto second = std::make_unique<RunList::Ticket>(list.append("b"));
  RunList::Ticket third = list.append("c");
  EXPECT_EQ(list.position("c"), 3u);
  EXPECT_EQ(list.position("gone"), 0u);

  // Capacity 2: "c" waits for one of the two ahead; its waiting reports say how many are ahead.
  std::atomic<bool> started = false;
  std::vector<std::size_t> reports;
  std::thread waiter([&] {
    list.wait_for_turn("c", 2, 20ms, [&](std::size_t ahead) { reports.push_back(ahead); });
    started = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(started);
  second.reset();  // a run that leaves from the middle frees a place too
  waiter.join();
  EXPECT_TRUE(started);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), 2u);
  EXPECT_EQ(list.position("c"), 2u);
  first.reset();
  EXPECT_EQ(list.size(), 1u);
}

class RunRecordsTest : public testing::TempCwdTest {};

TEST_F(RunRecordsTest, WholeRecordsHoldTheLatestData) {
  RunRecords records;
  const fs::path path = "runs/r1/runtime_data.json";
  for (int i = 0; i < 50; ++i) records.put(path, Json{{"step", i}});
  records.flush(path);
  EXPECT_EQ(read_json_file(path), (Json{{"step", 49}}));
  EXPECT_EQ(read_file(path), "{\n  \"step\": 49\n}");
}

TEST_F(RunRecordsTest, SessionRecordsKeepEveryRunsLatestEventAsAnIndentedObject) {
  RunRecords records;
  const fs::path path = "runs/s1/runtime_data.json";
  Json expected = Json::object();
  for (int run = 0; run < 5; ++run) {
    const std::string id = "run" + std::to_string(run);
    for (int step = 0; step < 3; ++step) {
      Json data = {{"step", step}, {"nested", {{"list", {1, 2}}, {"text", "é"}}}};
      records.put_member(path, id, data);
      records.flush(path);
      expected[id] = data;
      DumpOptions indented;
      indented.indent = 2;
      // Byte for byte what a whole rewrite of the object would give.
      ASSERT_EQ(read_file(path), dumps(expected, indented)) << id << " step " << step;
    }
    records.close_member(path, id);
  }
  // Only the first write of the session rewrote the whole file.
  EXPECT_EQ(records.stats().whole_rewrites, 1u);
}

TEST_F(RunRecordsTest, ARecordChangedBehindTheWritersBackIsRewrittenWhole) {
  RunRecords records;
  const fs::path path = "runs/s2/runtime_data.json";
  records.put_member(path, "a", Json{{"n", 1}});
  records.flush(path);
  // Another writer (an older process) replaced the file; its members are kept.
  write_file_atomic(path, R"({"old": {"n": 0}, "a": {"n": 1}})");
  records.put_member(path, "b", Json{{"n", 2}});
  records.flush(path);
  EXPECT_EQ(read_json_file(path), parse_json(R"({"old": {"n": 0}, "a": {"n": 1}, "b": {"n": 2}})"));
  // An earlier run that is still open writes again after a later one: the member stays in its
  // place instead of appearing twice.
  records.put_member(path, "a", Json{{"n", 3}});
  records.flush(path);
  const std::string text = read_file(path);
  EXPECT_EQ(read_json_file(path), parse_json(R"({"old": {"n": 0}, "a": {"n": 3}, "b": {"n": 2}})"));
  EXPECT_EQ(text.find("\"a\""), text.rfind("\"a\""));
}

TEST_F(RunRecordsTest, StreamsDropEventsAfterTheirEndAndFinishWithTheRecordOnDisk) {
  RunRecords records;
  const fs::path path = "runs/s3/runtime_data.json";
  RunStream stream({.path = path, .member = "run"}, records);
  // The run's place in the list goes to the client only.
  stream.announce("queuing", Json{{"previous_tasks", 1}});
  records.flush(path);
  EXPECT_FALSE(fs::exists(path));
  stream.publish("state_start", Json{{"n", 1}});
  stream.finish_with("state_exit", Json{{"n", 2}});
  // Written before the last frame went out.
  EXPECT_EQ(read_json_file(path)["run"], (Json{{"n", 2}}));
  stream.publish("task_running", Json{{"n", 3}});
  stream.finish();
  records.flush(path);
  EXPECT_EQ(read_json_file(path)["run"], (Json{{"n", 2}}));

  http::SseFrame frame;
  std::vector<std::string> events;
  while (stream.queue()->pop(frame, 10ms) == http::EventQueue::PopStatus::frame) {
    events.push_back(frame.event);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"queuing", "state_start", "state_exit"}));
}

// A session record's last member is rewritten in place while its run goes on; a reader that
// holds the record's file lock, as the writer does, always reads a whole record, whether the
// member grew or shrank.
TEST_F(RunRecordsTest, ReadersUnderTheRecordsLockSeeWholeRecordsWhileTheLastMemberChanges) {
  RunRecords records;
  const fs::path path = "runs/s4/runtime_data.json";
  records.put_member(path, "first", Json{{"n", 1}});
  records.close_member(path, "first");
  records.flush(path);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::optional<std::string> text;
      {
        FileLock lock(path);
        text = try_read_file(path);
      }
      if (!text) continue;
      ++reads;
      if (!try_parse_json(*text)) ++torn;
    }
  });
  for (int i = 0; i < 400; ++i) {
    records.put_member(path, "run", Json{{"text", std::string(i % 2 ? 10 : 3000, 'x')}});
    records.flush(path);
  }
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(read_json_file(path),
            (Json{{"first", {{"n", 1}}}, {"run", {{"text", std::string(10, 'x')}}}}));
  EXPECT_EQ(records.stats().whole_rewrites, 1u);
}

// A session's record write costs the same at its 1,000th turn as at its first: only the running
// turn's member is written, however many turns came before.
TEST_F(RunRecordsTest, ASessionRecordWriteCostsTheSameAtTheThousandthTurn) {
  RunRecords records;
  const fs::path path = "runs/long/runtime_data.json";
  Json reply = {
      {"server_message", {{"text", std::string(1200, 'x')}, {"embedObjs", Json::array()}}},
      {"node_status", "succeeded"},
      {"session_id", "long"}};
  constexpr int kTurns = 1000;
  std::vector<std::uint64_t> bytes(kTurns);
  std::vector<double> micros(kTurns);
  for (int turn = 0; turn < kTurns; ++turn) {
    char id[40];
    std::snprintf(id, sizeof(id), "%032d", turn);
    records.put_member(path, id, Json{{"node_status", "start"}});
    records.flush(path);
    const std::uint64_t before = records.stats().bytes_written;
    const auto start = std::chrono::steady_clock::now();
    records.put_member(path, id, reply);
    records.flush(path);
    micros[turn] =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    bytes[turn] = records.stats().bytes_written - before;
    records.close_member(path, id);
  }
  auto mean = [](const std::vector<double>& values, int from, int to) {
    double sum = 0;
    for (int i = from; i < to; ++i) sum += values[i];
    return sum / (to - from);
  };
  std::printf(
      "session record write: %llu bytes / %.0f us at turn 1, %llu bytes / %.0f us at "
      "turn 1000 (mean of turns 1-50: %.0f us, of turns 951-1000: %.0f us); file %ju "
      "bytes\n",
      static_cast<unsigned long long>(bytes[0]), micros[0],
      static_cast<unsigned long long>(bytes[kTurns - 1]), micros[kTurns - 1], mean(micros, 0, 50),
      mean(micros, kTurns - 50, kTurns), static_cast<std::uintmax_t>(fs::file_size(path)));
  // The turn's own member and the closing brace, the same at every turn: what a write costs.
  for (int turn = 1; turn < kTurns; ++turn) ASSERT_EQ(bytes[turn], bytes[1]) << turn;
  EXPECT_LT(bytes[1], 2000u);
  EXPECT_GT(fs::file_size(path), 900u * bytes[1]);
  EXPECT_EQ(records.stats().whole_rewrites, 1u);
  Json record = read_json_file(path);
  EXPECT_EQ(record.size(), static_cast<std::size_t>(kTurns));
  EXPECT_EQ(record.back(), reply);
}

}  // namespace
}  // namespace wendral
