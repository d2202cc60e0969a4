// Readers for a Json object that a RecordSchema has just validated: every declared field is there
// with its declared type, so these only move the values out. Internal to the record loaders.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "infra/json.h"

namespace wendral::record_fields {

inline Json take(Json& record, std::string_view key) {
  return std::move(record[key]);
}

inline std::string take_string(Json& record, std::string_view key) {
  return std::move(record[key].get_ref<std::string&>());
}

inline std::optional<std::string> take_optional_string(Json& record, std::string_view key) {
  Json& value = record[key];
  if (value.is_null()) return std::nullopt;
  return std::move(value.get_ref<std::string&>());
}

inline bool get_bool(const Json& record, std::string_view key) {
  return record.find(key)->get<bool>();
}

inline Json optional_to_json(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace wendral::record_fields
