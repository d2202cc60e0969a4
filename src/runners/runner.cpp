/*
 * Runs single tasks of a run and keeps the run's shared variables. run_task adds widget and
 * ComfyUI tasks' extra inputs through add_extra_input, then dispatches on the mode text.
 * run_widget_task evaluates the config against RunVariables, emits task_start and consults the
 * TaskCache. It then calls the widget, once or per element through run_widget_as_list, emits
 * task_end and only then publishes the outputs. RunVariables guards its object with a shared
 * mutex, so tasks of one wave evaluate concurrently while publishing is exclusive. Failures emit a
 * failed task_end, are passed to the environment's break and are rethrown as WendralException.
 */
#include "runners/runner.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/wendral_exception.h"
#include "infra/exception_text.h"
#include "infra/files.h"
#include "infra/hash.h"
#include "infra/json_values.h"
#include "infra/log.h"
#include "runners/list_mode.h"
#include "runners/task_cache.h"
#include "utils/hash_value.h"
#include "utils/template.h"
#include "utils/tree.h"
#include "utils/widget_registry.h"

namespace wendral {

namespace {

// Widget class names add_extra_input handles specially; kCustomCaller is what any class the
// registry does not know is rerouted to.
constexpr const char* kComfyUIWidget = "ComfyUIWidget";
constexpr const char* kBrannicCaller = "BrannicAnyWidgetCallerWidget";
constexpr const char* kCustomCaller = "CustomAnyWidgetCallerWidget";

// An absent text becomes null, so the extra-input objects keep every key.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// The second "/"-separated part of a text, as the platform's widget names carry the widget id.
std::optional<std::string> second_part(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto first = text->find('/');
  if (first == std::string::npos) return std::nullopt;
  auto second = text->find('/', first + 1);
  // Example: for "a/b/c" the first '/' is at 1 and the second at 3, giving substr(2, 1) = "b".
  // With no second '/' the rest after the first is taken; a text with no '/' gives nothing.
  return text->substr(first + 1,
                      second == std::string::npos ? std::string::npos : second - first - 1);
}

// The characters a run name may keep unchanged when it becomes part of a file name.
bool is_plain_component_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// Adds the entry that ComfyUI, platform and custom widgets read, by the widget the task names.
// The rewrite stays in the loaded document, as its callers expect.
void add_extra_input(Task& task) {
  const std::string class_name = task.widget_class_name.value_or("");
  // A ComfyUI widget is accepted only on a comfy_workflow task; its entry carries the api,
  // workflow id and location, with null where absent.
  if (task.widget_class_name == kComfyUIWidget) {
    if (task.kind != TaskKind::kComfyWorkflow) {
      throw std::runtime_error("no comfy_workflow_id is founded");
    }
    task.inputs.insert_or_assign("comfy_extra_inputs",
                                 Json{{"api", task.api},
                                      {"comfy_workflow_id", optional_text(task.comfy_workflow_id)},
                                      {"location", optional_text(task.location)}});
    return;
  }
  if (task.widget_class_name == kBrannicCaller) {
    auto widget_id = second_part(task.widget_name);
    if (!widget_id) {
      throw std::runtime_error("the platform widget name " + task.widget_name.value_or("None") +
                               " has no widget id");
    }
    // The copied inputs are taken before the new entry is inserted, so they do not contain it.
    Json actual = {{"widget_id", *widget_id}, {"inputs", to_json(task.inputs)}};
    task.inputs.insert_or_assign("brannic_actual_inputs", std::move(actual));
    return;
  }
  // The entry records the original class name (null when there is none) before the class is
  // switched to the custom caller; swapping the two steps would record the caller's name instead.
  if (task.widget_class_name && WIDGETS.contains(*task.widget_class_name)) return;
  Json actual = {{"widget_name", optional_text(task.widget_class_name)},
                 {"inputs", to_json(task.inputs)}};
  task.inputs.insert_or_assign("custom_widget_actual_inputs", std::move(actual));
  task.widget_class_name = kCustomCaller;
}

}  // namespace

double epoch_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// ---- RunVariables ----

Json RunVariables::evaluate(const Json& tree) const {
  std::shared_lock lock(mutex_);
  // The whole mapping runs under the shared lock, so a concurrent publish cannot change values_
  // mid-evaluation.
  return tree_map([this](const Json& leaf) { return calc_expression(leaf, values_); }, tree);
}

Json RunVariables::evaluate(const InputMap& inputs) const {
  auto leaf = [this](const Json& value) { return calc_expression(value, values_); };
  Json out(Json::value_t::object);
  auto& entries = out.get_ref<Json::object_t&>();
  entries.reserve(inputs.size());
  // Only the evaluation runs under the lock; entries are appended straight into the object's
  // container, in input order, with one slot reserved per input.
  std::shared_lock lock(mutex_);
  for (const auto& [key, entry] : inputs) {
    if (const Json* plain = std::get_if<Json>(&entry)) {
      entries.emplace_back(key, tree_map(leaf, *plain));
    } else {
      // Any entry that is not plain JSON is converted by to_json first, then evaluated leaf by
      // leaf like the rest.
      entries.emplace_back(key, tree_map(leaf, to_json(entry)));
    }
  }
  return out;
}

Json RunVariables::evaluate_top_level(const InputMap& inputs) const {
  Json out = Json::object();
  std::shared_lock lock(mutex_);
  for (const auto& [key, entry] : inputs) {
    const Json* plain = std::get_if<Json>(&entry);
    // Each entry is evaluated as one expression, not leaf by leaf.
    out[key] = calc_expression(plain ? *plain : to_json(entry), values_);
  }
  return out;
}

void RunVariables::publish(const std::string& name, Json outputs) {
  // Objects this small are searched faster than an index is built.
  constexpr std::size_t kIndexFrom = 32;
  std::unique_lock lock(mutex_);
  // Small or non-object values use ordinary insertion; the index is marked stale, so the first
  // publish past 32 names rebuilds it.
  if (!values_.is_object() || values_.size() < kIndexFrom) {
    values_[name] = std::move(outputs);
    index_valid_ = false;
    return;
  }
  // Positions: the object is a vector of entries underneath.
  Json::object_t::Container& entries = values_.get_ref<Json::object_t&>();
  if (!index_valid_) {
    index_.clear();
    // Rebuilt whole after any small-object publish or change through mutable_values(); twice the
    // entry count leaves room for later names.
    index_.reserve(entries.size() * 2);
    for (std::size_t i = 0; i < entries.size(); ++i) index_.emplace(entries[i].first, i);
    index_valid_ = true;
  }
  // try_emplace looks the name up and, when it is new, records the position it is about to take.
  // Example: with 40 entries a new name gets 40, matching the emplace_back below.
  auto [at, fresh] = index_.try_emplace(name, entries.size());
  if (fresh) {
    // The object's own insertion would search every name again.
    entries.emplace_back(name, std::move(outputs));
  } else {
    // An existing name keeps its position; only its value is replaced.
    entries[at->second].second = std::move(outputs);
  }
}

void RunVariables::reserve(std::size_t names) {
  if (!values_.is_object()) return;
  Json::object_t::Container& entries = values_.get_ref<Json::object_t&>();
  // The index stores positions, not pointers, so it stays valid after the vector grows; reserving
  // only avoids moving the entries.
  entries.reserve(entries.size() + names);
}

// ---- Runner ----

Runner::Runner(Callback callback)
    : callback(std::move(callback)),
      progress_sink_(std::make_shared<ProgressSink>(
          [this](const std::string& task_name, Json progress, Json stream_output) {
            // Each progress report becomes a task_running event holding the progress and stream
            // output. The lambda captures this, which is why the destructor detaches the sink.
            Json report = {{"progress", std::move(progress)},
                           {"stream_output", std::move(stream_output)}};
            emit({.event_type = runner_events::kTaskRunning,
                  .task_name = task_name,
                  .outputs = &report,
                  .create_time = epoch_seconds()});
          })) {}

Runner::~Runner() {
  progress_sink_->detach();
}

void Runner::set_run_name(std::string_view name) {
  if (name.empty()) {
    run_name_ = "default";
    return;
  }
  // A name is kept unchanged only if it has at most 64 plain characters and does not start with
  // '.'.
  bool plain = name.size() <= 64 && name.front() != '.';
  for (char c : name) plain = plain && is_plain_component_char(c);
  if (plain) {
    run_name_ = std::string(name);
    return;
  }
  std::string out;
  // Otherwise the first 48 characters are kept, with other characters turned into '_', and 12 hex
  // digits of the SHA-256 of the whole name are appended. Example: "my run" becomes "my_run-" plus
  // 12 digits, so it still differs from "my_run". The name is non-empty here, so front() is valid.
  for (char c : name.substr(0, 48)) out += is_plain_component_char(c) ? c : '_';
  if (out.front() == '.') out.front() = '_';
  run_name_ = out + "-" + sha256_hex(name).substr(0, 12);
}

Json Runner::used_widgets() const {
  std::lock_guard lock(used_widgets_mutex_);
  return used_widgets_;
}

void Runner::clear_used_widgets() {
  std::lock_guard lock(used_widgets_mutex_);
  used_widgets_ = Json::array();
}

void Runner::add_used_widget(Json entry) {
  std::lock_guard lock(used_widgets_mutex_);
  used_widgets_.push_back(std::move(entry));
}

void Runner::run_task(TaskContainer container, Task& task, Environ& environ, RunVariables& vars) {
  // Only widget and ComfyUI workflow kinds get extra inputs; dispatch then goes by the mode text,
  // not the kind.
  if (task.kind == TaskKind::kWidget || task.kind == TaskKind::kComfyWorkflow) {
    add_extra_input(task);
  }
  const std::string& mode = task.mode;
  if (mode == "widget" || mode == "comfy_workflow") {
    run_widget_task(container, task, environ, vars);
  } else if (mode == "workflow") {
    run_workflow_task(task, environ, vars);
  } else if (mode == "block") {
    run_block_task(task, environ, vars);
  } else {
    throw WendralException(error_codes::kNotImplemented, error_heads::kNotImplemented,
                           "task mode is " + mode + ", which is not supported");
  }
}

void Runner::run_widget_task(TaskContainer container, Task& task, Environ& environ,
                             RunVariables& vars) {
  const std::string class_name = task.widget_class_name.value_or("");
  std::unique_ptr<BaseWidget> widget = build_widgets(class_name, task.package_name);
  const WidgetInfo& info = widget->info();

  Json entry = {{"widget_class_name", class_name},
                {"package_name", optional_text(task.package_name)},
                {"task_name", task.name}};
  if (task.kind == TaskKind::kComfyWorkflow) {
    entry["workflow_id"] = optional_text(task.comfy_workflow_id);
  }
  add_used_widget(std::move(entry));

  std::optional<Json> current_task_id = environ.find(environ_keys::kCurrentTaskId);
  if (!current_task_id) {
    throw std::runtime_error("the run environment has no CURRENT_TASK_ID");
  }
  // Example: a current task id "t1" and task "resize" give "t1_resize"; a non-text id is used in
  // its JSON dump.
  std::string widget_run_id = (current_task_id->is_string() ? current_task_id->get<std::string>()
                                                            : dumps(*current_task_id)) +
                              "_" + task.name;

  std::optional<NamedFileLock> exclusive;
  // A widget marked exclusive holds the run's exclusive-task lock file until this method returns,
  // on success or on a throw.
  if (info.exclusive_mode) exclusive.emplace(exclusive_task_lock_path(run_name_));

  const std::string& name = task.name;
  const double create_time = epoch_seconds();
  // The task's last event, with its outputs or its failure.
  auto emit_task_end = [&](std::string_view status, const Json& outputs, bool cached = false) {
    emit({.event_type = runner_events::kTaskEnd,
          .task_name = name,
          .task_status = status,
          .outputs = &outputs,
          .create_time = create_time,
          .finish_time = epoch_seconds(),
          .cached = cached});
  };
  bool from_cache = false;
  try {
    // List mode needs a workflow container; an app state's tasks run once even with as_list set.
    const bool list_mode = as_list && container.workflow != nullptr;
    Json task_inputs;  // as written; list mode reads its shape
    Json config;
    if (list_mode) {
      task_inputs = to_json(task.inputs);
      // Constants are wrapped into one-element arrays before evaluation, so every leaf position of
      // the evaluated config holds an array.
      config = vars.evaluate(wrap_non_refs_to_list(task_inputs, *container.tasks));
    } else {
      config = vars.evaluate(task.inputs);
    }

    emit({.event_type = runner_events::kTaskStart,
          .task_name = name,
          .task_status = task_status::kStart,
          .inputs = &config,
          .create_time = create_time});

    Json outputs = Json::object();
    // Debug mode leaves the outputs {} and publishes nothing.
    if (debug_mode) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    } else {
      std::optional<TaskCache> cache;
      std::string hash;
      std::optional<Json> cached;
      // An opaque handle names an object of this run only, and its identity text may name
      // another object in a later run: such inputs are not looked up and such outputs not stored.
      const bool cacheable_inputs = !contains_opaque(config);
      if (task.properties.cache && !cacheable_inputs) {
        log_info("task " + name + " is not cached: its inputs hold values without a JSON form");
      }
      if (task.properties.cache && cacheable_inputs) {
        cache.emplace(run_name_);
        // The hash covers only the evaluated config; the callback and run id are added later, so
        // they never change it.
        hash = hash_dict(config);
        cached = cache->lookup(name, hash);
      }
      // A cache hit skips the widget; from_cache marks the task_end as cached.
      if (cached) {
        outputs = std::move(*cached);
        from_cache = true;
      } else {
        // A progress report may come from any thread the widget starts, also after a failure
        // or after the run: it holds the sink and its own copy of the name.
        ProgressFn progress = ProgressSink::function_for(progress_sink_, name);
        if (list_mode) {
          // In list mode these are one-element arrays, shaped like the other inputs; the
          // per-element path replaces them for each call.
          config[widget_keys::kCallback] = Json::array({callback_placeholder()});
          config[widget_keys::kWidgetRunId] = Json::array({widget_run_id});
          outputs = run_widget_as_list(*widget, environ, std::move(config), task_inputs, progress,
                                       widget_run_id);
        } else {
          config[widget_keys::kCallback] = callback_placeholder();
          config[widget_keys::kWidgetRunId] = widget_run_id;
          outputs = (*widget)(environ, std::move(config), progress);
        }
        config = Json();  // released as soon as the widget returns
      }
      // The cache is only engaged when the inputs were cacheable; outputs holding opaque handles
      // are still published, just not stored.
      if (cache && contains_opaque(outputs)) {
        log_info("the outputs of task " + name +
                 " are not cached: they hold values without a JSON form");
      } else if (cache) {
        cache->store(name, hash, outputs);
      }
    }

    emit_task_end(task_status::kSucceeded, outputs, from_cache);
    // Published after the event: the event must not point into the shared variables, which a
    // task of the same wave may be growing.
    if (!debug_mode) vars.publish(name, std::move(outputs));
  } catch (const WendralException& error) {
    // A WendralException is reported and recorded by set_break, then rethrown unchanged.
    std::string detail = error.traceback().value_or("None");
    Json failure = {{"error_message", error.msg()}, {"error_message_detail", detail}};
    emit_task_end(task_status::kFailed, failure);
    log_error("task " + name + " failed: " + error.msg() + "\n" + detail);
    environ.set_break(error);
    throw;
  } catch (const std::exception& error) {
    std::string text = error.what();
    std::string detail = describe_exception(error);
    Json failure = {{"error_message", text}, {"error_message_detail", detail}};
    emit_task_end(task_status::kFailed, failure);
    log_error("task " + name + " failed: " + detail);
    // Other exceptions are wrapped with the widget-execution code, the class name and their
    // description; the wrapped exception is both recorded and thrown.
    WendralException wrapped(error_codes::kWidgetExecution, error_heads::kWidgetExecution,
                             "error when executing widget " + class_name + " \n" + text, detail);
    environ.set_break(wrapped);
    throw wrapped;
  }
}

Json Runner::run_widget_as_list(BaseWidget& module, Environ& environ, Json config,
                                const Json& task_inputs, const ProgressFn& progress,
                                const std::string& widget_run_id) {
  const WidgetInfo& info = module.info();
  // A widget taking whole lists is called once with every value as an array; each output is
  // wrapped in a one-element array, matching the per-key arrays of the per-element path.
  if (info.INPUT_IS_LIST) {
    for (auto& [key, value] : config.items()) {
      if (!value.is_array()) value = Json::array({std::move(value)});
    }
    Json outputs = module(environ, std::move(config), progress);
    for (auto& [key, value] : outputs.items()) value = Json::array({std::move(value)});
    return outputs;
  }

  TreeSpec spec = tree_structure(task_inputs);
  // Example: inputs {"a": a reference to a 3-element output, "b": 5} evaluate to b = [5], giving n
  // = 3, and every call sees b = 5. With n = 0 the result is {}.
  std::int64_t n = max_input_len(config, spec, 0);
  Json collected = Json::object();
  for (std::int64_t i = 0; i < n; ++i) {
    Json item = config_at_index(config, spec, i);
    item[widget_keys::kCallback] = callback_placeholder();
    item[widget_keys::kWidgetRunId] = widget_run_id;
    Json outputs = module(environ, std::move(item), progress);
    // Outputs that are not objects add nothing.
    if (!outputs.is_object()) continue;
    for (auto& [key, value] : outputs.items()) {
      Json& slot = collected[key];
      if (slot.is_null()) slot = Json::array();
      // Each key gathers one array across calls; for a key the widget declares as a list output,
      // array elements are spliced in rather than nested. Example: [x, y] then [z] give [x, y, z].
      if (value.is_array() && info.output_is_list(key)) {
        for (auto& element : value) slot.push_back(std::move(element));
      } else {
        slot.push_back(std::move(value));
      }
    }
  }
  return collected;
}

}  // namespace wendral
