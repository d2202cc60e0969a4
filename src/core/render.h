// The render of an app state: the chat message a state shows once it has run (text, media,
// buttons, suggested replies), and the event a button raises. Every text may hold templates; the
// engine evaluates them after the state has run. Plain values, copied freely; a loaded render
// belongs to its document.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/schema.h"
#include "infra/json.h"

namespace wendral {

// What the browser performs for a button (a platform transaction, for example).
struct Action {
  std::string type;
  Json payload = Json::object();

  static const RecordSchemaRef& schema();
  static Action from_record(Json& record);  // REQUIRES: validated by schema()
  Json to_json() const;
};

// A button's event with the values it carries to the transition (read as `payload` in the
// transition's target inputs).
struct EventPayload {
  std::string event;
  Json payload = Json::object();  // key to an expression or a value
  std::optional<Action> action;

  static const RecordSchemaRef& schema();
  static EventPayload from_record(Json& record);  // REQUIRES: validated by schema()
  Json to_json() const;
};

struct Button {
  std::string content;  // the label; the automata load refuses an empty one
  std::optional<std::string> description;
  std::variant<std::string, EventPayload> on_click;  // an event name, or the event with values
  Json style;                                        // null, or a map from text to text

  // The event the button raises: on_click itself, or its `event`.
  const std::string& event() const;

  static const RecordSchemaRef& schema();
  static Button from_record(Json& record);  // REQUIRES: validated by schema()
  Json to_json() const;
};

struct RenderConfig {
  std::optional<std::string> text;
  std::optional<std::string> image;  // a file URL or a local path
  std::optional<std::string> audio;
  std::optional<std::string> video;
  // Flat: an entry that is itself an array (a row of buttons) fails to load.
  std::optional<std::vector<Button>> buttons = std::vector<Button>{};
  std::optional<std::vector<std::string>> suggested_reply;

  static const RecordSchemaRef& schema();
  // Throws ValidationError naming the field.
  static RenderConfig from_json(const Json& value);
  static RenderConfig from_record(Json& record);  // REQUIRES: validated by schema()
  // Every member, nulls included, in the order text, image, audio, video, buttons,
  // suggested_reply.
  Json to_json() const;
};

}  // namespace wendral
