/*
 * Builds the Workflow record schema once, loads a document through it into a Workflow, orders the
 * loaded tasks, writes a Workflow back to JSON and recognises "{{task...}}" references. Loading
 * runs validate, then the block fields, properties, context, the task map and debug_uuid, and only
 * then order_tasks, which needs every task already read. The schema is a function-local static
 * shared by every load and built on first use.
 */
#include "core/workflow.h"

#include "core/record_fields.h"

namespace wendral {

namespace {

using T = FieldType;

const RecordSchemaRef& workflow_schema() {
  // The lambda runs once, on the first call, and every later call returns the same schema.
  static const RecordSchemaRef schema = [] {
    std::vector<Field> fields = block_fields({"workflow"}, std::nullopt, BaseProp::schema());
    fields.push_back(
        Field{.name = "context", .type = T::map(T::any()), .default_value = Json::object()});
    fields.push_back(
        Field{.name = "blocks", .type = T::any_of({T::array(T::any()), T::map(T::any())})});
    // Computed on load; whatever a document holds here is not read.
    fields.push_back(Field{.name = "tasks_dag", .type = T::any(), .default_value = nullptr});
    fields.push_back(
        Field{.name = "debug_uuid", .type = T::nullable(T::string()), .default_value = nullptr});
    return make_record(
        {.name = "Workflow", .fields = std::move(fields), .coercion = Coercion::kStrict});
  }();
  return schema;
}

// Without transitions the document's order stands. Otherwise every task is a node in order, each
// "ALWAYS" case adds an edge task → target, and the sorted order replaces the map's; targets that
// name no task are left out.
void order_tasks(Workflow& workflow) {
  bool any_transitions = false;
  for (const auto& [key, task] : workflow.blocks) any_transitions |= task.transitions.has_value();
  // With no transitions tasks_dag stays empty, so to_json writes null for it.
  if (!any_transitions) return;
  DAG dag;
  // Every key is made a node before any edge is added, so a task with no "ALWAYS" edges still
  // reaches top_order.
  for (const auto& [key, task] : workflow.blocks) dag.successors(key);
  for (const auto& [key, task] : workflow.blocks) {
    if (!task.transitions) continue;
    auto always = task.transitions->find("ALWAYS");
    if (always == task.transitions->end()) continue;
    for (const auto& transition_case : always->second) dag.add_edge(key, transition_case.target);
  }
  // A cycle among the edges fails here with WENDRAL-1110, before blocks is touched.
  dag.topological_sort();
  OrderedMap<Task> ordered;
  ordered.reserve(workflow.blocks.size());
  for (const auto& key : dag.top_order) {
    auto it = workflow.blocks.find(key);
    // Tasks are moved out of the old map, which is then replaced as a whole.
    if (it != workflow.blocks.end()) ordered.append_new(key, std::move(it->second));
  }
  workflow.blocks = std::move(ordered);
  workflow.tasks_dag = std::move(dag);
}

}  // namespace

const RecordSchema& Workflow::schema() {
  return *workflow_schema();
}

Workflow Workflow::load(const Json& document) {
  using namespace record_fields;
  // The record returned by validate carries the schema defaults, so "context" and "tasks_dag" are
  // present even when the document omits them.
  Json record = schema().validate(document);
  Workflow workflow;
  read_block(workflow, record);
  workflow.properties = BaseProp::from_record(record["properties"]);
  workflow.context = read_context(record["context"]);
  try {
    workflow.blocks = read_children<Task>(record["blocks"], [](const Json& child) {
      return Task::from_json(child, TaskUnion::kTaskWithAlwaysTransitions);
    });
  } catch (ValidationError& e) {
    // The error's field path gains "blocks" in front of the child's own path before it is
    // rethrown.
    e.prepend("blocks");
    throw;
  }
  // debug_uuid is read only after the tasks load without error.
  workflow.debug_uuid = take_optional_string(record, "debug_uuid");
  order_tasks(workflow);
  return workflow;
}

Json Workflow::to_json() const {
  Json out = block_to_json(*this, properties.to_json());
  out["context"] = context;
  Json tasks = Json::object();
  for (const auto& [key, task] : blocks) tasks[key] = task.to_json();
  out["blocks"] = std::move(tasks);
  out["tasks_dag"] = tasks_dag ? tasks_dag->to_json() : Json(nullptr);
  out["debug_uuid"] = record_fields::optional_to_json(debug_uuid);
  return out;
}

bool Workflow::is_ref(const Json& value) const {
  if (!value.is_string()) return false;
  // The head is a view into the string held by value, so it is used before that string can change.
  auto head = ref_head(value.get_ref<const std::string&>());
  return head && blocks.contains(*head);
}

std::optional<std::string_view> ref_head(std::string_view text) {
  // Four characters is the shortest accepted text: "{{}}" passes and gives an empty head, which
  // names a task only if some task's key is empty.
  if (text.size() < 4 || !text.starts_with("{{") || !text.ends_with("}}")) return std::nullopt;
  std::string_view inner = text.substr(2, text.size() - 4);
  if (inner.find("{{") != std::string_view::npos || inner.find("}}") != std::string_view::npos) {
    return std::nullopt;
  }
  // With no "." in the text, find returns npos and the whole inner text is the head: "{{writer}}"
  // gives "writer".
  return inner.substr(0, inner.find('.'));
}

}  // namespace wendral
