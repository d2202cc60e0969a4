/*
 * Loads and writes app states. Both loaders validate against a strict schema built once from the
 * common block fields plus blocks, render and, for automata states, transitions. read_state then
 * fills the struct in order: block members, properties, child tasks (a workflow document becomes a
 * block task), render, and the input checks. Transitions are normalised after everything else, and
 * state_to_json mirrors read_state, writing workflow children back as their documents.
 */
#include "core/state.h"

#include "core/record_fields.h"
#include "core/wendral_exception.h"
#include "core/workflow.h"

namespace wendral {

namespace {

using T = FieldType;
using namespace record_fields;

// Both state schemas share these fields: the common block fields, built with the three state type
// names, the default type "state" and the StateProp schema for properties, plus blocks and render.
std::vector<Field> state_fields() {
  std::vector<Field> fields =
      block_fields({"state", "dispatcher", "form"}, Json("state"), StateProp::schema());
  // blocks may be written as an array or as an object; read_children receives whichever shape was
  // given.
  fields.push_back(Field{.name = "blocks",
                         .type = T::any_of({T::array(T::any()), T::map(T::any())}),
                         .default_value = Json::array()});
  // The default is the RenderConfig record validated from an empty object, so a state without
  // render gets every render default; this validation runs when the state schema is first built.
  fields.push_back(Field{.name = "render",
                         .type = T::nested(RenderConfig::schema()),
                         .default_value = RenderConfig::schema()->validate(Json::object())});
  return fields;
}

// Each schema is built once on first use. Both are strict, so for example "true" given for a
// boolean field is rejected rather than read as true.
const RecordSchemaRef& state_schema(bool with_transitions) {
  static const RecordSchemaRef plain =
      make_record({.name = "State", .fields = state_fields(), .coercion = Coercion::kStrict});
  static const RecordSchemaRef with = [] {
    std::vector<Field> fields = state_fields();
    // Shapes are normalised after validation, as for tasks: a wrong shape is an initialisation
    // error with its own message.
    fields.push_back(Field{
        .name = "transitions", .type = T::nullable(T::map(T::any())), .default_value = nullptr});
    return make_record({.name = "StateWithTransitions",
                        .fields = std::move(fields),
                        .coercion = Coercion::kStrict});
  }();
  return with_transitions ? with : plain;
}

// A child is a task, or a workflow document run in place (see State::blocks).
Task read_child(const Json& child) {
  if (child.is_object()) {
    auto type = child.find("type");
    // A non-object child, or one whose type is absent or anything but "workflow", goes to
    // Task::from_json as a state task.
    if (type != child.end() && *type == "workflow") {
      Workflow workflow = Workflow::load(child);
      Task task;
      task.kind = TaskKind::kBlock;
      task.type = "workflow";
      task.mode = "block";
      task.name = workflow.name;
      task.display_name = workflow.display_name;
      // The stored block is the workflow re-serialised by Workflow::to_json, and state_to_json
      // writes that back, not the entry as given.
      task.block = workflow.to_json();
      return task;
    }
  }
  return Task::from_json(child, TaskUnion::kTask);
}

// At most one text input may take the chat message; every input entry must be an input record.
void check_inputs(const State& state) {
  int chat_texts = 0;
  for (const auto& [key, entry] : state.inputs) {
    // An entry still held as raw JSON is parsed as an input only to get a precise error located
    // under inputs/<key>; if it parses, the generic error below is thrown anyway.
    const Input* input = std::get_if<Input>(&entry);
    if (!input) {
      try {
        Input::from_json(std::get<Json>(entry));
      } catch (ValidationError& e) {
        e.prepend(key);
        e.prepend("inputs");
        throw;
      }
      throw ValidationError({"inputs", key}, "expected an input record");
    }
    // Inputs of type text or string fed from source IM count toward the one-chat-input limit; two
    // such inputs throw the initialisation error below.
    if ((input->type == "text" || input->type == "string") && input->source == "IM") ++chat_texts;
  }
  if (chat_texts > 1) {
    throw WendralException(
        error_codes::kAutomataInit, error_heads::kAutomataInit,
        "state " + state.name + " contains more than 1 inputs with of source `IM`");
  }
}

void read_state(State& state, Json& record) {
  // Order matters: check_inputs runs last because it reads the state's inputs and name filled in
  // by the earlier steps.
  read_block(state, record);
  state.properties = StateProp::from_record(record["properties"]);
  try {
    // Child errors get "blocks" prepended so their location starts at the state's blocks field.
    state.blocks = read_children<Task>(record["blocks"], read_child);
  } catch (ValidationError& e) {
    e.prepend("blocks");
    throw;
  }
  state.render = RenderConfig::from_record(record["render"]);
  check_inputs(state);
}

Json state_to_json(const State& state) {
  Json out = block_to_json(state, state.properties.to_json());
  Json children = Json::object();
  for (const auto& [key, task] : state.blocks) {
    children[key] = task.type == "workflow" ? task.block : task.to_json();
  }
  out["blocks"] = std::move(children);
  out["render"] = state.render.to_json();
  return out;
}

}  // namespace

// ---- StateProp ----

const RecordSchemaRef& StateProp::schema() {
  static const RecordSchemaRef schema = make_record({
      .name = "StateProp",
      .fields = {Field{.name = "cache", .type = T::boolean(), .default_value = false},
                 Field{.name = "is_final", .type = T::boolean(), .default_value = false},
                 Field{
                     .name = "timers", .type = T::map(T::any()), .default_value = Json::object()}},
      .coercion = Coercion::kStrict,
  });
  return schema;
}

// at() cannot throw here, since the validated record always has timers, an empty object by
// default.
StateProp StateProp::from_record(const Json& record) {
  return StateProp{.cache = get_bool(record, "cache"),
                   .is_final = get_bool(record, "is_final"),
                   .timers = record.at("timers")};
}

Json StateProp::to_json() const {
  return {{"cache", cache}, {"is_final", is_final}, {"timers", timers}};
}

// ---- State ----

const RecordSchema& State::schema() {
  // A plain State ignores a transitions key: its schema lacks the field, so validation drops it.
  return *state_schema(false);
}

State State::load(const Json& document) {
  Json record = schema().validate(document);
  State state;
  read_state(state, record);
  return state;
}

Json State::to_json() const {
  return state_to_json(*this);
}

// ---- StateWithTransitions ----

const RecordSchema& StateWithTransitions::schema() {
  return *state_schema(true);
}

StateWithTransitions StateWithTransitions::load(const Json& document) {
  Json record = schema().validate(document);
  StateWithTransitions state;
  read_state(state, record);
  // Transitions are normalised only after the rest of the state is read; null leaves the optional
  // empty.
  if (const Json& transitions = record["transitions"]; !transitions.is_null()) {
    try {
      state.transitions = check_and_convert_transitions(transitions);
    } catch (ValidationError& e) {
      e.prepend("transitions");
      throw;
    }
  }
  return state;
}

Json StateWithTransitions::to_json() const {
  Json out = state_to_json(*this);
  out["transitions"] = transitions ? wendral::to_json(*transitions) : Json(nullptr);
  return out;
}

// Returns null both when the state has no transitions and when `event` is not among them.
const Transition* StateWithTransitions::find_transition(std::string_view event) const {
  if (!transitions) return nullptr;
  auto it = transitions->find(event);
  return it == transitions->end() ? nullptr : &it->second;
}

}  // namespace wendral
