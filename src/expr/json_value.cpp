/*
 * Decodes JSON text with Reader, a recursive-descent parser advancing one position over a
 * string_view, and encodes Values with Writer, which appends to one output string under
 * JsonDumpOptions. Both raise RecursionError past 1000 levels of nesting and call tick for each
 * value. The reader also accepts NaN, Infinity and -Infinity and reports errors as JSONDecodeError
 * with line, column and character position; the writer checks output size before each value and
 * hands unsupported values to default_fn when one is set.
 */
#include "expr/json_value.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "expr/call.h"
#include "expr/error.h"
#include "expr/ints.h"
#include "expr/repr.h"
#include "infra/json.h"
#include "infra/utf8.h"

namespace wendral::expr {

namespace {

constexpr int kMaxNesting = 1000;

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  Value document() {
    skip_ws();
    Value v = value(0);
    skip_ws();
    // Anything but whitespace after the top value is "Extra data", which is also where "012" and
    // "1." end.
    if (i_ != s_.size()) fail("Extra data", i_);
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& what, size_t at) {
    size_t line = 1, col = 1, chars = 0;
    for (size_t k = 0; k < at && k < s_.size(); ++k) {
      unsigned char c = static_cast<unsigned char>(s_[k]);
      if ((c & 0xC0) == 0x80) continue;
      ++chars;
      if (c == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    raise("JSONDecodeError", what + ": line " + std::to_string(line) + " column " +
                                 std::to_string(col) + " (char " + std::to_string(chars) + ")");
  }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }

  bool literal(std::string_view word) {
    // substr clamps at the end, so a truncated word such as "tru" just fails to match.
    if (s_.substr(i_, word.size()) == word) {
      i_ += word.size();
      return true;
    }
    return false;
  }

  Value value(int depth) {
    if (depth > kMaxNesting)
      raise("RecursionError", "maximum recursion depth exceeded while decoding a JSON document");
    tick();
    if (i_ >= s_.size()) fail("Expecting value", i_);
    char c = s_[i_];
    switch (c) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"':
        return make_str(string());
      default:
        break;
    }
    // Literals come before numbers so "-Infinity" is not taken for a malformed negative number;
    // fail never returns, so control never runs off the end.
    if (literal("null")) return Value();
    if (literal("true")) return Value::boolean(true);
    if (literal("false")) return Value::boolean(false);
    if (literal("NaN")) return Value::real(NAN);
    if (literal("Infinity")) return Value::real(INFINITY);
    if (literal("-Infinity")) return Value::real(-INFINITY);
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    fail("Expecting value", i_);
  }

  Value number() {
    size_t start = i_;
    if (s_[i_] == '-') ++i_;
    if (i_ >= s_.size() || !(s_[i_] >= '0' && s_[i_] <= '9')) fail("Expecting value", start);
    // A leading zero stands alone: "012" is read as 0, leaving "12" to the caller.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    bool is_float = false;
    // A fraction needs a digit right after '.', an exponent a digit after its optional sign;
    // otherwise the '.' or 'e' stays unread, so "1e" ends at '1'.
    if (i_ + 1 < s_.size() && s_[i_] == '.' && s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9') {
      is_float = true;
      i_ += 2;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      size_t k = i_ + 1;
      if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) ++k;
      if (k < s_.size() && s_[k] >= '0' && s_[k] <= '9') {
        is_float = true;
        i_ = k;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      }
    }
    std::string text(s_.substr(start, i_ - start));
    // Only a fraction or exponent makes a float; integers go through int_parse and stay exact at
    // any size up to its limits.
    if (is_float) return Value::real(std::strtod(text.c_str(), nullptr));
    return int_parse(text, 10, text);
  }

  std::string string() {
    size_t start = i_++;
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) fail("Unterminated string starting at", start);
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      // Bytes other than escapes are copied unchanged, but raw control bytes below 0x20 must be
      // escaped.
      if (c < 0x20) fail("Invalid control character at", i_);
      if (c != '\\') {
        out.push_back(char(c));
        ++i_;
        continue;
      }
      if (i_ + 1 >= s_.size()) fail("Unterminated string starting at", start);
      char e = s_[i_ + 1];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          uint32_t cp = hex4(i_ + 2);
          i_ += 6;
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
            uint32_t lo = hex4(i_ + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              i_ += 6;
            }
          }
          append_utf8(out, char32_t(cp));
          // i_ already passed the escape, so the shared advance by 2 is skipped.
          continue;
        }
        default:
          fail("Invalid \\escape", i_);
      }
      i_ += 2;
    }
  }

  uint32_t hex4(size_t at) {
    // at - 1 is the 'u', so errors point at the escape.
    if (at + 4 > s_.size()) fail("Invalid \\uXXXX escape", at - 1);
    uint32_t v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      char c = s_[k];
      int d = c >= '0' && c <= '9'                     ? c - '0'
              : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                       : -1;
      if (d < 0) fail("Invalid \\uXXXX escape", at - 1);
      v = v * 16 + uint32_t(d);
    }
    return v;
  }

  Value array(int depth) {
    ++i_;
    std::vector<Value> items;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return make_list(std::move(items));
    }
    for (;;) {
      skip_ws();
      items.push_back(value(depth + 1));
      // Each 1024 items another block of Value storage goes to charge, so a long array is
      // accounted for while read.
      if ((items.size() & 1023) == 0) charge(1024 * sizeof(Value));
      skip_ws();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return make_list(std::move(items));
      }
      fail("Expecting ',' delimiter", i_);
    }
  }

  Value object(int depth) {
    ++i_;
    Value d = make_dict();
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return d;
    }
    for (;;) {
      skip_ws();
      if (i_ >= s_.size() || s_[i_] != '"')
        fail("Expecting property name enclosed in double quotes", i_);
      Value key = make_str(string());
      skip_ws();
      if (i_ >= s_.size() || s_[i_] != ':') fail("Expecting ':' delimiter", i_);
      ++i_;
      skip_ws();
      Value v = value(depth + 1);
      dict_put(d, key, v);
      skip_ws();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        skip_ws();
        // After a comma a key must follow, so {"a": 1,} fails here; "[1,]" fails in value instead.
        if (i_ >= s_.size() || s_[i_] != '"')
          fail("Expecting property name enclosed in double quotes", i_);
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return d;
      }
      fail("Expecting ',' delimiter", i_);
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

class Writer {
 public:
  explicit Writer(const JsonDumpOptions& o) : o_(o) {}

  void write(std::string& out, const Value& v, int level) {
    tick();
    if (level > kMaxNesting)
      raise("RecursionError", "maximum recursion depth exceeded while encoding a JSON object");
    // Checked before each value, not after, so the output may pass kMaxBytes by what the last
    // value adds.
    if (out.size() > kMaxBytes) memory_error("result too large (over 64 MiB)");
    switch (v.type()) {
      case Type::none:
        out += "null";
        return;
      case Type::boolean:
        out += v.as_bool() ? "true" : "false";
        return;
      case Type::int_:
      case Type::bigint:
        int_to_string(out, v);
        return;
      case Type::float_:
        write_float(out, v.as_float());
        return;
      case Type::str:
        append_json_string(out, str_text(v), o_.ensure_ascii);
        return;
      case Type::list:
      case Type::tuple:
      case Type::json_list:
        write_array(out, v, level);
        return;
      case Type::dict:
      case Type::json_dict:
        write_object(out, v, level);
        return;
      default:
        break;
    }
    if (!o_.default_fn.is_none()) {
      // default_fn's result goes one level deeper, so a default that keeps returning unsupported
      // values ends in RecursionError.
      write(out, call_value(o_.default_fn, {v}), level + 1);
      return;
    }
    type_error(std::string("Object of type ") + type_name(v) + " is not JSON serializable");
  }

 private:
  void write_float(std::string& out, double d) {
    if (!std::isfinite(d)) {
      // Non-finite floats become the literals the reader accepts, only with allow_nan.
      if (!o_.allow_nan) value_error("Out of range float values are not JSON compliant");
      out += std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity";
      return;
    }
    out += float_text(d);
  }

  void newline(std::string& out, int level) {
    out.push_back('\n');
    // indent is optional; each level repeats its text once.
    for (int i = 0; i < level; ++i) out += *o_.indent;
  }

  void write_array(std::string& out, const Value& v, int level) {
    std::vector<Value> items = collect(v);
    if (items.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    for (size_t i = 0; i < items.size(); ++i) {
      // The separator precedes the newline, so with indentation each comma ends a line.
      if (i) out += o_.item_separator;
      if (o_.indent) newline(out, level + 1);
      write(out, items[i], level + 1);
    }
    if (o_.indent) newline(out, level);
    out.push_back(']');
  }

  void write_object(std::string& out, const Value& v, int level) {
    std::vector<std::pair<Value, Value>> items = dict_items(v);
    if (items.empty()) {
      out += "{}";
      return;
    }
    // Keys are sorted as their original values, before conversion to text; the stable sort keeps
    // equal keys in order.
    if (o_.sort_keys)
      std::stable_sort(items.begin(), items.end(),
                       [](const auto& a, const auto& b) { return less(a.first, b.first); });
    out.push_back('{');
    bool first = true;
    for (auto& [k, val] : items) {
      std::string key;
      // Non-string keys become their JSON text, so True becomes "true" and 3 becomes "3"; a float
      // key goes through write_float and so needs allow_nan when not finite.
      if (k.is(Type::str))
        key = str_text(k);
      else if (k.is(Type::boolean))
        key = k.as_bool() ? "true" : "false";
      else if (k.is_none())
        key = "null";
      else if (k.is_int())
        key = int_to_string(k);
      else if (k.is(Type::float_)) {
        std::string f;
        write_float(f, k.as_float());
        key = f;
      } else if (o_.skipkeys) {
        // Skipped keys are why `first`, not the position, decides on a separator.
        continue;
      } else {
        type_error(std::string("keys must be str, int, float, bool or None, not ") + type_name(k));
      }
      if (!first) out += o_.item_separator;
      first = false;
      if (o_.indent) newline(out, level + 1);
      append_json_string(out, key, o_.ensure_ascii);
      out += o_.key_separator;
      write(out, val, level + 1);
    }
    if (o_.indent) newline(out, level);
    out.push_back('}');
  }

  // Held by reference, so the options must outlive the Writer, as in json_dumps.
  const JsonDumpOptions& o_;
};

}  // namespace

Value json_loads(std::string_view text) {
  Reader r(text);
  return r.document();
}

std::string json_dumps(const Value& v, const JsonDumpOptions& options) {
  std::string out;
  Writer w(options);
  w.write(out, v, 0);
  return out;
}

}  // namespace wendral::expr
