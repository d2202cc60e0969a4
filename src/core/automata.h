// Automata: an app as a state machine, stored as automata.json. States run, render a message and
// move on by events ("CHAT", "ALWAYS", "DONE", a button's or the app's own event names), through
// their own transitions or the automata's global ones. This file holds the record and the load
// checks that need nothing but the document; the full load (which also evaluates the context with
// the expression language) is load_automata in utils/automata_load.h. A loaded automata is a
// plain value that belongs to the request or session that loaded it; not synchronised.
#pragma once

#include <string>
#include <string_view>

#include "core/block.h"
#include "core/schema.h"
#include "core/state.h"
#include "core/transitions.h"
#include "infra/json.h"

namespace wendral {

namespace event_names {
inline constexpr const char* kChat = "CHAT";
inline constexpr const char* kAlways = "ALWAYS";
inline constexpr const char* kDone = "DONE";
inline constexpr const char* kXMentioned = "X.MENTIONED";
inline constexpr const char* kXPinnedReplied = "X.PINNED.REPLIED";
}  // namespace event_names

struct Automata : Block {
  BaseProp properties;
  Json context = Json::object();  // plain values: variable records are reduced on load
  OrderedMap<StateWithTransitions> blocks;
  std::string initial;
  Transitions transitions;  // global: taken from a state without a local transition of the event

  // Validates the records and runs the load checks in order, stopping at the first failure:
  // ValidationError naming the field for a document of the wrong shape, WendralException
  // "WENDRAL-1100" for a failed check. Does not evaluate the context nor configure form and
  // chat inputs: callers that load a document for running use load_automata.
  static Automata load_checked(const Json& document);
  static const RecordSchema& schema();

  // Every member with defaults filled: the Block members, context, blocks (a map), initial,
  // transitions (normalised).
  Json to_json() const;

  // "form" states' inputs take the source "form"; then each state's local "CHAT" cases make the
  // target state's inputs named in their target inputs required chat inputs (user_input true,
  // source "IM", one more validation with max_items 10). State by state, in order.
  void configure_form_and_chat_inputs();

  // The cases of the global transition `event`, or null.
  const Transition* find_global_transition(std::string_view event) const;
};

// "WENDRAL-1100" when `event_name` begins with "." or contains a blank; the system's own names
// ("CHAT", "DONE", "ALWAYS") always pass.
void check_event_name(std::string_view event_name);

}  // namespace wendral
