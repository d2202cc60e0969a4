/*
 * Validates Json against field and record schemas, coercing loose values when allowed, and emits a
 * JSON Schema for a record. The static factories build a shared-pointer FieldType tree; validation
 * walks it through check, which dispatches by kind to check_record, check_union and the lax
 * parsers, writing a normalised copy into out. Errors travel up as a Failure whose location is
 * collected while unwinding and reversed in to_error; a null Failure means only a yes-or-no answer
 * is wanted. json_schema walks the same tree, collecting each nested record once under $defs.
 */
#include "core/schema.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "infra/json_values.h"
#include "infra/text.h"

namespace wendral {

namespace {

using Kind = FieldType::Kind;

// Where and why a value failed. Segments are pushed while unwinding, so innermost first. Checks
// that only ask whether a value fits pass no Failure and build no text.
struct Failure {
  std::vector<std::string> location;
  std::string message;
};

// Always returns false, so a check can record why it failed and fail in one return statement; the
// message is dropped when only a verdict is wanted.
bool fail(Failure* failure, std::string message) {
  if (failure) failure->message = std::move(message);
  return false;
}

ValidationError to_error(Failure&& failure) {
  // Locations were pushed innermost first: a non-string content in the second button pushes
  // content, 1, buttons, which reverses to buttons, 1, content.
  std::reverse(failure.location.begin(), failure.location.end());
  return ValidationError(std::move(failure.location), std::move(failure.message));
}

FieldTypeRef make_type(Kind kind) {
  auto type = std::make_shared<FieldType>();
  type->kind = kind;
  return type;
}

std::optional<Json> lax_integer(const Json& in) {
  if (in.is_number_float()) {
    double v = in.get<double>();
    // Accepts only finite whole floats within std::int64_t's range, [-2^63, 2^63), so the cast
    // below cannot overflow: 3.0 gives 3, while 3.5 and 1e19 give nothing.
    if (!std::isfinite(v) || v != std::trunc(v) || v < -9.2233720368547758e18 ||
        v >= 9.2233720368547758e18) {
      return std::nullopt;
    }
    return Json(static_cast<std::int64_t>(v));
  }
  if (!in.is_string()) return std::nullopt;
  std::string_view text = trim(in.get_ref<const std::string&>());
  // Whitespace and one leading plus are dropped, since from_chars rejects a plus sign, then the
  // whole rest must parse: " +42 " gives 42, while "42abc" and "" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return Json(v);
}

std::optional<Json> lax_number(const Json& in) {
  // Only strings are parsed here, because integer, float and big-int inputs are handled before
  // this is called; trimming matches lax_integer.
  if (!in.is_string()) return std::nullopt;
  std::string_view text = trim(in.get_ref<const std::string&>());
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return Json(v);
}

std::optional<bool> lax_boolean(const Json& in) {
  if (in.is_number_integer()) {
    // Only the integers 0 and 1 map to a boolean; 2 fails.
    if (in == 0) return false;
    if (in == 1) return true;
    return std::nullopt;
  }
  if (!in.is_string()) return std::nullopt;
  // Matching is case-insensitive after trimming, so " Yes " gives true and "OFF" gives false.
  std::string text = lower(trim(in.get_ref<const std::string&>()));
  for (const char* yes : {"1", "on", "t", "true", "y", "yes"}) {
    if (text == yes) return true;
  }
  for (const char* no : {"0", "off", "f", "false", "n", "no"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

void add_expected(const FieldType& type, std::vector<std::string_view>& names) {
  std::string_view name;
  switch (type.kind) {
    case Kind::kString:
      name = "string";
      break;
    case Kind::kInteger:
      name = "integer";
      break;
    case Kind::kNumber:
      name = "number";
      break;
    case Kind::kBoolean:
      name = "boolean";
      break;
    case Kind::kNull:
      name = "null";
      break;
    case Kind::kAny:
      name = "any value";
      break;
    case Kind::kArray:
      name = "array";
      break;
    case Kind::kMap:
    case Kind::kRecord:
      name = "object";
      break;
    case Kind::kUnion:
      for (const auto& member : type.members) add_expected(*member, names);
      return;
  }
  // Keeps only the first occurrence, so a union of a map and a record names object once;
  // nullable(string) yields "expected string or null".
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

std::string expected(const FieldType& type) {
  std::vector<std::string_view> names;
  add_expected(type, names);
  std::string out = "expected ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += " or ";
    out += names[i];
  }
  return out;
}

bool check(const FieldType& type, const Json& in, Json& out, bool strict, Failure* failure);

bool check_record(const RecordSchema& record, const Json& in, Json& out, bool strict,
                  Failure* failure);

long double numeric(const Json& v) {
  // Widens any numeric Json to long double, so that bounds and values of mixed kinds, such as an
  // integer limit against a float value, compare in one type.
  if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<long double>(v.get<std::int64_t>());
  return static_cast<long double>(v.get<double>());
}

std::string choice_text(const Json& choice) {
  // Strings are quoted, so a choice list reads, for example, expected one of 'a', 'b', 1.
  if (choice.is_string()) return "'" + choice.get<std::string>() + "'";
  return dumps(choice);
}

bool check_bounds(const Field& field, const Json& value, Failure* failure) {
  long double v = numeric(value);
  // The bounds are tried in the order ge, gt, le, lt, and the first one broken gives the message;
  // a missing bound is skipped.
  if (field.ge && !(v >= numeric(*field.ge)))
    return fail(failure, "must be >= " + dumps(*field.ge));
  if (field.gt && !(v > numeric(*field.gt))) return fail(failure, "must be > " + dumps(*field.gt));
  if (field.le && !(v <= numeric(*field.le)))
    return fail(failure, "must be <= " + dumps(*field.le));
  if (field.lt && !(v < numeric(*field.lt))) return fail(failure, "must be < " + dumps(*field.lt));
  return true;
}

bool check_field(const Field& field, const Json& in, Json& out, bool strict, Failure* failure) {
  if (!check(*field.type, in, out, strict, failure)) return false;
  // A null that the type allowed skips choices and bounds, so a nullable field with choices still
  // accepts null.
  if (out.is_null()) return true;
  // Choices are compared against the coerced value, so under lax coercion the string "1" matches
  // an integer choice 1.
  if (!field.choices.empty() &&
      std::find(field.choices.begin(), field.choices.end(), out) == field.choices.end()) {
    if (!failure) return false;
    std::string message = "expected one of ";
    for (std::size_t i = 0; i < field.choices.size(); ++i) {
      if (i > 0) message += ", ";
      message += choice_text(field.choices[i]);
    }
    return fail(failure, std::move(message));
  }
  // Bounds apply only to numbers, and choices are checked first, so a value outside the choices
  // reports that rather than a bound.
  if (out.is_number() && !check_bounds(field, out, failure)) return false;
  return true;
}

bool check_record(const RecordSchema& record, const Json& in, Json& out, bool strict,
                  Failure* failure) {
  if (!in.is_object()) return fail(failure, "expected object");
  // Strictness only tightens on the way down: a strict record makes every nested value strict, and
  // a lax record inside a strict one stays strict.
  strict = strict || record.coercion == Coercion::kStrict;
  out = Json::object();
  // The output holds exactly the declared fields in declaration order; input keys that are not
  // declared are dropped.
  auto& fields = out.get_ref<Json::object_t&>();
  fields.reserve(record.fields.size());
  for (const Field& field : record.fields) {
    auto it = in.find(field.name);
    if (it == in.end()) {
      // A field without a default is required; a default is copied in unchanged, without running
      // the type check.
      if (!field.default_value) {
        if (failure) failure->location.push_back(field.name);
        return fail(failure, "field required");
      }
      // Keys of a record are unique, so the entry is appended without a search.
      fields.emplace_back(field.name, *field.default_value);
      continue;
    }
    Json value;
    // The first failing field ends the check, so at most one error is reported.
    if (!check_field(field, *it, value, strict, failure)) {
      if (failure) failure->location.push_back(field.name);
      return false;
    }
    fields.emplace_back(field.name, std::move(value));
  }
  return true;
}

bool same_shape(const FieldType& type, const Json& in) {
  // Only containers count, so a union of string and record that is given an object has exactly one
  // shaped member.
  switch (type.kind) {
    case Kind::kRecord:
    case Kind::kMap:
      return in.is_object();
    case Kind::kArray:
      return in.is_array();
    default:
      return false;
  }
}

bool check_union(const FieldType& type, const Json& in, Json& out, bool strict, Failure* failure) {
  for (const auto& member : type.members) {
    // Every member is first tried strictly, in order, so an exact match wins over a coercion:
    // any_of({integer, string}) given "5" keeps the string rather than parsing 5.
    if (check(*member, in, out, true, nullptr)) return true;
  }
  // Lax matching is tried only when no member fits exactly and coercion is allowed; the first
  // member that coerces wins.
  if (!strict) {
    for (const auto& member : type.members) {
      if (check(*member, in, out, false, nullptr)) return true;
    }
  }
  if (!failure) return false;
  // An object or array that one member alone could hold is reported by that member, so the
  // error points inside it rather than at the union.
  const FieldType* shaped = nullptr;
  int shaped_count = 0;
  for (const auto& member : type.members) {
    if (same_shape(*member, in)) {
      shaped = member.get();
      ++shaped_count;
    }
  }
  // For example, a Button whose on_click is an object lacking event reports on_click, event: field
  // required, instead of expected string or object.
  if (shaped_count == 1) return check(*shaped, in, out, strict, failure);
  return fail(failure, expected(type));
}

bool check(const FieldType& type, const Json& in, Json& out, bool strict, Failure* failure) {
  switch (type.kind) {
    case Kind::kAny:
      // any accepts every value, null included, as it stands.
      out = in;
      return true;
    case Kind::kNull:
      if (!in.is_null()) return fail(failure, "expected null");
      out = nullptr;
      return true;
    case Kind::kString:
      if (!in.is_string()) return fail(failure, "expected string");
      out = in;
      return true;
    case Kind::kInteger:
      if (in.is_number_integer() || is_bigint(in)) {  // an int of any size, as Python has it
        out = in;
        return true;
      }
      if (!strict) {
        if (auto v = lax_integer(in)) {
          out = std::move(*v);
          return true;
        }
      }
      return fail(failure, "expected integer");
    case Kind::kNumber:
      if (in.is_number_float()) {
        out = in;
        return true;
      }
      if (in.is_number_integer()) {
        // An integer is widened to a double, so 3 comes out as 3.0.
        out = static_cast<double>(numeric(in));
        return true;
      }
      if (is_bigint(in)) {  // float() of a big int: the nearest double, if there is one
        double v = std::strtod(bigint_text(in).c_str(), nullptr);
        if (!std::isfinite(v)) return fail(failure, "expected number");
        out = v;
        return true;
      }
      if (!strict) {
        if (auto v = lax_number(in)) {
          out = std::move(*v);
          return true;
        }
      }
      return fail(failure, "expected number");
    case Kind::kBoolean:
      if (in.is_boolean()) {
        out = in;
        return true;
      }
      if (!strict) {
        if (auto v = lax_boolean(in)) {
          out = *v;
          return true;
        }
      }
      return fail(failure, "expected boolean");
    case Kind::kArray: {
      if (!in.is_array()) return fail(failure, "expected array");
      // An array of any is copied whole, without walking its items.
      if (type.element->kind == Kind::kAny) {
        out = in;
        return true;
      }
      out = Json::array();
      auto& items = out.get_ref<Json::array_t&>();
      items.reserve(in.size());
      for (std::size_t i = 0; i < in.size(); ++i) {
        Json item;
        if (!check(*type.element, in[i], item, strict, failure)) {
          // The failing index is recorded as text, so locations mix keys and positions.
          if (failure) failure->location.push_back(std::to_string(i));
          return false;
        }
        items.push_back(std::move(item));
      }
      return true;
    }
    case Kind::kMap: {
      if (!in.is_object()) return fail(failure, "expected object");
      if (type.element->kind == Kind::kAny) {
        out = in;
        return true;
      }
      out = Json::object();
      auto& entries = out.get_ref<Json::object_t&>();
      entries.reserve(in.size());
      // Keys are kept as they are; only the values are checked.
      for (const auto& [key, value] : in.get_ref<const Json::object_t&>()) {
        Json item;
        if (!check(*type.element, value, item, strict, failure)) {
          if (failure) failure->location.push_back(key);
          return false;
        }
        entries.emplace_back(key, std::move(item));
      }
      return true;
    }
    case Kind::kRecord:
      return check_record(*type.record, in, out, strict, failure);
    case Kind::kUnion:
      return check_union(type, in, out, strict, failure);
  }
  return false;
}

// ---- JSON Schema ----

Json type_schema(const FieldType& type, Json& defs);

Json record_body(const RecordSchema& record, Json& defs);

Json field_schema(const Field& field, Json& defs) {
  Json out = Json::object();
  // Without an explicit title the field's name is capitalised, so max_tokens becomes Max Tokens.
  out["title"] = field.title ? *field.title : field_title(field.name);
  Json type = type_schema(*field.type, defs);
  // Choices and bounds constrain the value itself, so a nullable field carries them on its
  // non-null member.
  Json* target = &type;
  // nullable() builds anyOf [type, null], so a nullable integer with ge 0 becomes anyOf [{type
  // integer, minimum 0}, {type null}].
  if (type.contains("anyOf") && type["anyOf"].size() == 2) {
    Json& members = type["anyOf"];
    Json null_type = {{"type", "null"}};
    if (members[1] == null_type) target = &members[0];
    if (members[0] == null_type) target = &members[1];
  }
  if (!field.choices.empty()) (*target)["enum"] = field.choices;
  if (field.ge) (*target)["minimum"] = *field.ge;
  if (field.gt) (*target)["exclusiveMinimum"] = *field.gt;
  if (field.le) (*target)["maximum"] = *field.le;
  if (field.lt) (*target)["exclusiveMaximum"] = *field.lt;
  // The type's keys follow the title; default, description and then extra are written after them
  // and can replace any key written before.
  for (auto& [key, value] : type.items()) out[key] = std::move(value);
  if (field.default_value) out["default"] = *field.default_value;
  if (field.description) out["description"] = *field.description;
  for (const auto& [key, value] : field.extra.items()) out[key] = value;
  return out;
}

Json record_body(const RecordSchema& record, Json& defs) {
  Json out = Json::object();
  out["title"] = record.name;
  if (record.description) out["description"] = *record.description;
  out["type"] = "object";
  Json properties = Json::object();
  Json required = Json::array();
  for (const Field& field : record.fields) {
    properties[field.name] = field_schema(field, defs);
    if (!field.default_value) required.push_back(field.name);
  }
  out["properties"] = std::move(properties);
  // required lists the fields without a default, in declaration order, and is omitted when every
  // field has one.
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

Json type_schema(const FieldType& type, Json& defs) {
  switch (type.kind) {
    case Kind::kString:
      return {{"type", "string"}};
    case Kind::kInteger:
      return {{"type", "integer"}};
    case Kind::kNumber:
      return {{"type", "number"}};
    case Kind::kBoolean:
      return {{"type", "boolean"}};
    case Kind::kNull:
      return {{"type", "null"}};
    case Kind::kAny:
      return Json::object();
    case Kind::kArray:
      return {{"type", "array"}, {"items", type_schema(*type.element, defs)}};
    case Kind::kMap: {
      Json out = {{"type", "object"}};
      if (type.element->kind != Kind::kAny) {
        out["additionalProperties"] = type_schema(*type.element, defs);
      }
      return out;
    }
    case Kind::kRecord: {
      // Records are keyed by name, so two schemas that share a name share one $defs entry: the
      // first one reached.
      const std::string& name = type.record->name;
      if (!defs.contains(name)) {
        defs[name] = nullptr;  // holds the place (and stops a record that contains itself)
        Json body = record_body(*type.record, defs);
        defs[name] = std::move(body);
      }
      return {{"$ref", "#/$defs/" + name}};
    }
    case Kind::kUnion: {
      Json members = Json::array();
      for (const auto& member : type.members) members.push_back(type_schema(*member, defs));
      return {{"anyOf", std::move(members)}};
    }
  }
  return Json::object();
}

}  // namespace

FieldTypeRef FieldType::string() {
  // Each call returns the same shared instance, built once on first use.
  static const FieldTypeRef type = make_type(Kind::kString);
  return type;
}
FieldTypeRef FieldType::integer() {
  static const FieldTypeRef type = make_type(Kind::kInteger);
  return type;
}
FieldTypeRef FieldType::number() {
  static const FieldTypeRef type = make_type(Kind::kNumber);
  return type;
}
FieldTypeRef FieldType::boolean() {
  static const FieldTypeRef type = make_type(Kind::kBoolean);
  return type;
}
FieldTypeRef FieldType::null() {
  static const FieldTypeRef type = make_type(Kind::kNull);
  return type;
}
FieldTypeRef FieldType::any() {
  static const FieldTypeRef type = make_type(Kind::kAny);
  return type;
}

// Container and union types are built fresh on each call.
FieldTypeRef FieldType::array(FieldTypeRef items) {
  auto type = std::make_shared<FieldType>();
  type->kind = Kind::kArray;
  type->element = std::move(items);
  return type;
}

FieldTypeRef FieldType::map(FieldTypeRef values) {
  auto type = std::make_shared<FieldType>();
  type->kind = Kind::kMap;
  type->element = std::move(values);
  return type;
}

FieldTypeRef FieldType::nested(RecordSchemaRef record) {
  auto type = std::make_shared<FieldType>();
  type->kind = Kind::kRecord;
  type->record = std::move(record);
  return type;
}

FieldTypeRef FieldType::any_of(std::vector<FieldTypeRef> members) {
  auto type = std::make_shared<FieldType>();
  type->kind = Kind::kUnion;
  type->members = std::move(members);
  return type;
}

FieldTypeRef FieldType::nullable(FieldTypeRef type) {
  // null is the second member, which is the position field_schema's anyOf handling looks for.
  return any_of({std::move(type), null()});
}

// Linear search in declaration order; nullptr when no field has that name.
const Field* RecordSchema::field(std::string_view field_name) const {
  for (const Field& f : fields) {
    if (f.name == field_name) return &f;
  }
  return nullptr;
}

Json RecordSchema::validate(const Json& value) const {
  Json out;
  Failure failure;
  // Lax unless the record itself is strict; on failure it throws ValidationError carrying the
  // reversed location and the message.
  if (!check_record(*this, value, out, false, &failure)) throw to_error(std::move(failure));
  return out;
}

std::optional<Json> RecordSchema::try_validate(const Json& value) const {
  Json out;
  // The same check with no Failure, so nothing is built on the error path.
  if (!check_record(*this, value, out, false, nullptr)) return std::nullopt;
  return out;
}

Json RecordSchema::json_schema() const {
  Json defs = Json::object();
  // The top record is inlined; $defs appears only when some nested record was reached.
  Json out = record_body(*this, defs);
  if (!defs.empty()) out["$defs"] = std::move(defs);
  return out;
}

RecordSchemaRef make_record(RecordSchema schema) {
  return std::make_shared<const RecordSchema>(std::move(schema));
}

Json validate_value(const FieldType& type, const Json& value, Coercion coercion) {
  Json out;
  Failure failure;
  // Unlike validate, strictness here comes only from coercion and from any strict record inside
  // type.
  if (!check(type, value, out, coercion == Coercion::kStrict, &failure))
    throw to_error(std::move(failure));
  return out;
}

std::string field_title(std::string_view name) {
  // Capitalises like the widget packages' own str.title(): a letter after a letter is lower
  // case, any other letter upper case.
  std::string out;
  out.reserve(name.size());
  // For example, user_id becomes User Id, and abc2def becomes Abc2Def because a digit is not a
  // letter; underscores turn into spaces.
  bool previous_cased = false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    bool cased = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    if (cased) {
      out += static_cast<char>(previous_cased ? std::tolower(u) : std::toupper(u));
    } else {
      out += c == '_' ? ' ' : c;
    }
    previous_cased = cased;
  }
  // Leading and trailing spaces, including those made from underscores, are cut; a name made only
  // of underscores gives an empty title.
  auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

}  // namespace wendral
