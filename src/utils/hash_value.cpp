/*
 * Hashes JSON with sorted keys and rewrites opaque handles into either their identity text or
 * their display text. A containment check returns handle-free values as they are, avoiding the
 * copying walk. The *_text helpers give the same two forms for values that never become a Json.
 */
#include "utils/hash_value.h"

#include <cstdint>

#include "infra/hash.h"
#include "infra/json_values.h"
#include "utils/tree.h"

namespace wendral {

namespace {

// `value` with every opaque handle replaced by text(handle). Values without a handle (nearly
// all) are given back without a walk's copies.
template <class Text>
Json replace_opaque(const Json& value, const Text& text) {
  // Only values holding a handle are walked and rebuilt leaf by leaf.
  if (!contains_opaque(value)) return value;
  return tree_map([&](const Json& leaf) { return is_opaque(leaf) ? Json(text(leaf)) : leaf; },
                  value);
}

}  // namespace

std::string hash_dict(const Json& value) {
  DumpOptions options;
  options.sort_keys = true;
  // Without handles the value is dumped directly, skipping the conversion copy.
  if (!contains_opaque(value)) return sha256_hex(dumps(value, options));
  return sha256_hex(dumps(convert_unserializable(value), options));
}

Json convert_unserializable(const Json& value) {
  return replace_opaque(value, opaque_identity_text);
}

Json convert_unserializable_display(const Json& value) {
  return replace_opaque(value, opaque_display_text);
}

std::string unserializable_identity_text(const void* object) {
  // The pointer is written as an unsigned integer in decimal.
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
  // Shape {5} gives "Array: (5,)", {2, 3} gives "Array: (2, 3)" and an empty shape gives "Array:
  // ()".
  if (array_shape.size() == 1) out += ",";
  return out + ")";
}

}  // namespace wendral
