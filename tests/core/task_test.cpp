/*
 * Tests how Task::from_json sorts a task entry into a kind and a mode. It also checks which
 * members to_json writes back for each kind, and the exact field-prefixed message ValidationError
 * carries when an entry is rejected. Each test parses a JSON literal, passes it to from_json
 * (sometimes with a TaskUnion choice) and compares the result or the thrown text. The union choice
 * changes both which kinds are accepted and which members survive writing.
 */
#include "core/task.h"

#include <gtest/gtest.h>

namespace wendral {
namespace {

// Collects an object's keys in the order the Json iterates them, so the tests can check the order
// to_json writes members in, not only whether they are present.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The union is tried ComfyWorkflowTask, BlockTask, WidgetTask, WorkflowTask.
TEST(Task, UnionPicksTheKindByModeAndComfyFields) {
  // Each case pairs an entry with the kind and the mode it must yield. Mode is checked apart from
  // kind because a comfy-kind task still reports mode widget when the entry left mode out. An api
  // that is not a string, mode undefined, or a widget_class_name other than ComfyUIWidget each
  // keep the widget kind.
  struct Case {
    const char* entry;
    TaskKind kind;
    const char* mode;
  } cases[] = {
      {R"({"type": "task"})", TaskKind::kWidget, "widget"},
      {R"({"type": "task", "mode": "undefined"})", TaskKind::kWidget, "undefined"},
      {R"({"type": "task", "api": "http://comfy"})", TaskKind::kComfyWorkflow, "widget"},
      {R"({"type": "task", "mode": "comfy_workflow", "api": "a"})", TaskKind::kComfyWorkflow,
       "comfy_workflow"},
      {R"({"type": "task", "api": "a", "widget_class_name": "ComfyUIWidget"})",
       TaskKind::kComfyWorkflow, "widget"},
      // Not a ComfyUI task, but still a widget task.
      {R"({"type": "task", "api": "a", "widget_class_name": "GPTWidget"})", TaskKind::kWidget,
       "widget"},
      {R"({"type": "task", "api": 5})", TaskKind::kWidget, "widget"},
      {R"({"type": "task", "mode": "undefined", "api": "a"})", TaskKind::kWidget, "undefined"},
      {R"({"type": "task", "mode": "block", "block": {"type": "workflow"}})", TaskKind::kBlock,
       "block"},
      {R"({"type": "task", "mode": "workflow", "workflow_id": "abc/latest"})", TaskKind::kWorkflow,
       "workflow"},
  };
  for (const auto& c : cases) {
    Task task = Task::from_json(parse_json(c.entry));
    // Streaming the entry into the failure message tells which case failed, since the loop runs
    // every case inside one test.
    EXPECT_EQ(task.kind, c.kind) << c.entry;
    EXPECT_EQ(task.mode, c.mode) << c.entry;
  }
}

TEST(Task, WritesBackTheMembersOfItsRecord) {
  // The entry gives no widget_class_name, yet the comfy match fills in ComfyUIWidget. to_json also
  // writes members the entry never had, such as display_name and properties.
  Task comfy = Task::from_json(parse_json(R"({"type": "task", "name": "c", "api": "a"})"));
  EXPECT_EQ(comfy.widget_class_name, "ComfyUIWidget");
  EXPECT_EQ(
      keys_of(comfy.to_json()),
      (std::vector<std::string>{"type", "name", "display_name", "properties", "inputs", "outputs",
                                "breakpoint", "mode", "widget_name", "package_name",
                                "widget_class_name", "api", "comfy_workflow_id", "location"}));
  // Under kTaskWithAlwaysTransitions the block kind keeps a transitions member even when the entry
  // gave null, and no widget members appear in its output.
  Task block = Task::from_json(
      parse_json(R"({"type": "task", "mode": "block", "block": {}, "transitions": null})"),
      TaskUnion::kTaskWithAlwaysTransitions);
  EXPECT_EQ(keys_of(block.to_json()),
            (std::vector<std::string>{"type", "name", "display_name", "properties", "inputs",
                                      "outputs", "breakpoint", "mode", "block", "transitions"}));
  // The entry had no properties, so the written properties hold cache false.
  EXPECT_EQ(block.to_json()["properties"], Json({{"cache", false}}));
  // Outside a workflow tasks have no transitions: the member is dropped.
  Task plain = Task::from_json(parse_json(R"({"type": "task", "transitions": {"ALWAYS": "x"}})"));
  // Both the parsed member and the written JSON are checked, so neither reading nor writing can
  // bring the member back.
  EXPECT_FALSE(plain.transitions.has_value());
  EXPECT_FALSE(plain.to_json().contains("transitions"));
}

TEST(Task, InsideAWorkflowAComfyEntryIsAPlainWidgetTask) {
  // The workflow-scoped union has no comfy kind. The api and ComfyUIWidget fields that pick the
  // comfy kind at top level leave a widget task here, which keeps its class name but drops the
  // comfy-only members when written.
  Task task = Task::from_json(
      parse_json(R"({"type": "task", "api": "http://comfy", "widget_class_name": "ComfyUIWidget",
                     "comfy_workflow_id": "c1", "location": "x.json"})"),
      TaskUnion::kTaskWithAlwaysTransitions);
  EXPECT_EQ(task.kind, TaskKind::kWidget);
  EXPECT_EQ(task.widget_class_name, "ComfyUIWidget");
  Json written = task.to_json();
  EXPECT_FALSE(written.contains("api"));
  EXPECT_FALSE(written.contains("comfy_workflow_id"));
  EXPECT_FALSE(written.contains("location"));
}

TEST(Task, MismatchesNameTheField) {
  // Each rejection must throw ValidationError whose what() is the exact path-prefixed text. Inside
  // a workflow the list of allowed modes leaves out comfy_workflow, and a mode of null is reported
  // like an unknown mode.
  struct Case {
    const char* entry;
    TaskUnion which;
    const char* what;
  } cases[] = {
      {R"({"type": "task", "mode": "magic"})", TaskUnion::kTask,
       "mode: expected one of 'widget', 'undefined', 'comfy_workflow', 'block', 'workflow'"},
      {R"({"type": "task", "mode": "comfy_workflow", "api": "a"})",
       TaskUnion::kTaskWithAlwaysTransitions,
       "mode: expected one of 'widget', 'undefined', 'block', 'workflow'"},
      {R"({"type": "task", "mode": null})", TaskUnion::kTask,
       "mode: expected one of 'widget', 'undefined', 'comfy_workflow', 'block', 'workflow'"},
      {R"({"type": "task", "mode": "comfy_workflow"})", TaskUnion::kTask, "api: field required"},
      {R"({"type": "task", "mode": "block"})", TaskUnion::kTask, "block: field required"},
      {R"({"type": "task", "mode": "block", "block": "x"})", TaskUnion::kTask,
       "block: expected object"},
      {R"({"type": "task", "mode": "workflow"})", TaskUnion::kTask, "workflow_id: field required"},
      {R"({"type": "workflow"})", TaskUnion::kTask, "type: expected one of 'task'"},
      {R"({"mode": "widget"})", TaskUnion::kTask, "type: field required"},
      {R"({"type": "task", "widget_name": 3})", TaskUnion::kTask,
       "widget_name: expected string or null"},
      {R"({"type": "task", "properties": {"cache": "yes"}})", TaskUnion::kTask,
       "properties.cache: expected boolean"},
      {R"({"type": "task", "breakpoint": 1})", TaskUnion::kTask, "breakpoint: expected boolean"},
      {R"({"type": "task", "transitions": []})", TaskUnion::kTaskWithAlwaysTransitions,
       "transitions: expected object or null"},
      {"[]", TaskUnion::kTask, "expected object"},
  };
  // A top-level value that is not an object gives the bare message expected object, with no field
  // prefix.
  for (const auto& c : cases) {
    try {
      Task::from_json(parse_json(c.entry), c.which);
      // Reached only if from_json returned. ADD_FAILURE, unlike FAIL, does not return from the
      // test, so the remaining cases still run.
      ADD_FAILURE() << "accepted " << c.entry;
    } catch (const ValidationError& e) {
      EXPECT_STREQ(e.what(), c.what) << c.entry;
    }
  }
}

}  // namespace
}  // namespace wendral
