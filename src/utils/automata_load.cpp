#include "utils/automata_load.h"

#include "core/wendral_exception.h"
#include "utils/template.h"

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

bool is_true(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return !value.empty();
    case Json::value_t::discarded:
      return false;
  }
  return false;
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
