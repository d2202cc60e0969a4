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
#include <cstddef>
#include <functional>

#include "core/schema.h"
#include "infra/json.h"
#include "servers/http/router.h"

namespace wendral {

class ThreadPool;

inline constexpr std::size_t max_run_stateless_workers = 100;
// Accepted steps that may wait for a worker; one more is refused with 503.
inline constexpr std::size_t kMaxWaitingStatelessRuns = 100;
inline constexpr std::chrono::seconds kStatelessRunTimeout{1200};

// Runs `step` on `pool` (the service's own has `max_run_stateless_workers` threads and a waiting
// bound of `kMaxWaitingStatelessRuns`) and waits up to `timeout` for its answer. Throws
// http::HttpError 503 "Server is too busy" when the pool refuses the step, 408 "Request timeout"
// when the answer is late (the step goes on and its answer is dropped), and 500 "Internal server
// error: <error>" for any other failure, the step's own exceptions among them.
Json await_stateless_step(ThreadPool& pool, std::function<Json()> step,
                          std::chrono::milliseconds timeout);

// The body of POST /api/app/run_stateless: `tavrix_json` (text, required), `user_input`
// (BrannicUserInput, required), `store_session` (text, default ""), `headers` (object, default {}).
const RecordSchemaRef& brannic_run_app_request_schema();

// One step of an app (REQUIRES: `request` validated by the schema above). Gives the
// BrannicRunAppResponse: {"store_session", "render_result", "running_error", "error_message",
// "error_message_detail", "used_widgets"}; a failure of the step is reported inside it.
Json run_app_stateless(const Json& request);

// "/api/app/run_stateless", "/api/app/convert_x_bot".
void register_stateless_app_service(http::Router& router);

}  // namespace wendral
