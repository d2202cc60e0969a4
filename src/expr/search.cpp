#include "expr/search.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "expr/value.h"

namespace wendral::expr {

namespace {

// Bytes read front to back, or back to front: a backward search is the forward search over the
// text and the needle both reversed.
template <bool kBackward>
struct Bytes {
  const unsigned char* p;
  size_t n;

  unsigned char operator[](size_t i) const { return kBackward ? p[n - 1 - i] : p[i]; }

  // First index in [from, to) that holds c; `to` when none.
  size_t find_byte(unsigned char c, size_t from, size_t to) const {
    if (from >= to) return to;
    if constexpr (!kBackward) {
      const void* hit = std::memchr(p + from, c, to - from);
      return hit ? size_t(static_cast<const unsigned char*>(hit) - p) : to;
    } else {
      // Indices [from, to) are the bytes p[n - to, n - from), the nearest to the end first.
      const void* hit = memrchr(p + (n - to), c, to - from);
      return hit ? n - 1 - size_t(static_cast<const unsigned char*>(hit) - p) : to;
    }
  }
};

template <bool kBackward>
Bytes<kBackward> bytes_of(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The start of the maximal suffix of x under the byte order (or its reverse), minus one
// (SIZE_MAX for the whole string), and that suffix's period.
template <class V>
size_t maximal_suffix(const V& x, size_t m, bool reverse_order, size_t& period) {
  size_t max_suffix = SIZE_MAX, j = 0, k = 1, p = 1;
  while (j + k < m) {
    unsigned char a = x[j + k], b = x[max_suffix + k];  // max_suffix + k wraps to k - 1 at first
    if (reverse_order ? b < a : a < b) {
      j += k;
      k = 1;
      p = j - max_suffix;
    } else if (a == b) {
      if (k != p) {
        ++k;
      } else {
        j += p;
        k = 1;
      }
    } else {
      max_suffix = j++;
      k = p = 1;
    }
  }
  period = p;
  return max_suffix;
}

// Occurrence of x (m >= 2 bytes, factorised at `suffix` with `period`) in hay; npos when none.
// Each byte of hay is compared a bounded number of times: O(n + m).
template <class V>
size_t two_way(const V& hay, const V& x, size_t m, size_t suffix, size_t period, bool periodic) {
  size_t n = hay.n;
  if (m > n) return TextSearch::npos;
  size_t last = n - m;  // the last start position
  size_t j = 0, memory = 0;
  if (!periodic) period = std::max(suffix, m - suffix) + 1;
  while (j <= last) {
    size_t i = std::max(suffix, memory);
    if (i == suffix && x[i] != hay[i + j]) {
      // Every start before the next copy of x[suffix] fails at the same byte: jump there.
      size_t k = hay.find_byte(x[suffix], suffix + j + 1, suffix + last + 1);
      if (k == suffix + last + 1) break;
      j = k - suffix;
      memory = 0;
      continue;
    }
    while (i < m && x[i] == hay[i + j]) ++i;
    if (i < m) {
      j += i - suffix + 1;
      memory = 0;
      continue;
    }
    // The right part matches; check the left part, down to what an earlier shift already saw.
    size_t floor = periodic ? memory : 0;
    i = suffix;
    while (i > floor && x[i - 1] == hay[i - 1 + j]) --i;
    if (i <= floor) return j;
    j += period;
    memory = periodic ? m - period : 0;
  }
  return TextSearch::npos;
}

// Bytes that candidate checks may compare beyond those a search has passed, before it turns to
// Two-Way: ordinary texts never get there, texts built to defeat the quick scan soon do.
constexpr size_t kQuickScanSlack = 4096;

}  // namespace

TextSearch::TextSearch(std::string_view needle, Direction direction)
    : needle_(needle), direction_(direction) {
  size_t m = needle.size();
  if (m < 2) return;
  size_t p1 = 1, p2 = 1, s1, s2;
  if (direction == forward) {
    auto x = bytes_of<false>(needle);
    s1 = maximal_suffix(x, m, false, p1);
    s2 = maximal_suffix(x, m, true, p2);
  } else {
    auto x = bytes_of<true>(needle);
    s1 = maximal_suffix(x, m, false, p1);
    s2 = maximal_suffix(x, m, true, p2);
  }
  // The longer of the two maximal suffixes gives a critical factorisation.
  if (s2 + 1 < s1 + 1) {
    suffix_ = s1 + 1;
    period_ = p1;
  } else {
    suffix_ = s2 + 1;
    period_ = p2;
  }
  // Periodic when the left part reappears one period later.
  periodic_ = suffix_ + period_ <= m;
  for (size_t i = 0; periodic_ && i < suffix_; ++i) {
    if (direction == forward)
      periodic_ = needle[i] == needle[i + period_];
    else
      periodic_ = needle[m - 1 - i] == needle[m - 1 - i - period_];
  }
  spend(m);
}

size_t TextSearch::find(std::string_view hay, size_t from) const {
  if (from > hay.size()) return npos;
  size_t m = needle_.size();
  if (m == 0) return from;
  if (m > hay.size() - from) return npos;
  // The quick scan: memchr to each copy of the first byte, memcmp for the rest. It is the fastest
  // search on ordinary texts and quadratic on texts of near misses, so it hands over to Two-Way
  // once its checks have compared more bytes than it has passed.
  size_t last = hay.size() - m, pos = from, compared = 0;
  while (pos <= last) {
    const void* hit = std::memchr(hay.data() + pos, needle_[0], last - pos + 1);
    if (hit == nullptr) {
      spend(hay.size() - from);
      return npos;
    }
    pos = size_t(static_cast<const char*>(hit) - hay.data());
    if (std::memcmp(hay.data() + pos + 1, needle_.data() + 1, m - 1) == 0) {
      spend(pos - from + m);
      return pos;
    }
    compared += m;
    ++pos;
    if (compared > pos - from + kQuickScanSlack) break;
  }
  if (pos > last) {
    spend(hay.size() - from);
    return npos;
  }
  std::string_view rest = hay.substr(pos);
  size_t k =
      two_way(bytes_of<false>(rest), bytes_of<false>(needle_), m, suffix_, period_, periodic_);
  spend(compared + (k == npos ? rest.size() : k + m));
  return k == npos ? npos : pos + k;
}

size_t TextSearch::rfind(std::string_view hay, size_t end) const {
  end = std::min(end, hay.size());
  size_t m = needle_.size();
  if (m == 0) return end;
  std::string_view head = hay.substr(0, end);
  size_t k;
  if (m == 1) {
    const void* hit = memrchr(head.data(), needle_[0], head.size());
    k = hit ? end - 1 - size_t(static_cast<const char*>(hit) - head.data()) : npos;
  } else {
    k = two_way(bytes_of<true>(head), bytes_of<true>(needle_), m, suffix_, period_, periodic_);
  }
  spend(k == npos ? end : k + m);
  return k == npos ? npos : end - k - m;
}

size_t find_text(std::string_view hay, std::string_view needle, size_t from) {
  return TextSearch(needle, TextSearch::forward).find(hay, from);
}

size_t rfind_text(std::string_view hay, std::string_view needle) {
  return TextSearch(needle, TextSearch::backward).rfind(hay, hay.size());
}

size_t count_text(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return hay.size() + 1;
  TextSearch search(needle, TextSearch::forward);
  size_t n = 0;
  for (size_t k = search.find(hay); k != TextSearch::npos; k = search.find(hay, k + needle.size()))
    ++n;
  return n;
}

}  // namespace wendral::expr
