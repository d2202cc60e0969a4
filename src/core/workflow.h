// Workflow: the document stored as tavrix.json, a container of tasks run in dependency order.
// Loading validates the records, matches input and output entries, checks reserved output names
// and transitions, and orders the tasks: by the document when no task has transitions, else by
// the task graph of their "ALWAYS" edges. A loaded workflow belongs to the request or run that
// loaded it; it is a plain value, copied freely and not synchronised.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/block.h"
#include "core/dag.h"
#include "core/task.h"
#include "infra/json.h"

namespace wendral {

struct Workflow : Block {
  BaseProp properties;
  Json context = Json::object();  // plain values only: variable records are reduced on load
  OrderedMap<Task> blocks;        // in run order
  std::optional<DAG> tasks_dag;   // set when the order came from transitions
  std::optional<std::string> debug_uuid;

  // Throws ValidationError naming the field of a document of the wrong shape, and
  // WendralException "WENDRAL-1100" (reserved output name, malformed transition) or "WENDRAL-1110"
  // (the tasks' transitions form a cycle). Stops at the first failure.
  static Workflow load(const Json& document);
  static const RecordSchema& schema();

  // Every member of the record with defaults filled; blocks as a map in run order and tasks_dag
  // as {"graph", "in_degree", "top_order"} or null.
  Json to_json() const;

  // True for a text "{{<head>...}}" with no further "{{" or "}}" inside, whose part before the
  // first "." names one of this workflow's tasks.
  bool is_ref(const Json& value) const;
};

// The part before the first "." of a text shaped "{{...}}" with no further "{{" or "}}" inside
// the braces; none for any other text. "{{ writer.text }}" gives " writer".
std::optional<std::string_view> ref_head(std::string_view text);

}  // namespace wendral
