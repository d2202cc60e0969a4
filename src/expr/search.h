// Substring search in linear time, whatever the text and the needle: the Two-Way algorithm of
// Crochemore and Perrin (as the language's own text search uses for long needles), with memchr to
// skip ahead. A 1 MB needle over a 30 MB text that almost matches everywhere costs a few passes
// over the text, where a naive search compares up to a megabyte at every position. Searches
// account their work to the active evaluation (spend), so long runs of them look at the clock.
// A TextSearch is immutable once built; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace wendral::expr {

class TextSearch {
 public:
  enum Direction { forward, backward };

  // Analyses `needle` once for searches in one direction; `needle` must outlive the search.
  TextSearch(std::string_view needle, Direction direction);

  // Start of the first occurrence in `hay` at or after `from`; npos when none.
  // REQUIRES: built forward.
  size_t find(std::string_view hay, size_t from = 0) const;
  // Start of the last occurrence lying wholly within hay[0, end); npos when none.
  // REQUIRES: built backward.
  size_t rfind(std::string_view hay, size_t end) const;

  static constexpr size_t npos = std::string_view::npos;

 private:
  std::string_view needle_;
  Direction direction_;
  size_t suffix_ = 0;  // the critical factorisation: needle = left (suffix_ bytes) + right
  size_t period_ = 1;
  bool periodic_ = false;  // the left part repeats with the period: matches may overlap
};

// One-off searches.
size_t find_text(std::string_view hay, std::string_view needle, size_t from = 0);
size_t rfind_text(std::string_view hay, std::string_view needle);
// Non-overlapping occurrences, counted from the left as the language's count() does.
size_t count_text(std::string_view hay, std::string_view needle);

}  // namespace wendral::expr
