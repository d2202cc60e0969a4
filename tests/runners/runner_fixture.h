// Test support for the engine: probe widgets registered in WIDGETS whose behaviour each test
// sets, a recorder of runner events, and a fixture that runs every test in a fresh working
// directory (the result cache and breakpoint files are relative to it).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/wendral_exception.h"
#include "core/workflow.h"
#include "infra/json.h"
#include "runners/runner.h"
#include "utils/widget_registry.h"

namespace wendral::testing {

// What a probe does when called: gets the run environment, its config and the progress function
// of the call, gives its outputs.
using ProbeFn =
    std::function<Json(Environ&, const Json& config, const std::function<void(Json, Json)>&)>;

// Every probe call, in order, under a lock (parallel waves call probes from pool threads).
struct ProbeCall {
  std::string widget;  // the probe's NAME
  Json config;
};

struct ProbeState {
  std::mutex mutex;
  std::map<std::string, ProbeFn> behaviour;  // by NAME; none: echo the config back
  std::vector<ProbeCall> calls;

  static ProbeState& get() {
    static ProbeState state;
    return state;
  }
  void reset() {
    std::lock_guard lock(mutex);
    behaviour.clear();
    calls.clear();
  }
  std::vector<ProbeCall> calls_of(const std::string& widget) {
    std::lock_guard lock(mutex);
    std::vector<ProbeCall> out;
    for (const auto& call : calls)
      if (call.widget == widget) out.push_back(call);
    return out;
  }
};

inline void set_probe(const std::string& widget, ProbeFn fn) {
  std::lock_guard lock(ProbeState::get().mutex);
  ProbeState::get().behaviour[widget] = std::move(fn);
}

template <class Tag>
class ProbeWidget : public BaseWidget {
 public:
  static const WidgetInfo& static_info() {
    static const WidgetInfo info = Tag::make_info();
    return info;
  }
  const WidgetInfo& info() const override { return static_info(); }
  Json execute(Environ& environ, const Json& config) override {
    ProbeState& state = ProbeState::get();
    ProbeFn fn;
    {
      std::lock_guard lock(state.mutex);
      state.calls.push_back({*static_info().NAME, config});
      auto it = state.behaviour.find(*static_info().NAME);
      if (it != state.behaviour.end()) fn = it->second;
    }
    if (!fn) return Json{{"echo", config}};
    return fn(environ, config, [this](Json p, Json s) { report_progress(p, s); });
  }
};

inline WidgetInfo dynamic_info(const char* name) {
  WidgetInfo info;
  info.NAME = name;
  info.dynamic_schema = true;
  return info;
}

// Raw input map in, outputs unchecked.
struct ProbeTag {
  static WidgetInfo make_info() { return dynamic_info("Probe"); }
};
// Output "img" declared with "is_list": list mode concatenates its per-call arrays.
struct ListOutTag {
  static WidgetInfo make_info() {
    WidgetInfo info = dynamic_info("ListOut");
    info.OutputsSchema = make_record(
        {.name = "OutputsSchema",
         .fields = {Field{.name = "img",
                          .type = FieldType::any(),
                          .default_value = nullptr,
                          .extra = {{"is_list", true}}},
                    Field{.name = "one", .type = FieldType::any(), .default_value = nullptr}}});
    return info;
  }
};
struct WholeListTag {
  static WidgetInfo make_info() {
    WidgetInfo info = dynamic_info("WholeList");
    info.INPUT_IS_LIST = true;
    return info;
  }
};
struct ExclusiveTag {
  static WidgetInfo make_info() {
    WidgetInfo info = dynamic_info("Exclusive");
    info.exclusive_mode = true;
    return info;
  }
};

// Registers the probes once per process; the callers stand in for the platform and custom widget
// callers the engine routes tasks through.
inline void register_probes() {
  static const bool done = [] {
    set_current_package("brannic");
    WIDGETS.register_module(make_widget_class<ProbeWidget<ProbeTag>>("Probe"));
    WIDGETS.register_module(make_widget_class<ProbeWidget<ListOutTag>>("ListOut"));
    WIDGETS.register_module(make_widget_class<ProbeWidget<WholeListTag>>("WholeList"));
    WIDGETS.register_module(make_widget_class<ProbeWidget<ExclusiveTag>>("Exclusive"));
    WIDGETS.register_module(make_widget_class<ProbeWidget<ProbeTag>>("Probe"),
                            "BrannicAnyWidgetCallerWidget");
    WIDGETS.register_module(make_widget_class<ProbeWidget<ProbeTag>>("Probe"),
                            "CustomAnyWidgetCallerWidget");
    return true;
  }();
  (void)done;
}

// One recorded event, copied out of the callback.
struct Event {
  std::string type;
  Json task_name;  // null when not passed
  Json status;
  Json inputs;
  Json outputs;
  Json create_time;
  Json finish_time;
  bool has_inputs = false;
  bool has_outputs = false;
};

class EventLog {
 public:
  Runner::Callback callback() {
    return [this](const RunnerEvent& e) {
      Event copy;
      copy.type = std::string(e.event_type);
      if (e.task_name) copy.task_name = std::string(*e.task_name);
      if (e.task_status) copy.status = std::string(*e.task_status);
      if (e.inputs) copy.inputs = *e.inputs, copy.has_inputs = true;
      if (e.outputs) copy.outputs = *e.outputs, copy.has_outputs = true;
      if (e.create_time) copy.create_time = *e.create_time;
      if (e.finish_time) copy.finish_time = *e.finish_time;
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(copy));
    };
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // "<type> <task name> <status>" per event, for order checks.
  std::vector<std::string> summary() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      std::string line = e.type;
      if (!e.task_name.is_null()) line += " " + e.task_name.get<std::string>();
      if (!e.status.is_null()) line += " " + e.status.get<std::string>();
      out.push_back(line);
    }
    return out;
  }
  // The first event with this type and task name; fails the test when there is none.
  Event find(const std::string& type, const std::string& task) const {
    for (const auto& e : events())
      if (e.type == type && e.task_name == task) return e;
    ADD_FAILURE() << "no event " << type << " for " << task;
    return {};
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_probes();
    ProbeState::get().reset();
    previous_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() /
           ("runners_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
    environ.set("CURRENT_TASK_ID", "run1");
    runner.callback = log.callback();
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }

  // A widget task document.
  static Json widget_task(const std::string& name, const std::string& widget, Json inputs = {}) {
    Json task = {{"type", "task"},
                 {"name", name},
                 {"mode", "widget"},
                 {"widget_class_name", widget},
                 {"inputs", inputs.is_null() ? Json::object() : inputs}};
    return task;
  }
  static Workflow workflow_of(Json blocks, Json extra = Json::object()) {
    Json doc = {{"type", "workflow"}, {"name", "wf"}, {"blocks", std::move(blocks)}};
    for (auto& [k, v] : extra.items()) doc[k] = v;
    return Workflow::load(doc);
  }

  std::filesystem::path dir_, previous_;
  Environ environ;
  EventLog log;
  Runner runner;
};

}  // namespace wendral::testing
