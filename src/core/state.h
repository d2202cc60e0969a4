// App states: a block that runs its own tasks, publishes outputs (or writes into the app's shared
// context through "context."-keyed outputs) and renders a chat message. Inside an automata a
// state also carries its transitions, by event name. Loading a state validates its records,
// keys its children by name and allows at most one chat text input. Plain values, copied freely;
// a loaded state belongs to its automata, which the engine changes in place while it runs
// (evaluated target inputs, extra inputs of widget tasks).
#pragma once

#include <optional>
#include <string>

#include "core/block.h"
#include "core/render.h"
#include "core/schema.h"
#include "core/task.h"
#include "core/transitions.h"
#include "infra/json.h"

namespace wendral {

struct StateProp {
  bool cache = false;
  bool is_final = false;
  // Each entry's "event" names an event that a timer raises (X bots).
  Json timers = Json::object();

  static const RecordSchemaRef& schema();
  static StateProp from_record(const Json& record);  // REQUIRES: validated by schema()
  Json to_json() const;
};

struct State : Block {
  StateProp properties;
  // The tasks, run in this order. A child written as a workflow document (type "workflow") is
  // held as a block task with that document as its `block` and type "workflow", so the engine
  // runs it as an inline workflow; it is written back as the workflow document.
  OrderedMap<Task> blocks;
  RenderConfig render;

  // Throws ValidationError naming the field (an input entry that is not an input record fails
  // here), or WendralException "WENDRAL-1100": a reserved output name, or more than one text
  // input of source "IM".
  static State load(const Json& document);
  static const RecordSchema& schema();
  Json to_json() const;
};

// A state of an automata: `transitions` is null or normalised (each event an array of cases).
struct StateWithTransitions : State {
  std::optional<Transitions> transitions;

  // As State::load, and a malformed transition raises "WENDRAL-1100".
  static StateWithTransitions load(const Json& document);
  static const RecordSchema& schema();
  Json to_json() const;

  // The cases of the local transition `event`, or null when the state has none.
  const Transition* find_transition(std::string_view event) const;
};

}  // namespace wendral
