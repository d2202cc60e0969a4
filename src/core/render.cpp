/*
 * Declares the document schemas for a state's render and the records inside it (Action inside
 * EventPayload inside Button inside RenderConfig), and converts between validated Json and the
 * structs. Each schema is built once in a function-local static and nests the schemas of the
 * records below it. RenderConfig::from_json validates the whole tree once, then hands the
 * validated record to from_record, which walks down and moves each value out; every other
 * from_record therefore expects input that has already passed its schema. to_json rebuilds the
 * document, writing null for every absent optional.
 */
#include "core/render.h"

#include "core/record_fields.h"

namespace wendral {

namespace {

using T = FieldType;
using namespace record_fields;

// A text field that may be left out or set to null; either way the validated record holds null.
Field nullable_text(const char* name) {
  return Field{.name = name, .type = T::nullable(T::string()), .default_value = nullptr};
}

// Moves the strings of a validated nullable array of texts out; null stays distinct from an empty
// list.
std::optional<std::vector<std::string>> take_optional_texts(Json& record, std::string_view key) {
  Json& value = record[key];
  if (value.is_null()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value.size());
  for (Json& text : value) out.push_back(std::move(text.get_ref<std::string&>()));
  return out;
}

}  // namespace

// ---- Action ----

const RecordSchemaRef& Action::schema() {
  // Strict coercion: this record and everything nested in it take values only of their exact kind,
  // so a numeric string is never read as a number.
  static const RecordSchemaRef schema = make_record({
      .name = "Action",
      .fields = {Field{.name = "type", .type = T::string()},
                 Field{.name = "payload", .type = T::map(T::any())}},
      .coercion = Coercion::kStrict,
  });
  return schema;
}

Action Action::from_record(Json& record) {
  return Action{.type = take_string(record, "type"), .payload = take(record, "payload")};
}

Json Action::to_json() const {
  return {{"type", type}, {"payload", payload}};
}

// ---- EventPayload ----

const RecordSchemaRef& EventPayload::schema() {
  static const RecordSchemaRef schema = make_record({
      .name = "EventPayload",
      .fields = {Field{.name = "event", .type = T::string()},
                 Field{.name = "payload", .type = T::map(T::any())},
                 Field{.name = "action",
                       .type = T::nullable(T::nested(Action::schema())),
                       .default_value = nullptr}},
      .coercion = Coercion::kStrict,
  });
  return schema;
}

EventPayload EventPayload::from_record(Json& record) {
  EventPayload out;
  out.event = take_string(record, "event");
  out.payload = take(record, "payload");
  // action defaults to null when absent, so a missing key and an explicit null both leave the
  // optional empty.
  if (Json& action = record["action"]; !action.is_null()) out.action = Action::from_record(action);
  return out;
}

Json EventPayload::to_json() const {
  Json out = Json::object();
  out["event"] = event;
  out["payload"] = payload;
  out["action"] = action ? action->to_json() : Json(nullptr);
  return out;
}

// ---- Button ----

const std::string& Button::event() const {
  if (const auto* name = std::get_if<std::string>(&on_click)) return *name;
  return std::get<EventPayload>(on_click).event;
}

const RecordSchemaRef& Button::schema() {
  static const RecordSchemaRef schema = make_record({
      .name = "Button",
      .fields = {Field{.name = "content", .type = T::string(), .default_value = ""},
                 nullable_text("description"),
                 Field{.name = "on_click",
                       .type = T::any_of({T::string(), T::nested(EventPayload::schema())})},
                 Field{.name = "style",
                       .type = T::nullable(T::map(T::string())),
                       .default_value = nullptr}},
      .coercion = Coercion::kStrict,
  });
  return schema;
}

Button Button::from_record(Json& record) {
  Button out;
  out.content = take_string(record, "content");
  out.description = take_optional_string(record, "description");
  Json& on_click = record["on_click"];
  // Validation admitted only a string or an object matching EventPayload's schema, so anything
  // that is not a string here is that object.
  if (on_click.is_string()) {
    out.on_click = std::move(on_click.get_ref<std::string&>());
  } else {
    out.on_click = EventPayload::from_record(on_click);
  }
  // style is kept as Json: null or the validated map from text to text.
  out.style = take(record, "style");
  return out;
}

Json Button::to_json() const {
  Json out = Json::object();
  out["content"] = content;
  out["description"] = optional_to_json(description);
  if (const auto* name = std::get_if<std::string>(&on_click)) {
    out["on_click"] = *name;
  } else {
    out["on_click"] = std::get<EventPayload>(on_click).to_json();
  }
  out["style"] = style;
  return out;
}

// ---- RenderConfig ----

const RecordSchemaRef& RenderConfig::schema() {
  // buttons defaults to an empty array, so a missing key loads as no buttons, while an explicit
  // null loads as an empty optional.
  static const RecordSchemaRef schema = make_record({
      .name = "RenderConfig",
      .fields = {nullable_text("text"), nullable_text("image"), nullable_text("audio"),
                 nullable_text("video"),
                 Field{.name = "buttons",
                       .type = T::nullable(T::array(T::nested(Button::schema()))),
                       .default_value = Json::array()},
                 Field{.name = "suggested_reply",
                       .type = T::nullable(T::array(T::string())),
                       .default_value = nullptr}},
      .coercion = Coercion::kStrict,
  });
  return schema;
}

RenderConfig RenderConfig::from_json(const Json& value) {
  Json record = schema()->validate(value);
  return from_record(record);
}

RenderConfig RenderConfig::from_record(Json& record) {
  RenderConfig out;
  out.text = take_optional_string(record, "text");
  out.image = take_optional_string(record, "image");
  out.audio = take_optional_string(record, "audio");
  out.video = take_optional_string(record, "video");
  if (Json& buttons = record["buttons"]; buttons.is_null()) {
    out.buttons.reset();
  } else {
    // buttons already holds an empty vector from its member initializer, so it can be used here
    // without emplacing.
    out.buttons->reserve(buttons.size());
    for (Json& button : buttons) out.buttons->push_back(Button::from_record(button));
  }
  out.suggested_reply = take_optional_texts(record, "suggested_reply");
  return out;
}

Json RenderConfig::to_json() const {
  Json out = Json::object();
  out["text"] = optional_to_json(text);
  out["image"] = optional_to_json(image);
  out["audio"] = optional_to_json(audio);
  out["video"] = optional_to_json(video);
  if (buttons) {
    Json array = Json::array();
    for (const auto& button : *buttons) array.push_back(button.to_json());
    out["buttons"] = std::move(array);
  } else {
    out["buttons"] = nullptr;
  }
  // The difference between null and an empty array survives the round trip for both optional
  // lists.
  out["suggested_reply"] = suggested_reply ? Json(*suggested_reply) : Json(nullptr);
  return out;
}

}  // namespace wendral
