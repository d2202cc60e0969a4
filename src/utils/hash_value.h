// Hashing JSON values, and the forms values take where they must be written as JSON. hash_dict
// names task-cache entries and release folders: equal values hash equally whatever their key
// order. Pure functions, safe from any thread.
//
// A Json holds only serialisable values, so over Json convert_unserializable and
// convert_unserializable_display give their argument back. Values of other kinds (a progress
// function, a numeric array of a widget) exist only in the layers that make them; those layers
// turn them into their JSON forms with unserializable_identity_text, unserializable_display_text
// and array_display_text before the value becomes a Json.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "infra/json.h"

namespace wendral {

// SHA-256 (64 lower-case hexadecimal digits) of the value written with sorted keys, ", " and ": ",
// every character outside ASCII escaped and floats in their shortest round-trip form.
std::string hash_dict(const Json& value);

// The value with every unserialisable leaf replaced by the decimal text of its identity; a Json
// has none, so this is the value itself.
Json convert_unserializable(const Json& value);

// The value with every unserialisable leaf replaced by its display form; a Json has none, so
// this is the value itself.
Json convert_unserializable_display(const Json& value);

// The identity text of a value that has no JSON form: the decimal address of the object.
std::string unserializable_identity_text(const void* object);

// The display form of a value that has no JSON form and is not a numeric array: its type name.
std::string unserializable_display_text(std::string_view type_name);

// The display form of an n-dimensional numeric array: "Array: (2, 3)", or "Array: (5,)" for one
// dimension.
std::string array_display_text(std::span<const std::int64_t> array_shape);

}  // namespace wendral
