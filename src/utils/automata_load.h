// Loading an automata for running, and choosing a transition's case: the two automata steps that
// evaluate expressions, which the document model itself cannot do. Pure functions of their
// arguments (load_automata returns a new automata); safe from any thread.
#pragma once

#include <string_view>

#include "core/automata.h"
#include "core/transitions.h"
#include "infra/json.h"

namespace wendral {

// The full load of an automata document, in order: records and load checks
// (Automata::load_checked), every context value evaluated once against an empty context, then
// configure_form_and_chat_inputs. Throws ValidationError naming the field, WendralException
// "WENDRAL-1100" for a failed check, "WENDRAL-1107" for a context template that fails.
Automata load_automata(const Json& document);

// The first case of `transition` whose condition, evaluated against `local_vars`, is true (a
// null condition never is). Throws "WENDRAL-1101" when no case is, and "WENDRAL-1107" when a
// condition cannot be evaluated.
const TransitionCase& evaluate_conditional_transitions(std::string_view event_name,
                                                       const Transition& transition,
                                                       const Json& local_vars);

}  // namespace wendral
