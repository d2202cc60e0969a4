// Methods of the evaluator's values: text (str), list, tuple, dict, set, int, float and bytes.
// Methods that would change a container in place are not offered: an expression reads data.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>

#include "expr/call.h"
#include "expr/error.h"
#include "expr/format.h"
#include "expr/ints.h"
#include "expr/operators.h"
#include "expr/repr.h"
#include "expr/search.h"
#include "expr/unicode.h"
#include "infra/utf8.h"

namespace wendral::expr {

namespace {

using Opt = std::optional<Value>;

// ---- text helpers

std::vector<char32_t> code_points(const std::string& s) {
  // Each byte yields at most one code point, so charging 4 bytes per input byte bounds the vector
  // before it is built.
  charge(s.size() * sizeof(char32_t));
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(decode_utf8(s, i));
  return out;
}

std::string from_code_points(const std::vector<char32_t>& cps, size_t from = 0,
                             size_t to = SIZE_MAX) {
  std::string out;
  // `to` is clamped to the vector size. The default SIZE_MAX therefore means "to the end".
  to = std::min(to, cps.size());
  for (size_t i = from; i < to; ++i) append_utf8(out, cps[i]);
  return out;
}

// Byte offset of code point `cp` of s.
size_t byte_at(const StrObj* o, int64_t cp) {
  // In ASCII text, code point and byte offsets are equal. Otherwise the offset is found by
  // decoding `cp` code points from the start, stopping at the end of the text.
  if (o->ascii) return size_t(cp);
  size_t pos = 0;
  for (int64_t k = 0; k < cp && pos < o->s.size(); ++k) decode_utf8(o->s, pos);
  return pos;
}

int64_t cp_at(const StrObj* o, size_t byte) {
  // Counts the bytes before `byte` that are not UTF-8 continuation bytes (10xxxxxx), one per code
  // point.
  if (o->ascii) return int64_t(byte);
  int64_t n = 0;
  for (size_t i = 0; i < byte && i < o->s.size(); ++i)
    if ((static_cast<unsigned char>(o->s[i]) & 0xC0) != 0x80) ++n;
  return n;
}

// The [start, end) code point window of find/count/startswith arguments, as byte offsets.
void window(const StrObj* o, const Opt& start, const Opt& end, size_t& b0, size_t& b1, int64_t& c0,
            int64_t& c1) {
  int64_t len = int64_t(o->length);
  // None or a missing value takes the default. Integers too big for int64 become len+1 or -len-1,
  // so clamping still works. Negative values count from the end. For len 5, -2 gives 3, -10 gives
  // 0 and 9 gives 5.
  auto norm = [&](const Opt& v, int64_t dflt) {
    if (!v || v->is_none()) return dflt;
    if (!v->is_int())
      type_error("slice indices must be integers or None or have an __index__ method");
    int64_t i;
    if (!int_fits(*v, i)) i = int_sign(*v) < 0 ? -len - 1 : len + 1;
    if (i < 0) i = std::max<int64_t>(0, i + len);
    return std::min(i, len);
  };
  c0 = norm(start, 0);
  c1 = norm(end, len);
  b0 = byte_at(o, c0);
  // When the end lies before the start, the byte window is empty, with b1 equal to b0.
  b1 = c1 < c0 ? b0 : byte_at(o, c1);
}

const StrObj* so(const Value& v) {
  return v.as<StrObj>();
}

// ASCII blanks are space, 9–13 and 0x1C–0x1F. Non-ASCII blanks come from unicode::is_space.
bool is_ws(char32_t c) {
  return c < 0x80 ? (c == ' ' || (c >= 9 && c <= 13) || (c >= 0x1c && c <= 0x1f))
                  : unicode::is_space(c);
}

Value m_upper(const Value& self, Args& a) {
  bind({"upper", {}, 0, 0}, a, nullptr);
  std::string out;
  // Converts one code point at a time. append_upper may write more than one code point, so the
  // result can be longer than the input.
  for (size_t i = 0; i < str_text(self).size();)
    unicode::append_upper(out, decode_utf8(str_text(self), i));
  return make_str(std::move(out));
}

// lower() with the final-sigma rule.
std::string lower_text(const std::string& s) {
  std::vector<char32_t> cps = code_points(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    // Applies the final-sigma rule. 0x3A3 becomes 0x3C2 when the nearest preceding character that
    // is not case-ignorable is cased and the nearest following one is not. Otherwise it becomes
    // 0x3C3.
    if (c == 0x3A3) {
      bool before = false, after = false;
      for (size_t k = i; k-- > 0;) {
        if (unicode::is_case_ignorable(cps[k])) continue;
        before = unicode::is_cased(cps[k]);
        break;
      }
      for (size_t k = i + 1; k < cps.size(); ++k) {
        if (unicode::is_case_ignorable(cps[k])) continue;
        after = unicode::is_cased(cps[k]);
        break;
      }
      append_utf8(out, before && !after ? char32_t(0x3C2) : char32_t(0x3C3));
      continue;
    }
    unicode::append_lower(out, c);
  }
  return out;
}

Value m_lower(const Value& self, Args& a) {
  bind({"lower", {}, 0, 0}, a, nullptr);
  // The ascii flag allows a byte-wise A–Z shift, which skips decoding and the sigma rule.
  if (so(self)->ascii) {
    std::string s = str_text(self);
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return make_str(std::move(s));
  }
  return make_str(lower_text(str_text(self)));
}

Value m_casefold(const Value& self, Args& a) {
  bind({"casefold", {}, 0, 0}, a, nullptr);
  std::string out;
  for (size_t i = 0; i < str_text(self).size();) {
    char32_t c = decode_utf8(str_text(self), i);
    // Two code points get fixed replacements before the general lowercase mapping.
    if (c == 0xDF)
      out += "ss";
    else if (c == 0x3C2)
      out += "\xCF\x83";
    else
      unicode::append_lower(out, c);
  }
  return make_str(std::move(out));
}

Value m_swapcase(const Value& self, Args& a) {
  bind({"swapcase", {}, 0, 0}, a, nullptr);
  std::string out;
  for (size_t i = 0; i < str_text(self).size();) {
    char32_t c = decode_utf8(str_text(self), i);
    if (unicode::is_upper(c))
      unicode::append_lower(out, c);
    else if (unicode::is_lower(c))
      unicode::append_upper(out, c);
    else
      append_utf8(out, c);
  }
  return make_str(std::move(out));
}

Value m_title(const Value& self, Args& a) {
  bind({"title", {}, 0, 0}, a, nullptr);
  std::string out;
  bool prev_cased = false;
  for (size_t i = 0; i < str_text(self).size();) {
    char32_t c = decode_utf8(str_text(self), i);
    // A character is lowercased when the previous one was cased and titlecased otherwise. For
    // example "they're" becomes "They'Re", because the apostrophe is not cased.
    if (prev_cased)
      unicode::append_lower(out, c);
    else
      unicode::append_title(out, c);
    prev_cased = unicode::is_cased(c);
  }
  return make_str(std::move(out));
}

Value m_capitalize(const Value& self, Args& a) {
  bind({"capitalize", {}, 0, 0}, a, nullptr);
  std::vector<char32_t> cps = code_points(str_text(self));
  std::string out;
  for (size_t i = 0; i < cps.size(); ++i) {
    // Only the first code point is titlecased and every later one is lowercased. An empty text
    // gives an empty text.
    if (i == 0)
      unicode::append_title(out, cps[i]);
    else
      unicode::append_lower(out, cps[i]);
  }
  return make_str(std::move(out));
}

template <class Pred>
Value all_chars(const Value& self, Args& a, const char* name, Pred pred) {
  bind({name, {}, 0, 0}, a, nullptr);
  const std::string& s = str_text(self);
  // Charges the work to the evaluation's spend budget before scanning. An empty text is False for
  // every predicate used here.
  spend(s.size());
  if (s.empty()) return Value::boolean(false);
  for (size_t i = 0; i < s.size();)
    if (!pred(decode_utf8(s, i))) return Value::boolean(false);
  return Value::boolean(true);
}

Value m_isdigit(const Value& s, Args& a) {
  return all_chars(s, a, "isdigit", unicode::is_digit);
}
Value m_isdecimal(const Value& s, Args& a) {
  return all_chars(s, a, "isdecimal", unicode::is_decimal);
}
Value m_isnumeric(const Value& s, Args& a) {
  return all_chars(s, a, "isnumeric", unicode::is_numeric);
}
Value m_isalpha(const Value& s, Args& a) {
  return all_chars(s, a, "isalpha", unicode::is_alpha);
}
Value m_isspace(const Value& s, Args& a) {
  return all_chars(s, a, "isspace", is_ws);
}
Value m_isalnum(const Value& s, Args& a) {
  return all_chars(s, a, "isalnum", [](char32_t c) {
    return unicode::is_alpha(c) || unicode::is_decimal(c) || unicode::is_digit(c) ||
           unicode::is_numeric(c);
  });
}
Value m_isascii(const Value& self, Args& a) {
  bind({"isascii", {}, 0, 0}, a, nullptr);
  // Reads the flag kept on the string object without scanning the text.
  return Value::boolean(so(self)->ascii);
}
Value m_isprintable(const Value& self, Args& a) {
  bind({"isprintable", {}, 0, 0}, a, nullptr);
  const std::string& s = str_text(self);
  spend(s.size());
  // Unlike the all_chars predicates, an empty text is printable and gives True.
  for (size_t i = 0; i < s.size();)
    if (!unicode::is_printable(decode_utf8(s, i))) return Value::boolean(false);
  return Value::boolean(true);
}

Value case_test(const Value& self, Args& a, const char* name, bool want_lower) {
  bind({name, {}, 0, 0}, a, nullptr);
  const std::string& s = str_text(self);
  spend(s.size());
  bool cased = false;
  for (size_t i = 0; i < s.size();) {
    char32_t c = decode_utf8(s, i);
    // Fails on any character of the opposite case, and on any cased character that is neither
    // upper nor lower. The result is True only if at least one character of the wanted case was
    // seen. "abc1" is lower, but "123" is not.
    if (want_lower ? (unicode::is_upper(c) || (unicode::is_cased(c) && !unicode::is_lower(c)))
                   : (unicode::is_lower(c) || (unicode::is_cased(c) && !unicode::is_upper(c))))
      return Value::boolean(false);
    if (want_lower ? unicode::is_lower(c) : unicode::is_upper(c)) cased = true;
  }
  return Value::boolean(cased);
}
Value m_islower(const Value& s, Args& a) {
  return case_test(s, a, "islower", true);
}
Value m_isupper(const Value& s, Args& a) {
  return case_test(s, a, "isupper", false);
}

Value m_istitle(const Value& self, Args& a) {
  bind({"istitle", {}, 0, 0}, a, nullptr);
  const std::string& s = str_text(self);
  spend(s.size());
  bool cased = false, prev_cased = false;
  for (size_t i = 0; i < s.size();) {
    char32_t c = decode_utf8(s, i);
    // A cased character that is neither lower nor upper counts as titlecase here.
    bool upper_or_title = unicode::is_upper(c) ||
                          (unicode::is_cased(c) && !unicode::is_lower(c) && !unicode::is_upper(c));
    // Upper or titlecase characters may only follow an uncased character, and lowercase only a
    // cased one. "Hello World" passes, while "HEllo" fails on the E.
    if (upper_or_title) {
      if (prev_cased) return Value::boolean(false);
      prev_cased = cased = true;
    } else if (unicode::is_lower(c)) {
      if (!prev_cased) return Value::boolean(false);
      prev_cased = cased = true;
    } else {
      prev_cased = false;
    }
  }
  return Value::boolean(cased);
}

Value m_isidentifier(const Value& self, Args& a) {
  bind({"isidentifier", {}, 0, 0}, a, nullptr);
  const std::string& s = str_text(self);
  spend(s.size());
  if (s.empty()) return Value::boolean(false);
  size_t i = 0;
  char32_t c = decode_utf8(s, i);
  // ASCII uses std::isalpha and std::isalnum. Other code points use the unicode tables. Digits may
  // not come first.
  if (!(c == '_' || (c < 0x80 ? std::isalpha(int(c)) != 0 : unicode::is_alpha(c))))
    return Value::boolean(false);
  while (i < s.size()) {
    c = decode_utf8(s, i);
    if (!(c == '_' ||
          (c < 0x80 ? std::isalnum(int(c)) != 0 : unicode::is_alpha(c) || unicode::is_decimal(c))))
      return Value::boolean(false);
  }
  return Value::boolean(true);
}

// The code point that starts at byte `at` of s; `next` is set past it. Texts are read in place
// this way (not widened to code points first), and ASCII needs no decoding.
char32_t cp_from(const std::string& s, size_t at, size_t& next) {
  unsigned char b = static_cast<unsigned char>(s[at]);
  next = at + 1;
  // ASCII bytes are returned directly. Multibyte sequences are decoded from `at`.
  if (b < 0x80) return b;
  next = at;
  return decode_utf8(s, next);
}

// The code point that ends just before byte `at` of s; `start` is set to its first byte.
char32_t cp_before(const std::string& s, size_t at, size_t& start) {
  start = at - 1;
  unsigned char b = static_cast<unsigned char>(s[start]);
  if (b < 0x80) return b;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  size_t probe = start;
  return decode_utf8(s, probe);
}

// What strip removes: white space, or the code points of its chars argument, ASCII looked up in
// a table and the rest by binary search, so a long chars argument costs no scan per character.
class StripSet {
 public:
  StripSet(const Opt& chars, const char* name) {
    // Without a chars argument the set is white space. ASCII is taken from is_ws and other code
    // points from unicode::is_space in has().
    if (!chars || chars->is_none()) {
      whitespace_ = true;
      for (char32_t c = 0; c < 0x80; ++c) ascii_[c] = is_ws(c);
      return;
    }
    if (!chars->is(Type::str)) type_error(std::string(name) + " arg must be None or str");
    const std::string& text = str_text(*chars);
    for (size_t i = 0; i < text.size();) {
      char32_t c = cp_from(text, i, i);
      if (c < 0x80)
        ascii_[c] = true;
      else
        others_.push_back(c);
    }
    // Sorting makes the binary search in has() valid.
    std::sort(others_.begin(), others_.end());
  }

  bool has(char32_t c) const {
    if (c < 0x80) return ascii_[c];
    return whitespace_ ? unicode::is_space(c)
                       : std::binary_search(others_.begin(), others_.end(), c);
  }

 private:
  bool whitespace_ = false;
  std::array<bool, 0x80> ascii_{};
  std::vector<char32_t> others_;
};

Value strip_impl(const Value& self, Args& a, const char* name, bool left, bool right) {
  Opt p[1];
  bind({name, {"chars"}, 0, 1, false}, a, p);
  StripSet set(p[0], name);
  const std::string& s = str_text(self);
  size_t b = 0, e = s.size(), next;
  while (left && b < e && set.has(cp_from(s, b, next))) b = next;
  while (right && e > b && set.has(cp_before(s, e, next))) e = next;
  spend(s.size());
  // When nothing was removed, the original value is returned instead of a copy.
  if (b == 0 && e == s.size()) return self;
  return make_str(std::string_view(s).substr(b, e - b));
}
Value m_strip(const Value& s, Args& a) {
  return strip_impl(s, a, "strip", true, true);
}
Value m_lstrip(const Value& s, Args& a) {
  return strip_impl(s, a, "lstrip", true, false);
}
Value m_rstrip(const Value& s, Args& a) {
  return strip_impl(s, a, "rstrip", false, true);
}

Value split_impl(const Value& self, Args& a, bool from_right) {
  Opt p[2];
  bind({from_right ? "rsplit" : "split", {"sep", "maxsplit"}, 0, 2}, a, p);
  // A missing or negative maxsplit means no limit.
  int64_t maxsplit = p[1] ? to_index(*p[1]) : -1;
  if (maxsplit < 0) maxsplit = INT64_MAX;
  const std::string& s = str_text(self);
  std::vector<Value> parts;
  if (!p[0] || p[0]->is_none()) {
    // Words as byte ranges, decoded in place (a long text is not widened to code points).
    std::vector<std::pair<size_t, size_t>> words;
    auto add_word = [&](size_t b, size_t e) {
      // The words vector is charged 48 KiB for every 1024 words.
      if ((words.size() & 1023) == 1023) charge(1024 * 48);
      words.emplace_back(b, e);
    };
    size_t n = s.size();
    auto ws_from = [&](size_t at, size_t& next) { return is_ws(cp_from(s, at, next)); };
    auto ws_before = [&](size_t at, size_t& start) { return is_ws(cp_before(s, at, start)); };
    size_t next = 0;
    if (!from_right) {
      size_t i = 0;
      while (i < n) {
        while (i < n && ws_from(i, next)) i = next;
        if (i >= n) break;
        // Once maxsplit words are collected, the rest becomes one final word. " a b
        // c".split(maxsplit=1) gives ["a", "b  c"], and rsplit(maxsplit=1) gives [" a b", "c"].
        if (int64_t(words.size()) == maxsplit) {
          add_word(i, n);  // the rest keeps its trailing white space
          break;
        }
        size_t j = i;
        while (j < n && !ws_from(j, next)) j = next;
        add_word(i, j);
        i = j;
      }
    } else {
      size_t e = n;
      while (e > 0) {
        while (e > 0 && ws_before(e, next)) e = next;
        if (e == 0) break;
        if (int64_t(words.size()) == maxsplit) {
          add_word(0, e);  // the rest keeps its leading white space
          break;
        }
        size_t j = e;
        while (j > 0 && !ws_before(j, next)) j = next;
        add_word(j, e);
        e = j;
      }
      // Words are collected from the end backwards, so reversing restores text order.
      std::reverse(words.begin(), words.end());
    }
    for (auto& [b, e] : words) {
      tick();
      parts.push_back(make_str(std::string_view(s).substr(b, e - b)));
    }
    return make_list(std::move(parts));
  }
  const std::string& sep = expect_str(*p[0], "split", "sep");
  // With an explicit separator, empty pieces are kept. "a,,b".split(",") gives ["a", "", "b"].
  if (sep.empty()) value_error("empty separator");
  std::vector<std::string_view> pieces;
  std::string_view sv(s);
  TextSearch search(sep, from_right ? TextSearch::backward : TextSearch::forward);
  if (!from_right) {
    size_t pos = 0;
    int64_t count = 0;
    for (;;) {
      tick();
      // After maxsplit matches, the search stops and the remainder becomes the last piece.
      size_t k = count < maxsplit ? search.find(sv, pos) : std::string_view::npos;
      if (k == std::string_view::npos) {
        pieces.push_back(sv.substr(pos));
        break;
      }
      pieces.push_back(sv.substr(pos, k - pos));
      pos = k + sep.size();
      ++count;
    }
  } else {
    size_t end = sv.size();
    int64_t count = 0;
    for (;;) {
      tick();
      size_t k = count < maxsplit ? search.rfind(sv, end) : std::string_view::npos;
      if (k == std::string_view::npos) {
        pieces.push_back(sv.substr(0, end));
        break;
      }
      // Takes the piece after the match, then moves the end back to the match so the next rfind
      // looks only to its left.
      pieces.push_back(sv.substr(k + sep.size(), end - k - sep.size()));
      end = k;
      ++count;
    }
    std::reverse(pieces.begin(), pieces.end());
  }
  // Charges 48 bytes per piece before the strings are built.
  charge(pieces.size() * 48);
  for (auto piece : pieces) parts.push_back(make_str(piece));
  return make_list(std::move(parts));
}
Value m_split(const Value& s, Args& a) {
  return split_impl(s, a, false);
}
Value m_rsplit(const Value& s, Args& a) {
  return split_impl(s, a, true);
}

bool is_line_break(char32_t c) {
  // These are the code points that splitlines treats as line ends.
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E ||
         c == 0x85 || c == 0x2028 || c == 0x2029;
}

Value m_splitlines(const Value& self, Args& a) {
  Opt p[1];
  bind({"splitlines", {"keepends"}, 0, 1}, a, p);
  bool keep = p[0] && truth(*p[0]);
  std::vector<char32_t> cps = code_points(str_text(self));
  std::vector<Value> out;
  size_t i = 0, n = cps.size();
  while (i < n) {
    size_t j = i;
    while (j < n && !is_line_break(cps[j])) ++j;
    size_t eol = j;
    if (j < n) {
      // A "\r\n" pair counts as one line end. "a\r\nb\n" gives ["a", "b"], with no empty last
      // line.
      if (cps[j] == '\r' && j + 1 < n && cps[j + 1] == '\n')
        j += 2;
      else
        ++j;
    }
    // keepends chooses whether the slice ends after the line-end characters or before them.
    out.push_back(make_str(from_code_points(cps, i, keep ? j : eol)));
    i = j;
  }
  return make_list(std::move(out));
}

Value m_join(const Value& self, Args& a) {
  Opt p[1];
  bind({"join", {"iterable"}, 1, 1, false}, a, p);
  std::vector<Value> items = collect(*p[0]);
  std::string out;
  const std::string& sep = str_text(self);
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is(Type::str))
      type_error("sequence item " + std::to_string(i) + ": expected str instance, " +
                 type_name(items[i]) + " found");
    if (i) out += sep;
    out += str_text(items[i]);
    // The size is checked after each item, so a result over kMaxBytes raises a MemoryError partway
    // through.
    if (out.size() > kMaxBytes) memory_error("result too large (over 64 MiB)");
  }
  return make_str(std::move(out));
}

Value m_replace(const Value& self, Args& a) {
  Opt p[3];
  bind({"replace", {"old", "new", "count"}, 2, 3, false}, a, p);
  const std::string& s = str_text(self);
  const std::string& old = expect_str(*p[0], "replace", "argument 1");
  const std::string& rep = expect_str(*p[1], "replace", "argument 2");
  int64_t count = p[2] ? to_index(*p[2]) : -1;
  if (count < 0) count = INT64_MAX;
  std::string out;
  // An empty `old` inserts `rep` before each code point and once at the end, up to count times.
  // "ab".replace("", "-") gives "-a-b-".
  if (old.empty()) {
    std::vector<char32_t> cps = code_points(s);
    int64_t done = 0;
    for (size_t i = 0; i <= cps.size(); ++i) {
      if (done < count) {
        out += rep;
        ++done;
      }
      if (i < cps.size()) append_utf8(out, cps[i]);
      if (out.size() > kMaxBytes) memory_error("result too large (over 64 MiB)");
    }
    return make_str(std::move(out));
  }
  // A count of zero changes nothing and returns the original value.
  if (count == 0) return self;
  TextSearch search(old, TextSearch::forward);
  size_t pos = 0;
  int64_t done = 0;
  while (done < count) {
    size_t k = search.find(s, pos);
    if (k == std::string::npos) break;
    out.append(s, pos, k - pos);
    out += rep;
    pos = k + old.size();
    ++done;
    if (out.size() > kMaxBytes) memory_error("result too large (over 64 MiB)");
  }
  // Appends whatever follows the last replaced match.
  out.append(s, pos, std::string::npos);
  return make_str(std::move(out));
}

Value affix_test(const Value& self, Args& a, const char* name, bool prefix) {
  Opt p[3];
  bind({name, {"prefix", "start", "end"}, 1, 3, false}, a, p);
  const StrObj* o = so(self);
  size_t b0, b1;
  int64_t c0, c1;
  window(o, p[1], p[2], b0, b1, c0, c1);
  std::string_view sv = std::string_view(o->s).substr(b0, b1 - b0);
  if (c0 > int64_t(o->length)) return Value::boolean(false);
  // Each candidate must be a str. A candidate longer than the window fails. Otherwise it is
  // compared against the start or the end of the window.
  auto test = [&](const Value& v) {
    if (!v.is(Type::str))
      type_error(std::string(name) + " first arg must be str or a tuple of str, not " +
                 type_name(v));
    const std::string& x = str_text(v);
    if (x.size() > sv.size()) return false;
    return prefix ? sv.substr(0, x.size()) == x : sv.substr(sv.size() - x.size()) == x;
  };
  // A tuple argument is true as soon as any one of its items matches.
  if (p[0]->is(Type::tuple)) {
    for (const Value& v : p[0]->as<SeqObj>()->items)
      if (test(v)) return Value::boolean(true);
    return Value::boolean(false);
  }
  return Value::boolean(test(*p[0]));
}
Value m_startswith(const Value& s, Args& a) {
  return affix_test(s, a, "startswith", true);
}
Value m_endswith(const Value& s, Args& a) {
  return affix_test(s, a, "endswith", false);
}

int64_t find_impl(const Value& self, Args& a, const char* name, bool from_right) {
  Opt p[3];
  bind({name, {"sub", "start", "end"}, 1, 3, false}, a, p);
  const StrObj* o = so(self);
  const std::string& sub = expect_str(*p[0], name, "argument");
  size_t b0, b1;
  int64_t c0, c1;
  window(o, p[1], p[2], b0, b1, c0, c1);
  // An inverted window or a start past the end finds nothing.
  if (c1 < c0 || (c0 > int64_t(o->length))) return -1;
  std::string_view sv = std::string_view(o->s).substr(b0, b1 - b0);
  size_t k = from_right ? rfind_text(sv, sub) : find_text(sv, sub);
  if (k == std::string_view::npos) return -1;
  // The search works on bytes, so the match offset is turned back into a code point index in the
  // whole text.
  return cp_at(o, b0 + k);
}
Value m_find(const Value& s, Args& a) {
  return Value::integer(find_impl(s, a, "find", false));
}
Value m_rfind(const Value& s, Args& a) {
  return Value::integer(find_impl(s, a, "rfind", true));
}
Value m_index(const Value& s, Args& a) {
  int64_t k = find_impl(s, a, "index", false);
  if (k < 0) value_error("substring not found");
  return Value::integer(k);
}
Value m_rindex(const Value& s, Args& a) {
  int64_t k = find_impl(s, a, "rindex", true);
  if (k < 0) value_error("substring not found");
  return Value::integer(k);
}

Value m_count(const Value& self, Args& a) {
  Opt p[3];
  bind({"count", {"sub", "start", "end"}, 1, 3, false}, a, p);
  const StrObj* o = so(self);
  const std::string& sub = expect_str(*p[0], "count", "argument");
  size_t b0, b1;
  int64_t c0, c1;
  window(o, p[1], p[2], b0, b1, c0, c1);
  if (c1 < c0 || c0 > int64_t(o->length)) return Value::integer(0);
  // An empty substring matches at each position of the window plus once at its end. For "abc" that
  // is 4.
  if (sub.empty()) return Value::integer(c1 - c0 + 1);
  std::string_view sv = std::string_view(o->s).substr(b0, b1 - b0);
  return Value::integer(int64_t(count_text(sv, sub)));
}

Value justify(const Value& self, Args& a, const char* name, char how) {
  Opt p[2];
  bind({name, {"width", "fillchar"}, 1, 2, false}, a, p);
  int64_t width = to_index(*p[0]);
  std::string fill = " ";
  if (p[1]) {
    // The fill must be a str of exactly one code point, though it may be several bytes long.
    if (!p[1]->is(Type::str) || p[1]->as<StrObj>()->length != 1)
      type_error("The fill character must be exactly one character long");
    fill = str_text(*p[1]);
  }
  int64_t len = int64_t(so(self)->length);
  if (width <= len) return self;
  int64_t marg = width - len;
  // Multiplies by the fill's byte length, so a multibyte fill is checked at its real size.
  if (uint64_t(marg) * fill.size() > kMaxBytes) memory_error("result too large (over 64 MiB)");
  // center puts half the margin on the left, plus one when both margin and width are odd. Length 2
  // at width 5 gives margin 3 with left 2. Length 3 at width 6 gives margin 3 with left 1.
  int64_t left = how == 'l' ? 0 : how == 'r' ? marg : marg / 2 + (marg & width & 1);
  std::string out;
  for (int64_t i = 0; i < left; ++i) out += fill;
  out += str_text(self);
  for (int64_t i = 0; i < marg - left; ++i) out += fill;
  return make_str(std::move(out));
}
Value m_center(const Value& s, Args& a) {
  return justify(s, a, "center", 'c');
}
Value m_ljust(const Value& s, Args& a) {
  return justify(s, a, "ljust", 'l');
}
Value m_rjust(const Value& s, Args& a) {
  return justify(s, a, "rjust", 'r');
}

Value m_zfill(const Value& self, Args& a) {
  Opt p[1];
  bind({"zfill", {"width"}, 1, 1, false}, a, p);
  int64_t width = to_index(*p[0]);
  const std::string& s = str_text(self);
  int64_t len = int64_t(so(self)->length);
  if (width <= len) return self;
  if (uint64_t(width) > kMaxBytes) memory_error("result too large (over 64 MiB)");
  std::string out;
  size_t start = 0;
  // A leading sign stays in front of the zeros, so "-42".zfill(5) gives "-0042".
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    out.push_back(s[0]);
    start = 1;
  }
  out.append(size_t(width - len), '0');
  out.append(s, start, std::string::npos);
  return make_str(std::move(out));
}

Value partition_impl(const Value& self, Args& a, bool from_right) {
  Opt p[1];
  bind({from_right ? "rpartition" : "partition", {"sep"}, 1, 1, false}, a, p);
  const std::string& sep = expect_str(*p[0], "partition", "argument");
  if (sep.empty()) value_error("empty separator");
  const std::string& s = str_text(self);
  size_t k = from_right ? rfind_text(s, sep) : find_text(s, sep);
  if (k == std::string::npos) {
    // When the separator is absent, the text lands in the third slot for rpartition and in the
    // first for partition.
    if (from_right) return make_tuple({make_str(""), make_str(""), self});
    return make_tuple({self, make_str(""), make_str("")});
  }
  // The middle item is the separator value itself, not a new string.
  return make_tuple({make_str(s.substr(0, k)), *p[0], make_str(s.substr(k + sep.size()))});
}
Value m_partition(const Value& s, Args& a) {
  return partition_impl(s, a, false);
}
Value m_rpartition(const Value& s, Args& a) {
  return partition_impl(s, a, true);
}

Value m_removeprefix(const Value& self, Args& a) {
  Opt p[1];
  bind({"removeprefix", {"prefix"}, 1, 1, false}, a, p);
  const std::string& x = expect_str(*p[0], "removeprefix", "argument");
  const std::string& s = str_text(self);
  if (s.compare(0, x.size(), x) == 0 && s.size() >= x.size()) return make_str(s.substr(x.size()));
  return self;
}

Value m_removesuffix(const Value& self, Args& a) {
  Opt p[1];
  bind({"removesuffix", {"suffix"}, 1, 1, false}, a, p);
  const std::string& x = expect_str(*p[0], "removesuffix", "argument");
  const std::string& s = str_text(self);
  // An empty suffix returns the text unchanged.
  if (!x.empty() && s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0)
    return make_str(s.substr(0, s.size() - x.size()));
  return self;
}

Value m_format(const Value& self, Args& a) {
  return make_str(format_text(str_text(self), a));
}

Value m_format_map(const Value& self, Args& a) {
  Opt p[1];
  bind({"format_map", {"mapping"}, 1, 1, false}, a, p);
  // Accepts both dict kinds. Only items with str keys become keyword arguments, and other keys are
  // skipped.
  if (!p[0]->is(Type::dict) && !p[0]->is(Type::json_dict))
    type_error(std::string("'") + type_name(*p[0]) + "' object is not subscriptable");
  Args args;
  for (auto& [k, v] : dict_items(*p[0]))
    if (k.is(Type::str)) args.kw.emplace_back(str_text(k), v);
  return make_str(format_text(str_text(self), args));
}

Value m_encode(const Value& self, Args& a) {
  Opt p[2];
  bind({"encode", {"encoding", "errors"}, 0, 2}, a, p);
  // The encoding name is lowercased before it is compared, and the default is "utf-8".
  std::string enc = p[0] ? lower_text(expect_str(*p[0], "encode", "argument 'encoding'")) : "utf-8";
  if (enc == "ascii") {
    // For ascii, any byte at 0x80 or above means a non-ASCII character and raises.
    for (unsigned char c : str_text(self))
      if (c >= 0x80) raise("UnicodeEncodeError", "'ascii' codec can't encode character");
  } else if (enc != "utf-8" && enc != "utf8") {
    raise("LookupError", "unknown encoding: " + enc);
  }
  // The stored text is already UTF-8, so its bytes become the result unchanged.
  return make_bytes(str_text(self));
}

Value m_expandtabs(const Value& self, Args& a) {
  Opt p[1];
  bind({"expandtabs", {"tabsize"}, 0, 1}, a, p);
  int64_t tab = p[0] ? to_index(*p[0]) : 8;
  std::string out;
  int64_t col = 0;
  for (size_t i = 0; i < str_text(self).size();) {
    char32_t c = decode_utf8(str_text(self), i);
    if (c == '\t') {
      if (tab > 0) {
        // A tab pads to the next multiple of tabsize. At column 1 with tabsize 4, that is 3
        // spaces. A tabsize of zero or less removes tabs.
        int64_t n = tab - col % tab;
        if (out.size() + size_t(n) > kMaxBytes) memory_error("result too large (over 64 MiB)");
        out.append(size_t(n), ' ');
        col += n;
      }
    } else {
      append_utf8(out, c);
      // Columns count code points and restart at 0 after "\n" or "\r".
      col = (c == '\n' || c == '\r') ? 0 : col + 1;
    }
  }
  return make_str(std::move(out));
}

// ---- list and tuple

Value seq_index(const Value& self, Args& a) {
  Opt p[3];
  bind({"index", {"value", "start", "stop"}, 1, 3, false}, a, p);
  int64_t len = length(self);
  auto norm = [&](const Opt& v, int64_t d) {
    if (!v) return d;
    int64_t i = to_index(*v);
    // Negative bounds count from the end and are then clamped to [0, len].
    if (i < 0) i = std::max<int64_t>(0, i + len);
    return std::min(i, len);
  };
  int64_t b = norm(p[1], 0), e = norm(p[2], len);
  for (int64_t i = b; i < e; ++i) {
    tick();
    Value item = get_item(self, Value::integer(i));
    // An identity check comes before equality, so an item counts as found even when equal() would
    // say no.
    if (identical(item, *p[0]) || equal(item, *p[0])) return Value::integer(i);
  }
  if (self.is(Type::tuple)) value_error("tuple.index(x): x not in tuple");
  value_error(repr_of(*p[0]) + " is not in list");
}

Value seq_count(const Value& self, Args& a) {
  Opt p[1];
  bind({"count", {"value"}, 1, 1, false}, a, p);
  int64_t n = 0;
  Cursor c(self);
  Value v;
  // Cursor walks the items in order and applies the same identity-or-equality test as index.
  while (c.next(v))
    if (identical(v, *p[0]) || equal(v, *p[0])) ++n;
  return Value::integer(n);
}

Value list_copy(const Value& self, Args& a) {
  bind({"copy", {}, 0, 0}, a, nullptr);
  return make_list(collect(self));
}

// ---- dict

Value dict_get(const Value& self, Args& a) {
  Opt p[2];
  bind({"get", {"key", "default"}, 1, 2, false}, a, p);
  Value out;
  if (dict_lookup(self, *p[0], out)) return out;
  // A missing key without a default gives None.
  return p[1] ? *p[1] : Value();
}

Value dict_view(const Value& self, DictViewObj::Kind kind) {
  // The view holds the dict value itself, not a copy of its items.
  auto* v = new DictViewObj;
  v->dict = self;
  v->kind = kind;
  return Value::heap(Type::dict_view, v);
}
Value dict_keys(const Value& self, Args& a) {
  bind({"keys", {}, 0, 0}, a, nullptr);
  return dict_view(self, DictViewObj::keys);
}
Value dict_values(const Value& self, Args& a) {
  bind({"values", {}, 0, 0}, a, nullptr);
  return dict_view(self, DictViewObj::values);
}
Value dict_items_m(const Value& self, Args& a) {
  bind({"items", {}, 0, 0}, a, nullptr);
  return dict_view(self, DictViewObj::items);
}
Value dict_copy(const Value& self, Args& a) {
  bind({"copy", {}, 0, 0}, a, nullptr);
  Value d = make_dict();
  for (auto& [k, v] : dict_items(self)) dict_put(d, k, v);
  return d;
}
// Receives the iterable of keys as `self`. find_method hides fromkeys from dict values, so this
// entry is reached only through find_type_method.
Value dict_fromkeys(const Value& iterable, Args& a) {
  Opt p[1];
  bind({"fromkeys", {"value"}, 0, 1, false}, a, p);
  Value d = make_dict();
  Cursor c(iterable);
  Value k;
  while (c.next(k)) dict_put(d, k, p[0] ? *p[0] : Value());
  return d;
}

// ---- set

Value set_from(const Value& v) {
  // A set argument is used as is. Any other iterable is first collected into a new set.
  if (v.is(Type::set)) return v;
  Value s = make_set();
  Cursor c(v);
  Value e;
  while (c.next(e)) s.as<SetObj>()->table.put(e, hash_value(e), Value());
  return s;
}

Value set_combine(const Value& self, Args& a, Op op, const char* name) {
  if (!a.kw.empty()) type_error(std::string(name) + "() takes no keyword arguments");
  Value acc = self;
  // With no arguments, the result is a union with an empty set, which makes a separate set.
  if (a.pos.empty()) acc = binary_op(Op::bitor_, self, make_set());
  // The arguments are folded from left to right. s.union(a, b) computes (s | a) | b.
  for (const Value& other : a.pos) acc = binary_op(op, acc, set_from(other));
  return acc;
}
Value set_union(const Value& s, Args& a) {
  return set_combine(s, a, Op::bitor_, "union");
}
Value set_intersection(const Value& s, Args& a) {
  return set_combine(s, a, Op::bitand_, "intersection");
}
Value set_difference(const Value& s, Args& a) {
  return set_combine(s, a, Op::sub, "difference");
}
Value set_symdiff(const Value& self, Args& a) {
  Opt p[1];
  bind({"symmetric_difference", {"other"}, 1, 1, false}, a, p);
  return binary_op(Op::bitxor_, self, set_from(*p[0]));
}
Value set_issubset(const Value& self, Args& a) {
  Opt p[1];
  bind({"issubset", {"other"}, 1, 1, false}, a, p);
  return Value::boolean(compare(self, CmpOp::le, set_from(*p[0])));
}
Value set_issuperset(const Value& self, Args& a) {
  Opt p[1];
  bind({"issuperset", {"other"}, 1, 1, false}, a, p);
  return Value::boolean(compare(self, CmpOp::ge, set_from(*p[0])));
}
Value set_isdisjoint(const Value& self, Args& a) {
  Opt p[1];
  bind({"isdisjoint", {"other"}, 1, 1, false}, a, p);
  // The sets are disjoint when their intersection is empty.
  return Value::boolean(length(binary_op(Op::bitand_, self, set_from(*p[0]))) == 0);
}
Value set_copy(const Value& self, Args& a) {
  bind({"copy", {}, 0, 0}, a, nullptr);
  return binary_op(Op::bitor_, self, make_set());
}

// ---- numbers and bytes

Value int_bit_length(const Value& self, Args& a) {
  bind({"bit_length", {}, 0, 0}, a, nullptr);
  return Value::integer(int64_t(int_bits(self)));
}
Value float_is_integer(const Value& self, Args& a) {
  bind({"is_integer", {}, 0, 0}, a, nullptr);
  // Infinities and NaN give False. Any other value equal to its floor gives True.
  double d = self.as_float();
  return Value::boolean(std::isfinite(d) && d == std::floor(d));
}
Value bytes_decode(const Value& self, Args& a) {
  Opt p[2];
  bind({"decode", {"encoding", "errors"}, 0, 2}, a, p);
  std::string out;
  const std::string& s = self.as<BytesObj>()->s;
  // Each UTF-8 sequence is decoded and re-encoded into the result text.
  for (size_t i = 0; i < s.size();) append_utf8(out, decode_utf8(s, i));
  return make_str(std::move(out));
}

const MethodDesc kStr[] = {
    {"capitalize", "str", m_capitalize},
    {"casefold", "str", m_casefold},
    {"center", "str", m_center},
    {"count", "str", m_count},
    {"encode", "str", m_encode},
    {"endswith", "str", m_endswith},
    {"expandtabs", "str", m_expandtabs},
    {"find", "str", m_find},
    {"format", "str", m_format},
    {"format_map", "str", m_format_map},
    {"index", "str", m_index},
    {"isalnum", "str", m_isalnum},
    {"isalpha", "str", m_isalpha},
    {"isascii", "str", m_isascii},
    {"isdecimal", "str", m_isdecimal},
    {"isdigit", "str", m_isdigit},
    {"isidentifier", "str", m_isidentifier},
    {"islower", "str", m_islower},
    {"isnumeric", "str", m_isnumeric},
    {"isprintable", "str", m_isprintable},
    {"isspace", "str", m_isspace},
    {"istitle", "str", m_istitle},
    {"isupper", "str", m_isupper},
    {"join", "str", m_join},
    {"ljust", "str", m_ljust},
    {"lower", "str", m_lower},
    {"lstrip", "str", m_lstrip},
    {"partition", "str", m_partition},
    {"removeprefix", "str", m_removeprefix},
    {"removesuffix", "str", m_removesuffix},
    {"replace", "str", m_replace},
    {"rfind", "str", m_rfind},
    {"rindex", "str", m_rindex},
    {"rjust", "str", m_rjust},
    {"rpartition", "str", m_rpartition},
    {"rsplit", "str", m_rsplit},
    {"rstrip", "str", m_rstrip},
    {"split", "str", m_split},
    {"splitlines", "str", m_splitlines},
    {"startswith", "str", m_startswith},
    {"strip", "str", m_strip},
    {"swapcase", "str", m_swapcase},
    {"title", "str", m_title},
    {"upper", "str", m_upper},
    {"zfill", "str", m_zfill},
};
const MethodDesc kList[] = {
    {"copy", "list", list_copy}, {"count", "list", seq_count}, {"index", "list", seq_index}};
const MethodDesc kTuple[] = {{"count", "tuple", seq_count}, {"index", "tuple", seq_index}};
const MethodDesc kDict[] = {{"copy", "dict", dict_copy}, {"fromkeys", "dict", dict_fromkeys},
                            {"get", "dict", dict_get},   {"items", "dict", dict_items_m},
                            {"keys", "dict", dict_keys}, {"values", "dict", dict_values}};
const MethodDesc kSet[] = {{"copy", "set", set_copy},
                           {"difference", "set", set_difference},
                           {"intersection", "set", set_intersection},
                           {"isdisjoint", "set", set_isdisjoint},
                           {"issubset", "set", set_issubset},
                           {"issuperset", "set", set_issuperset},
                           {"symmetric_difference", "set", set_symdiff},
                           {"union", "set", set_union}};
const MethodDesc kInt[] = {{"bit_length", "int", int_bit_length}};
const MethodDesc kFloat[] = {{"is_integer", "float", float_is_integer}};
const MethodDesc kBytes[] = {{"decode", "bytes", bytes_decode}};

template <size_t N>
const MethodDesc* find_in(const MethodDesc (&table)[N], std::string_view name) {
  // A linear scan by name that returns the first matching entry, or null when there is none.
  for (const MethodDesc& m : table)
    if (name == m.name) return &m;
  return nullptr;
}

}  // namespace

const MethodDesc* find_method(const Value& self, std::string_view name) {
  switch (self.type()) {
    case Type::str:
      return find_in(kStr, name);
    case Type::list:
    // JSON-backed lists and dicts get the same methods as the plain ones.
    case Type::json_list:
      return find_in(kList, name);
    case Type::tuple:
    // time_record values offer the tuple methods, and booleans offer the int methods.
    case Type::time_record:
      return find_in(kTuple, name);
    case Type::dict:
    case Type::json_dict:
      // fromkeys is not offered on dict values, only on the dict type.
      return name == "fromkeys" ? nullptr : find_in(kDict, name);
    case Type::set:
      return find_in(kSet, name);
    case Type::boolean:
    case Type::int_:
    case Type::bigint:
      return find_in(kInt, name);
    case Type::float_:
      return find_in(kFloat, name);
    case Type::bytes:
      return find_in(kBytes, name);
    default:
      return nullptr;
  }
}

// Looks up methods by type tag. Bytes has no case here, so it yields null.
const MethodDesc* find_type_method(TypeTag type, std::string_view name) {
  switch (type) {
    case TypeTag::str:
      return find_in(kStr, name);
    case TypeTag::list:
      return find_in(kList, name);
    case TypeTag::tuple:
      return find_in(kTuple, name);
    case TypeTag::dict:
      return find_in(kDict, name);
    case TypeTag::set:
      return find_in(kSet, name);
    case TypeTag::int_:
      return find_in(kInt, name);
    case TypeTag::float_:
      return find_in(kFloat, name);
    default:
      return nullptr;
  }
}

}  // namespace wendral::expr
