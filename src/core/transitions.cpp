/*
 * Loads and writes a block's transitions. check_and_convert_transitions turns each event's string,
 * object or array form into a list of TransitionCase; every object passes the shared strict schema
 * before build_case copies its fields. to_json writes every event back as an array of case
 * objects. Validation errors pick up the event name and, inside an array, the index, as leading
 * path segments.
 */
#include "core/transitions.h"

#include "core/record_fields.h"
#include "core/wendral_exception.h"

namespace wendral {

namespace {

using T = FieldType;

// Built on the first call and then shared by every TransitionCase::from_json call.
const RecordSchemaRef& case_schema() {
  static const RecordSchemaRef schema = make_record({
      .name = "TransitionCase",
      .fields =
          {
              Field{.name = "target", .type = T::string()},
              Field{.name = "condition",
                    .type = T::nullable(T::string()),
                    .default_value = "{{True}}"},
              Field{.name = "target_inputs",
                    .type = T::map(T::any()),
                    .default_value = Json::object()},
              Field{.name = "error_message",
                    .type = T::nullable(T::string()),
                    .default_value = nullptr},
          },
      .coercion = Coercion::kStrict,
  });
  return schema;
}

TransitionCase build_case(Json& record) {
  using namespace record_fields;
  TransitionCase out;
  out.target = take_string(record, "target");
  out.condition = take_optional_string(record, "condition");
  out.target_inputs = take(record, "target_inputs");
  out.error_message = take_optional_string(record, "error_message");
  return out;
}

}  // namespace

const RecordSchema& TransitionCase::schema() {
  return *case_schema();
}

// The value is checked against the schema first, so build_case only reads a record that has passed
// validation.
TransitionCase TransitionCase::from_json(const Json& value) {
  Json record = schema().validate(value);
  return build_case(record);
}

Json TransitionCase::to_json() const {
  Json out = Json::object();
  out["target"] = target;
  out["condition"] = record_fields::optional_to_json(condition);
  out["target_inputs"] = target_inputs;
  out["error_message"] = record_fields::optional_to_json(error_message);
  return out;
}

Transitions check_and_convert_transitions(const Json& transitions) {
  Transitions out;
  out.reserve(transitions.size());
  for (const auto& [event, value] : transitions.get_ref<const Json::object_t&>()) {
    Transition cases;
    try {
      // A bare target gets the condition "{{1}}" rather than the struct default "{{True}}", and
      // keeps the default empty target_inputs.
      if (value.is_string()) {
        TransitionCase single;
        single.target = value.get<std::string>();
        single.condition = "{{1}}";
        cases.push_back(std::move(single));
      } else if (value.is_object()) {
        cases.push_back(TransitionCase::from_json(value));
      } else if (value.is_array()) {
        cases.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
          try {
            cases.push_back(TransitionCase::from_json(value[i]));
          } catch (ValidationError& e) {
            // The inner and outer catches each prepend one segment. So a bad field "target" in
            // case 2 under event "done" is reported at "done.2.target".
            e.prepend(std::to_string(i));
            throw;
          }
        }
      } else {
        // This WendralException is not a ValidationError, so the outer catch lets it pass without
        // adding the event to any path.
        throw WendralException(error_codes::kAutomataInit, error_heads::kAutomataInit,
                               "The transition " + event + " are not defined properly");
      }
    } catch (ValidationError& e) {
      e.prepend(event);
      throw;
    }
    out.insert_or_assign(event, std::move(cases));
  }
  return out;
}

// Each event is written as an array of case objects, even one that was loaded from a bare string.
Json to_json(const Transitions& transitions) {
  Json out = Json::object();
  for (const auto& [event, cases] : transitions) {
    Json array = Json::array();
    for (const auto& c : cases) array.push_back(c.to_json());
    out[event] = std::move(array);
  }
  return out;
}

}  // namespace wendral
