/*
 * Builds strict record schemas for variables, inputs and validation rules, once per kind, and
 * turns a document's map entries into typed records. An entry's "type" tag picks a kind through
 * the tag table, the kind picks a cached schema, and the build_ helpers copy the validated record
 * into Variable, Input or Validation fields. match does this quietly and yields none on any
 * mismatch, so the map readers keep such entries as plain JSON. from_json throws ValidationError
 * instead, with a tag-specific message when the tag itself is at fault.
 */
#include "core/variables.h"

#include <array>

#include "core/record_fields.h"

namespace wendral {

namespace {

using namespace record_fields;
using T = FieldType;

// Built once on the first call. Validation::schema and the "validations" field of every input
// schema both use this one record.
const RecordSchemaRef& validation_schema_ref() {
  static const RecordSchemaRef schema = make_record({
      .name = "Validation",
      .fields =
          {
              Field{.name = "required", .type = T::nullable(T::boolean()), .default_value = true},
              Field{.name = "max_length",
                    .type = T::nullable(T::integer()),
                    .default_value = nullptr},
              Field{.name = "max_file_size",
                    .type = T::nullable(T::integer()),
                    .default_value = nullptr},
              Field{
                  .name = "max_number", .type = T::nullable(T::number()), .default_value = nullptr},
              Field{
                  .name = "min_number", .type = T::nullable(T::number()), .default_value = nullptr},
              Field{
                  .name = "max_items", .type = T::nullable(T::integer()), .default_value = nullptr},
              Field{
                  .name = "min_items", .type = T::nullable(T::integer()), .default_value = nullptr},
              Field{.name = "error_message",
                    .type = T::nullable(T::string()),
                    .default_value = nullptr},
          },
      .coercion = Coercion::kStrict,
  });
  return schema;
}

struct TagInfo {
  std::string_view tag;
  VarKind kind;
};

// Searched front to back by var_kind_of_tag, tags_of and throw_bad_tag. The entry order is the
// order in which tags appear in a kind's choices and in the "expected one of" message. Several
// tags share a kind, e.g. "number" and "integer" both give kNum.
constexpr std::array<TagInfo, 13> kTags = {{
    {"text", VarKind::kText},
    {"string", VarKind::kText},
    {"number", VarKind::kNum},
    {"integer", VarKind::kNum},
    {"boolean", VarKind::kBool},
    {"image", VarKind::kFile},
    {"audio", VarKind::kFile},
    {"video", VarKind::kFile},
    {"text_file", VarKind::kFile},
    {"file", VarKind::kFile},
    {"array", VarKind::kArray},
    {"object", VarKind::kObject},
    {"unknown", VarKind::kUnknown},
}};

// Holds each kind once, in enum order. The schema caches loop over it and index by the enum's
// integer value, so this size of 7 must match the enum's seven values.
constexpr std::array<VarKind, 7> kKinds = {VarKind::kText,   VarKind::kNum,   VarKind::kBool,
                                           VarKind::kFile,   VarKind::kArray, VarKind::kObject,
                                           VarKind::kUnknown};

// Names the record schema. Input schemas prefix it with "Input", e.g. kNum gives "NumVar" and
// "InputNumVar". The final return is reached only for a value outside the enum.
std::string_view record_name(VarKind kind) {
  switch (kind) {
    case VarKind::kText:
      return "TextVar";
    case VarKind::kNum:
      return "NumVar";
    case VarKind::kBool:
      return "BoolVar";
    case VarKind::kFile:
      return "FileVar";
    case VarKind::kArray:
      return "ArrayVar";
    case VarKind::kObject:
      return "ObjectVar";
    case VarKind::kUnknown:
      return "UnknownVar";
  }
  return "";
}

// Collects one kind's tags in table order, for the "type" field's choices. For example, kFile
// gives image, audio, video, text_file and file.
std::vector<Json> tags_of(VarKind kind) {
  std::vector<Json> tags;
  for (const auto& info : kTags) {
    if (info.kind == kind) tags.emplace_back(info.tag);
  }
  return tags;
}

// The value types a kind admits besides expression text and null.
std::vector<FieldTypeRef> own_types(VarKind kind) {
  // Text and file kinds hold strings, so their string type already covers expression text. The
  // unknown kind shares the object kind's map type.
  switch (kind) {
    case VarKind::kText:
    case VarKind::kFile:
      return {T::string()};
    case VarKind::kNum:
      return {T::integer(), T::number()};
    case VarKind::kBool:
      return {T::boolean()};
    case VarKind::kArray:
      return {T::array(T::any())};
    case VarKind::kObject:
    case VarKind::kUnknown:
      return {T::map(T::any())};
  }
  return {};
}

// Adds string for expression text unless the kind's first own type is already string. For example,
// kNum gives any_of{integer, number, string}, while kText stays any_of{string}.
FieldTypeRef value_or_expression(VarKind kind) {
  auto members = own_types(kind);
  if (members.front() != T::string()) members.push_back(T::string());
  return T::any_of(std::move(members));
}

// The same union plus null, used for "value" and "default_value". For example, kBool gives
// any_of{boolean, string, null}.
FieldTypeRef nullable_value(VarKind kind) {
  auto members = own_types(kind);
  if (members.front() != T::string()) members.push_back(T::string());
  members.push_back(T::null());
  return T::any_of(std::move(members));
}

// "type" must be one of this kind's own tags, so an entry tagged "number" fails the text schema.
// Array kinds add "items" of any type and object kinds add a nullable map "properties"; the other
// kinds declare neither field.
std::vector<Field> variable_fields(VarKind kind) {
  std::vector<Field> fields = {
      Field{.name = "type", .type = T::string(), .choices = tags_of(kind)},
      Field{.name = "name", .type = T::string(), .default_value = ""},
      Field{.name = "value", .type = nullable_value(kind), .default_value = nullptr},
  };
  if (kind == VarKind::kArray) {
    fields.push_back(Field{.name = "items", .type = T::any(), .default_value = nullptr});
  }
  if (kind == VarKind::kObject) {
    fields.push_back(Field{
        .name = "properties", .type = T::nullable(T::map(T::any())), .default_value = nullptr});
  }
  return fields;
}

RecordSchemaRef make_variable_schema(VarKind kind) {
  return make_record({.name = std::string(record_name(kind)),
                      .fields = variable_fields(kind),
                      .coercion = Coercion::kStrict});
}

// An input schema is the variable fields plus the rules for asking the caller. "choices" takes an
// array of kind values or expressions, one string, or null, and "source" is limited to "IM" or
// "form".
RecordSchemaRef make_input_schema(VarKind kind) {
  std::vector<Field> fields = variable_fields(kind);
  fields.push_back(Field{.name = "validations",
                         .type = T::array(T::nested(validation_schema_ref())),
                         .default_value = Json::array()});
  fields.push_back(
      Field{.name = "description", .type = T::nullable(T::string()), .default_value = nullptr});
  fields.push_back(
      Field{.name = "default_value", .type = nullable_value(kind), .default_value = nullptr});
  fields.push_back(Field{.name = "user_input", .type = T::boolean(), .default_value = false});
  fields.push_back(Field{
      .name = "source", .type = T::string(), .default_value = "form", .choices = {"IM", "form"}});
  fields.push_back(
      Field{.name = "choices",
            .type = T::any_of({T::array(value_or_expression(kind)), T::string(), T::null()}),
            .default_value = nullptr});
  return make_record({.name = "Input" + std::string(record_name(kind)),
                      .fields = std::move(fields),
                      .coercion = Coercion::kStrict});
}

// All seven variable schemas are built on the first call, once even if several threads make that
// first call together, as C++ guarantees for function statics. The returned reference points into
// the static array and stays valid for the life of the program.
const RecordSchemaRef& variable_schema_ref(VarKind kind) {
  static const std::array<RecordSchemaRef, 7> schemas = [] {
    std::array<RecordSchemaRef, 7> out;
    for (VarKind k : kKinds) out[static_cast<int>(k)] = make_variable_schema(k);
    return out;
  }();
  return schemas[static_cast<int>(kind)];
}

// The kUnknown slot is left default-constructed because inputs have no unknown kind. Input::match
// and Input::from_json turn that kind away before they index here.
const RecordSchemaRef& input_schema_ref(VarKind kind) {
  static const std::array<RecordSchemaRef, 7> schemas = [] {
    std::array<RecordSchemaRef, 7> out;
    for (VarKind k : kKinds) {
      if (k != VarKind::kUnknown) out[static_cast<int>(k)] = make_input_schema(k);
    }
    return out;
  }();
  return schemas[static_cast<int>(kind)];
}

// The kind an entry's "type" tag names, or none when the entry cannot be a record at all.
std::optional<VarKind> tagged_kind(const Json& entry) {
  // A non-object entry, or a missing or non-string tag, gives none. An unrecognised tag string
  // also gives none, through var_kind_of_tag.
  if (!entry.is_object()) return std::nullopt;
  auto tag = entry.find("type");
  if (tag == entry.end() || !tag->is_string()) return std::nullopt;
  return var_kind_of_tag(tag->get_ref<const std::string&>());
}

// Copies the validated record into a Variable. items and properties are read only for the kinds
// whose schema declares them, and stay null for every other kind.
Variable build_variable(VarKind kind, Json& record) {
  Variable out;
  out.kind = kind;
  out.type = take_string(record, "type");
  out.name = take_string(record, "name");
  out.value = take(record, "value");
  if (kind == VarKind::kArray) out.items = take(record, "items");
  if (kind == VarKind::kObject) out.properties = take(record, "properties");
  return out;
}

// Null maps to none; any other value is read as a 64-bit integer.
std::optional<std::int64_t> optional_int(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::int64_t>();
}

std::optional<double> optional_double(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<double>();
}

// Turns a set optional into its JSON value and an unset one into null, the reverse of the
// optional_ readers above.
template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Validation build_validation(Json& record) {
  Validation out;
  const Json& required = record["required"];
  // A null "required" gives none, so a record can leave the rule unset, unlike the struct's
  // in-code default of true.
  out.required = required.is_null() ? std::nullopt : std::optional<bool>(required.get<bool>());
  out.max_length = optional_int(record["max_length"]);
  out.max_file_size = optional_int(record["max_file_size"]);
  out.max_number = optional_double(record["max_number"]);
  out.min_number = optional_double(record["min_number"]);
  out.max_items = optional_int(record["max_items"]);
  out.min_items = optional_int(record["min_items"]);
  out.error_message = take_optional_string(record, "error_message");
  return out;
}

Input build_input(VarKind kind, Json& record) {
  Input out;
  // The base part is assigned first and already carries kind. The "validations" elements are then
  // built in array order, and get_validation_attr relies on that order when it returns the first
  // non-null value.
  static_cast<Variable&>(out) = build_variable(kind, record);
  for (Json& validation : record["validations"]) {
    out.validations.push_back(build_validation(validation));
  }
  out.description = take_optional_string(record, "description");
  out.default_value = take(record, "default_value");
  out.user_input = get_bool(record, "user_input");
  out.source = take_string(record, "source");
  out.choices = take(record, "choices");
  return out;
}

// Throws the error a tag-less or unknown-tag entry deserves, naming "type".
[[noreturn]] void throw_bad_tag(const Json& entry, bool inputs) {
  // A non-object fails at the value itself, and a missing tag fails at "type" with "field
  // required". Any other tag reaches the list below: one that is not a string, one that is
  // unrecognised, or "unknown" when an input is being read.
  if (!entry.is_object()) throw ValidationError({}, "expected object");
  auto tag = entry.find("type");
  if (tag == entry.end()) throw ValidationError({"type"}, "field required");
  std::string message = "expected one of ";
  bool first = true;
  for (const auto& info : kTags) {
    // Input lists omit 'unknown', so they name 12 tags where variable lists name all 13.
    if (inputs && info.kind == VarKind::kUnknown) continue;
    if (!first) message += ", ";
    message += "'" + std::string(info.tag) + "'";
    first = false;
  }
  throw ValidationError({"type"}, message);
}

}  // namespace

std::optional<VarKind> var_kind_of_tag(std::string_view tag) {
  for (const auto& info : kTags) {
    // Exact, case-sensitive comparison: "Text" finds no kind.
    if (info.tag == tag) return info.kind;
  }
  return std::nullopt;
}

// ---- Validation ----

const RecordSchema& Validation::schema() {
  return *validation_schema_ref();
}

Validation Validation::from_json(const Json& value) {
  Json record = schema().validate(value);
  return build_validation(record);
}

Json Validation::to_json() const {
  Json out = Json::object();
  // Emits every schema field in schema order through get, so unset fields appear as null instead
  // of being left out.
  for (const Field& field : schema().fields) out[field.name] = get(field.name);
  return out;
}

// A name that matches no field yields null, which get_validation_attr treats the same as an unset
// field.
Json Validation::get(std::string_view attr_name) const {
  if (attr_name == "required") return optional_json(required);
  if (attr_name == "max_length") return optional_json(max_length);
  if (attr_name == "max_file_size") return optional_json(max_file_size);
  if (attr_name == "max_number") return optional_json(max_number);
  if (attr_name == "min_number") return optional_json(min_number);
  if (attr_name == "max_items") return optional_json(max_items);
  if (attr_name == "min_items") return optional_json(min_items);
  if (attr_name == "error_message") return optional_json(error_message);
  return nullptr;
}

// ---- Variable ----

const RecordSchema& Variable::schema(VarKind kind) {
  return *variable_schema_ref(kind);
}

std::optional<Variable> Variable::match(const Json& entry) {
  // Any failure here (not a record, an unknown tag, a schema mismatch) gives none rather than
  // throwing. An entry with "type": "unknown" can still match as a variable, unlike in
  // Input::match.
  auto kind = tagged_kind(entry);
  if (!kind) return std::nullopt;
  auto record = variable_schema_ref(*kind)->try_validate(entry);
  if (!record) return std::nullopt;
  return build_variable(*kind, *record);
}

Variable Variable::from_json(const Json& entry) {
  auto kind = tagged_kind(entry);
  // Same steps as match, but a tag problem goes through throw_bad_tag and a schema mismatch lets
  // validate's ValidationError propagate.
  if (!kind) throw_bad_tag(entry, false);
  Json record = variable_schema_ref(*kind)->validate(entry);
  return build_variable(*kind, record);
}

Json Variable::to_json() const {
  Json out = Json::object();
  // type is written exactly as stored, so "string" stays "string" and is not replaced by the
  // kind's first tag.
  out["type"] = type;
  out["name"] = name;
  out["value"] = value;
  if (kind == VarKind::kArray) out["items"] = items;
  if (kind == VarKind::kObject) out["properties"] = properties;
  return out;
}

// ---- Input ----

const RecordSchema& Input::schema(VarKind kind) {
  return *input_schema_ref(kind);
}

std::optional<Input> Input::match(const Json& entry) {
  auto kind = tagged_kind(entry);
  // An entry tagged "unknown" never becomes an input record, so read_input_map keeps it as plain
  // JSON.
  if (!kind || *kind == VarKind::kUnknown) return std::nullopt;
  auto record = input_schema_ref(*kind)->try_validate(entry);
  if (!record) return std::nullopt;
  return build_input(*kind, *record);
}

Input Input::from_json(const Json& entry) {
  auto kind = tagged_kind(entry);
  // throw_bad_tag is told this is an input, so the accepted tags it lists leave out 'unknown'.
  if (!kind || *kind == VarKind::kUnknown) throw_bad_tag(entry, true);
  Json record = input_schema_ref(*kind)->validate(entry);
  return build_input(*kind, record);
}

Json Input::to_json() const {
  // Starts from the variable fields and appends the input fields. Each rule is written through
  // Validation::to_json, so every rule carries all eight keys.
  Json out = Variable::to_json();
  Json rules = Json::array();
  for (const auto& validation : validations) rules.push_back(validation.to_json());
  out["validations"] = std::move(rules);
  out["description"] = record_fields::optional_to_json(description);
  out["default_value"] = default_value;
  out["user_input"] = user_input;
  out["source"] = source;
  out["choices"] = choices;
  return out;
}

// For example, rules [{max_length: null}, {max_length: 10}] give 10 for "max_length".
Json Input::get_validation_attr(std::string_view attr_name) const {
  for (const auto& validation : validations) {
    Json value = validation.get(attr_name);
    if (!value.is_null()) return value;
  }
  return nullptr;
}

// ---- Maps ----

InputMap read_input_map(const Json& entries) {
  InputMap out;
  out.reserve(entries.size());
  // Entries are visited in the Json object's iteration order. Each becomes an Input when
  // Input::match succeeds and is otherwise copied unchanged as plain JSON.
  for (const auto& [key, entry] : entries.get_ref<const Json::object_t&>()) {
    if (auto input = Input::match(entry)) {
      out.append_new(key, InputEntry(std::in_place_type<Input>, std::move(*input)));
    } else {
      out.append_new(key, InputEntry(std::in_place_type<Json>, entry));
    }
  }
  return out;
}

VariableMap read_variable_map(const Json& entries) {
  VariableMap out;
  out.reserve(entries.size());
  for (const auto& [key, entry] : entries.get_ref<const Json::object_t&>()) {
    // Same scheme as read_input_map, but through Variable::match, so entries tagged "unknown" can
    // become records here.
    if (auto variable = Variable::match(entry)) {
      out.append_new(key, VariableEntry(std::in_place_type<Variable>, std::move(*variable)));
    } else {
      out.append_new(key, VariableEntry(std::in_place_type<Json>, entry));
    }
  }
  return out;
}

Json to_json(const InputEntry& entry) {
  // A record is written through its own to_json, so fields the document left out come back with
  // their loaded values. A plain entry is returned exactly as stored.
  if (const auto* input = std::get_if<Input>(&entry)) return input->to_json();
  return std::get<Json>(entry);
}

Json to_json(const VariableEntry& entry) {
  if (const auto* variable = std::get_if<Variable>(&entry)) return variable->to_json();
  return std::get<Json>(entry);
}

Json to_json(const InputMap& map) {
  Json out = Json::object();
  // Keys are written in map order through the entry overloads above; the variable-map overload
  // below works the same way.
  for (const auto& [key, entry] : map) out[key] = to_json(entry);
  return out;
}

Json to_json(const VariableMap& map) {
  Json out = Json::object();
  for (const auto& [key, entry] : map) out[key] = to_json(entry);
  return out;
}

}  // namespace wendral
