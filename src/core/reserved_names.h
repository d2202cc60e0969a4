// The names no output key, state name or automata context key may take, because the documents and
// the engine use them for their own members. Pure; safe from any thread.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "core/wendral_exception.h"

namespace wendral {

inline constexpr std::array<std::string_view, 13> kReservedKeys = {
    "type",        "id",     "properties", "inputs",    "outputs", "tasks",  "render",
    "transitions", "states", "context",    "condition", "blocks",  "buttons"};

// "WENDRAL-1100" "Automata Initialization Error" "<key> is a reserved name."
WendralException reserved_name_error(std::string_view key);

// Raises reserved_name_error for the first of `keys` (in their order) that is in `reserved_names`.
// `keys` is any range of texts, e.g. std::views::keys(map).
template <class Keys>
void check_reserved_name(const Keys& keys,
                         std::span<const std::string_view> reserved_names = kReservedKeys) {
  for (const auto& key : keys) {
    for (std::string_view reserved : reserved_names) {
      if (std::string_view(key) == reserved) throw reserved_name_error(key);
    }
  }
}

}  // namespace wendral
