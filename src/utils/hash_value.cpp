#include "utils/hash_value.h"

#include <cstdint>

#include "infra/hash.h"

namespace wendral {

std::string hash_dict(const Json& value) {
  // Every leaf of a Json is serialisable, so the conversion pass is skipped: it would copy the
  // value to give back the same one.
  DumpOptions options;
  options.sort_keys = true;
  return sha256_hex(dumps(value, options));
}

Json convert_unserializable(const Json& value) {
  return value;
}

Json convert_unserializable_display(const Json& value) {
  return value;
}

std::string unserializable_identity_text(const void* object) {
  return std::to_string(reinterpret_cast<std::uintptr_t>(object));
}

std::string unserializable_display_text(std::string_view type_name) {
  return std::string(type_name);
}

std::string array_display_text(std::span<const std::int64_t> array_shape) {
  std::string out = "Array: (";
  for (std::size_t i = 0; i < array_shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(array_shape[i]);
  }
  if (array_shape.size() == 1) out += ",";
  return out + ")";
}

}  // namespace wendral
