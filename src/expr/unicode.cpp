/*
 * Answers character-class and case-mapping questions by binary search in tables from
 * unicode_tables.inc. The look-ups need class tables to be sorted, non-overlapping closed ranges,
 * and case tables to be sorted by code point, each with a UTF-8 replacement. ASCII case changes
 * skip the tables.
 */
#include "expr/unicode.h"

#include <algorithm>
#include <cstdint>

#include "infra/utf8.h"

namespace wendral::expr::unicode {

namespace {

struct CodeRange {
  uint32_t lo, hi;
};
struct CaseMapping {
  uint32_t cp;
  const char* utf8;
};

#include "expr/unicode_tables.inc"

// upper_bound finds the first range starting after c, so only the one before can hold it. With
// ranges {0x30,0x39} and {0x660,0x669}, c=0x665 lands on the second and matches; c=0x100 lands on
// the first and fails.
template <size_t N>
bool in(const CodeRange (&table)[N], char32_t c) {
  auto it = std::upper_bound(table, table + N, uint32_t(c),
                             [](uint32_t v, const CodeRange& r) { return v < r.lo; });
  if (it == table) return false;
  --it;
  return c >= it->lo && c <= it->hi;
}

template <size_t N>
void map_into(const CaseMapping (&table)[N], std::string& out, char32_t c) {
  auto it = std::lower_bound(table, table + N, uint32_t(c),
                             [](const CaseMapping& m, uint32_t v) { return m.cp < v; });
  // A code point without an entry maps to itself, re-encoded as UTF-8.
  if (it != table + N && it->cp == c)
    out += it->utf8;
  else
    append_utf8(out, c);
}

}  // namespace

bool is_space(char32_t c) {
  return in(kSpace, c);
}
bool is_alpha(char32_t c) {
  return in(kAlpha, c);
}
bool is_decimal(char32_t c) {
  return in(kDecimal, c);
}
bool is_digit(char32_t c) {
  return in(kDigit, c);
}
bool is_numeric(char32_t c) {
  return in(kNumeric, c);
}
bool is_printable(char32_t c) {
  // Printability is stored as its complement.
  return !in(kNotPrintable, c);
}
bool is_cased(char32_t c) {
  return in(kCased, c);
}
bool is_case_ignorable(char32_t c) {
  return in(kCaseIgnorable, c);
}
bool is_lower(char32_t c) {
  return in(kLower, c);
}
bool is_upper(char32_t c) {
  return in(kUpper, c);
}

void append_upper(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(c >= 'a' && c <= 'z' ? char(c - 32) : char(c));
    return;
  }
  map_into(kToUpper, out, c);
}
void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(c >= 'A' && c <= 'Z' ? char(c + 32) : char(c));
    return;
  }
  map_into(kToLower, out, c);
}
void append_title(std::string& out, char32_t c) {
  if (c < 0x80) {
    // ASCII title case is the same as upper case.
    out.push_back(c >= 'a' && c <= 'z' ? char(c - 32) : char(c));
    return;
  }
  map_into(kToTitle, out, c);
}

int decimal_value(char32_t c) {
  if (c >= '0' && c <= '9') return int(c - '0');
  if (c < 0x80 || !is_decimal(c)) return -1;
  // Decimal digits come in runs of ten starting at a zero.
  auto it = std::upper_bound(kDecimal, kDecimal + sizeof kDecimal / sizeof kDecimal[0], uint32_t(c),
                             [](uint32_t v, const CodeRange& r) { return v < r.lo; });
  --it;
  // A range starting at 0x660 gives 0x665 the value 5, provided each run begins at a zero.
  return int((c - it->lo) % 10);
}

}  // namespace wendral::expr::unicode
