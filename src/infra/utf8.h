// UTF-8 decoding helpers shared by the JSON writer and the evaluator's text values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wendral {

// Decodes one code point at `pos` and advances `pos`. Malformed input yields U+FFFD and skips
// one byte, so decoding never fails and never reads past the end.
char32_t decode_utf8(std::string_view text, size_t& pos);

void append_utf8(std::string& out, char32_t cp);

// Decodes one code point at `pos` and advances `pos` past it; empty (after advancing one byte)
// when the bytes there are not a well-formed UTF-8 character: a stray continuation byte, a cut
// sequence, an overlong form, a surrogate or a code point past U+10FFFF.
std::optional<char32_t> next_code_point(std::string_view text, size_t& pos);

// The offset of the first byte where `text` stops being well-formed UTF-8, or empty when all of
// it is.
std::optional<size_t> invalid_utf8_at(std::string_view text);

inline bool is_valid_utf8(std::string_view text) {
  return !invalid_utf8_at(text).has_value();
}

}  // namespace wendral
