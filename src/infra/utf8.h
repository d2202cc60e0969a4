// UTF-8 decoding helpers shared by the JSON writer and the evaluator's text values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wendral {

// Decodes one code point at `pos` and advances `pos`. Malformed input yields U+FFFD and skips
// one byte, so decoding never fails and never reads past the end.
char32_t decode_utf8(std::string_view text, size_t& pos);

void append_utf8(std::string& out, char32_t cp);

}  // namespace wendral
