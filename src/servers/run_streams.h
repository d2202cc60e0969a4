// Run streams: what every streamed run (a workflow run, an app turn) is made of, so each run kind
// only says how it runs and what its events carry.
//
//  - RunList: the accepted, unfinished runs in arrival order. A run executes once fewer than
//    `capacity` runs are ahead of it (100 for workflow runs, 1 for app turns), so waiting runs
//    start in the order they came. Thread-safe.
//  - RunRecords: the one writer of run records. A run hands over its latest event and returns at
//    once; one thread writes, always the newest data waiting per record (older data that a newer
//    event overtook is skipped, since a record only ever holds a run's latest event), and lets
//    data gather for a few milliseconds between rounds. Nothing is written under the caller's
//    locks. A record is complete for every reader once written (replaced through a rename);
//    a second thread then forces it to the disk, so no run waits for the device. Thread-safe.
//  - RunStream: one run's channels: its event queue (drained by the response) and its record.
//    Frames and record data are handed over in one order under one lock, so both see the
//    events in the order the run sent them. Once the stream is finished, later events (a widget's
//    progress thread that outlived its task) are dropped. Thread-safe.
//  - describe_run_failure: how a failed run reports its exception.
//
// Record layouts. A workflow run's record is a file of its own holding the latest event, replaced
// atomically. An app session's record is one JSON object from run id to that run's latest
// event; rewriting it whole on every event would make a write cost grow with the session, so the
// writer extends it in place: it remembers where the last member begins and rewrites only that
// member and the closing brace (one positioned write and a truncation, under the record's file
// lock). The file stays the two-space indented object that readers expect; a reader that may meet
// a run in progress holds the same file lock while it reads (between the write and the truncation
// the file is a whole record followed by the old one's tail). A file that is not as the writer
// left it (another process wrote it, or a write failed half-way) is read back and rewritten whole,
// atomically. The writer keeps the layout of at most kMaxRecordLayouts records (the oldest is
// forgotten first; forgetting only costs one whole rewrite).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/wendral_exception.h"
#include "infra/json.h"
#include "runners/runner.h"
#include "servers/http/event_stream.h"

namespace wendral {

// ---- The run list ----

class RunList {
 public:
  // A run's place in the list: it leaves the list when the ticket is destroyed, whatever path the
  // run took. Movable, not copyable.
  class Ticket {
   public:
    Ticket(RunList* list, std::string run_id) : list_(list), run_id_(std::move(run_id)) {}
    Ticket(Ticket&& other) noexcept : list_(other.list_), run_id_(std::move(other.run_id_)) {
      other.list_ = nullptr;
    }
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    ~Ticket() {
      if (list_) list_->remove(run_id_);
    }
    const std::string& run_id() const { return run_id_; }

   private:
    RunList* list_;
    std::string run_id_;
  };

  RunList() = default;
  RunList(const RunList&) = delete;
  RunList& operator=(const RunList&) = delete;

  // REQUIRES: `run_id` is not in the list.
  Ticket append(const std::string& run_id);

  // 1 for the oldest unfinished run; 0 when the run is not in the list.
  std::size_t position(const std::string& run_id) const;
  std::size_t size() const;

  // Returns once fewer than `capacity` runs are ahead of `run_id` (at once for a run not in the
  // list). When `on_wait` is given, it is called after every `interval` spent waiting with the
  // number of runs ahead, without holding the list's lock.
  void wait_for_turn(const std::string& run_id, std::size_t capacity,
                     std::chrono::milliseconds interval = std::chrono::milliseconds(1000),
                     const std::function<void(std::size_t)>& on_wait = {});

 private:
  void remove(const std::string& run_id);
  std::size_t ahead_of(const std::string& run_id) const;  // REQUIRES: mutex_ held

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> runs_;
};

// ---- Run records ----

// Layouts of session records the writer remembers (see the file comment).
inline constexpr std::size_t kMaxRecordLayouts = 10'000;

class RunRecords {
 public:
  struct Stats {
    std::size_t waiting = 0;  // records with data not yet written
    std::size_t layouts = 0;  // session records whose layout is remembered
    std::uint64_t writes = 0;
    std::uint64_t bytes_written = 0;
    std::uint64_t whole_rewrites = 0;  // session record writes that rewrote the whole file
  };

  // The process-wide writer. Never destroyed: its thread may be writing while the process exits.
  static RunRecords& shared();

  RunRecords();
  ~RunRecords();
  RunRecords(const RunRecords&) = delete;
  RunRecords& operator=(const RunRecords&) = delete;

  // The record at `path` becomes `data` (a workflow run's record).
  void put(const std::filesystem::path& path, Json data);
  // The member `key` of the object record at `path` becomes `data` (an app session's record).
  void put_member(const std::filesystem::path& path, const std::string& key, Json data);
  // Returns once what was put for `path` before the call is written (or failed and was logged):
  // any reader of the file sees it; it reaches the device shortly after.
  void flush(const std::filesystem::path& path);
  // `key` of the record at `path` will not be put again (its run ended); a later put of it
  // would add the member a second time.
  void close_member(const std::filesystem::path& path, const std::string& key);
  // Forgets the layout of `path` (its session ended).
  void forget(const std::filesystem::path& path);

  Stats stats() const;

 private:
  class Writer;
  std::unique_ptr<Writer> writer_;
};

// ---- One run's stream ----

// Where a run's record goes: a file of its own, or a member (the run id) of a shared record.
struct RunRecordTarget {
  std::filesystem::path path;
  std::optional<std::string> member;
};

class RunStream {
 public:
  explicit RunStream(RunRecordTarget record, RunRecords& records = RunRecords::shared());
  RunStream(const RunStream&) = delete;
  RunStream& operator=(const RunStream&) = delete;

  const std::shared_ptr<http::EventQueue>& queue() const { return queue_; }

  // One frame on the stream; `data` also becomes the run's record. Dropped once finished.
  void publish(std::string event, Json data);
  // A frame about the run's place rather than an event of the run ("queuing"): on the stream
  // only, the record keeps the run's latest event. Dropped once finished.
  void announce(std::string event, Json data);
  // Ends the stream with a last frame whose data is written to the record before the frame is on
  // the stream, so a client that sees it finds the record complete. Later events are dropped.
  void finish_with(std::string event, Json data);
  // Ends the stream: later events are dropped, the record is completed, the queue is
  // closed. Idempotent.
  void finish();

 private:
  const RunRecordTarget record_;
  RunRecords& records_;
  const std::shared_ptr<http::EventQueue> queue_;
  std::mutex mutex_;
  bool finished_ = false;
};

// The data object of a runner event as run streams carry it: "input" and "output" (with display
// forms for leaves that are not JSON data), "node_id", "create_time", "finish_time",
// "node_status" and "task_id" (the run id).
Json run_event_data(const RunnerEvent& event, Json node_id, const std::string& run_id);

// ---- Failures ----

// What a failed run reports, worked out once from its exception.
struct RunFailure {
  // The failure as the studio's error record: a WendralException as raised (with a traceback
  // text when it had none), anything else as "UNKNOWN-9999" "Unknown Error" with the error's
  // text and description.
  WendralException error;
  bool raised_as_wendral = false;
  // The error's own text, and the fullest account of it: a WendralException's code, head and
  // text followed by its own traceback when it has one; for anything else its description.
  std::string message;
  std::string detail;
};

RunFailure describe_run_failure(std::exception_ptr error);

}  // namespace wendral
