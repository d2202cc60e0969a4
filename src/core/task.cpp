/*
 * Reads and writes tasks. For each TaskKind, with and without ALWAYS transitions, a strict schema
 * is built from the common block fields plus that kind's fields; the eight schemas are made once
 * and indexed by kind. Task::from_json picks a kind from the entry's mode, and for widget entries
 * from its api and widget_class_name, then validates against that schema. build_task moves the
 * validated members into one Task, normalising transitions last. to_json writes back exactly the
 * members of the kind the task was read as.
 */
#include "core/task.h"

#include <array>

#include "core/record_fields.h"

namespace wendral {

namespace {

using T = FieldType;
using namespace record_fields;

// These are the schema titles; with "WithAlwaysTransitions" appended they name the transition
// variants. The final return is reached only for a value outside the enumerators.
std::string_view record_name(TaskKind kind) {
  switch (kind) {
    case TaskKind::kWidget:
      return "WidgetTask";
    case TaskKind::kComfyWorkflow:
      return "ComfyWorkflowTask";
    case TaskKind::kBlock:
      return "BlockTask";
    case TaskKind::kWorkflow:
      return "WorkflowTask";
  }
  return "";
}

RecordSchemaRef make_task_schema(TaskKind kind, bool with_transitions) {
  std::vector<Field> fields = block_fields({"task"}, std::nullopt, BaseProp::schema());
  auto nullable_text = [](const char* name) {
    return Field{.name = name, .type = T::nullable(T::string()), .default_value = nullptr};
  };
  switch (kind) {
    case TaskKind::kWidget:
      // A widget entry may omit mode; it then validates as "widget".
      fields.push_back(Field{.name = "mode",
                             .type = T::string(),
                             .default_value = "widget",
                             .choices = {"widget", "undefined"}});
      fields.push_back(nullable_text("widget_name"));
      fields.push_back(nullable_text("package_name"));
      fields.push_back(nullable_text("widget_class_name"));
      break;
    case TaskKind::kComfyWorkflow:
      fields.push_back(Field{.name = "mode",
                             .type = T::string(),
                             .default_value = "widget",
                             .choices = {"widget", "comfy_workflow"}});
      fields.push_back(nullable_text("widget_name"));
      fields.push_back(nullable_text("package_name"));
      // Fixed to its one choice, so a ComfyUI entry naming another class fails this schema.
      fields.push_back(Field{.name = "widget_class_name",
                             .type = T::string(),
                             .default_value = "ComfyUIWidget",
                             .choices = {"ComfyUIWidget"}});
      // No default: api is required, which is what separates a ComfyUI entry from a plain widget
      // entry.
      fields.push_back(Field{.name = "api", .type = T::string()});
      fields.push_back(nullable_text("comfy_workflow_id"));
      fields.push_back(nullable_text("location"));
      break;
    case TaskKind::kBlock:
      // Block and workflow modes have no default, so the entry must state them.
      fields.push_back(Field{.name = "mode", .type = T::string(), .choices = {"block"}});
      fields.push_back(Field{.name = "block", .type = T::map(T::any())});
      break;
    case TaskKind::kWorkflow:
      fields.push_back(Field{.name = "mode", .type = T::string(), .choices = {"workflow"}});
      fields.push_back(Field{.name = "workflow_id", .type = T::string()});
      break;
  }
  std::string name(record_name(kind));
  if (with_transitions) {
    // Shapes are normalised after validation; a transitions value of the wrong shape is an
    // initialisation error with its own message, not a type mismatch.
    fields.push_back(Field{
        .name = "transitions", .type = T::nullable(T::map(T::any())), .default_value = nullptr});
    // For example, kWidget with transitions gives "WidgetTaskWithAlwaysTransitions".
    name += "WithAlwaysTransitions";
  }
  return make_record(
      {.name = std::move(name), .fields = std::move(fields), .coercion = Coercion::kStrict});
}

const RecordSchemaRef& task_schema(TaskKind kind, bool with_transitions) {
  // The index is kind * 2, plus one for the transition variant, so kBlock (2) with transitions is
  // 5. This relies on the four TaskKind values being 0 to 3 in declared order; a new kind needs
  // the array size and loop bound changed.
  static const std::array<RecordSchemaRef, 8> schemas = [] {
    std::array<RecordSchemaRef, 8> out;
    for (int k = 0; k < 4; ++k) {
      out[k * 2] = make_task_schema(static_cast<TaskKind>(k), false);
      out[k * 2 + 1] = make_task_schema(static_cast<TaskKind>(k), true);
    }
    return out;
  }();
  return schemas[static_cast<int>(kind) * 2 + (with_transitions ? 1 : 0)];
}

// The record must have been validated by task_schema(kind, with_transitions), so every key read
// below exists.
Task build_task(TaskKind kind, bool with_transitions, Json& record) {
  Task task;
  task.kind = kind;
  task.with_transitions = with_transitions;
  read_block(task, record);
  task.properties = BaseProp::from_record(record["properties"]);
  task.mode = take_string(record, "mode");
  switch (kind) {
    case TaskKind::kWidget:
      task.widget_name = take_optional_string(record, "widget_name");
      task.package_name = take_optional_string(record, "package_name");
      task.widget_class_name = take_optional_string(record, "widget_class_name");
      break;
    case TaskKind::kComfyWorkflow:
      task.widget_name = take_optional_string(record, "widget_name");
      task.package_name = take_optional_string(record, "package_name");
      task.widget_class_name = take_optional_string(record, "widget_class_name");
      task.api = take_string(record, "api");
      task.comfy_workflow_id = take_optional_string(record, "comfy_workflow_id");
      task.location = take_optional_string(record, "location");
      break;
    case TaskKind::kBlock:
      task.block = take(record, "block");
      break;
    case TaskKind::kWorkflow:
      task.workflow_id = take_string(record, "workflow_id");
      break;
  }
  if (with_transitions) {
    const Json& transitions = record["transitions"];
    if (!transitions.is_null()) {
      try {
        task.transitions = check_and_convert_transitions(transitions);
      } catch (ValidationError& e) {
        e.prepend("transitions");
        throw;
      }
      // After normalising, any event but ALWAYS fails: {"ALWAYS": ..., "DONE": ...} throws at
      // transitions/DONE.
      for (const auto& [event, cases] : *task.transitions) {
        if (event != "ALWAYS") throw ValidationError({"transitions", event}, "expected 'ALWAYS'");
      }
    }
  }
  return task;
}

Task load_as(TaskKind kind, bool with_transitions, const Json& entry) {
  Json record = task_schema(kind, with_transitions)->validate(entry);
  return build_task(kind, with_transitions, record);
}

}  // namespace

const RecordSchema& Task::schema(TaskKind kind, bool with_transitions) {
  return *task_schema(kind, with_transitions);
}

Task Task::from_json(const Json& entry, TaskUnion which) {
  // A non-object entry fails with an empty location, before any schema is tried.
  if (!entry.is_object()) throw ValidationError({}, "expected object");
  const bool with_transitions = which == TaskUnion::kTaskWithAlwaysTransitions;
  auto mode_it = entry.find("mode");
  const bool has_mode = mode_it != entry.end();
  // A mode that is not a string leaves mode null while has_mode is true, so no branch below takes
  // it and the mode error at the end is thrown.
  const std::string* mode =
      has_mode && mode_it->is_string() ? &mode_it->get_ref<const std::string&>() : nullptr;

  // Block and workflow modes go straight to their own schema, so their errors are reported against
  // that kind rather than other kinds being tried.
  if (mode && *mode == "block") return load_as(TaskKind::kBlock, with_transitions, entry);
  if (mode && *mode == "workflow") return load_as(TaskKind::kWorkflow, with_transitions, entry);

  // An absent mode reads as widget, matching the widget schema's default.
  const bool widget_mode = !has_mode || (mode && *mode == "widget");
  const bool comfy_mode = mode && *mode == "comfy_workflow";
  // An explicit comfy_workflow is taken only by the plain union; with transitions it reaches the
  // final throw.
  if (!with_transitions && comfy_mode) return load_as(TaskKind::kComfyWorkflow, false, entry);
  // A widget entry with api and no other class name is tried as a ComfyUI task first. If that
  // validation fails, it falls through to a widget task, where api is dropped as undeclared. For
  // example, {"api": "x", "widget_class_name": "Other"} skips this branch and becomes a widget
  // task.
  if (!with_transitions && widget_mode && entry.contains("api")) {
    auto class_name = entry.find("widget_class_name");
    if (class_name == entry.end() || *class_name == "ComfyUIWidget") {
      // An entry that fails as a ComfyUI task is still a widget task if it fits one.
      if (auto record = task_schema(TaskKind::kComfyWorkflow, false)->try_validate(entry)) {
        return build_task(TaskKind::kComfyWorkflow, false, *record);
      }
    }
  }
  if (widget_mode || (mode && *mode == "undefined")) {
    return load_as(TaskKind::kWidget, with_transitions, entry);
  }
  throw ValidationError({"mode"}, with_transitions
                                      ? "expected one of 'widget', 'undefined', 'block', 'workflow'"
                                      : "expected one of 'widget', 'undefined', 'comfy_workflow', "
                                        "'block', 'workflow'");
}

Json Task::to_json() const {
  Json out = block_to_json(*this, properties.to_json());
  out["mode"] = mode;
  switch (kind) {
    case TaskKind::kWidget:
      out["widget_name"] = optional_to_json(widget_name);
      out["package_name"] = optional_to_json(package_name);
      out["widget_class_name"] = optional_to_json(widget_class_name);
      break;
    case TaskKind::kComfyWorkflow:
      out["widget_name"] = optional_to_json(widget_name);
      out["package_name"] = optional_to_json(package_name);
      out["widget_class_name"] = optional_to_json(widget_class_name);
      out["api"] = api;
      out["comfy_workflow_id"] = optional_to_json(comfy_workflow_id);
      out["location"] = optional_to_json(location);
      break;
    case TaskKind::kBlock:
      out["block"] = block;
      break;
    case TaskKind::kWorkflow:
      out["workflow_id"] = workflow_id;
      break;
  }
  // Only transition variants write transitions, as null when none were declared, so the output
  // matches the record the task was read as.
  if (with_transitions) {
    out["transitions"] = transitions ? wendral::to_json(*transitions) : Json(nullptr);
  }
  return out;
}

}  // namespace wendral
