/*
 * Holds the load and write pieces every block kind shares. block_fields declares the common schema
 * fields, and a record validated with them is read by read_block and written back by block_to_json
 * in the same member order. BaseProp carries the cache switch with its own strict schema.
 * read_context reduces a container's context entries to plain values.
 */
#include "core/block.h"

#include <ranges>

#include "core/record_fields.h"
#include "core/reserved_names.h"

namespace wendral {

using T = FieldType;

// Strict, with one field, cache, which defaults to false; built on the first call.
const RecordSchemaRef& BaseProp::schema() {
  static const RecordSchemaRef schema = make_record({
      .name = "BaseProp",
      .fields = {Field{.name = "cache", .type = T::boolean(), .default_value = false}},
      .coercion = Coercion::kStrict,
  });
  return schema;
}

// cache is always present after validation, because its default fills it.
BaseProp BaseProp::from_record(const Json& record) {
  return BaseProp{.cache = record_fields::get_bool(record, "cache")};
}

Json BaseProp::to_json() const {
  return {{"cache", cache}};
}

std::vector<Field> block_fields(std::vector<Json> types, std::optional<Json> type_default,
                                const RecordSchemaRef& properties) {
  // The properties default is the record with its own defaults filled, as a document without
  // them reads.
  return {
      Field{.name = "type",
            .type = T::string(),
            .default_value = std::move(type_default),
            .choices = std::move(types)},
      Field{.name = "name", .type = T::string(), .default_value = ""},
      Field{.name = "display_name", .type = T::string(), .default_value = ""},
      Field{.name = "properties",
            .type = T::nested(properties),
            .default_value = properties->validate(Json::object())},
      Field{.name = "inputs", .type = T::map(T::any()), .default_value = Json::object()},
      Field{.name = "outputs", .type = T::map(T::any()), .default_value = Json::object()},
      Field{.name = "breakpoint", .type = T::boolean(), .default_value = false},
  };
}

// Output keys are checked against the reserved names only after the whole map is read, so the
// first reserved key fails the load with "WENDRAL-1100".
void read_block(Block& block, Json& record) {
  using namespace record_fields;
  block.type = take_string(record, "type");
  block.name = take_string(record, "name");
  block.display_name = take_string(record, "display_name");
  block.inputs = read_input_map(record["inputs"]);
  block.outputs = read_variable_map(record["outputs"]);
  check_reserved_name(std::views::keys(block.outputs));
  block.breakpoint = get_bool(record, "breakpoint");
}

Json block_to_json(const Block& block, Json properties) {
  Json out = Json::object();
  out["type"] = block.type;
  out["name"] = block.name;
  out["display_name"] = block.display_name;
  out["properties"] = std::move(properties);
  out["inputs"] = to_json(block.inputs);
  out["outputs"] = to_json(block.outputs);
  out["breakpoint"] = block.breakpoint;
  return out;
}

// Keys keep their document order, since entries are appended in sequence. An entry that
// Variable::match accepts contributes only its value; any other entry is copied as it stands. For
// example, a plain entry "y": 5 stays 5.
Json read_context(const Json& context) {
  Json out = Json::object();
  auto& entries = out.get_ref<Json::object_t&>();
  entries.reserve(context.size());
  for (const auto& [key, entry] : context.get_ref<const Json::object_t&>()) {
    if (auto variable = Variable::match(entry)) {
      entries.emplace_back(key, std::move(variable->value));
    } else {
      entries.emplace_back(key, entry);
    }
  }
  return out;
}

}  // namespace wendral
