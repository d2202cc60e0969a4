// ThreadPool: worker threads with a queue of jobs that wait for one. It serves the parallel waves
// of a workflow run (a pool per run, its queue unbounded) and the stateless app API (one pool for
// the process, whose queue is bounded so that a flood is refused instead of piling up).
// Threads start on demand, one per job that finds no idle thread, up to `threads`, and then stay
// until the pool is destroyed; the destructor lets every accepted job run and joins the threads.
// Any thread may call any member. REQUIRES: a job never destroys the pool that runs it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace wendral {

struct ThreadPoolOptions {
  std::size_t threads = 1;  // at most this many jobs run at once (0 counts as 1)
  // Jobs that may wait for a thread: a submit that finds more than this many waiting is refused.
  // None: every job is accepted.
  std::optional<std::size_t> max_waiting;
};

// Thrown by ThreadPool::submit when the waiting bound is exceeded; the job was not accepted.
class ThreadPoolBusy : public std::runtime_error {
 public:
  ThreadPoolBusy() : std::runtime_error("every worker is busy and the waiting queue is full") {}
};

class ThreadPool {
 public:
  explicit ThreadPool(ThreadPoolOptions options);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs `job` on a pool thread. The future carries the job's value or its exception. Throws
  // ThreadPoolBusy beyond the waiting bound, and std::system_error when a thread the job needs
  // cannot start; either way the job is not accepted and never runs.
  template <class Job>
  auto submit(Job job) -> std::future<std::invoke_result_t<Job&>> {
    using Result = std::invoke_result_t<Job&>;
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(job));
    std::future<Result> done = task->get_future();
    enqueue([task] { (*task)(); });
    return done;
  }

  // Jobs accepted and not yet taken by a thread.
  std::size_t waiting() const;
  // Threads started so far.
  std::size_t thread_count() const;

  // min(32, processors + 4): the size of a workflow run's pool for its parallel waves.
  static std::size_t default_size();

 private:
  void enqueue(std::function<void()> job);
  void work();

  const std::size_t max_threads_;
  const std::optional<std::size_t> max_waiting_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace wendral
