// List mode: one task called once per element of the arrays its inputs evaluate to. These walk a
// task's evaluated config along the shape of its inputs as written: every leaf position of that
// shape holds an array (a wrapped constant, or the output array of an earlier list-mode task).
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>

#include "core/ordered_map.h"
#include "core/task.h"
#include "infra/json.h"
#include "utils/tree.h"

namespace wendral {

// `inputs` with every leaf v that is not a whole-text reference to one of `tasks` (whose value is
// already an array) replaced by [v].
Json wrap_non_refs_to_list(const Json& inputs, const OrderedMap<Task>& tasks);

// The greatest array length at the leaf positions of `spec` in `tree`, starting from n. Null
// counts as [null]; any other value that is not an array counts as one element.
std::int64_t max_input_len(const Json& tree, const TreeSpec& spec, std::int64_t n);

// The i-th config: at each leaf position the array's element i, or its last element when the
// array is shorter; objects keep the shape's keys and arrays its length. Throws
// std::runtime_error when a leaf position holds an empty array (it has no element to give).
Json config_at_index(const Json& tree, const TreeSpec& spec, std::int64_t i);

}  // namespace wendral
