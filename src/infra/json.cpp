#include "infra/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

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

struct Writer {
  const DumpOptions& options;
  std::string& out;
  std::string item_sep;
  std::string key_sep;

  void newline(int depth) {
    out.push_back('\n');
    out.append(static_cast<size_t>(*options.indent) * depth, ' ');
  }

  void write(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
      case Json::value_t::binary:
        out += "null";
        return;
      case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::number_integer:
        out += std::to_string(v.get<int64_t>());
        return;
      case Json::value_t::number_unsigned:
        out += std::to_string(v.get<uint64_t>());
        return;
      case Json::value_t::number_float: {
        double d = v.get<double>();
        if (std::isnan(d)) {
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

  void write_array(const Json& v, int depth) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += item_sep;
      first = false;
      if (options.indent) newline(depth + 1);
      write(item, depth + 1);
    }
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
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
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
  std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  out += exp_buf;
  return out;
}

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

// Nesting deeper than this is refused before parsing, so that no document can exhaust the
// stack of the recursive walks that every layer makes over values.
constexpr int kMaxJsonDepth = 1000;

bool nesting_within_limit(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

Json parse_json(std::string_view text) {
  if (!nesting_within_limit(text)) {
    throw Json::parse_error::create(101, 0, "nesting deeper than 1000 levels", nullptr);
  }
  return Json::parse(text.begin(), text.end());
}

std::optional<Json> try_parse_json(std::string_view text) {
  if (!nesting_within_limit(text)) return std::nullopt;
  Json v = Json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace wendral
