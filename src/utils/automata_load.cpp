#include "utils/automata_load.h"

#include "core/wendral_exception.h"
#include "utils/template.h"
#include "utils/truth.h"

namespace wendral {

Automata load_automata(const Json& document) {
  Automata automata = Automata::load_checked(document);
  // Only literals, the allowed functions and the safe modules are in reach here: the context is
  // the app's starting data, not a view of anything that runs.
  const Json empty = Json::object();
  for (auto& [key, value] : automata.context.get_ref<Json::object_t&>()) {
    value = calc_expression(value, empty);
  }
  automata.configure_form_and_chat_inputs();
  return automata;
}

const TransitionCase& evaluate_conditional_transitions(std::string_view event_name,
                                                       const Transition& transition,
                                                       const Json& local_vars) {
  for (const auto& transition_case : transition) {
    if (!transition_case.condition) continue;
    if (is_true(calc_expression(Json(*transition_case.condition), local_vars))) {
      return transition_case;
    }
  }
  throw WendralException(
      error_codes::kRunningError, error_heads::kRunningError,
      "conditional transition failed: no target state found for " + std::string(event_name));
}

}  // namespace wendral
