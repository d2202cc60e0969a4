// JSON text to and from evaluator values, as the language's json module reads and writes it:
// big integers stay exact, NaN and Infinity are read and written, keys that are numbers, booleans
// or None become text when written. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "expr/value.h"

namespace wendral::expr {

// JSONDecodeError (EvalError) with the language's message when the text is not JSON.
Value json_loads(std::string_view text);

struct JsonDumpOptions {
  bool skipkeys = false;
  bool ensure_ascii = true;
  bool allow_nan = true;
  bool sort_keys = false;
  std::optional<std::string> indent;
  std::string item_separator = ", ";
  std::string key_separator = ": ";
  Value default_fn;  // None: no default
};

std::string json_dumps(const Value& v, const JsonDumpOptions& options);

}  // namespace wendral::expr
