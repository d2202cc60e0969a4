// Records described at run time: named, typed fields with defaults, choices, numeric bounds and
// extra JSON Schema keys. A RecordSchema validates a Json object into a new one (defaults filled,
// undeclared keys dropped; a ValidationError naming the field otherwise) and describes itself as
// JSON Schema. Widget inputs and outputs, request bodies and the document records are declared this
// way. Schemas are immutable once built and may be shared by any number of threads.
//
// Coercions. A record with Coercion::kStrict takes every value as the JSON type it has: an integer
// field takes integers, a number field integers and reals (an integer becomes a real, as a float
// field does in the widget packages' own language), a boolean field only true and false, a string
// field only text. With Coercion::kLax (the default) a record also reads a real without fraction as
// an integer, numeric text as an integer or a number, and 0, 1 and the texts true/false, yes/no,
// on/off, t/f, y/n, 1/0 (in any case) as booleans. In both, true and false are never integers or
// numbers, and nothing is turned into text. A union takes the first member that fits the value as
// it is, and only then the first member that fits it after a lax conversion.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/validation_error.h"
#include "infra/json.h"

namespace wendral {

struct FieldType;
struct RecordSchema;

// How far values may be converted to fit a field (see above). A nested record is strict when
// it or any record around it is.
enum class Coercion { kLax, kStrict };

using FieldTypeRef = std::shared_ptr<const FieldType>;
using RecordSchemaRef = std::shared_ptr<const RecordSchema>;

struct FieldType {
  enum class Kind {
    kString,
    kInteger,
    kNumber,
    kBoolean,
    kNull,
    kAny,
    kArray,
    kMap,
    kRecord,
    kUnion,
  };

  Kind kind = Kind::kAny;
  FieldTypeRef element;               // kArray: the items; kMap: the values
  RecordSchemaRef record;             // kRecord
  std::vector<FieldTypeRef> members;  // kUnion, in order of preference

  static FieldTypeRef string();
  static FieldTypeRef integer();
  static FieldTypeRef number();
  static FieldTypeRef boolean();
  static FieldTypeRef null();
  static FieldTypeRef any();
  static FieldTypeRef array(FieldTypeRef items);
  static FieldTypeRef map(FieldTypeRef values);  // an object with text keys
  static FieldTypeRef nested(RecordSchemaRef record);
  static FieldTypeRef any_of(std::vector<FieldTypeRef> members);
  static FieldTypeRef nullable(FieldTypeRef type);  // any_of({type, null()})
};

// One field of a record. Declared with designated initializers, in this member order:
//   Field{.name = "temperature", .type = FieldType::number(), .default_value = 0.7, .ge = 0}
struct Field {
  std::string name;
  FieldTypeRef type;
  std::optional<Json> default_value;  // none: the field is required
  std::optional<std::string> description;
  std::vector<Json> choices;           // when given, a non-null value must equal one of them
  std::optional<Json> ge, gt, le, lt;  // bounds on a numeric value
  Json extra = Json::object();         // further JSON Schema keys of the field, copied as they are
  std::optional<std::string> title;    // default: field_title(name)
};

struct RecordSchema {
  std::string name;  // the JSON Schema title, and the record's key in "$defs"
  std::vector<Field> fields;
  Coercion coercion = Coercion::kLax;
  std::optional<std::string> description;

  const Field* field(std::string_view field_name) const;

  // The record's value: every declared field from `value` or its default, in declaration order.
  // Throws ValidationError naming the first field that does not fit.
  Json validate(const Json& value) const;
  // The same without an exception: none when the value does not fit.
  std::optional<Json> try_validate(const Json& value) const;

  // {"title", "description"?, "type": "object", "properties", "required"?, "$defs"?}; nested
  // records are gathered into "$defs" and referenced as {"$ref": "#/$defs/<name>"}.
  Json json_schema() const;
};

RecordSchemaRef make_record(RecordSchema schema);

// A value checked against a type on its own (a map entry, a request member). Throws
// ValidationError with the location inside the value.
Json validate_value(const FieldType& type, const Json& value, Coercion coercion = Coercion::kLax);

// The title of a field name: each run of letters capitalised, "_" turned into spaces
// ("system_prompt" → "System Prompt", "gpt4o_model" → "Gpt4O Model").
std::string field_title(std::string_view name);

}  // namespace wendral
