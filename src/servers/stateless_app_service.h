// The stateless app API and the X bot conversion. A hosting platform drives an app one step per
// request: the request carries the automata document, the user's action and the session state
// that the previous answer returned; the answer carries the reply, the new session state and any
// error. Nothing is kept between requests. The X bot conversion turns an app written for X events
// into one the studio's chat view can run.
//
// Threads: steps run on one process-wide pool of `max_run_stateless_workers` threads; each step
// works on its own parsed automata and session state, so steps share nothing but the pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "core/schema.h"
#include "infra/json.h"
#include "servers/http/router.h"

namespace wendral {

inline constexpr std::size_t max_run_stateless_workers = 100;
// Accepted steps that may wait for a worker; one more is refused with 503.
inline constexpr std::size_t kMaxWaitingStatelessRuns = 100;
inline constexpr std::chrono::seconds kStatelessRunTimeout{1200};

// A bounded pool of worker threads with a queue of jobs that wait for one. Threads start on demand
// up to `workers` and then stay. Any thread may call any member.
class StatelessPool {
 public:
  StatelessPool(std::size_t workers, std::size_t max_waiting);
  // Finishes the queued jobs and joins the workers.
  ~StatelessPool();
  StatelessPool(const StatelessPool&) = delete;
  StatelessPool& operator=(const StatelessPool&) = delete;

  struct Busy {};      // more than `max_waiting` jobs were waiting: not accepted
  struct TimedOut {};  // accepted, but no answer within the timeout (the job goes on)
  using Outcome = std::variant<Json, Busy, TimedOut>;

  // Runs `job` on a worker and waits up to `timeout` for its value. The job's exception is
  // rethrown here.
  Outcome run(std::function<Json()> job, std::chrono::milliseconds timeout);

  // Jobs accepted and not yet taken by a worker.
  std::size_t waiting() const;

 private:
  void work();

  const std::size_t max_threads_;
  const std::size_t max_waiting_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<Json()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The body of POST /api/app/run_stateless: `tavrix_json` (text, required), `user_input`
// (BrannicUserInput, required), `store_session` (text, default ""), `headers` (object, default {}).
const RecordSchemaRef& brannic_run_app_request_schema();

// One step of an app (REQUIRES: `request` validated by the schema above). Gives the
// BrannicRunAppResponse: {"store_session", "render_result", "running_error", "error_message",
// "error_message_detail", "used_widgets"}; a failure of the step is reported inside it.
Json run_automata_stateless_impl(const Json& request);

// "/api/app/run_stateless", "/api/app/convert_x_bot".
void register_stateless_app_service(http::Router& router);

}  // namespace wendral
