// The truth of a JSON value as the expression language sees it, for the places that test a
// document's values outside an expression: conditions, defaults, and whether a saved document
// holds anything. A pure function; any thread may call it.
#pragma once

#include "infra/json.h"

namespace wendral {

// False for false, null, 0, 0.0, the empty text, the empty array and the empty object; true for
// everything else (the text "False" too).
bool is_true(const Json& value);

}  // namespace wendral
