// Tasks: the leaf blocks. A task calls a widget, a ComfyUI workflow through the ComfyUI widget, an
// inline block, or another stored workflow. One record type holds every kind; `kind` says which
// fields mean something. Inside a workflow, tasks carry "ALWAYS" transitions that order them.
// Plain values, copied freely; a loaded task belongs to its document (the engine adds its extra
// input to `inputs` in place).
#pragma once

#include <optional>
#include <string>

#include "core/block.h"
#include "core/schema.h"
#include "core/transitions.h"
#include "infra/json.h"

namespace wendral {

enum class TaskKind {
  kWidget,         // mode "widget" or "undefined"
  kComfyWorkflow,  // mode "widget" or "comfy_workflow", with an "api"
  kBlock,          // mode "block"
  kWorkflow,       // mode "workflow"
};

// Which union a document entry is read as.
enum class TaskUnion {
  // ComfyWorkflowTask, BlockTask, WidgetTask, WorkflowTask, tried in that order (states' tasks).
  kTask,
  // WidgetTask, BlockTask and WorkflowTask with transitions whose only event is "ALWAYS" (a
  // workflow's tasks): a ComfyUI entry reads as a widget task without its ComfyUI fields, and
  // mode "comfy_workflow" fails.
  kTaskWithAlwaysTransitions,
};

struct Task : Block {
  TaskKind kind = TaskKind::kWidget;
  bool with_transitions = false;  // read as one of the *WithAlwaysTransitions records
  BaseProp properties;
  std::string mode = "widget";

  // kWidget and kComfyWorkflow. For platform widgets the second "/"-part of widget_name is the
  // widget id; the second "/"-part of package_name names the package whose registry holds the
  // widget. A ComfyUI task's widget_class_name is always "ComfyUIWidget".
  std::optional<std::string> widget_name;
  std::optional<std::string> package_name;
  std::optional<std::string> widget_class_name;

  // kComfyWorkflow: the server that runs it, and the stored workflow or a bundle path instead.
  std::string api;
  std::optional<std::string> comfy_workflow_id;
  std::optional<std::string> location;

  // kBlock: the inline block document (an object; only "workflow" blocks run).
  Json block;

  // kWorkflow: the folder under the run's workflow root that holds the called tavrix.json.
  std::string workflow_id;

  // Set only for with_transitions tasks that declare some; normalised on load.
  std::optional<Transitions> transitions;

  // Loads one entry as the named union. Throws ValidationError (the location names the failing
  // field, e.g. "mode" for a mode that no member takes) or WendralException "WENDRAL-1100" for a
  // reserved output name or a malformed transition.
  static Task from_json(const Json& entry, TaskUnion which = TaskUnion::kTask);
  static const RecordSchema& schema(TaskKind kind, bool with_transitions);

  // The members of the record it was read as, defaults filled.
  Json to_json() const;
};

}  // namespace wendral
