// Server-sent event streams: a bounded, thread-safe queue of frames between a producer (a run
// thread, or a widget's progress thread) and the one response that drains it.
// The producer pushes frames and finally calls `close()`; the response sends each frame as it
// comes, a heartbeat frame after every idle second, and ends after the last frame once closed.
// When the client goes away the queue is marked disconnected: later pushes return at once and
// drop their frame, so the producer runs to its end without blocking on a dead connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "infra/json.h"

namespace wendral::http {

// One server-sent event.
struct SseFrame {
  std::string event;
  Json data;
};

// The wire text: "event: <name>\ndata: <json>\n\n", the JSON with ", " and ": " separators and
// non-ASCII characters escaped, and strict: NaN and the infinities are written as null.
std::string format_sse_frame(const SseFrame& frame);

class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity = 1024);
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Adds a frame; waits while the queue is full. Returns false (and drops the frame) when the
  // client has disconnected or the queue was closed.
  bool push(SseFrame frame);
  // No more frames will come: the stream ends once the queued ones are sent.
  void close();

  enum class PopStatus { frame, timeout, closed };
  // Waits up to `timeout` for the next frame. `closed` once closed and drained.
  PopStatus pop(SseFrame& out, std::chrono::milliseconds timeout);

  // Called by the response when the client went away; wakes a blocked producer.
  void mark_disconnected();
  bool disconnected() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<SseFrame> frames_;
  std::size_t capacity_;
  bool closed_ = false;
  bool disconnected_ = false;
};

// How a response drains a queue.
struct EventStreamOptions {
  std::chrono::milliseconds heartbeat_after{1000};
  SseFrame heartbeat{"heartbeat", Json::object()};
};

}  // namespace wendral::http
