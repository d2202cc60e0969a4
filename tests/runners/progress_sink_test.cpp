// Progress that a widget reports from a thread of its own: delivered while the run lasts, dropped
// (never delivered to a destroyed runner) once the run is over.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "runner_fixture.h"
#include "utils/base_widget.h"

namespace wendral::testing {
namespace {

using namespace std::chrono_literals;

// The widget's reporting thread: it reports once at once and once more when `late` is set.
struct Reporter {
  std::promise<void> late;
  std::promise<void> done;
};
Reporter* reporter = nullptr;

class ThreadReporterWidget : public BaseWidget {
 public:
  static const WidgetInfo& static_info() {
    static const WidgetInfo info = dynamic_info("ThreadReporter");
    return info;
  }
  const WidgetInfo& info() const override { return static_info(); }
  Json execute(Environ&, const Json&) override {
    ProgressFn progress = progress_callback();
    auto early = std::make_shared<std::promise<void>>();
    std::future<void> early_sent = early->get_future();
    std::thread([progress, late = reporter->late.get_future(), early,
                 done = &reporter->done]() mutable {
      progress(0.5, "while running");
      early->set_value();
      late.wait();
      progress(1.0, "after the run");
      done->set_value();
    }).detach();
    early_sent.wait();
    return Json::object();
  }
};

TEST_F(EngineTest, ProgressFromAWidgetsThreadAfterTheRunIsDropped) {
  static const bool registered = [] {
    WIDGETS.register_module(make_widget_class<ThreadReporterWidget>("ThreadReporter"));
    return true;
  }();
  (void)registered;
  Reporter state;
  reporter = &state;
  std::future<void> done = state.done.get_future();
  {
    Runner scoped(log.callback());
    Workflow wf = workflow_of(Json::array({widget_task("t", "ThreadReporter")}));
    RunVariables vars;
    scoped.run_tasks_sequential(TaskContainer::of(wf), environ, vars);
  }
  // The runner is gone; the widget's thread reports now.
  state.late.set_value();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  reporter = nullptr;

  std::vector<std::string> progress;
  for (const Event& event : log.events()) {
    if (event.type == "task_running") progress.push_back(event.outputs["stream_output"]);
  }
  EXPECT_EQ(progress, std::vector<std::string>{"while running"});
}

}  // namespace
}  // namespace wendral::testing
