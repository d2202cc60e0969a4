// The workflow service: stores workflows (the working copy "latest" and named releases), reads
// them back, lists the registered widgets for the editor's palette, and runs a workflow document
// while the browser follows its progress as a server-sent event stream.
//
// Every endpoint works in the local project tree (WORKFLOW_SAVE_ROOT, WORKFLOW_RUNS_SAVE_ROOT) and
// ignores the cloud user header. Flow ids and version names are single path components.
//
// Threads: a run executes on a thread of its own; at most MAX_CONCURRENT_TASKS runs execute at
// once and the others wait for a slot in their threads. The run list (accepted, unfinished runs)
// is shared by every run and guarded by one lock; each run's event queue is shared only between
// its run thread (and the widgets' progress threads) and its stream. Run records are written by
// the one record writer of servers/run_streams.h, so a record always ends with the run's latest
// event. A stream whose client goes away never stops its run. A run whose request names its stored
// workflow ("flow_id") is also kept in that workflow's run history (servers/run_history.h).
#pragma once

#include <cstddef>

#include "servers/http/router.h"

namespace wendral {

// The number of runs that execute at once.
inline constexpr std::size_t MAX_CONCURRENT_TASKS = 100;

// "/api/workflow/save", "release", "get_version_list", "get_workflow_versions", "get_tavrix",
// "get_flow", "run" (POST and GET), "get_widget_list", "get_widget_category_list",
// "get_widgets_by_category". The palette and the runs read the widget registry, so the widgets
// register before the routes serve (the service start registers the built-ins first).
void register_workflow_service(http::Router& router);

}  // namespace wendral
