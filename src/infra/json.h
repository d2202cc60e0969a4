// JSON values of the studio and their Python-compatible text.
// `Json` keeps the key order of documents. `dumps` writes exactly the text Python's json.dumps
// writes for the same value and options; it is pure and safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace wendral {

using Json = nlohmann::ordered_json;

struct DumpOptions {
  std::optional<int> indent;        // none: one line
  bool ensure_ascii = true;         // escape every character outside ASCII as \uXXXX
  bool sort_keys = false;           // object keys in code-point order
  std::optional<std::string> item_separator;  // default ", " (or "," with indent)
  std::optional<std::string> key_separator;   // default ": "
};

// The text json.dumps(value, **options) gives.
std::string dumps(const Json& value, const DumpOptions& options = {});
void dumps_to(std::string& out, const Json& value, const DumpOptions& options = {});

// Python's repr of a float: shortest round-trip digits, "3.0", "1e+16", "1e-05", "inf", "nan".
std::string float_repr(double value);

// Appends the JSON string literal of `text` (with quotes). Invalid UTF-8 bytes become U+FFFD.
void append_json_string(std::string& out, std::string_view text, bool ensure_ascii);

// Parses JSON text; throws nlohmann::json::parse_error on malformed input.
Json parse_json(std::string_view text);

// Parses JSON text; empty optional when it is not JSON.
std::optional<Json> try_parse_json(std::string_view text);

}  // namespace wendral
