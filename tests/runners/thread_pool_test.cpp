// The one thread pool: jobs and their values or errors, the thread bound, the waiting bound, and
// a destructor that lets every accepted job finish.
#include "runners/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace wendral {
namespace {

using namespace std::chrono_literals;

// A gate the pool's jobs wait at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Polls `done` for up to five seconds.
template <class Done>
bool eventually(Done done) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ThreadPool, RunsEveryJobAndHandsBackItsValue) {
  ThreadPool pool({.threads = 4});
  std::vector<std::future<int>> squares;
  for (int i = 0; i < 200; ++i) squares.push_back(pool.submit([i] { return i * i; }));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(squares[i].get(), i * i);
  EXPECT_LE(pool.thread_count(), 4u);
}

TEST(ThreadPool, RunsNoMoreJobsAtOnceThanItHasThreads) {
  Gate gate;
  std::atomic<int> running{0};
  ThreadPool pool({.threads = 3});
  std::vector<std::future<void>> jobs;
  for (int i = 0; i < 10; ++i) {
    jobs.push_back(pool.submit([&] {
      ++running;
      gate.wait();
    }));
  }
  ASSERT_TRUE(eventually([&] { return running == 3 && pool.waiting() == 7; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(running, 3);
  EXPECT_EQ(pool.thread_count(), 3u);
  gate.open();
  for (auto& job : jobs) job.get();
  EXPECT_EQ(running, 10);
}

TEST(ThreadPool, RefusesJobsBeyondTheWaitingBound) {
  Gate gate;
  std::atomic<int> ran{0};
  ThreadPool pool({.threads = 1, .max_waiting = 2});
  auto job = [&] {
    gate.wait();
    ++ran;
  };
  std::vector<std::future<void>> accepted;
  accepted.push_back(pool.submit(job));
  ASSERT_TRUE(eventually([&] { return pool.waiting() == 0; }));  // the thread holds it
  // The bound is checked before a job joins the queue: two waiting still admit a third.
  for (int i = 0; i < 3; ++i) accepted.push_back(pool.submit(job));
  EXPECT_EQ(pool.waiting(), 3u);
  EXPECT_THROW(pool.submit(job), ThreadPoolBusy);
  EXPECT_THROW(pool.submit([] { return 1; }), ThreadPoolBusy);
  EXPECT_EQ(pool.waiting(), 3u);

  gate.open();
  for (auto& done : accepted) done.get();
  EXPECT_EQ(ran, 4);                                  // the refused jobs never ran
  EXPECT_EQ(pool.submit([] { return 7; }).get(), 7);  // room again once the queue drains

  // Without a bound nothing is refused.
  Gate held;
  ThreadPool unbounded({.threads = 1});
  std::vector<std::future<void>> queued;
  for (int i = 0; i < 500; ++i) queued.push_back(unbounded.submit([&] { held.wait(); }));
  held.open();
  for (auto& done : queued) done.get();
}

TEST(ThreadPool, AJobsErrorReachesItsSubmitterAndTheThreadGoesOn) {
  ThreadPool pool({.threads = 1});
  std::future<int> failed = pool.submit([]() -> int { throw std::invalid_argument("bad input"); });
  try {
    failed.get();
    ADD_FAILURE() << "the job's error was lost";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "bad input");
  }
  EXPECT_EQ(pool.submit([] { return 2; }).get(), 2);
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(ThreadPool, DestructionRunsEveryAcceptedJobAndJoins) {
  std::atomic<int> finished{0};
  {
    ThreadPool pool({.threads = 2});
    for (int i = 0; i < 6; ++i) {
      pool.submit([&] {
        std::this_thread::sleep_for(10ms);
        ++finished;
      });
    }
    // The futures are dropped: jobs still waiting when the pool goes must run all the same.
  }
  EXPECT_EQ(finished, 6);
}

}  // namespace
}  // namespace wendral
