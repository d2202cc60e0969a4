// The limits of one evaluation: its wall-clock deadline and the bytes it has allocated. A
// LimitScope installs them for the calling thread for the scope's lifetime; tick(), charge() and
// spend() (value.h) read them from any stage of the evaluator. One scope per thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace wendral::expr {

struct Limits {
  std::chrono::steady_clock::time_point deadline;
  size_t charged = 0;
  size_t clock_check_at = size_t{1} << 20;  // look at the clock again once this much is charged
  size_t spent = 0;                         // work that built nothing (searches, hashes, big ints)
  size_t spent_check_at = size_t{1} << 22;
  uint32_t ticks = 0;
};

// Total bytes one evaluation may allocate over its run.
constexpr size_t kMaxEvaluationBytes = size_t{512} << 20;

class LimitScope {
 public:
  explicit LimitScope(Limits* limits);
  ~LimitScope();
  LimitScope(const LimitScope&) = delete;
  LimitScope& operator=(const LimitScope&) = delete;

 private:
  Limits* previous_;
};

namespace detail {
// The calling thread's active limits (none outside an evaluation); read on every loop step.
extern constinit thread_local Limits* active_limits;
// Reads the clock for tick(): EvalTimeout when the deadline has passed.
void check_clock(const Limits& limits);
}  // namespace detail

inline Limits* current_limits() {
  return detail::active_limits;
}

}  // namespace wendral::expr
