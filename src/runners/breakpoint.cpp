/*
 * Saves and restores the state of a debugging run that stopped at a breakpoint, in files named
 * after the workflow's checked debug_uuid inside the folder return_breakpoint_cache_dir picks.
 * save_breakpoint_backup writes the completed tasks, persistent environment and reduced variables
 * to "<id>.pkl", then edits "<id>.json", so write_debug_document (or a client) must have created
 * that document first. load_breakpoint_backup reads the ".pkl" file back and checks its shape.
 */
#include "runners/breakpoint.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "core/wendral_exception.h"
#include "infra/confine.h"
#include "infra/files.h"
#include "infra/settings_registry.h"

namespace wendral {

namespace {

namespace fs = std::filesystem;

// debug_uuid comes with the document, so it is held to one plain file-name component before it
// names files.
std::string checked_debug_uuid(const Workflow& workflow) {
  // A missing id is a plain runtime error; only an id that fails the component check gets the
  // WendralException with its error code.
  if (!workflow.debug_uuid) throw std::runtime_error("the workflow has no debug_uuid");
  const std::string& id = *workflow.debug_uuid;
  if (!is_path_component(id)) {
    throw WendralException(error_codes::kValueError1111, error_heads::kValueError,
                           "debug_uuid " + id + " is not a plain file name");
  }
  return id;
}

// fn is taken by reference, so each recursive call shares the one callable and its captures; empty
// objects and arrays reach fn with no leaves at all.
template <class Fn>
void for_each_leaf(const Json& tree, Fn& fn) {
  if (tree.is_object() || tree.is_array()) {
    for (const auto& child : tree) for_each_leaf(child, fn);
    return;
  }
  fn(tree);
}

}  // namespace

fs::path return_breakpoint_cache_dir() {
  // Only the exact text "1" selects the remote folder; any other value, unset included, falls
  // through to the local one.
  if (setting_raw(settings::kModalIsRemote) == "1") {
    std::string dir = setting_value(settings::kBreakpointCacheDir);
    if (dir.empty() || !fs::is_directory(dir)) {
      throw std::runtime_error("BREAKPOINT_CACHE_DIR does not name an existing folder");
    }
    return dir;
  }
  // Relative to the process's working directory; create_directories does nothing when the folder
  // already exists.
  fs::path dir = "./BREAKPOINT_CACHE_DIR";
  fs::create_directories(dir);
  return dir;
}

Json reduce_local_vars(const Workflow& workflow, const Json& local_vars) {
  Json reduced = Json::object();
  auto take = [&](const Json& leaf) {
    if (!workflow.is_ref(leaf)) return;
    const std::string& text = leaf.get_ref<const std::string&>();
    // Two characters are dropped from each end of the reference text: a 10-character reference
    // keeps the 6 characters from index 2.
    std::string_view inner = std::string_view(text).substr(2, text.size() - 4);
    auto dot = inner.find('.');
    // Exactly one dot: "a.b" gives task "a" and key "b", while "a" or "a.b.c" throws.
    if (dot == std::string_view::npos || inner.find('.', dot + 1) != std::string_view::npos) {
      throw std::runtime_error("cannot split the reference " + text + " into a task and a key");
    }
    std::string task(inner.substr(0, dot));
    std::string key(inner.substr(dot + 1));
    auto outputs = local_vars.find(task);
    // A task with no entry in local_vars is skipped without error.
    if (outputs == local_vars.end()) return;
    if (!outputs->is_object() || !outputs->contains(key)) {
      throw std::runtime_error("the outputs of " + task + " have no " + key);
    }
    // The task's object is created on its first key, and a reference seen twice writes the same
    // value again.
    reduced[task][key] = (*outputs)[key];
  };
  for (const auto& [name, entry] : workflow.outputs) for_each_leaf(to_json(entry), take);
  for (const auto& [key, task] : workflow.blocks) {
    for (const auto& [name, entry] : task.inputs) for_each_leaf(to_json(entry), take);
  }
  // The values the workflow's inputs were given: a resumed run receives no payload, and a later
  // task that reads an input would otherwise see no value for it.
  for (const auto& [key, entry] : workflow.inputs) {
    if (auto value = local_vars.find(key); value != local_vars.end()) reduced[key] = *value;
  }
  return reduced;
}

void save_breakpoint_backup(const Workflow& workflow, const CompletedTasks& completed_tasks,
                            const Environ& environ, const Json& local_vars,
                            const std::vector<std::string>& task_names) {
  std::string id = checked_debug_uuid(workflow);
  fs::path dir = return_breakpoint_cache_dir();

  // Sorted so the saved list has one order, whatever order the set yields.
  std::vector<std::string> completed(completed_tasks.begin(), completed_tasks.end());
  std::sort(completed.begin(), completed.end());
  Json state = {{"completed_tasks", completed},
                {"environ", environ.persistent_values()},
                {"local_vars", reduce_local_vars(workflow, local_vars)}};
  // The state file is written before the debug document is touched, so it stays saved even if that
  // second step throws.
  write_file_atomic(dir / (id + ".pkl"), dumps(state));  // flushed before it is renamed in

  fs::path debug_path = dir / (id + ".json");
  Json debug = read_json_file(debug_path);
  auto blocks = debug.find("workflow");
  // Missing or wrongly shaped parts of the document are passed over; only tasks whose name is in
  // task_names have their flag set to false.
  if (blocks != debug.end() && blocks->is_object()) {
    auto tasks = blocks->find("blocks");
    if (tasks != blocks->end() && tasks->is_array()) {
      for (auto& task : *tasks) {
        if (!task.is_object()) continue;
        auto name = task.find("name");
        if (name == task.end() || !name->is_string()) continue;
        if (std::find(task_names.begin(), task_names.end(), name->get<std::string>()) !=
            task_names.end()) {
          task["breakpoint"] = false;
        }
      }
    }
  }
  DumpOptions options;
  options.indent = 2;
  write_json_file(debug_path, debug, options);
}

void write_debug_document(const Workflow& workflow, const Json& document) {
  std::string id = checked_debug_uuid(workflow);
  DumpOptions options;
  options.indent = 2;
  write_json_file(return_breakpoint_cache_dir() / (id + ".json"), Json{{"workflow", document}},
                  options);
}

BreakpointState load_breakpoint_backup(const Workflow& workflow) {
  std::string id = checked_debug_uuid(workflow);
  fs::path path = return_breakpoint_cache_dir() / (id + ".pkl");
  Json saved = read_json_file(path);
  BreakpointState state;
  auto completed = saved.find("completed_tasks");
  auto environ = saved.find("environ");
  auto local_vars = saved.find("local_vars");
  // All three keys must be present with these kinds, else the error names the file.
  if (completed == saved.end() || !completed->is_array() || environ == saved.end() ||
      !environ->is_object() || local_vars == saved.end() || !local_vars->is_object()) {
    throw std::runtime_error("malformed breakpoint state " + path.string());
  }
  for (const auto& name : *completed) state.completed_tasks.insert(name.get<std::string>());
  // Moving out of saved is fine because it is a local discarded on return.
  state.environ = std::move(*environ);
  state.local_vars = std::move(*local_vars);
  return state;
}

}  // namespace wendral
