// JSON values of the studio and their Python-compatible text.
// `Json` keeps the key order of documents. `dumps` writes exactly the text Python's json.dumps
// writes for the same value and options, and `parse_json` reads what json.loads reads (NaN,
// Infinity and -Infinity included, integers of any size exact); both are pure and safe to call
// from any thread. Big integers and opaque handles ride in Json's binary type
// (infra/json_values.h).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace wendral {

using Json = nlohmann::ordered_json;

struct DumpOptions {
  std::optional<int> indent;                  // none: one line
  bool ensure_ascii = true;                   // escape every character outside ASCII as \uXXXX
  bool sort_keys = false;                     // object keys in code-point order
  std::optional<std::string> item_separator;  // default ", " (or "," with indent)
  std::optional<std::string> key_separator;   // default ": "
  // NaN and the infinities as null, for readers that take strict JSON only (browsers' event
  // streams); otherwise they are written NaN, Infinity and -Infinity, as Python writes them.
  bool non_finite_as_null = false;
  // A big integer as a string of its digits, for readers whose numbers are doubles (JavaScript),
  // which would silently round it.
  bool bigint_as_string = false;
};

// The text json.dumps(value, **options) gives. A big integer is written as its digits; an opaque
// handle as its display form, a string (convert first where its identity matters).
std::string dumps(const Json& value, const DumpOptions& options = {});
void dumps_to(std::string& out, const Json& value, const DumpOptions& options = {});

// Python's repr of a float: shortest round-trip digits, "3.0", "1e+16", "1e-05", "inf", "nan".
std::string float_repr(double value);

// Appends the JSON string literal of `text` (with quotes). Invalid UTF-8 bytes become U+FFFD.
void append_json_string(std::string& out, std::string_view text, bool ensure_ascii);

// Parses JSON text as Python's json.loads does: NaN, Infinity and -Infinity are floats, integers
// beyond 64 bits are big integers, a repeated key keeps its first position and its last value,
// a lone surrogate escape becomes U+FFFD, and a leading UTF-8 byte order mark is skipped.
// Nesting deeper than 1000 levels, invalid UTF-8 and raw control characters in strings are
// refused. Throws nlohmann::json::parse_error (naming the byte offset) on malformed input.
Json parse_json(std::string_view text);

// Parses JSON text; empty optional when it is not JSON.
std::optional<Json> try_parse_json(std::string_view text);

}  // namespace wendral
