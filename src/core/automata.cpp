/*
 * Loads and checks an automata document. A strict record schema, built once from the shared block
 * fields plus context, blocks, initial and transitions, validates the document first. load_checked
 * then reads each part, putting "blocks" or "transitions" in front of the location of any
 * ValidationError from those parts. After that it runs the document-only checks in a fixed order:
 * initial present, states not empty, initial among the states, reserved names, transition targets
 * and buttons, then ALWAYS loops. Each failed check throws through fail with the automata-init
 * code. to_json writes the members back, and configure_form_and_chat_inputs rewrites state inputs
 * after a load.
 */
#include "core/automata.h"

#include <ranges>
#include <unordered_set>

#include "core/record_fields.h"
#include "core/reserved_names.h"
#include "core/wendral_exception.h"

namespace wendral {

namespace {

using T = FieldType;

// Built on the first call and kept. context and transitions default to empty objects. initial has
// no default, so a document without it is refused. blocks may be an array or a map.
const RecordSchemaRef& automata_schema() {
  static const RecordSchemaRef schema = [] {
    // "automata" is the only choice for type, and with no type default the document must name it.
    std::vector<Field> fields = block_fields({"automata"}, std::nullopt, BaseProp::schema());
    fields.push_back(
        Field{.name = "context", .type = T::map(T::any()), .default_value = Json::object()});
    fields.push_back(
        Field{.name = "blocks", .type = T::any_of({T::array(T::any()), T::map(T::any())})});
    fields.push_back(Field{.name = "initial", .type = T::string()});
    fields.push_back(
        Field{.name = "transitions", .type = T::map(T::any()), .default_value = Json::object()});
    return make_record(
        {.name = "Automata", .fields = std::move(fields), .coercion = Coercion::kStrict});
  }();
  return schema;
}

// Every load check reports through here. The first failure ends the load.
[[noreturn]] void fail(std::string message) {
  throw WendralException(error_codes::kAutomataInit, error_heads::kAutomataInit,
                         std::move(message));
}

// Events are visited in map order, and each event name is checked before its targets. Every case
// target must be a key of blocks, so a case that targets "missing" throws a message naming both
// the event and "missing".
void check_targets(const Automata& automata, const Transitions& transitions) {
  for (const auto& [event, cases] : transitions) {
    check_event_name(event);
    for (const auto& transition_case : cases) {
      if (!automata.blocks.contains(transition_case.target)) {
        fail("target of " + event + " is " + transition_case.target +
             ", which is not a valid state name");
      }
    }
  }
}

// Global transitions are checked first, then each state's local transitions and its buttons. A
// button whose event is "next" passes if the state has its own "next" transition, or else if the
// automata has a global one. Otherwise the load fails.
void check_transitions_and_buttons(const Automata& automata) {
  check_targets(automata, automata.transitions);
  for (const auto& [name, state] : automata.blocks) {
    if (state.transitions) check_targets(automata, *state.transitions);
    if (!state.render.buttons) continue;
    for (const auto& button : *state.render.buttons) {
      if (button.content.empty()) fail("content of button cannot be empty");
      const std::string& event = button.event();
      if (!state.find_transition(event) && !automata.find_global_transition(event)) {
        fail("transition of event " + event + " is not defined");
      }
    }
  }
}

// The "ALWAYS" chain of a state: while the state's only transition is "ALWAYS" with one case, go
// to its target. Chains are deterministic, so a state whose chain once ended without a loop can
// end any later chain that reaches it.
void check_always_loops(const Automata& automata) {
  // States whose chain already ended without a loop; any later chain that reaches one stops there
  // instead of retracing it.
  std::unordered_set<std::string> ends_well;
  std::vector<std::string> starts;
  // Every state is a start, so chains that cannot be reached from the initial state are checked as
  // well.
  for (const auto& [name, state] : automata.blocks) starts.push_back(name);
  while (!starts.empty()) {
    std::string start = std::move(starts.back());
    starts.pop_back();
    std::vector<std::string> chain = {start};
    std::unordered_set<std::string> visited = {start};
    const StateWithTransitions* current = &automata.blocks.at(start);
    // A chain ends at a state already known to end well, at a state without local transitions, or
    // at a state with more than one event.
    while (!ends_well.contains(chain.back()) && current->transitions &&
           current->transitions->size() == 1) {
      const auto& [event, cases] = *current->transitions->begin();
      // A single event other than ALWAYS, or an ALWAYS with several cases, ends the chain
      // normally.
      if (event != event_names::kAlways || cases.size() != 1) break;
      const std::string& target = cases.front().target;
      // A target that is already on this chain is a loop. With A ALWAYS→B and B ALWAYS→A, starting
      // at A the chain is [A, B], and B's target A is already visited, so the load fails naming A.
      if (visited.contains(target)) fail("inifinite loop found. visited state " + target);
      auto next = automata.blocks.find(target);
      // After check_transitions_and_buttons every target is a state, so this break only guards the
      // lookup.
      if (next == automata.blocks.end()) break;
      visited.insert(target);
      chain.push_back(target);
      current = &next->second;
    }
    // Every state on the chain leads deterministically to the same end, so all of them, the start
    // included, are marked.
    ends_well.insert(chain.begin(), chain.end());
  }
}

}  // namespace

// The system's own names return before the other rules. Only the space character counts as a blank
// here; tabs pass.
void check_event_name(std::string_view event_name) {
  if (event_name == event_names::kChat || event_name == event_names::kDone ||
      event_name == event_names::kAlways) {
    return;
  }
  if (event_name.starts_with('.')) fail("event_name cannot start with `.`");
  if (event_name.find(' ') != std::string_view::npos) {
    fail("event_name cannot include empty space");
  }
}

const RecordSchema& Automata::schema() {
  return *automata_schema();
}

// Shape errors come first as ValidationError, since the emptiness, membership and name checks run
// only after every part has been read.
Automata Automata::load_checked(const Json& document) {
  using namespace record_fields;
  Json record = schema().validate(document);
  Automata automata;
  read_block(automata, record);
  automata.properties = BaseProp::from_record(record["properties"]);
  automata.context = read_context(record["context"]);
  // read_children has already put the child's index or key in front of the location, so the path
  // reads "blocks", then the child, then the field.
  try {
    automata.blocks =
        read_children<StateWithTransitions>(record["blocks"], StateWithTransitions::load);
  } catch (ValidationError& e) {
    e.prepend("blocks");
    throw;
  }
  automata.initial = take_string(record, "initial");
  try {
    automata.transitions = check_and_convert_transitions(record["transitions"]);
  } catch (ValidationError& e) {
    e.prepend("transitions");
    throw;
  }

  // An empty initial is reported before the missing-state check, which would otherwise report it
  // less clearly.
  if (automata.initial.empty()) fail("the initial of automata cannot be empty");
  if (automata.blocks.empty()) fail("the states cannot be empty");
  if (!automata.blocks.contains(automata.initial)) fail("the initial must be in the states");
  // State names and context keys are checked here; read_block has already checked the output keys.
  check_reserved_name(std::views::keys(automata.blocks));
  check_reserved_name(std::views::keys(automata.context.get_ref<const Json::object_t&>()));
  // Targets are checked before loops, so the loop walk can assume that every ALWAYS target exists.
  check_transitions_and_buttons(automata);
  check_always_loops(automata);
  return automata;
}

// blocks is always written as a map keyed by state name, even when the document gave an array.
Json Automata::to_json() const {
  Json out = block_to_json(*this, properties.to_json());
  out["context"] = context;
  Json states = Json::object();
  for (const auto& [name, state] : blocks) states[name] = state.to_json();
  out["blocks"] = std::move(states);
  out["initial"] = initial;
  out["transitions"] = wendral::to_json(transitions);
  return out;
}

// The "form" pass for a state runs when that state is reached in order. Suppose state A has a CHAT
// case naming input "q" of form state B, and A comes before B. A's pass sets B's "q" to source
// "IM", then B's pass sets it back to "form", while user_input stays true. Each case that names an
// input appends one more validation, so two cases naming it leave two.
void Automata::configure_form_and_chat_inputs() {
  for (auto& [name, state] : blocks) {
    if (state.type == "form") {
      for (auto& [key, entry] : state.inputs) {
        if (auto* input = std::get_if<Input>(&entry)) input->source = "form";
      }
    }
    // Only the state's own CHAT transition is read; a global CHAT transition is not considered
    // here.
    const Transition* chat = state.find_transition(event_names::kChat);
    if (!chat) continue;
    for (const auto& transition_case : *chat) {
      // Cases whose target inputs are not an object are skipped, as are unknown targets, unknown
      // input names, and entries that are not an Input.
      if (!transition_case.target_inputs.is_object()) continue;
      auto target = blocks.find(transition_case.target);
      if (target == blocks.end()) continue;
      for (const auto& [input_name, value] : transition_case.target_inputs.items()) {
        auto entry = target->second.inputs.find(input_name);
        if (entry == target->second.inputs.end()) continue;
        auto* input = std::get_if<Input>(&entry->second);
        if (!input) continue;
        input->user_input = true;
        input->source = "IM";
        Validation one_more;
        one_more.max_items = 10;
        input->validations.push_back(std::move(one_more));
      }
    }
  }
}

// The pointer refers into transitions and holds only while that map is unchanged.
const Transition* Automata::find_global_transition(std::string_view event) const {
  auto it = transitions.find(event);
  return it == transitions.end() ? nullptr : &it->second;
}

}  // namespace wendral
