// The threads that run requests once they are read: a pool that grows while every thread is busy
// (an event stream holds its thread for as long as the run lasts, so a fixed pool would let a
// hundred open streams block every other request) up to a bound, and shrinks back after a
// minute without work. `submit` and `shutdown` may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace wendral::http {

class WorkerPool {
 public:
  WorkerPool(std::size_t min_threads, std::size_t max_threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on a pool thread; jobs beyond `max_threads` wait for a free one. An exception that
  // leaves a job is swallowed so it cannot take the thread (and the process) with it.
  void submit(std::function<void()> job);
  // Waits until every submitted job has run and every thread has left; later submits are dropped.
  void shutdown();

 private:
  void spawn_locked();
  void work();

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable all_gone_;
  std::deque<std::function<void()>> jobs_;
  std::size_t min_;
  std::size_t max_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  bool shutdown_ = false;
};

}  // namespace wendral::http
