// The session of an app: what carries it from one turn to the next (message counter, the events
// that the last message offers, the state to run next, state outputs, the shared context and the
// run environment), and the event record itself. Read from and written to JSON whole for
// stateless runs.
// SessionState is a plain value with no lock of its own: a session shared between request
// threads and a run thread must be guarded by its owner (the app service), which also decides
// when a run's copy replaces the stored one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/ordered_map.h"
#include "core/schema.h"
#include "core/variables.h"
#include "infra/json.h"

namespace wendral {

class ValueScope;  // infra/json_values.h

namespace event_keys {
inline constexpr const char* kChat = "CHAT";
// A button of message n at index i is "MESSAGE_<n>_BUTTON_<i>".
inline constexpr const char* kMessagePrefix = "MESSAGE_";
inline constexpr const char* kButtonPrefix = "BUTTON_";
}  // namespace event_keys

// One event that the last message offers.
struct EventItem {
  std::string target_state;
  // The target state's inputs that the user fills for this event (a form or the chat box).
  InputMap target_inputs;
  // Input values that the transition itself supplies, already evaluated.
  Json target_inputs_transition = Json::object();

  static const RecordSchemaRef& schema();
  // Throws ValidationError naming the member; `target_inputs` entries become input records
  // where they match one.
  static EventItem from_json(const Json& value);
  Json to_json() const;
};

struct SessionState {
  std::int64_t message_count = 0;  // messages sent; the next message's number
  OrderedMap<EventItem> event_mapping;
  Json environ = Json::object();             // the run environment's JSON entries
  std::optional<std::string> current_state;  // none: the automata's initial state
  Json state_outputs = Json::object();       // latest outputs of every state that ran, by name
  std::optional<VariableMap> context;        // none: the automata's own context
  // The foreign objects that the session's values name by opaque handle; not part of the JSON
  // form (written out, a handle is its display text). Copies of a state share it.
  std::shared_ptr<ValueScope> value_scope;

  static const RecordSchemaRef& schema();
  // Throws ValidationError naming the member.
  static SessionState from_json(const Json& value);
  Json to_json() const;
};

}  // namespace wendral
