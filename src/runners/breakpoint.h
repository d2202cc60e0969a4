// Breakpoints of a debugging run: what a run that stopped before a task marked as a breakpoint
// saves so that a later run can continue from that task, and the debugging client's document
// whose breakpoint flags the stop clears. Files are named after the workflow's debug_uuid in the
// breakpoint folder. Safe from any thread for distinct debug_uuids.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/workflow.h"
#include "infra/json.h"
#include "runners/runner.h"
#include "utils/environ.h"

namespace wendral {

// The folder named by the environment variable BREAKPOINT_CACHE_DIR when MODAL_IS_REMOTE is "1"
// (it must exist), else "./BREAKPOINT_CACHE_DIR", created when missing. Throws
// std::runtime_error for a missing remote folder.
std::filesystem::path return_breakpoint_cache_dir();

// What a stopped run saved.
struct BreakpointState {
  CompletedTasks completed_tasks;
  Json environ = Json::object();     // JSON entries, keys holding "_CACHE" left out
  Json local_vars = Json::object();  // the reduced variables
};

// The outputs later templates can still reference: for every whole-text reference to a task
// among the leaves of the workflow's outputs and of its tasks' inputs, the one output it names,
// when that task has outputs in `local_vars`; and the value of each of the workflow's inputs.
// Throws std::runtime_error for a reference that does not split into one task name and one key,
// or names a key the task's outputs lack.
Json reduce_local_vars(const Workflow& workflow, const Json& local_vars);

// Writes the state file "<debug_uuid>.pkl" (flushed to disk), then clears the "breakpoint" flag
// of every stopping task in the debug document "<debug_uuid>.json" and writes it back with an
// indent of 2. Throws when the workflow has no usable debug_uuid, the variables cannot be
// reduced, or the debug document is missing or malformed.
void save_breakpoint_backup(const Workflow& workflow, const CompletedTasks& completed_tasks,
                            const Environ& environ, const Json& local_vars,
                            const std::vector<std::string>& task_names);

// Writes the debug document "<debug_uuid>.json" as a debugging client does before a run:
// {"workflow": document}. Throws when the workflow has no usable debug_uuid or the folder cannot
// be written.
void write_debug_document(const Workflow& workflow, const Json& document);

// Reads the state file back. Throws when the workflow has no usable debug_uuid or the file is
// missing or malformed.
BreakpointState load_breakpoint_backup(const Workflow& workflow);

}  // namespace wendral
