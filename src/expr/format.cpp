/*
 * Formats expression values as text in three ways: the format-spec mini-language in format_value,
 * brace templates in format_text, and printf-style directives in percent_format. Each spec is
 * parsed into a Layout. format_int, format_float or the string branch then produce digits or text.
 * finish_number and pad add the sign, prefix, grouping and fill needed to reach the width. Large
 * allocations are passed to charge, and each replacement field or directive calls tick. Results
 * longer than kMaxBytes raise a memory error.
 */
#include "expr/format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "expr/error.h"
#include "expr/ints.h"
#include "expr/repr.h"
#include "infra/utf8.h"

namespace wendral::expr {

namespace {

// Parsed spec where zero or -1 means "not given": align, sign, grouping and type are 0, width and
// precision are -1, and fill is one space. fill is a string because it may hold one multi-byte
// UTF-8 character.
struct Layout {
  std::string fill = " ";
  char align = 0;
  char sign = 0;
  bool z = false;
  bool alt = false;
  bool zero = false;
  int64_t width = -1;
  char grouping = 0;
  int64_t precision = -1;
  char type = 0;
};

// Counts code points by counting bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é"
// (two bytes) counts 1. Widths therefore measure characters, not bytes.
size_t cp_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool is_align(char c) {
  return c == '<' || c == '>' || c == '=' || c == '^';
}

// Reads decimal digits starting at i and leaves i just past them, returning 0 if there are none.
// It raises as soon as the value exceeds kMaxBytes, so a width or precision can never overflow
// int64 or exceed the output cap.
int64_t read_number(std::string_view s, size_t& i) {
  int64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + (s[i++] - '0');
    if (v > int64_t(kMaxBytes)) memory_error("format width or precision too large");
  }
  return v;
}

// Parses [[fill]align][sign][z][#][0][width][grouping][.precision][type], with every part optional
// and in that order. A fill is taken only when an align character follows the first character. For
// example, "*^10" gives fill "*", align '^' and width 10, while "^10" keeps the default space
// fill. Any characters after the type raise an error.
Layout parse_layout(std::string_view s, const char* type_for_errors) {
  Layout layout;
  size_t i = 0;
  size_t first_end = 0;
  // decode_utf8 moves first_end past one whole character, so a multi-byte fill is kept intact.
  if (!s.empty()) decode_utf8(s, first_end);
  if (first_end < s.size() && is_align(s[first_end])) {
    layout.fill = std::string(s.substr(0, first_end));
    layout.align = s[first_end];
    i = first_end + 1;
  } else if (!s.empty() && is_align(s[0])) {
    layout.align = s[0];
    i = 1;
  }
  if (i < s.size() && (s[i] == '+' || s[i] == '-' || s[i] == ' ')) layout.sign = s[i++];
  if (i < s.size() && s[i] == 'z') {
    layout.z = true;
    ++i;
  }
  if (i < s.size() && s[i] == '#') {
    layout.alt = true;
    ++i;
  }
  if (i < s.size() && s[i] == '0') {
    layout.zero = true;
    ++i;
  }
  if (i < s.size() && s[i] >= '0' && s[i] <= '9') layout.width = read_number(s, i);
  if (i < s.size() && (s[i] == ',' || s[i] == '_')) layout.grouping = s[i++];
  if (i < s.size() && (s[i] == ',' || s[i] == '_')) value_error("Cannot specify both ',' and '_'.");
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || s[i] < '0' || s[i] > '9')
      value_error("Format specifier missing precision");
    layout.precision = read_number(s, i);
  }
  if (i < s.size()) layout.type = s[i++];
  if (i < s.size()) value_error("Invalid format specifier");
  // The '0' flag without an explicit align means zeros placed between the sign and the digits. For
  // example, "05d" of -3 gives "-0003".
  if (layout.zero && layout.align == 0) {
    layout.fill = "0";
    layout.align = '=';
    if (layout.width < 0) layout.width = 0;
  }
  (void)type_for_errors;
  return layout;
}

// Inserts sep every `every` digits, counting from the right. The function builds a string of the
// final length n + (n-1)/group that is full of separators, then copies each group of digits into
// place from the end. For "1234567" with group 3, the length is 9 and the groups "567", "234" and
// "1" give "1,234,567".
std::string group_digits(const std::string& digits, char sep, int every) {
  size_t n = digits.size(), group = size_t(every);
  // Without a separator, or with n ≤ group, no separator is needed; this check also keeps n = 0
  // away from (n - 1).
  if (!sep || n <= group) return digits;
  // Separators everywhere, then the groups of digits copied in between, from the right.
  std::string out(n + (n - 1) / group, sep);
  for (size_t src = n, dst = out.size(); src > 0; --dst) {
    size_t k = std::min(group, src);
    src -= k;
    dst -= k;
    out.replace(dst, k, digits, src, k);
    if (dst == 0) break;
  }
  return out;
}

// sign_prefix goes before '=' padding; body after it.
std::string pad(const std::string& sign_prefix, const std::string& body, const Layout& layout,
                char default_align) {
  // Both widths are counted in code points. The fill count n is charged at fill.size() bytes per
  // copy before any string is built, since the width can reach kMaxBytes.
  size_t len = cp_count(sign_prefix) + cp_count(body);
  if (layout.width < 0 || size_t(layout.width) <= len) return sign_prefix + body;
  size_t n = size_t(layout.width) - len;
  charge(n * layout.fill.size());
  auto fill = [&](size_t k) {
    if (layout.fill.size() == 1) return std::string(k, layout.fill[0]);
    std::string f;
    f.reserve(k * layout.fill.size());
    for (size_t i = 0; i < k; ++i) f += layout.fill;
    return f;
  };
  // For '^', the odd extra fill goes on the right: width 6 around "abc" gives one fill on the left
  // and two on the right.
  char align = layout.align ? layout.align : default_align;
  switch (align) {
    case '<':
      return sign_prefix + body + fill(n);
    case '^':
      return fill(n / 2) + sign_prefix + body + fill(n - n / 2);
    case '=':
      return sign_prefix + fill(n) + body;
    default:
      return fill(n) + sign_prefix + body;
  }
}

// A '-' is shown for negatives. For other values, '+' or ' ' appears only when that sign flag was
// given, and the '-' flag or no flag shows nothing.
std::string sign_text(bool negative, const Layout& layout) {
  if (negative) return "-";
  if (layout.sign == '+') return "+";
  if (layout.sign == ' ') return " ";
  return "";
}

// Numeric body with zero padding that the grouping separators also fill, as the language does.
std::string finish_number(bool negative, const std::string& prefix, std::string int_digits,
                          const std::string& rest, const Layout& layout, int every) {
  // rest holds the fraction, exponent or '%' text, and only int_digits are grouped. When grouping
  // meets zero padding ('=' align, fill "0", positive width), leading zeros are added before
  // grouping so separators also fall among them. Otherwise the value is grouped first and pad
  // fills the rest.
  std::string sp = sign_text(negative, layout) + prefix;
  if (layout.grouping && layout.align == '=' && layout.fill == "0" && layout.width > 0) {
    // The fewest digits d whose grouped form (d + (d - 1) / every characters) fills the width.
    int64_t want = layout.width - int64_t(cp_count(sp) + rest.size());
    // Worked example with width 10, ',' and 1234 (no sign): want = 10, and d starts at max(4,
    // 10*3/4 - 1) = 6. The loop raises d to 8, because 8 + 7/3 = 10. The result is "00,001,234".
    int64_t d = std::max<int64_t>(int64_t(int_digits.size()), want * every / (every + 1) - 1);
    while (d + (d - 1) / every < want) ++d;
    if (d > int64_t(int_digits.size())) {
      // d is close to the width, which read_number caps at kMaxBytes, so the padding is charged
      // before the zeros are inserted.
      charge(size_t(d) * 2);
      int_digits.insert(0, size_t(d) - int_digits.size(), '0');
    }
    return sp + group_digits(int_digits, layout.grouping, every) + rest;
  }
  return pad(sp, group_digits(int_digits, layout.grouping, every) + rest, layout, '>');
}

// The type defaults to 'd'. 'c' turns the integer into one UTF-8 character. Every other type
// selects a base and, with '#', a prefix. Digits are grouped in threes for base 10 and in fours
// otherwise, so "_b" of 255 gives "1111_1111".
std::string format_int(const Value& v, Layout layout) {
  char t = layout.type ? layout.type : 'd';
  if (layout.precision >= 0) value_error("Precision not allowed in integer format specifier");
  if (t == 'c') {
    int64_t c;
    if (!int_fits(v, c) || c < 0 || c > 0x10FFFF) overflow_error("%c arg not in range(0x110000)");
    if (layout.sign) value_error("Sign not allowed with integer format specifier 'c'");
    std::string s;
    append_utf8(s, char32_t(c));
    return pad("", s, layout, '<');
  }
  int base = 10;
  std::string prefix;
  switch (t) {
    case 'd':
    case 'n':
      break;
    case 'b':
      base = 2;
      prefix = layout.alt ? "0b" : "";
      break;
    case 'o':
      base = 8;
      prefix = layout.alt ? "0o" : "";
      break;
    case 'x':
      base = 16;
      prefix = layout.alt ? "0x" : "";
      break;
    case 'X':
      base = 16;
      prefix = layout.alt ? "0X" : "";
      break;
    default:
      value_error(std::string("Unknown format code '") + t + "' for object of type 'int'");
  }
  // ',' is allowed only with a decimal type, while '_' works with any base.
  if (layout.grouping == ',' && base != 10)
    value_error(std::string("Cannot specify ',' with '") + t + "'.");
  // The magnitude is converted so the digits carry no '-'. The sign then goes before the prefix:
  // -255 with "#x" gives "-0xff".
  bool negative = int_sign(v) < 0;
  Value mag = negative ? int_neg(v) : v;
  std::string digits = base == 10 ? int_to_string(mag) : int_to_base(mag, base);
  if (t == 'X')
    for (char& c : digits) c = char(std::toupper(static_cast<unsigned char>(c)));
  return finish_number(negative, prefix, digits, "", layout, base == 10 ? 3 : 4);
}

std::string format_float(double d, Layout layout, bool from_int) {
  char t = layout.type;
  // Using signbit keeps the '-' of -0.0 unless 'z' is given. NaN never shows a sign. Infinity and
  // NaN skip digit generation and go straight to pad, with '%' appended for the '%' type.
  bool negative = std::signbit(d);
  double a = std::fabs(d);
  if (layout.z && a == 0.0) negative = false;
  if (std::isnan(d)) negative = false;
  std::string body;
  bool upper = t == 'E' || t == 'F' || t == 'G';
  if (!std::isfinite(a)) {
    body = std::isnan(a) ? "nan" : "inf";
    if (upper)
      for (char& c : body) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (t == '%') body += "%";
    return pad(sign_text(negative, layout), body, layout, '>');
  }
  std::string digits;
  // Precision defaults to 6 and is capped at 100000, so the buffer below stays bounded.
  int prec = layout.precision < 0 ? 6 : int(std::min<int64_t>(layout.precision, 100000));
  // Large enough for any double in fixed notation (309 integer digits) at this precision.
  std::vector<char> buf(size_t(prec) + 420);
  charge(buf.size());
  // Precision is passed through '*'. With '#', the alternate forms keep the decimal point, and for
  // g they also keep trailing zeros.
  auto print = [&](const char* plain, const char* alternate, int digits_wanted, double value) {
    std::snprintf(buf.data(), buf.size(), layout.alt ? alternate : plain, digits_wanted, value);
    return std::string(buf.data());
  };
  switch (t) {
    case 'f':
    case 'F':
      digits = print("%.*f", "%#.*f", prec, a);
      break;
    case '%':
      // For example, 0.125 with ".1%" becomes 12.5 in fixed notation, giving "12.5%".
      digits = print("%.*f", "%#.*f", prec, a * 100) + "%";
      break;
    case 'e':
    case 'E':
      digits = print("%.*e", "%#.*e", prec, a);
      break;
    case 'g':
    case 'G':
    case 'n':
      digits = print("%.*g", "%#.*g", prec == 0 ? 1 : prec, a);
      break;
    // Without a type or precision, the value uses float_text. With a precision it behaves like 'g'
    // but guarantees a point or exponent: 100.0 with ".3" prints "100", which becomes "100.0".
    case 0:
      if (layout.precision < 0) {
        digits = float_text(a);
      } else {
        digits = print("%.*g", "%#.*g", prec == 0 ? 1 : prec, a);
        if (digits.find_first_of(".e") == std::string::npos) digits += ".0";
      }
      break;
    default:
      value_error(std::string("Unknown format code '") + t + "' for object of type 'float'");
  }
  if (upper)
    for (char& c : digits) c = char(std::toupper(static_cast<unsigned char>(c)));
  // The integer part is the leading run of digits, and the rest starts at '.', 'e' or '%'. For
  // example, "1234567.50" splits into "1234567" and ".50", giving "1,234,567.50" with ','.
  size_t int_end = digits.find_first_not_of("0123456789");
  if (int_end == std::string::npos) int_end = digits.size();
  return finish_number(negative, "", digits.substr(0, int_end), digits.substr(int_end), layout, 3);
}

}  // namespace

// An empty spec gives the plain str form. Otherwise the spec is checked against the value's type.
// Strings, ints and floats each have their own branch, and an int with a float type such as 'f' or
// '%' is converted to double first. Any other type raises TypeError.
std::string format_value(const Value& v, std::string_view layout_text) {
  if (layout_text.empty()) return str_of(v);
  if (v.is(Type::str)) {
    Layout layout = parse_layout(layout_text, "str");
    if (layout.type && layout.type != 's')
      value_error(std::string("Unknown format code '") + layout.type +
                  "' for object of type 'str'");
    if (layout.sign) value_error("Sign not allowed in string format specifier");
    if (layout.alt) value_error("Alternate form (#) not allowed in string format specifier");
    if (layout.align == '=') value_error("'=' alignment not allowed in string format specifier");
    if (layout.grouping)
      value_error(std::string("Cannot specify '") + layout.grouping + "' with 's'.");
    std::string s = str_text(v);
    // A precision shorter than the string cuts it to that many characters by walking that many
    // UTF-8 sequences.
    if (layout.precision >= 0 && size_t(layout.precision) < v.as<StrObj>()->length) {
      size_t pos = 0;
      for (int64_t k = 0; k < layout.precision; ++k) decode_utf8(s, pos);
      s.resize(pos);
    }
    if (layout.zero && layout.fill == "0" && layout.align == '=') layout.align = '<';
    return pad("", s, layout, '<');
  }
  if (v.is_int()) {
    Layout layout = parse_layout(layout_text, "int");
    char t = layout.type;
    if (t == 'e' || t == 'E' || t == 'f' || t == 'F' || t == 'g' || t == 'G' || t == '%')
      return format_float(int_to_double(v), layout, true);
    if (t == 's')
      value_error(std::string("Unknown format code 's' for object of type '") + type_name(v) + "'");
    return format_int(v, layout);
  }
  if (v.is(Type::float_)) {
    Layout layout = parse_layout(layout_text, "float");
    if (layout.type == 'd' || layout.type == 's' || layout.type == 'x' || layout.type == 'c' ||
        layout.type == 'b' || layout.type == 'o' || layout.type == 'X')
      value_error(std::string("Unknown format code '") + layout.type +
                  "' for object of type 'float'");
    return format_float(v.as_float(), layout, false);
  }
  type_error(std::string("unsupported format string passed to ") + type_name(v) + ".__format__");
}

// Expands "{...}" fields, where "{{" and "}}" are literal braces and a lone "}" raises. Each field
// has the form name[!conv][:spec]. An empty name takes the next positional argument, a number
// picks one by index, and any other name looks up a keyword argument.
std::string format_text(std::string_view f, Args& args) {
  // Fields nested in a field's format, as the language allows: two levels at most.
  static thread_local int nesting = 0;
  if (nesting >= 2) value_error("Max string recursion exceeded");
  struct Nest {
    Nest() { ++nesting; }
    ~Nest() { --nesting; }
  } nest;
  std::string out;
  size_t auto_index = 0;
  int numbering = 0;  // 1 automatic, 2 manual
  // numbering records the first style used in this call, and switching between automatic and
  // manual then raises. A numeric name must be all digits, so "1a" raises KeyError. Keywords are
  // searched in order, and the first match wins.
  auto field_value = [&](std::string_view name) -> Value {
    if (name.empty()) {
      if (numbering == 2)
        value_error("cannot switch from manual field specification to automatic field numbering");
      numbering = 1;
      size_t k = auto_index++;
      if (k >= args.pos.size())
        index_error("Replacement index " + std::to_string(k) +
                    " out of range for positional args tuple");
      return args.pos[k];
    }
    if (name.find_first_of(".[") != std::string_view::npos)
      value_error("attribute and index access in format fields is not supported");
    if (name[0] >= '0' && name[0] <= '9') {
      if (numbering == 1)
        value_error("cannot switch from automatic field numbering to manual field specification");
      numbering = 2;
      size_t i = 0;
      int64_t k = read_number(name, i);
      if (i != name.size()) raise("KeyError", repr_of(make_str(name)));
      if (size_t(k) >= args.pos.size())
        index_error("Replacement index " + std::to_string(k) +
                    " out of range for positional args tuple");
      return args.pos[size_t(k)];
    }
    for (auto& kv : args.kw)
      if (kv.first == name) return kv.second;
    raise("KeyError", repr_of(make_str(name)));
  };
  for (size_t i = 0; i < f.size();) {
    char c = f[i];
    if (c == '{' && i + 1 < f.size() && f[i + 1] == '{') {
      out.push_back('{');
      i += 2;
      continue;
    }
    if (c == '}') {
      if (i + 1 < f.size() && f[i + 1] == '}') {
        out.push_back('}');
        i += 2;
        continue;
      }
      value_error("Single '}' encountered in format string");
    }
    if (c != '{') {
      out.push_back(c);
      ++i;
      continue;
    }
    tick();
    // a replacement field, possibly with nested fields in its layout
    size_t j = i + 1;
    int depth = 1;
    for (; j < f.size(); ++j) {
      if (f[j] == '{') ++depth;
      if (f[j] == '}' && --depth == 0) break;
    }
    if (j >= f.size()) value_error("expected '}' before end of string");
    std::string_view field = f.substr(i + 1, j - i - 1);
    i = j + 1;
    size_t colon = std::string_view::npos, bang = std::string_view::npos;
    // Brackets are skipped so that ':' or '!' inside "[...]" does not split the field. bang is the
    // first '!' before any ':', and the name ends at whichever of the two comes first.
    for (size_t k = 0; k < field.size(); ++k) {
      if (field[k] == '[') {
        while (k < field.size() && field[k] != ']') ++k;
        continue;
      }
      if (field[k] == '!' && bang == std::string_view::npos && colon == std::string_view::npos)
        bang = k;
      if (field[k] == ':') {
        colon = k;
        break;
      }
    }
    std::string_view name = field.substr(0, std::min(bang, colon));
    Value v = field_value(name);
    // The conversion is the text between '!' and ':' or the end of the field. The converted value
    // is a str, so any spec that follows is checked by the string rules.
    if (bang != std::string_view::npos) {
      std::string_view conv = field.substr(
          bang + 1, (colon == std::string_view::npos ? field.size() : colon) - bang - 1);
      if (conv == "r")
        v = make_str(repr_of(v));
      else if (conv == "s")
        v = make_str(str_of(v));
      else if (conv == "a")
        v = make_str(repr_of(v));
      else if (conv.empty())
        value_error("end of string while looking for conversion specifier");
      else
        value_error("Unknown conversion specifier " + std::string(conv));
    }
    std::string layout;
    if (colon != std::string_view::npos) {
      std::string_view raw = field.substr(colon + 1);
      // A spec containing '{' is expanded by a recursive call on a copy of args, and that call
      // keeps its own numbering state.
      if (raw.find('{') != std::string_view::npos) {
        Args nested = args;
        layout = format_text(raw, nested);
      } else {
        layout = std::string(raw);
      }
    }
    out += format_value(v, layout);
    // The cap is checked after each field is appended, so one oversized field is caught before the
    // next one is processed.
    if (out.size() > kMaxBytes) memory_error("result too large (over 64 MiB)");
  }
  return out;
}

// A tuple argument supplies items in order, and any other value is a single item. A dict or
// json_dict also enables "%(key)" lookups. Each directive is parsed as: optional (key), flags "-+
// #0", width (digits or *), .precision (digits or *), ignored h/l/L, then a conversion character.
Value percent_format(std::string_view f, const Value& arg) {
  std::vector<Value> items;
  bool is_tuple = arg.is(Type::tuple);
  bool is_mapping = arg.is(Type::dict) || arg.is(Type::json_dict);
  if (is_tuple)
    items = arg.as<SeqObj>()->items;
  else
    items.push_back(arg);
  size_t next = 0;
  bool used_mapping = false;
  std::string out;
  auto take = [&]() -> Value {
    if (next >= items.size()) type_error("not enough arguments for format string");
    return items[next++];
  };
  for (size_t i = 0; i < f.size();) {
    if (f[i] != '%') {
      size_t next_field = std::min(f.find('%', i), f.size());
      out.append(f, i, next_field - i);
      i = next_field;
      continue;
    }
    tick();
    size_t start = i++;
    if (i >= f.size()) value_error("incomplete format");
    Value v;
    bool have_v = false;
    // The key runs to the first ')', with no nesting, and a missing key raises KeyError.
    if (f[i] == '(') {
      if (!is_mapping) type_error("format requires a mapping");
      size_t close = f.find(')', i);
      if (close == std::string_view::npos) value_error("incomplete format key");
      Value key = make_str(f.substr(i + 1, close - i - 1));
      if (!dict_lookup(arg, key, v)) raise("KeyError", repr_of(key));
      have_v = true;
      used_mapping = true;
      i = close + 1;
    }
    Layout layout;
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-')
        layout.align = '<';
      else if (fl == '+')
        layout.sign = '+';
      else if (fl == ' ') {
        // '+' wins over ' ' in either order.
        if (layout.sign != '+') layout.sign = ' ';
      } else if (fl == '#')
        layout.alt = true;
      else if (fl == '0')
        layout.zero = true;
      else
        break;
    }
    // '*' takes the width from the next item. A negative value means left-aligned, so "%*d" with
    // (-4, 7) gives "7   ".
    if (i < f.size() && f[i] == '*') {
      Value w = take();
      if (!w.is_int()) type_error("* wants int");
      layout.width = to_index(w);
      if (layout.width < 0) {
        layout.align = '<';
        layout.width = -layout.width;
      }
      ++i;
    } else if (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      layout.width = read_number(f, i);
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      if (i < f.size() && f[i] == '*') {
        Value p = take();
        if (!p.is_int()) type_error("* wants int");
        // A negative '*' precision is clamped to 0.
        layout.precision = std::max<int64_t>(0, to_index(p));
        ++i;
      } else {
        layout.precision = read_number(f, i);
      }
    }
    while (i < f.size() && (f[i] == 'h' || f[i] == 'l' || f[i] == 'L')) ++i;
    if (i >= f.size()) value_error("incomplete format");
    char t = f[i++];
    // "%%" emits '%' without taking an item, and any flags or width before it are ignored.
    if (t == '%') {
      out.push_back('%');
      continue;
    }
    if (!have_v) v = take();
    // '-' beats '0': "%-05d" of 3 gives "3    ", not zero-padded.
    if (layout.zero && layout.align != '<') {
      layout.fill = "0";
      layout.align = '=';
    }
    switch (t) {
      case 's':
      case 'r':
      case 'a': {
        std::string s = t == 's' ? str_of(v) : repr_of(v);
        if (layout.precision >= 0 && size_t(layout.precision) < cp_count(s)) {
          size_t pos = 0;
          for (int64_t k = 0; k < layout.precision; ++k) decode_utf8(s, pos);
          s.resize(pos);
        }
        // Text conversions reset the fill to a space and drop '=', so the '0' flag never zero-pads
        // text.
        Layout s2 = layout;
        s2.fill = " ";
        if (s2.align == '=') s2.align = 0;
        out += pad("", s, s2, '>');
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        Value n = v;
        // Floats are truncated to an integer for d, i and u, while o, x and X refuse them.
        if (v.is(Type::float_)) {
          if (t == 'o' || t == 'x' || t == 'X')
            type_error(std::string("%") + t + " format: an integer is required, not float");
          n = int_from_double(v.as_float());
        } else if (!v.is_int()) {
          type_error(std::string("%") + t + " format: " +
                     (t == 'o' || t == 'x' || t == 'X' ? "an integer" : "a real number") +
                     " is required, not " + type_name(v));
        }
        bool negative = int_sign(n) < 0;
        Value mag = negative ? int_neg(n) : n;
        int base = t == 'o' ? 8 : (t == 'x' || t == 'X') ? 16 : 10;
        std::string digits = base == 10 ? int_to_string(mag) : int_to_base(mag, base);
        if (t == 'X')
          for (char& ch : digits) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        // Precision sets a minimum digit count, and the zeros go after the sign: "%.3x" of -5
        // gives "-005".
        if (layout.precision > 0 && size_t(layout.precision) > digits.size()) {
          charge(size_t(layout.precision));  // the zeros: a "*" precision is not bounded
          digits.insert(0, size_t(layout.precision) - digits.size(), '0');
        }
        std::string prefix = layout.alt ? (t == 'o'   ? "0o"
                                           : t == 'x' ? "0x"
                                           : t == 'X' ? "0X"
                                                      : "")
                                        : "";
        // The sign and prefix sit before '=' zero padding, so "%#06x" of 255 gives "0x00ff".
        out += pad(sign_text(negative, layout) + prefix, digits, layout, '>');
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G': {
        // Ints are converted to double. The precision defaults to 6 here explicitly, and width,
        // zero fill and sign go through format_float.
        if (!v.is_number()) type_error(std::string("must be real number, not ") + type_name(v));
        Layout s2 = layout;
        s2.type = t;
        if (s2.precision < 0) s2.precision = 6;
        out += format_float(v.is(Type::float_) ? v.as_float() : int_to_double(v), s2, false);
        break;
      }
      case 'c': {
        std::string s;
        // Accepts a one-character str or an int code point in 0..0x10FFFF.
        if (v.is(Type::str) && v.as<StrObj>()->length == 1) {
          s = str_text(v);
        } else if (v.is_int()) {
          int64_t cp;
          if (!int_fits(v, cp) || cp < 0 || cp > 0x10FFFF)
            overflow_error("%c arg not in range(0x110000)");
          append_utf8(s, char32_t(cp));
        } else {
          type_error("%c requires int or char");
        }
        Layout s2 = layout;
        s2.fill = " ";
        if (s2.align == '=') s2.align = 0;
        out += pad("", s, s2, '>');
        break;
      }
      default: {
        // i has already moved past the conversion character, so i - 1 is that character's index in
        // f.
        char buf[96];
        std::snprintf(buf, sizeof buf, "unsupported format character '%c' (0x%x) at index %zu", t,
                      unsigned(static_cast<unsigned char>(t)), i - 1);
        value_error(buf);
      }
    }
    (void)start;
    if (out.size() > kMaxBytes) memory_error("result too large (over 64 MiB)");
  }
  // Leftover items raise, as with "%d" and (1, 2). The check is skipped once a (key) was used, and
  // also when a mapping argument took no items at all.
  if (!used_mapping && next < items.size() && !(is_mapping && next == 0))
    type_error("not all arguments converted during string formatting");
  return make_str(std::move(out));
}

}  // namespace wendral::expr
