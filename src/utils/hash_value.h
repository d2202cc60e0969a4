// Hashing JSON values, and the forms values take where they must be written as JSON. hash_dict
// names task-cache entries and release folders: equal values hash equally whatever their key
// order. Pure functions, safe from any thread.
//
// The values without a JSON form that a Json carries are opaque handles (a snippet's set, bytes
// or numpy array, infra/json_values.h). convert_unserializable replaces them by their identity
// text, which hashing needs; convert_unserializable_display by their display form, which run
// events, run records and every answer that leaves a run show. Values of other kinds that exist
// only in the layers that make them (a progress function) are turned into these forms with the
// *_text helpers below before they become a Json.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "infra/json.h"

namespace wendral {

// SHA-256 (64 lower-case hexadecimal digits) of the value written with sorted keys, ", " and ": ",
// every character outside ASCII escaped and floats in their shortest round-trip form, after
// convert_unserializable: an opaque handle hashes as the identity of its object.
std::string hash_dict(const Json& value);

// The value with every opaque handle replaced by the decimal text of its object's identity.
Json convert_unserializable(const Json& value);

// The value with every opaque handle replaced by its display form: "Array: (1024, 1024, 3)" for
// an n-dimensional numeric array, its type name otherwise.
Json convert_unserializable_display(const Json& value);

// The identity text of a value that has no JSON form: the decimal address of the object.
std::string unserializable_identity_text(const void* object);

// The display form of a value that has no JSON form and is not a numeric array: its type name.
std::string unserializable_display_text(std::string_view type_name);

// The display form of an n-dimensional numeric array: "Array: (2, 3)", or "Array: (5,)" for one
// dimension.
std::string array_display_text(std::span<const std::int64_t> array_shape);

}  // namespace wendral
