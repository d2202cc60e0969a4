// Variable and input records: the typed descriptions of a value that a block publishes (a
// variable) or expects from its caller (an input), and how a document's map entry is matched to
// one: an entry becomes a record only when it is an object that validates as the record its "type"
// tag names; any other entry stays the plain value it is. Plain values, copied freely; a loaded
// record belongs to its document and is not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ordered_map.h"
#include "core/schema.h"
#include "infra/json.h"

namespace wendral {

// The seven variable kinds; each owns a fixed set of "type" tags (text/string, number/integer,
// boolean, image/audio/video/text_file/file, array, object, unknown).
enum class VarKind { kText, kNum, kBool, kFile, kArray, kObject, kUnknown };

// The kind whose tag set holds `tag`; none for any other text.
std::optional<VarKind> var_kind_of_tag(std::string_view tag);

// Rules for a value, passed to the browser with form fields. The core enforces none of them.
struct Validation {
  std::optional<bool> required = true;
  std::optional<std::int64_t> max_length;
  std::optional<std::int64_t> max_file_size;
  std::optional<double> max_number;
  std::optional<double> min_number;
  std::optional<std::int64_t> max_items;
  std::optional<std::int64_t> min_items;
  std::optional<std::string> error_message;

  static const RecordSchema& schema();
  static Validation from_json(const Json& value);  // throws ValidationError
  Json to_json() const;
  // The named field as a value (null when unset or when no field has that name).
  Json get(std::string_view attr_name) const;
};

// A variable record of any kind. `value` holds what the kind allows (for a number variable an
// integer, a real, an expression text or null; integers stay integers). `items` is kept only by
// array variables and `properties` only by object variables; the core never interprets them.
struct Variable {
  VarKind kind = VarKind::kUnknown;
  std::string type;  // the tag as written, e.g. "string" or "text"
  std::string name;
  Json value;
  Json items;
  Json properties;

  // The record `entry` validates as, or none (then the entry stays a plain value).
  static std::optional<Variable> match(const Json& entry);
  // The same, throwing ValidationError for an entry that is not a variable record.
  static Variable from_json(const Json& entry);
  static const RecordSchema& schema(VarKind kind);
  Json to_json() const;
};

// An input record: a variable of one of six kinds (no "unknown") with the rules for asking the
// caller for it. `default_value` and the elements of `choices` are values of the kind or
// expression texts; `choices` may also be one expression text.
struct Input : Variable {
  std::vector<Validation> validations;
  std::optional<std::string> description;
  Json default_value;
  bool user_input = false;
  std::string source = "form";  // "IM": the chat box; "form": a form the app shows
  Json choices;

  static std::optional<Input> match(const Json& entry);
  static Input from_json(const Json& entry);  // throws ValidationError
  // REQUIRES: kind is not kUnknown.
  static const RecordSchema& schema(VarKind kind);
  Json to_json() const;

  // The first non-null value of the named field across `validations`, in order; null when none.
  Json get_validation_attr(std::string_view attr_name) const;
};

// Entries of a block's maps: a record when the document's entry matched one, else the plain value.
using InputEntry = std::variant<Input, Json>;
using VariableEntry = std::variant<Variable, Json>;
using InputMap = OrderedMap<InputEntry>;
using VariableMap = OrderedMap<VariableEntry>;

// REQUIRES: `entries` is an object. Never throws for the entries' contents.
InputMap read_input_map(const Json& entries);
VariableMap read_variable_map(const Json& entries);

Json to_json(const InputEntry& entry);
Json to_json(const VariableEntry& entry);
Json to_json(const InputMap& map);
Json to_json(const VariableMap& map);

}  // namespace wendral
