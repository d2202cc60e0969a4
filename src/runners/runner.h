// Runner: the execution engine of one run (a workflow run, or one turn of an app). It runs tasks
// and whole workflows and reports every step to `callback`. The thread that starts the run owns
// it and sets its switches before running; during a run, pool threads and widgets' progress
// threads only invoke `callback` (which must therefore be safe from any thread) and may read
// used_widgets(); nothing else of a runner may be touched from them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/ordered_map.h"
#include "core/task.h"
#include "core/workflow.h"
#include "infra/json.h"
#include "utils/base_widget.h"
#include "utils/environ.h"

namespace wendral {

namespace runner_events {
inline constexpr const char* kWorkflowStart = "workflow_start";
inline constexpr const char* kTaskStart = "task_start";
inline constexpr const char* kTaskRunning = "task_running";
inline constexpr const char* kTaskEnd = "task_end";
inline constexpr const char* kBreakpoint = "breakpoint";
inline constexpr const char* kWorkflowEnd = "workflow_end";
inline constexpr const char* kStateStart = "state_start";
inline constexpr const char* kStateEnd = "state_end";
// Pseudo tasks: filling a workflow's inputs, and evaluating its outputs.
inline constexpr const char* kStartTask = "@@@start";
inline constexpr const char* kEndTask = "@@@end";
}  // namespace runner_events

namespace task_status {
inline constexpr const char* kStart = "start";
inline constexpr const char* kSucceeded = "succeeded";
inline constexpr const char* kFailed = "failed";
}  // namespace task_status

// One callback event. A member an event does not name is empty (a null pointer for the values).
// Everything points into the run's live data and is valid only during the call: a callback that
// keeps anything must copy it.
struct RunnerEvent {
  std::string_view event_type;
  std::optional<std::string_view> task_name;
  std::optional<std::string_view> task_status;
  const Json* inputs = nullptr;
  const Json* outputs = nullptr;
  std::optional<double> create_time;  // seconds since the Unix epoch
  std::optional<double> finish_time;
  bool cached = false;  // a task_end whose outputs came from the result cache
};

// Seconds since the Unix epoch, as events carry them.
double epoch_seconds();

// The variables of one run: the payload's entries, "context", and each finished task's outputs
// under its name. Tasks of a parallel wave read them while evaluating their templates and each
// writes its own name when it finishes, so evaluation takes a shared lock and publishing the
// exclusive one; no task gets a snapshot (that would copy every variable per task). Between
// tasks (inputs, outputs, breakpoints) the run's own thread reads values() and changes
// mutable_values() directly.
//
// A long run publishes many names into one object whose lookup by name is a scan, so publishing
// keeps an index from name to position once the object is large; any change through
// mutable_values() drops the index and the next publish rebuilds it.
class RunVariables {
 public:
  RunVariables() = default;
  explicit RunVariables(Json initial) : values_(std::move(initial)) {}
  RunVariables(const RunVariables&) = delete;
  RunVariables& operator=(const RunVariables&) = delete;

  const Json& values() const { return values_; }
  // REQUIRES: no task of the run is running.
  Json& mutable_values() {
    index_valid_ = false;
    return values_;
  }

  // calc_expression over every leaf of `tree`, holding the shared lock.
  Json evaluate(const Json& tree) const;
  // Each entry of `inputs` evaluated the same way (a record entry is taken as its JSON, whose
  // leaves are evaluated too), as one object.
  Json evaluate(const InputMap& inputs) const;
  // Each top-level entry evaluated as a whole (nested templates stay as written).
  Json evaluate_top_level(const InputMap& inputs) const;
  // values[name] = outputs, holding the exclusive lock.
  void publish(const std::string& name, Json outputs);
  // Room for `names` more names, so that a long run's object is not moved as it grows (moving
  // its entries copies every value). REQUIRES: no task of the run is running.
  void reserve(std::size_t names);

 private:
  Json values_ = Json::object();
  mutable std::shared_mutex mutex_;
  // Position of each name of values_ (an object), when index_valid_.
  std::unordered_map<std::string, std::size_t> index_;
  bool index_valid_ = false;
};

// A block that holds tasks: its tasks in run order, and the workflow when the block is one (list
// mode and breakpoints apply to workflows only). An app state passes its tasks with no workflow.
struct TaskContainer {
  OrderedMap<Task>* tasks = nullptr;
  Workflow* workflow = nullptr;

  static TaskContainer of(Workflow& workflow) { return {&workflow.blocks, &workflow}; }
};

using CompletedTasks = std::unordered_set<std::string>;

class Runner {
 public:
  using Callback = std::function<void(const RunnerEvent&)>;

  explicit Runner(Callback callback = {});
  // Detaches the progress sink: a widget's thread that reports after the run is dropped.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  Callback callback;        // empty: events are dropped
  bool as_list = false;     // list mode for the tasks of a workflow
  bool parallel = false;    // waves over the task graph, when the workflow has one
  bool debug_mode = false;  // widget tasks wait 1 s and succeed with {} without calling anything

  // The run name qualifies the result cache file, its keys and the exclusive lock file, so runs
  // that are to share cached outputs (runs of one stored workflow) must use the same name. It
  // becomes part of a file name: a name that is not a plain component of letters, digits, "_",
  // "-" and "." (not leading) of at most 64 characters is sanitised, and a hash of the original
  // is appended so that distinct names stay distinct. Default "default".
  void set_run_name(std::string_view name);
  const std::string& run_name() const { return run_name_; }

  // One entry per widget task started, in start order: {"widget_class_name", "package_name",
  // "task_name"} plus "workflow_id" for ComfyUI workflow tasks. Safe from any thread.
  Json used_widgets() const;
  void clear_used_widgets();

  // Runs one task of `container`, publishing its outputs in `vars` under the task's name. Adds
  // the task's extra input first (the rewrite stays in the document). Throws on failure, after
  // its failed "task_end" for failures inside a widget task's run.
  void run_task(TaskContainer container, Task& task, Environ& environ, RunVariables& vars);
  void run_widget_task(TaskContainer container, Task& task, Environ& environ, RunVariables& vars);
  // Run the workflow stored at environ["WORKFLOW_ROOT"]/<workflow_id>/tavrix.json, or the inline
  // "workflow" block, as one task: top-level inputs evaluated as its payload, its outputs
  // published under the task's name. A workflow_id that would leave the workflow root throws
  // WendralException "WENDRAL-1111".
  void run_workflow_task(Task& task, Environ& environ, RunVariables& vars);
  void run_block_task(Task& task, Environ& environ, RunVariables& vars);

  // List-mode call of a widget: `config` is the evaluated config with "callback" and
  // "widget_run_id" as one-element arrays, `task_inputs` the task's inputs as written (their
  // shape says where the arrays are). Gives the collected outputs.
  Json run_widget_as_list(BaseWidget& module, Environ& environ, Json config,
                          const Json& task_inputs, const ProgressFn& progress,
                          const std::string& widget_run_id);

  // Runs a workflow from the start (or resumes it from its breakpoint state) and gives its
  // outputs, or {} when it stopped before every task completed. Throws on failure.
  Json run_workflow(Workflow& workflow, Environ& environ, const Json& payload,
                    bool run_from_breakpoint = false);

  // The tasks of `container` one after another, skipping completed ones; a workflow's breakpoint
  // task stops the run before it. Resuming replaces the environment's entries and `vars` with
  // the saved state. Gives the completed task keys.
  CompletedTasks run_tasks_sequential(TaskContainer container, Environ& environ, RunVariables& vars,
                                      bool run_from_breakpoint = false);
  // The tasks of a workflow with a task graph in waves on a bounded pool: a wave is every task
  // whose predecessors have completed; the next starts when the whole wave has finished.
  CompletedTasks run_tasks_parallel(Workflow& workflow, Environ& environ, RunVariables& vars,
                                    bool run_from_breakpoint = false);

 private:
  void emit(const RunnerEvent& event) const {
    if (callback) callback(event);
  }
  void add_used_widget(Json entry);
  std::string exclusive_lock_name() const;
  // Stops at a breakpoint: saves the state and sends the "breakpoint" event.
  void stop_at_breakpoint(Workflow& workflow, const CompletedTasks& completed,
                          const Environ& environ, const RunVariables& vars,
                          const std::vector<std::string>& stopping_tasks);
  CompletedTasks resume_state(Workflow* workflow, Environ& environ, RunVariables& vars);
  Json run_whole_workflow_task(Workflow& workflow, const Task& task, Environ& environ,
                               RunVariables& vars);

  std::string run_name_ = "default";
  // What the progress functions of this run's widgets hold instead of the runner itself.
  std::shared_ptr<ProgressSink> progress_sink_;
  mutable std::mutex used_widgets_mutex_;
  Json used_widgets_ = Json::array();
};

}  // namespace wendral
