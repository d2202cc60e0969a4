// Blocks: what every document node shares (a type, a name, typed inputs and outputs, a breakpoint
// flag), the property record of tasks, workflows and automata, and the load rules containers
// share (children given as an array or a map, variable records in a context reduced to their
// values). Plain values, copied freely; a loaded block belongs to its document.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ordered_map.h"
#include "core/schema.h"
#include "core/validation_error.h"
#include "core/variables.h"
#include "infra/json.h"

namespace wendral {

// Per-kind switches of tasks, workflows and automata. `cache` on a task asks the engine to reuse
// the task's earlier outputs for the same evaluated inputs.
struct BaseProp {
  bool cache = false;

  static const RecordSchemaRef& schema();
  static BaseProp from_record(const Json& record);  // REQUIRES: validated by schema()
  Json to_json() const;
};

struct Block {
  std::string type;  // "automata", "state", "task" or "workflow" (states also "dispatcher", "form")
  std::string name;  // the engine publishes a task's outputs under this name
  std::string display_name;
  InputMap inputs;
  VariableMap outputs;  // keys may be "context." + a context key (states)
  bool breakpoint = false;
};

// The fields every block kind declares, in document order: type (one of `types`; required unless
// `type_default` is given), name, display_name, properties (`properties`, defaults filled),
// inputs, outputs, breakpoint.
std::vector<Field> block_fields(std::vector<Json> types, std::optional<Json> type_default,
                                const RecordSchemaRef& properties);

// Fills the Block part from a record validated with block_fields: the inputs and outputs are
// matched entry by entry, and every output key is checked against the reserved names
// ("WENDRAL-1100").
void read_block(Block& block, Json& record);

// type, name, display_name, `properties`, inputs, outputs, breakpoint, in that order.
Json block_to_json(const Block& block, Json properties);

// A container's context with every variable record replaced by its value.
// REQUIRES: `context` is an object.
Json read_context(const Json& context);

// A container's children keyed as they will run: an array becomes a map by each child's `name`,
// in array order (a later child with the same name replaces the earlier one at the earlier one's
// place); a map keeps its keys. `read` loads one child and may throw; a ValidationError gets the
// child's index or key put in front of its location.
// REQUIRES: `children` is an array or an object.
template <class T, class Read>
OrderedMap<T> read_children(const Json& children, Read&& read) {
  OrderedMap<T> out;
  out.reserve(children.size());
  if (children.is_array()) {
    for (std::size_t i = 0; i < children.size(); ++i) {
      try {
        T child = read(children[i]);
        std::string key = child.name;
        out.insert_or_assign(key, std::move(child));
      } catch (ValidationError& e) {
        e.prepend(std::to_string(i));
        throw;
      }
    }
    return out;
  }
  for (const auto& [key, child] : children.get_ref<const Json::object_t&>()) {
    try {
      out.append_new(key, read(child));
    } catch (ValidationError& e) {
      e.prepend(key);
      throw;
    }
  }
  return out;
}

}  // namespace wendral
