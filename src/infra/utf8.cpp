/*
 * Decodes and encodes UTF-8 by hand. decode_utf8 reads one sequence and never fails,
 * next_code_point turns its one-byte U+FFFD into an empty result, and invalid_utf8_at walks a text
 * with it to find the first bad offset.
 */
#include "infra/utf8.h"

namespace wendral {

char32_t decode_utf8(std::string_view s, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = byte(pos);
  if (c < 0x80) {
    ++pos;
    return c;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte sets the length, its payload bits and the smallest code point that length may
  // carry.
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    ++pos;
    return 0xFFFD;
  }
  if (pos + len > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (int i = 1; i < len; ++i) {
    unsigned char n = byte(pos + i);
    if ((n & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    // Example: C3 A9 starts with 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9, é.
    cp = (cp << 6) | (n & 0x3F);
  }
  // Overlong forms such as C0 80 decode to 0, below the minimum 0x80; surrogates and values past
  // U+10FFFF are refused likewise.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return cp;
}

// Emits 1 to 4 bytes chosen by the size of cp; for example U+20AC gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::optional<char32_t> next_code_point(std::string_view text, size_t& pos) {
  size_t start = pos;
  char32_t cp = decode_utf8(text, pos);
  // A malformed sequence decodes as U+FFFD one byte long; the real U+FFFD takes three.
  if (cp == U'\uFFFD' && pos - start == 1) return std::nullopt;
  return cp;
}

std::optional<size_t> invalid_utf8_at(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    if (!next_code_point(text, pos)) return start;
  }
  return std::nullopt;
}

}  // namespace wendral
