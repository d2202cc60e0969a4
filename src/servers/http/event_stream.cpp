/*
 * Formats frames for the wire and implements the bounded queue, where push and pop meet under one
 * mutex: not_full_ wakes producers waiting for room and not_empty_ wakes the reader waiting for a
 * frame.
 */
#include "servers/http/event_stream.h"

namespace wendral::http {

std::string format_sse_frame(const SseFrame& frame) {
  std::string out = "event: ";
  out += frame.event;
  out += "\ndata: ";
  // Browsers read frames with a strict JSON parser, which refuses NaN and Infinity.
  dumps_to(out, frame.data, DumpOptions{.non_finite_as_null = true});
  out += "\n\n";
  return out;
}

// A capacity of 0 becomes 1; otherwise every push would wait for ever.
EventQueue::EventQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

bool EventQueue::push(SseFrame frame) {
  std::unique_lock lock(mutex_);
  not_full_.wait(lock, [&] { return frames_.size() < capacity_ || closed_ || disconnected_; });
  // Checked after waking, so a frame pushed after close or disconnect is dropped even when there
  // is room.
  if (closed_ || disconnected_) return false;
  frames_.push_back(std::move(frame));
  not_empty_.notify_one();
  return true;
}

void EventQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  not_empty_.notify_all();
  not_full_.notify_all();
}

EventQueue::PopStatus EventQueue::pop(SseFrame& out, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!not_empty_.wait_for(lock, timeout, [&] { return !frames_.empty() || closed_; })) {
    return PopStatus::timeout;
  }
  // The wait also ends when the queue is closed, so an empty queue here means closed and drained;
  // frames queued before close are still handed out.
  if (frames_.empty()) return PopStatus::closed;
  out = std::move(frames_.front());
  frames_.pop_front();
  not_full_.notify_one();
  return PopStatus::frame;
}

void EventQueue::mark_disconnected() {
  std::lock_guard lock(mutex_);
  disconnected_ = true;
  // Queued frames are discarded, which frees room, and blocked pushers then see disconnected_ and
  // return false.
  frames_.clear();
  not_full_.notify_all();
}

bool EventQueue::disconnected() const {
  std::lock_guard lock(mutex_);
  return disconnected_;
}

}  // namespace wendral::http
