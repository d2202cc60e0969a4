#include "servers/http/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace wendral::http {

WorkerPool::WorkerPool(std::size_t min_threads, std::size_t max_threads)
    : min_(std::max<std::size_t>(1, min_threads)), max_(std::max(min_, max_threads)) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < min_; ++i) spawn_locked();
}

WorkerPool::~WorkerPool() {
  shutdown();
}

void WorkerPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (shutdown_) return;
    jobs_.push_back(std::move(job));
    // Every queued job needs a thread of its own that is not already promised to another job.
    if (jobs_.size() > idle_ && live_ < max_) spawn_locked();
  }
  // Outside the lock: the woken thread would only block on it again.
  work_.notify_one();
}

void WorkerPool::shutdown() {
  std::unique_lock lock(mutex_);
  shutdown_ = true;
  work_.notify_all();
  all_gone_.wait(lock, [&] { return live_ == 0; });
}

void WorkerPool::spawn_locked() {
  ++live_;
  std::thread([this] { work(); }).detach();
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    bool woken =
        work_.wait_for(lock, std::chrono::seconds(60), [&] { return !jobs_.empty() || shutdown_; });
    --idle_;
    if (jobs_.empty()) {
      if (shutdown_ || (!woken && live_ > min_)) break;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
    }
    job = nullptr;  // the job's captures (a connection) go before the thread waits again
    lock.lock();
  }
  --live_;
  all_gone_.notify_all();
}

}  // namespace wendral::http
