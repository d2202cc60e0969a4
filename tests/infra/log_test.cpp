#include "infra/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace wendral {
namespace {

using ::testing::HasSubstr;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Lines of several threads come out whole, each thread's in the order it logged them, with the
// time stamp and level in front; progress lines go to standard output without them.
TEST(Log, LinesOfManyThreadsAreWholeAndInOrder) {
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        log_warning("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                    std::string(i % 50, 'x'));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  progress("a progress line");
  log_debug("below the level: dropped");
  flush_log();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::vector<std::string> lines = lines_of(::testing::internal::GetCapturedStderr());

  EXPECT_EQ(out, "a progress line\n");
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kLines});
  const std::regex shape(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} WARNING thread (\d) line (\d+) (x*))");
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    const int thread = std::stoi(m[1]);
    const int index = std::stoi(m[2]);
    EXPECT_EQ(index, next[thread]) << line;
    EXPECT_EQ(m[3].length(), index % 50) << line;
    next[thread] = index + 1;
  }
  EXPECT_EQ(log_stats().dropped, 0u);
}

// A process that is killed or crashes still writes what it logged before the signal.
TEST(LogDeathTest, QueuedLinesAreWrittenWhenTheProcessDiesOfASignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers install their own SIGSEGV handler before ours; ours hands the signal back to
  // it, and it reports the crash and exits instead of dying of the signal.
  const std::vector<int> signals = {SIGTERM, SIGABRT};
#else
  const std::vector<int> signals = {SIGTERM, SIGABRT, SIGSEGV};
#endif
  for (int signal : signals) {
    EXPECT_EXIT(
        {
          for (int i = 0; i < 1000; ++i) log_error("before the signal " + std::to_string(i));
          ::raise(signal);
        },
        ::testing::KilledBySignal(signal), "before the signal 999\n")
        << signal;
  }
}

}  // namespace
}  // namespace wendral
