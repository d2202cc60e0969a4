/*
 * Writes Json values as JSON text in Python's json.dumps manner and reads JSON text back with a
 * recursive-descent parser. dumps_to fixes the separators from DumpOptions and lets a Writer walk
 * the value recursively, sending strings through append_json_string and finite doubles through
 * float_repr. Parser keeps a cursor into the text and per-depth scratch vectors, accepts a leading
 * byte-order mark and the NaN/Infinity words, and lets a repeated key keep its first place with
 * its last value. Every parse failure is a Json::parse_error carrying a 1-based byte offset, which
 * try_parse_json turns into an empty optional.
 */
#include "infra/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "infra/encoding.h"
#include "infra/json_values.h"
#include "infra/utf8.h"

namespace wendral {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned cp) {
  out += "\\u";
  out.push_back(kHex[(cp >> 12) & 0xF]);
  out.push_back(kHex[(cp >> 8) & 0xF]);
  out.push_back(kHex[(cp >> 4) & 0xF]);
  out.push_back(kHex[cp & 0xF]);
}

// Holds references to the options and the output; dumps_to fills item_sep and key_sep before the
// first write, and every nested call appends to the same string.
struct Writer {
  const DumpOptions& options;
  std::string& out;
  std::string item_sep;
  std::string key_sep;

  // Only called when options.indent has a value; with indent 4 at depth 2 it writes a line break
  // and 8 spaces.
  void newline(int depth) {
    out.push_back('\n');
    out.append(static_cast<size_t>(*options.indent) * depth, ' ');
  }

  void write(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::null:
      // A discarded value, as left by a failed filtered parse, prints as null rather than aborting
      // the dump.
      case Json::value_t::discarded:
        out += "null";
        return;
      case Json::value_t::binary:
        write_binary(v);
        return;
      case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::number_integer:
        // std::to_string is exact over the whole int64 and uint64 ranges, so integers never pass
        // through a double.
        out += std::to_string(v.get<int64_t>());
        return;
      case Json::value_t::number_unsigned:
        out += std::to_string(v.get<uint64_t>());
        return;
      case Json::value_t::number_float: {
        double d = v.get<double>();
        // non_finite_as_null is tested first, so it wins over the NaN/Infinity words; without it
        // the output is not strict JSON, though this file's parser reads those words back.
        if (!std::isfinite(d) && options.non_finite_as_null) {
          out += "null";
        } else if (std::isnan(d)) {
          out += "NaN";
        } else if (std::isinf(d)) {
          out += d > 0 ? "Infinity" : "-Infinity";
        } else {
          out += float_repr(d);
        }
        return;
      }
      case Json::value_t::string:
        append_json_string(out, v.get_ref<const std::string&>(), options.ensure_ascii);
        return;
      case Json::value_t::array:
        write_array(v, depth);
        return;
      case Json::value_t::object:
        write_object(v, depth);
        return;
    }
  }

  // Binary values carry big integers and opaque handles; a big integer is written as bare digits
  // or, with bigint_as_string, as a quoted string, an opaque handle as its quoted display text,
  // and any other binary value as null.
  void write_binary(const Json& v) {
    if (is_bigint(v) && options.bigint_as_string) {
      append_json_string(out, bigint_text(v), false);
    } else if (is_bigint(v)) {
      out += bigint_text(v);
    } else if (is_opaque(v)) {
      append_json_string(out, opaque_display_text(v), options.ensure_ascii);
    } else {
      out += "null";
    }
  }

  void write_array(const Json& v, int depth) {
    // Empty containers stay [] even when indenting, so no lone line break is written between the
    // brackets.
    if (v.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      // The separator comes before the line break, so with an indent each comma ends the previous
      // line.
      if (!first) out += item_sep;
      first = false;
      if (options.indent) newline(depth + 1);
      write(item, depth + 1);
    }
    // The closing bracket goes on its own line at the parent's depth.
    if (options.indent) newline(depth);
    out.push_back(']');
  }

  void write_member(const std::string& key, const Json& value, int depth, bool& first) {
    if (!first) out += item_sep;
    first = false;
    if (options.indent) newline(depth + 1);
    append_json_string(out, key, options.ensure_ascii);
    out += key_sep;
    write(value, depth + 1);
  }

  void write_object(const Json& v, int depth) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    if (options.sort_keys) {
      // Sorts pointers to the members rather than the members themselves, by plain byte order of
      // the keys; the stable sort keeps equal keys in their stored order.
      std::vector<const std::pair<const std::string, Json>*> members;
      members.reserve(v.size());
      for (const auto& member : v.get_ref<const Json::object_t&>()) members.push_back(&member);
      std::stable_sort(members.begin(), members.end(),
                       [](auto* a, auto* b) { return a->first < b->first; });
      for (auto* member : members) write_member(member->first, member->second, depth, first);
    } else {
      for (const auto& member : v.get_ref<const Json::object_t&>()) {
        write_member(member.first, member.second, depth, first);
      }
    }
    if (options.indent) newline(depth);
    out.push_back('}');
  }
};

}  // namespace

void append_json_string(std::string& out, std::string_view text, bool ensure_ascii) {
  out.push_back('"');
  size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      ++pos;
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          // Python escapes DEL only when it escapes everything outside printable ASCII.
          if (c < 0x20 || (c == 0x7F && ensure_ascii)) {
            append_u_escape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      continue;
    }
    char32_t cp = decode_utf8(text, pos);
    if (!ensure_ascii) {
      append_utf8(out, cp);
    } else if (cp < 0x10000) {
      append_u_escape(out, cp);
    } else {
      char32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 | (v >> 10));
      append_u_escape(out, 0xDC00 | (v & 0x3FF));
    }
  }
  out.push_back('"');
}

// Produces Python's repr of a double: to_chars in scientific form without a precision yields the
// shortest digits that read back to the same value, and the digits are then placed by the decimal
// exponent. Zero gives "0e+00", digits "0", decimal point at 1, hence "0.0".
std::string float_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  // Plain notation for points from -3 to 16: 123.45 is digits 12345 with point 3, giving "123.45";
  // 0.0001 has point -3, giving "0.0001"; 1e15 has point 16, giving 1 and 15 zeros then ".0"; 1e16
  // and 1e-05 fall through to exponent form.
  const int decpt = exp + 1;  // position of the decimal point within `digits`
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-decpt), '0');
      out += digits;
    } else if (static_cast<size_t>(decpt) >= digits.size()) {
      out += digits;
      out.append(static_cast<size_t>(decpt) - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<size_t>(decpt));
      out.push_back('.');
      out += digits.substr(static_cast<size_t>(decpt));
    }
    return out;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  char exp_buf[16];
  // The exponent always has a sign and at least two digits, as in "1e+16" or "1e-05".
  std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  out += exp_buf;
  return out;
}

// Appends to `out` without clearing it. The default item separator drops its space when indenting,
// so that no line ends in a trailing blank.
void dumps_to(std::string& out, const Json& value, const DumpOptions& options) {
  Writer w{options, out, {}, {}};
  w.item_sep = options.item_separator.value_or(options.indent ? "," : ", ");
  w.key_sep = options.key_separator.value_or(": ");
  w.write(value, 0);
}

std::string dumps(const Json& value, const DumpOptions& options) {
  std::string out;
  dumps_to(out, value, options);
  return out;
}

namespace {

// Nesting deeper than this is refused, so that no document can exhaust the stack of the
// recursive walks that every layer makes over values (this parser's own included).
constexpr int kMaxJsonDepth = 1000;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A recursive-descent reader of JSON text. Containers are gathered in per-depth scratch vectors
// and moved into their Json once complete, so no member is copied when a vector grows.
class Parser {
 public:
  explicit Parser(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  Json document() {
    // A UTF-8 byte-order mark at the very start is skipped; anywhere else those bytes are an
    // error.
    if (end_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") p_ += 3;
    skip_ws();
    Json v = value(0);
    skip_ws();
    if (p_ != end_) fail("extra data after the JSON value");
    return v;
  }

 private:
  using Member = std::pair<std::string, Json>;

  // The error's position is the cursor's byte offset plus one, so a failure at the first byte
  // reports 1.
  [[noreturn]] void fail(const std::string& what) const {
    throw Json::parse_error::create(101, static_cast<std::size_t>(p_ - begin_) + 1, what, nullptr);
  }

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool consume(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // `depth` counts the containers around the value; an object or array opens one level deeper.
  Json value(int depth) {
    if (p_ == end_) fail("unexpected end of input; expected a value");
    switch (*p_) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"': {
        ++p_;
        std::string text;
        string_into(text);
        return Json(std::move(text));
      }
      case 't':
        if (consume("true")) return true;
        break;
      case 'f':
        if (consume("false")) return false;
        break;
      case 'n':
        if (consume("null")) return nullptr;
        break;
      case 'N':
        if (consume("NaN")) return std::numeric_limits<double>::quiet_NaN();
        break;
      case 'I':
        if (consume("Infinity")) return std::numeric_limits<double>::infinity();
        break;
      case '-':
        // A minus sign starts either -Infinity or an ordinary number.
        if (consume("-Infinity")) return -std::numeric_limits<double>::infinity();
        return number();
      default:
        if (is_digit(*p_)) return number();
        break;
    }
    fail("invalid literal; expected a value");
  }

  // Refuses more than 1000 levels, then grows both scratch deques so that index depth-1 exists for
  // the container being opened.
  void enter(int depth) {
    if (depth > kMaxJsonDepth) fail("nesting deeper than 1000 levels");
    if (static_cast<std::size_t>(depth) > arrays_.size()) {
      arrays_.resize(static_cast<std::size_t>(depth));
      members_.resize(static_cast<std::size_t>(depth));
    }
    ++p_;  // the opening bracket
    skip_ws();
  }

  Json array(int depth) {
    enter(depth);
    Json out(Json::value_t::array);
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return out;
    }
    // The scratch vector of this depth: nested containers use deeper slots, so recursive value()
    // calls leave it alone, and sibling containers at the same depth reuse it after it has been
    // cleared.
    std::vector<Json>& items = arrays_[static_cast<std::size_t>(depth - 1)];
    items.clear();
    while (true) {
      skip_ws();
      items.push_back(value(depth));
      skip_ws();
      if (p_ == end_) fail("unexpected end of input; expected ',' or ']'");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') fail("expected ',' or ']' after an array element");
      ++p_;
      break;
    }
    // Only once the array is complete are its items moved into the Json, reserved to the exact
    // count.
    auto& array = out.get_ref<Json::array_t&>();
    array.reserve(items.size());
    for (Json& item : items) array.push_back(std::move(item));
    items.clear();
    return out;
  }

  Json object(int depth) {
    enter(depth);
    Json out(Json::value_t::object);
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return out;
    }
    std::vector<Member>& members = members_[static_cast<std::size_t>(depth - 1)];
    members.clear();
    while (true) {
      skip_ws();
      if (p_ == end_ || *p_ != '"') fail("expected a property name enclosed in double quotes");
      ++p_;
      std::string key;
      string_into(key);
      skip_ws();
      if (p_ == end_ || *p_ != ':') fail("expected ':' after a property name");
      ++p_;
      skip_ws();
      Json item = value(depth);
      members.emplace_back(std::move(key), std::move(item));
      skip_ws();
      if (p_ == end_) fail("unexpected end of input; expected ',' or '}'");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') fail("expected ',' or '}' after an object member");
      ++p_;
      break;
    }
    // Repeated keys are merged before the object is built, so the object never holds two members
    // with one key.
    merge_repeated_keys(members);
    auto& object = out.get_ref<Json::object_t&>();
    object.reserve(members.size());
    for (Member& member : members)
      object.emplace_back(std::move(member.first), std::move(member.second));
    members.clear();
    return out;
  }

  // A repeated key keeps the place of its first appearance and the value of its last, as a
  // Python dict built from the pairs in order would.
  static void merge_repeated_keys(std::vector<Member>& members) {
    // Up to 8 members a pairwise scan finds a repeat without allocating; larger objects use a hash
    // set of views into the members' keys, which stay valid because `members` is not changed
    // during the check.
    if (members.size() < 2) return;
    bool repeated = false;
    if (members.size() <= 8) {
      for (std::size_t i = 1; i < members.size() && !repeated; ++i) {
        for (std::size_t j = 0; j < i && !repeated; ++j)
          repeated = members[i].first == members[j].first;
      }
    } else {
      std::unordered_set<std::string_view> seen;
      seen.reserve(members.size());
      for (const Member& member : members) {
        if (!seen.insert(member.first).second) {
          repeated = true;
          break;
        }
      }
    }
    if (!repeated) return;
    std::vector<Member> merged;
    std::unordered_map<std::string, std::size_t> position;
    for (Member& member : members) {
      // Maps each key to its index in `merged`: {"a":1,"b":2,"a":3} becomes [("a",3),("b",2)].
      auto [it, added] = position.try_emplace(member.first, merged.size());
      if (added) {
        merged.push_back(std::move(member));
      } else {
        merged[it->second].second = std::move(member.second);
      }
    }
    members = std::move(merged);
  }

  // Reads a string's content up to and past its closing quote into `out`.
  void string_into(std::string& out) {
    // Runs of plain printable ASCII are appended in one piece; the loop stops at a quote, a
    // backslash, a control byte or a non-ASCII byte and deals with that one separately.
    while (true) {
      const char* run = p_;
      while (p_ != end_) {
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) fail("unexpected end of input inside a string");
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return;
      }
      if (c == '\\') {
        escape_into(out);
      } else if (c < 0x20) {
        fail("invalid control character inside a string");
      } else {
        utf8_sequence_into(out);
      }
    }
  }

  void escape_into(std::string& out) {
    ++p_;  // the backslash
    if (p_ == end_) fail("unexpected end of input inside a string");
    char e = *p_++;
    switch (e) {
      case '"':
        out.push_back('"');
        return;
      case '\\':
        out.push_back('\\');
        return;
      case '/':
        out.push_back('/');
        return;
      case 'b':
        out.push_back('\b');
        return;
      case 'f':
        out.push_back('\f');
        return;
      case 'n':
        out.push_back('\n');
        return;
      case 'r':
        out.push_back('\r');
        return;
      case 't':
        out.push_back('\t');
        return;
      case 'u':
        break;
      default:
        // The cursor backs up so that the reported position is that of the bad escape letter.
        --p_;
        fail("invalid escape inside a string");
    }
    char32_t cp = hex4();
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
        const char* mark = p_;
        p_ += 2;
        char32_t low = hex4();
        if (low >= 0xDC00 && low <= 0xDFFF) {
          append_utf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
          return;
        }
        // The cursor returns to the second escape, which is then read on its own by the next loop
        // of string_into.
        p_ = mark;  // not a pair: the next escape stands on its own
      }
      cp = 0xFFFD;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    append_utf8(out, cp);
  }

  char32_t hex4() {
    // Fails unless four hex digits follow, taking each digit's value from hex_digit_value.
    if (end_ - p_ < 4) fail("invalid \\u escape");
    char32_t cp = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hex_digit_value(p_[i]);
      if (d < 0) fail("invalid \\u escape");
      cp = cp * 16 + static_cast<char32_t>(d);
    }
    p_ += 4;
    return cp;
  }

  // Copies one well-formed multi-byte UTF-8 sequence (no overlongs, no surrogates, at most
  // U+10FFFF).
  void utf8_sequence_into(std::string& out) {
    const auto* u = reinterpret_cast<const unsigned char*>(p_);
    std::size_t left = static_cast<std::size_t>(end_ - p_);
    auto cont = [&](std::size_t i) { return i < left && (u[i] & 0xC0) == 0x80; };
    std::size_t n = 0;
    // Lead bytes C0, C1, F5 to FF and stray continuation bytes leave n at 0. The second-byte
    // ranges after E0, ED, F0 and F4 are what rule out overlong forms, surrogates and code points
    // above U+10FFFF.
    if (u[0] >= 0xC2 && u[0] <= 0xDF) {
      n = cont(1) ? 2 : 0;
    } else if (u[0] >= 0xE0 && u[0] <= 0xEF) {
      // `left > 1` is checked before u[1] is read, so a sequence cut off at the end of the text
      // fails instead of reading past it.
      bool second_ok = left > 1 && (u[0] == 0xE0   ? u[1] >= 0xA0 && u[1] <= 0xBF
                                    : u[0] == 0xED ? u[1] >= 0x80 && u[1] <= 0x9F
                                                   : (u[1] & 0xC0) == 0x80);
      n = second_ok && cont(2) ? 3 : 0;
    } else if (u[0] >= 0xF0 && u[0] <= 0xF4) {
      bool second_ok = left > 1 && (u[0] == 0xF0   ? u[1] >= 0x90 && u[1] <= 0xBF
                                    : u[0] == 0xF4 ? u[1] >= 0x80 && u[1] <= 0x8F
                                                   : (u[1] & 0xC0) == 0x80);
      n = second_ok && cont(2) && cont(3) ? 4 : 0;
    }
    if (n == 0) fail("invalid UTF-8 byte inside a string");
    out.append(p_, n);
    p_ += n;
  }

  // Follows JSON's number grammar: no plus sign, no bare dot, and a leading 0 ends the integer
  // part, so "012" reads 0 and the caller then fails on the "12" that is left.
  Json number() {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_ || !is_digit(*p_)) fail("invalid number; expected a digit");
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) fail("invalid number; expected a digit after '.'");
      while (p_ != end_ && is_digit(*p_)) ++p_;
      is_float = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) fail("invalid number; expected a digit in the exponent");
      while (p_ != end_ && is_digit(*p_)) ++p_;
      is_float = true;
    }
    std::string_view text(start, static_cast<std::size_t>(p_ - start));
    if (!is_float) return integer(text);
    double d = 0;
    auto result = std::from_chars(text.data(), text.data() + text.size(), d);
    // from_chars leaves `d` unset when the value is out of range; strtod then gives infinity for
    // "1e400" and zero or a denormal for a tiny value.
    if (result.ec == std::errc::result_out_of_range) {
      // Too large is an infinity and too small a zero, as Python's float() has them.
      d = std::strtod(std::string(text).c_str(), nullptr);
    }
    return d;
  }

  static Json integer(std::string_view text) {
    bool negative = text.front() == '-';
    std::string_view digits = negative ? text.substr(1) : text;
    // 18 digits reach at most 999,999,999,999,999,999, below int64's maximum of about 9.22e18, so
    // neither the loop nor the negation can overflow; longer texts go to make_integer.
    if (digits.size() <= 18) {  // fits int64 whatever the digits
      std::int64_t v = 0;
      for (char c : digits) v = v * 10 + (c - '0');
      return negative ? -v : v;
    }
    return make_integer(text);
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  // One scratch vector per depth; a deque, so that growing it keeps outer levels' references.
  std::deque<std::vector<Json>> arrays_;
  std::deque<std::vector<Member>> members_;
};

}  // namespace

Json parse_json(std::string_view text) {
  Parser parser(text);
  return parser.document();
}

std::optional<Json> try_parse_json(std::string_view text) {
  try {
    return parse_json(text);
  } catch (const Json::parse_error&) {
    return std::nullopt;
  }
}

}  // namespace wendral
