// Values leaving the evaluator as Json: tuples and sets become arrays, ranges, iterators, dict
// views and time records become arrays of their elements, ints beyond 64 bits big integers
// (infra/json_values.h), opaque handles stay the handles they are,
// dict keys that are not texts become their JSON key text, other kinds their repr text.
// Bounded in size (MemoryError past the caps). Any thread that owns the value.
#pragma once

#include "expr/value.h"

namespace wendral::expr {

Json to_json(const Value& v);

}  // namespace wendral::expr
