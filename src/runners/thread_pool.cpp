#include "runners/thread_pool.h"

#include <algorithm>

namespace wendral {

ThreadPool::ThreadPool(ThreadPoolOptions options)
    : max_threads_(std::max<std::size_t>(1, options.threads)), max_waiting_(options.max_waiting) {}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

std::size_t ThreadPool::default_size() {
  std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
  return std::min<std::size_t>(32, processors + 4);
}

std::size_t ThreadPool::waiting() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

std::size_t ThreadPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void ThreadPool::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (max_waiting_ && jobs_.size() > *max_waiting_) throw ThreadPoolBusy();
    // The thread starts before the job is queued, so a thread that cannot start leaves no job
    // behind that would run after its submitter was told it failed.
    if (jobs_.size() + 1 > idle_ && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { work(); });
    }
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void ThreadPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping, and nothing left to run
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();  // a packaged task: the job's exception goes to its future, never out of here
    lock.lock();
  }
}

}  // namespace wendral
