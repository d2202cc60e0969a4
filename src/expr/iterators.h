// Iterator values made by builtins (enumerate, zip, reversed). Each is owned by one evaluation.
#pragma once

#include <vector>

#include "expr/value.h"

namespace wendral::expr {

Value make_enumerate(const Value& iterable, Value start);
Value make_zip(const std::vector<Value>& iterables, bool strict);
Value make_reversed(const Value& sequence);

}  // namespace wendral::expr
