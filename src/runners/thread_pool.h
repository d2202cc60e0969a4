// ThreadPool: a bounded pool for the parallel waves of one workflow run. Threads start on demand
// (one per job that finds no idle thread) up to the bound, and are reused by every later wave of
// the run; the destructor finishes the queued jobs and joins them. Submitting is safe from any
// thread; a pool is owned by the run that made it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace wendral {

class ThreadPool {
 public:
  explicit ThreadPool(std::size_t max_threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs `job` on a pool thread; the future carries its exception, if any.
  std::future<void> submit(std::function<void()> job);

  std::size_t thread_count() const;

  // min(32, processors + 4): the bound of the parallel waves.
  static std::size_t default_size();

 private:
  void work();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace wendral
