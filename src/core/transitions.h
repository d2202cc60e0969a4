// Transitions: where a block goes after it has run, per event. A document may write a transition
// as a target name, one case object or an array of cases; loading normalises every transitions
// map so that each event holds an array of cases, tried in order. Plain values, copied freely.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/ordered_map.h"
#include "core/schema.h"
#include "infra/json.h"

namespace wendral {

struct TransitionCase {
  std::string target;  // a state of an automata; in a workflow, the task that runs later
  // An expression; a null condition never holds.
  std::optional<std::string> condition = "{{True}}";
  Json target_inputs = Json::object();  // input name to value (usually expressions)
  std::optional<std::string> error_message;

  static const RecordSchema& schema();
  static TransitionCase from_json(const Json& value);  // throws ValidationError
  Json to_json() const;
};

using Transition = std::vector<TransitionCase>;
using Transitions = OrderedMap<Transition>;

// Normalises a transitions map, event by event in order: a text becomes one case with that target
// and the condition "{{1}}", an object one case, an array its cases. Anything else raises
// "WENDRAL-1100" "Automata Initialization Error" "The transition <event> are not defined properly";
// a case that does not fit its record raises ValidationError at "<event>[.<index>].<field>".
// REQUIRES: `transitions` is an object.
Transitions check_and_convert_transitions(const Json& transitions);

Json to_json(const Transitions& transitions);

}  // namespace wendral
