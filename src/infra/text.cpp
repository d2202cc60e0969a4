/*
 * Implements the byte-level trimming, ASCII lower-casing and excerpt helpers of text.h, with no
 * locale involved.
 */
#include "infra/text.h"

#include <charconv>
#include <cmath>

namespace wendral {

namespace {

// An empty text, or one made wholly of bytes in `set`, yields an empty view; for "  ab " first is
// 2 and last is 3, giving substr(2, 2) = "ab".
std::string_view trim_set(std::string_view text, std::string_view set) {
  auto first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(set);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string_view trim(std::string_view text) {
  return trim_set(text, " \t\n\r\f\v");
}

std::string_view trim_blanks(std::string_view text) {
  return trim_set(text, " \t");
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string excerpt(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  // Step back over continuation bytes so that no character is cut in two.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "... (" + std::to_string(text.size() - end) +
         " more bytes)";
}

}  // namespace wendral
