// The workflow side of the Runner: a whole run (inputs, tasks, outputs), the sequential and
// parallel task loops with their breakpoints, and the tasks that run a whole workflow.
#include <exception>
#include <future>
#include <stdexcept>
#include <unordered_map>

#include "core/wendral_exception.h"
#include "infra/confine.h"
#include "infra/files.h"
#include "infra/log.h"
#include "runners/breakpoint.h"
#include "runners/runner.h"
#include "runners/thread_pool.h"
#include "utils/template.h"
#include "utils/truth.h"

namespace wendral {

namespace {

namespace fs = std::filesystem;

// Always throws a value error whose message starts with the id; being [[noreturn]], it lets
// callers branch on a refusal without a return after it.
[[noreturn]] void refuse_workflow_id(const std::string& workflow_id, const std::string& why) {
  throw WendralException(error_codes::kValueError1111, error_heads::kValueError,
                         "workflow_id " + workflow_id + " " + why);
}

// environ["WORKFLOW_ROOT"]/<workflow_id>/tavrix.json, refusing ids that would leave the root:
// absolute paths, "..", and symbolic links that lead outside it.
fs::path workflow_document_path(const Environ& environ, const std::string& workflow_id) {
  // The root comes from the run environment as JSON; a missing, null, non-string or empty value is
  // refused before the id is looked at.
  Json root = environ.get(environ_keys::kWorkflowRoot);
  if (!root.is_string() || root.get_ref<const std::string&>().empty()) {
    throw WendralException(
        error_codes::kValueError1111, error_heads::kValueError,
        "the run environment has no WORKFLOW_ROOT to find workflow " + workflow_id);
  }
  // An empty id would make the relative part "/tavrix.json", so it is refused here by itself.
  if (workflow_id.empty()) {
    refuse_workflow_id(workflow_id, "is not a relative path below the workflow root");
  }
  auto document = confine_path(root.get<std::string>(), workflow_id + "/tavrix.json");
  if (!document) {
    refuse_workflow_id(workflow_id,
                       "is not a relative path below the workflow root (an absolute path, \"..\" "
                       "or a link that leads out of it)");
  }
  return *document;
}

// Gives "None" for a non-object block or a missing or null type, a string type as it stands, and
// any other type as its JSON dump, so a type of 3 gives "3".
std::string block_type_text(const Json& block) {
  auto type = block.is_object() ? block.find("type") : block.end();
  if (!block.is_object() || type == block.end() || type->is_null()) return "None";
  return type->is_string() ? type->get<std::string>() : dumps(*type);
}

}  // namespace

Json Runner::run_workflow(Workflow& workflow, Environ& environ, const Json& payload,
                          bool run_from_breakpoint) {
  // One start time is shared by the workflow start and end events, so the end event spans the
  // whole run.
  const double start_time = epoch_seconds();
  RunVariables vars;
  // A resumed run emits no start events and sets no inputs, because resume_state later replaces
  // the variables with the saved ones.
  if (!run_from_breakpoint) {
    // An object payload becomes the variables whole and any other payload is dropped; "context" is
    // set afterwards, so a payload "context" is always overwritten by the document's.
    if (payload.is_object()) vars.mutable_values() = payload;
    vars.mutable_values()["context"] = workflow.context;
    emit({.event_type = runner_events::kWorkflowStart,
          .task_status = task_status::kStart,
          .inputs = &vars.values(),
          .create_time = start_time});
    const double inputs_time = epoch_seconds();
    emit({.event_type = runner_events::kTaskStart,
          .task_name = runner_events::kStartTask,
          .task_status = task_status::kStart,
          .inputs = &vars.values(),
          .create_time = inputs_time});
    // A key present in the payload skips its default even when the payload value is null.
    for (const auto& [key, entry] : workflow.inputs) {
      if (payload.is_object() && payload.contains(key)) continue;
      const Input* input = std::get_if<Input>(&entry);
      if (input && input->user_input) {
        throw WendralException(error_codes::kMissingInput, error_heads::kMissingInput,
                               key + " requires user_input=True but no input is provided!");
      }
      // An entry that is no input record is its own default.
      const Json& default_value = input ? input->default_value : std::get<Json>(entry);
      // A default counts as given only when it is true: not null, false, 0, "", [] or {}.
      if (!is_true(default_value)) {
        throw WendralException(
            error_codes::kMissingDefault, error_heads::kMissingDefault,
            key + " user_input=False but has neither default_value nor transition payload!");
      }
      // The default is evaluated as an expression against the variables set so far, which include
      // the payload and the inputs handled before this one.
      Json value = calc_expression(default_value, vars.values());
      vars.mutable_values()[key] = std::move(value);
    }
    emit({.event_type = runner_events::kTaskEnd,
          .task_name = runner_events::kStartTask,
          .task_status = task_status::kSucceeded,
          .outputs = &vars.values(),
          .create_time = inputs_time,
          .finish_time = epoch_seconds()});
  }

  // Waves run only when the workflow has a task graph and the runner's parallel flag is on;
  // otherwise the tasks run one by one in container order.
  CompletedTasks completed =
      workflow.tasks_dag && parallel
          ? run_tasks_parallel(workflow, environ, vars, run_from_breakpoint)
          : run_tasks_sequential(TaskContainer::of(workflow), environ, vars, run_from_breakpoint);
  // Fewer completed tasks than blocks means the loop stopped early, at a breakpoint or on tasks
  // that wait behind one; the run then answers {} and emits no end events.
  if (completed.size() < workflow.blocks.size()) {
    progress("\n#### workflow not complete due to breakpoint debug or other errors ####\n");
    return Json::object();
  }

  const double outputs_time = epoch_seconds();
  emit({.event_type = runner_events::kTaskStart,
        .task_name = runner_events::kEndTask,
        .task_status = task_status::kStart,
        .inputs = &vars.values(),
        .create_time = outputs_time});
  Json outputs = Json::object();
  // A Variable entry gives its own name and expression; a plain JSON entry is named by its key.
  // Any name containing "context." is refused, and a repeated name keeps the last value.
  for (const auto& [key, entry] : workflow.outputs) {
    const Variable* variable = std::get_if<Variable>(&entry);
    const std::string& name = variable ? variable->name : key;
    if (name.find("context.") != std::string::npos) {
      throw WendralException(error_codes::kNotImplemented, error_heads::kNotImplemented,
                             "cannot write to context of workflow");
    }
    const Json& expression = variable ? variable->value : std::get<Json>(entry);
    outputs[name] = calc_expression(expression, vars.values());
  }
  const double end_time = epoch_seconds();
  emit({.event_type = runner_events::kTaskEnd,
        .task_name = runner_events::kEndTask,
        .task_status = task_status::kSucceeded,
        .outputs = &outputs,
        .create_time = outputs_time,
        .finish_time = end_time});
  emit({.event_type = runner_events::kWorkflowEnd,
        .task_status = task_status::kSucceeded,
        .outputs = &outputs,
        .create_time = start_time,
        .finish_time = end_time});
  return outputs;
}

// Throws unless there is a workflow with a debug_uuid. Saved environment entries overwrite
// matching keys one by one, while the local variables are replaced whole.
CompletedTasks Runner::resume_state(Workflow* workflow, Environ& environ, RunVariables& vars) {
  if (!workflow || !workflow->debug_uuid) {
    throw std::runtime_error("cannot resume from a breakpoint without debug_uuid");
  }
  BreakpointState state = load_breakpoint_backup(*workflow);
  for (auto& [key, value] : state.environ.items()) environ.set(key, std::move(value));
  vars.mutable_values() = std::move(state.local_vars);
  // The saved variables hold task outputs only; the context is the document's own and is put
  // back so that resumed tasks can still read it.
  vars.mutable_values()["context"] = workflow->context;
  return std::move(state.completed_tasks);
}

void Runner::stop_at_breakpoint(Workflow& workflow, const CompletedTasks& completed,
                                const Environ& environ, const RunVariables& vars,
                                const std::vector<std::string>& stopping_tasks) {
  // The first stopping task names the event; stopping_tasks must not be empty, and at() throws for
  // a name that is not a block.
  const std::string& first = workflow.blocks.at(stopping_tasks.front()).name;
  Json outputs;
  const char* status = task_status::kSucceeded;
  // A failed backup does not propagate: it becomes a failed breakpoint event carrying the error
  // text, and the run still stops.
  try {
    save_breakpoint_backup(workflow, completed, environ, vars.values(), stopping_tasks);
    outputs = {{"debug_uuid", *workflow.debug_uuid}};
  } catch (const std::exception& error) {
    status = task_status::kFailed;
    outputs = {{"error_message", error.what()}};
  }
  emit({.event_type = runner_events::kBreakpoint,
        .task_name = first,
        .task_status = status,
        .outputs = &outputs,
        .finish_time = epoch_seconds()});
}

CompletedTasks Runner::run_tasks_sequential(TaskContainer container, Environ& environ,
                                            RunVariables& vars, bool run_from_breakpoint) {
  CompletedTasks completed;
  // A container without a workflow never resumes and never stops at a breakpoint, since both need
  // the workflow's backup.
  const bool resuming = run_from_breakpoint && container.workflow;
  if (resuming) completed = resume_state(container.workflow, environ, vars);
  vars.reserve(container.tasks->size());
  for (auto& [key, task] : *container.tasks) {
    if (resuming && completed.contains(key)) {
      progress("skip completed task " + key);
      continue;
    }
    // The breakpoint task itself does not run and is not marked complete, so run_workflow sees
    // fewer completed tasks than blocks.
    if (task.breakpoint && container.workflow) {
      stop_at_breakpoint(*container.workflow, completed, environ, vars, {key});
      break;
    }
    run_task(container, task, environ, vars);
    completed.insert(key);
  }
  return completed;
}

CompletedTasks Runner::run_tasks_parallel(Workflow& workflow, Environ& environ, RunVariables& vars,
                                          bool run_from_breakpoint) {
  if (!workflow.tasks_dag) {
    return run_tasks_sequential(TaskContainer::of(workflow), environ, vars, run_from_breakpoint);
  }
  const DAG& dag = *workflow.tasks_dag;
  std::vector<std::string> order;
  // Only graph names that are blocks are scheduled; other names in the topological order are
  // dropped.
  for (const auto& name : dag.top_order) {
    if (workflow.blocks.contains(name)) order.push_back(name);
  }
  // Predecessors once per run: scanning the graph for every task of every wave is quadratic.
  std::unordered_map<std::string, std::vector<std::string>> predecessors;
  for (const auto& [source, targets] : dag.graph) {
    for (const auto& target : targets) predecessors[target].push_back(source);
  }
  CompletedTasks completed;
  if (run_from_breakpoint) completed = resume_state(&workflow, environ, vars);
  vars.reserve(workflow.blocks.size());

  ThreadPool pool({.threads = ThreadPool::default_size()});
  const TaskContainer container = TaskContainer::of(workflow);
  std::vector<std::string> held_back;
  // Each pass is a wave of every pending task whose predecessors have all completed. With edges
  // a→c and b→c, a and b run together first and c runs in the next wave.
  while (!order.empty()) {
    std::vector<std::string> ready;
    for (const auto& name : order) {
      if (completed.contains(name)) continue;
      bool waiting = false;
      if (auto it = predecessors.find(name); it != predecessors.end()) {
        for (const auto& before : it->second) waiting = waiting || !completed.contains(before);
      }
      if (!waiting) ready.push_back(name);
    }
    // With nothing ready, the loop ends and the remaining tasks stay incomplete.
    if (ready.empty()) break;  // what is left waits on a held-back task

    // Snapshot of the "BREAK" entry before the wave; after a failure it is compared by identity to
    // tell this wave's error from an older one.
    auto before_wave = environ.slot<const WendralException>(environ_keys::kBreak);
    std::vector<std::pair<std::string, std::future<void>>> started;
    for (const auto& name : ready) {
      Task& task = workflow.blocks.at(name);
      // A ready task leaves the order at once. A breakpoint task is held back, so its successors
      // never become ready.
      std::erase(order, name);
      if (task.breakpoint) {
        held_back.push_back(name);
        continue;
      }
      // The container is captured by copy and the task, environment and variables by reference.
      // All tasks of a wave therefore share one environment and one variable set across pool
      // threads.
      started.emplace_back(name, pool.submit([this, container, &task, &environ, &vars] {
        run_task(container, task, environ, vars);
      }));
    }
    std::exception_ptr first_error;
    // Every future is waited on, even after a failure, so no job of the wave is still running when
    // an error is thrown; only tasks that succeeded count as completed.
    for (auto& [name, done] : started) {
      try {
        done.get();
        completed.insert(name);
      } catch (...) {
        if (!first_error) first_error = std::current_exception();
      }
    }
    if (first_error) {
      // The error the wave's failing widget tasks left under "BREAK"; an entry older than this
      // wave belongs to an earlier run of the same environment and is not this failure.
      auto after_wave = environ.slot<const WendralException>(environ_keys::kBreak);
      // A new "BREAK" entry is preferred to the raw exception and is thrown as a copy.
      if (after_wave && after_wave != before_wave) throw *after_wave;
      std::rethrow_exception(first_error);
    }
  }
  // Held-back breakpoint tasks are saved together as the stopping tasks, only after every wave
  // that could run has finished.
  if (!held_back.empty()) stop_at_breakpoint(workflow, completed, environ, vars, held_back);
  return completed;
}

Json Runner::run_whole_workflow_task(Workflow& called, const Task& task, Environ& environ,
                                     RunVariables& vars) {
  // The task's top-level inputs are evaluated in the caller's variables and passed as the payload.
  // The called workflow runs with the same environment but its own variables.
  Json payload = vars.evaluate_top_level(task.inputs);
  return run_workflow(called, environ, payload);
}

void Runner::run_workflow_task(Task& task, Environ& environ, RunVariables& vars) {
  // The id is confined to WORKFLOW_ROOT before the document is read.
  fs::path path = workflow_document_path(environ, task.workflow_id);
  Workflow called = Workflow::load(read_json_file(path));
  // The called workflow's outputs are published under this task's name; a call that stopped early
  // publishes {}.
  vars.publish(task.name, run_whole_workflow_task(called, task, environ, vars));
}

void Runner::run_block_task(Task& task, Environ& environ, RunVariables& vars) {
  std::string type = block_type_text(task.block);
  // Only inline blocks of type "workflow" can run; a block with no type is reported as "None".
  if (type != "workflow") {
    throw WendralException(error_codes::kNotImplemented, error_heads::kNotImplemented,
                           "the block type of " + type + " has not been implemented");
  }
  Workflow called = Workflow::load(task.block);
  vars.publish(task.name, run_whole_workflow_task(called, task, environ, vars));
}

}  // namespace wendral
