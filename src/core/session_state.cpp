/*
 * Converts the session and its event items between JSON and structs. Each from_json validates
 * against a schema built once in a function-local static, which fills defaults and drops
 * undeclared keys. It then reads members out of the validated record with the record_fields
 * helpers. Each to_json writes every member back under the same keys. The session schema nests the
 * event item schema for each event_mapping value, so build_event_item reads both kinds of entry.
 * value_scope is neither read nor written here.
 */
#include "core/session_state.h"

#include "core/record_fields.h"

namespace wendral {

namespace {

using T = FieldType;
using namespace record_fields;

// Expects a record already validated by EventItem::schema(), so all three keys are present; it is
// taken by non-const reference so the take helpers may consume its members.
EventItem build_event_item(Json& record) {
  EventItem out;
  out.target_state = take_string(record, "target_state");
  out.target_inputs = read_input_map(record["target_inputs"]);
  out.target_inputs_transition = take(record, "target_inputs_transition");
  return out;
}

}  // namespace

const RecordSchemaRef& EventItem::schema() {
  // target_state has no default, so an item without it fails validation; the record is lax, as no
  // coercion is set.
  static const RecordSchemaRef schema = make_record({
      .name = "EventItem",
      .fields = {Field{.name = "target_state", .type = T::string()},
                 Field{.name = "target_inputs",
                       .type = T::map(T::any()),
                       .default_value = Json::object()},
                 Field{.name = "target_inputs_transition",
                       .type = T::map(T::any()),
                       .default_value = Json::object()}},
  });
  return schema;
}

EventItem EventItem::from_json(const Json& value) {
  Json record = schema()->validate(value);
  return build_event_item(record);
}

Json EventItem::to_json() const {
  Json out = Json::object();
  out["target_state"] = target_state;
  // Qualified because the member to_json hides the free function from unqualified lookup.
  out["target_inputs"] = wendral::to_json(target_inputs);
  out["target_inputs_transition"] = target_inputs_transition;
  return out;
}

const RecordSchemaRef& SessionState::schema() {
  // A lax record, so {"message_count": "3"} or 3.0 validates to the integer 3; a null
  // current_state or context stands for none.
  static const RecordSchemaRef schema = make_record({
      .name = "SessionState",
      .fields =
          {Field{.name = "message_count", .type = T::integer(), .default_value = 0},
           Field{.name = "event_mapping",
                 .type = T::map(T::nested(EventItem::schema())),
                 .default_value = Json::object()},
           Field{.name = "environ", .type = T::map(T::any()), .default_value = Json::object()},
           Field{
               .name = "current_state", .type = T::nullable(T::string()), .default_value = nullptr},
           Field{
               .name = "state_outputs", .type = T::map(T::any()), .default_value = Json::object()},
           Field{
               .name = "context", .type = T::nullable(T::map(T::any())), .default_value = nullptr}},
  });
  return schema;
}

SessionState SessionState::from_json(const Json& value) {
  Json record = schema()->validate(value);
  SessionState out;
  out.message_count = record["message_count"].get<std::int64_t>();
  // Each value was already validated as a nested EventItem record, so build_event_item can read it
  // directly; the loop binds by mutable reference for the same reason as that function's
  // parameter.
  for (auto& [key, item] : record["event_mapping"].get_ref<Json::object_t&>()) {
    out.event_mapping.append_new(key, build_event_item(item));
  }
  out.environ = take(record, "environ");
  out.current_state = take_optional_string(record, "current_state");
  out.state_outputs = take(record, "state_outputs");
  // Only a non-null context is read; null leaves out.context empty.
  if (const Json& context = record["context"]; !context.is_null()) {
    out.context = read_variable_map(context);
  }
  return out;
}

Json SessionState::to_json() const {
  Json out = Json::object();
  out["message_count"] = message_count;
  Json mapping = Json::object();
  for (const auto& [key, item] : event_mapping) mapping[key] = item.to_json();
  out["event_mapping"] = std::move(mapping);
  out["environ"] = environ;
  out["current_state"] = optional_to_json(current_state);
  out["state_outputs"] = state_outputs;
  out["context"] = context ? wendral::to_json(*context) : Json(nullptr);
  return out;
}

}  // namespace wendral
