// Run history: the past runs of a stored workflow, kept beside the run records so the editor can
// list them, open one and run it again.
//
// A run that names its workflow ("flow_id" in the run request) keeps, besides its run record,
//  - WORKFLOW_RUNS_SAVE_ROOT/<run id>/history.json: the workflow id, the inputs, the start and
//    finish times, the status and the run's timeline (every event but progress reports, each with
//    its inputs and outputs, cache hits marked "cached"). Written when the run starts (status
//    "running") and again, whole and atomically, when it ends;
//  - WORKFLOW_RUNS_SAVE_ROOT/flows/<flow id>/<start time>_<run id>: an empty marker whose name
//    sorts by start time, so listing a workflow's runs reads one folder and only the records of
//    the page asked for.
// A timeline is bounded: past kMaxTimelineEvents events or kMaxTimelineBytes of inputs and
// outputs, further events are kept without their values and the record says "truncated".
//
// Threads: a RunHistory belongs to one run; its owner serialises the calls. The endpoints share
// nothing but the disk.
#pragma once

#include <cstddef>
#include <string>

#include "infra/json.h"
#include "servers/http/router.h"

namespace wendral {

inline constexpr std::size_t kMaxTimelineEvents = 5'000;
inline constexpr std::size_t kMaxTimelineBytes = 8u << 20;
// Runs one history page holds at most, and the page size when the request names none.
inline constexpr std::size_t kMaxHistoryPage = 100;
inline constexpr std::size_t kDefaultHistoryPage = 20;

class RunHistory {
 public:
  // Writes the "running" record and the marker. Failures are logged: history never stops a run.
  // REQUIRES: `flow_id` is a path component.
  RunHistory(std::string run_id, std::string flow_id, const Json& inputs);

  // One event of the run as its stream carries it; progress reports ("node_running") are left out.
  void add(const std::string& event, const Json& data, bool cached);
  // Writes the final record.
  void finish();

 private:
  void write() const;

  std::string run_id_;
  Json record_;
  std::size_t value_bytes_ = 0;
};

// Throws http::HttpError 400 unless an optional run request's "flow_id" can name a workflow.
void require_history_flow_id(const std::string& flow_id);

// "/api/workflow/run_history" (a page of a workflow's runs, newest first) and
// "/api/workflow/run_record" (one run's history record whole).
void register_run_history(http::Router& router);

}  // namespace wendral
