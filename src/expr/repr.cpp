/*
 * Builds the language's text forms of values by appending to a caller's string. repr_to picks a
 * form by the value's type, and containers recurse through repr_seq and repr_dict back into
 * repr_to. Both container writers check the output's size after each element and raise a memory
 * error once it passes kMaxBytes, so a huge nested value stops early instead of being built whole.
 * Texts are quoted by repr_text, which decodes UTF-8 and escapes what is not printable. Bytes are
 * quoted by repr_bytes, which escapes every byte outside printable ASCII. The str forms differ
 * from repr only for a str value, which is appended unquoted.
 */
#include "expr/repr.h"

#include <cstdio>

#include "expr/call.h"
#include "expr/error.h"
#include "expr/ints.h"
#include "expr/unicode.h"
#include "infra/json.h"
#include "infra/json_values.h"
#include "infra/utf8.h"

namespace wendral::expr {

namespace {

const char* kHex = "0123456789abcdef";

// Writes the low `digits` hex digits of v, most significant first, dropping any higher ones;
// v=0x1f with digits=4 gives "001f".
void append_hex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 15]);
}

void repr_bytes(std::string& out, std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are used only when the text holds a single quote and no double quote: it's
  // becomes "it's". A text with both kinds keeps single quotes and escapes each of them.
  char q = has_single && !has_double ? '"' : '\'';
  out.push_back('b');
  out.push_back(q);
  for (unsigned char c : s) {
    if (c == q || c == '\\') {
      out.push_back('\\');
      out.push_back(char(c));
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      append_hex(out, c, 2);
    } else {
      out.push_back(char(c));
    }
  }
  out.push_back(q);
}

void repr_seq(std::string& out, const Value& v, const char* open, const char* close) {
  out += open;
  Cursor c(v);
  Value e;
  bool first = true;
  size_t count = 0;
  while (c.next(e)) {
    if (!first) out += ", ";
    first = false;
    repr_to(out, e);
    ++count;
    // Checked after each element, so the limit stops even a deeply nested value.
    if (out.size() > kMaxBytes) memory_error("result too large (over 64 MiB)");
  }
  // A one-element tuple needs its trailing comma, (1,), or the text would read as a parenthesised
  // value; lists and sets are unaffected.
  if (count == 1 && std::string_view(open) == "(") out += ",";
  out += close;
}

void repr_dict(std::string& out, const Value& d) {
  out.push_back('{');
  bool first = true;
  for (auto& [k, v] : dict_items(d)) {
    if (!first) out += ", ";
    first = false;
    repr_to(out, k);
    out += ": ";
    repr_to(out, v);
    if (out.size() > kMaxBytes) memory_error("result too large (over 64 MiB)");
  }
  out.push_back('}');
}

// The %p form is whatever the C library prints for a pointer.
void address(std::string& out, const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  out += buf;
}

// The names a builtin type prints as; any tag not listed here gives "object".
const char* type_tag_name(TypeTag t) {
  switch (t) {
    case TypeTag::int_:
      return "int";
    case TypeTag::float_:
      return "float";
    case TypeTag::bool_:
      return "bool";
    case TypeTag::str:
      return "str";
    case TypeTag::list:
      return "list";
    case TypeTag::tuple:
      return "tuple";
    case TypeTag::set:
      return "set";
    case TypeTag::dict:
      return "dict";
    case TypeTag::range:
      return "range";
    case TypeTag::slice:
      return "slice";
    case TypeTag::enumerate:
      return "enumerate";
    case TypeTag::zip:
      return "zip";
    case TypeTag::reversed:
      return "reversed";
    default:
      return "object";
  }
}

}  // namespace

std::string float_text(double d) {
  return float_repr(d);
}

void repr_text(std::string& out, std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  char q = has_single && !has_double ? '"' : '\'';
  // Reserves for the unescaped case; escapes may still grow the string past this.
  out.reserve(out.size() + s.size() + 2);
  out.push_back(q);
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // ASCII bytes are one code point each and need no decoding.
    if (b < 0x80) {
      ++i;
      if (b == uint8_t(q) || b == '\\') {
        out.push_back('\\');
        out.push_back(char(b));
      } else if (b == '\t') {
        out += "\\t";
      } else if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b < 0x20 || b == 0x7f) {
        out += "\\x";
        append_hex(out, b, 2);
      } else {
        out.push_back(char(b));
      }
      continue;
    }
    // decode_utf8 advances i past the sequence; start lets a printable character be copied as its
    // original bytes.
    size_t start = i;
    char32_t c = decode_utf8(s, i);
    if (unicode::is_printable(c)) {
      out.append(s.substr(start, i - start));
    } else if (c < 0x100) {
      out += "\\x";
      append_hex(out, c, 2);
    } else if (c < 0x10000) {
      out += "\\u";
      append_hex(out, c, 4);
    } else {
      out += "\\U";
      append_hex(out, c, 8);
    }
  }
  out.push_back(q);
}

void repr_to(std::string& out, const Value& v) {
  switch (v.type()) {
    case Type::none:
      out += "None";
      return;
    case Type::boolean:
      out += v.as_bool() ? "True" : "False";
      return;
    case Type::int_:
    case Type::bigint:
      int_to_string(out, v);
      return;
    case Type::float_:
      out += float_repr(v.as_float());
      return;
    case Type::str:
      repr_text(out, str_text(v));
      return;
    case Type::bytes:
      repr_bytes(out, v.as<BytesObj>()->s);
      return;
    case Type::json_opaque:
      out += opaque_display_text(*v.json());
      return;
    case Type::list:
    case Type::json_list:
      repr_seq(out, v, "[", "]");
      return;
    case Type::tuple:
      repr_seq(out, v, "(", ")");
      return;
    case Type::dict:
    case Type::json_dict:
      repr_dict(out, v);
      return;
    case Type::set:
      // An empty set cannot print as {}, which would read as an empty dict.
      if (length(v) == 0) {
        out += "set()";
        return;
      }
      repr_seq(out, v, "{", "}");
      return;
    case Type::range: {
      auto* r = v.as<RangeObj>();
      out += "range(" + std::to_string(r->start) + ", " + std::to_string(r->stop);
      // The step is shown only when it is not 1: range(0, 5) but range(0, 10, 2).
      if (r->step != 1) out += ", " + std::to_string(r->step);
      out += ")";
      return;
    }
    case Type::slice: {
      auto* s = v.as<SliceObj>();
      out += "slice(";
      repr_to(out, s->start);
      out += ", ";
      repr_to(out, s->stop);
      out += ", ";
      repr_to(out, s->step);
      out += ")";
      return;
    }
    case Type::time_record: {
      // All nine fields are printed in this order, each as an integer.
      static const char* kFields[9] = {"tm_year", "tm_mon",  "tm_mday", "tm_hour", "tm_min",
                                       "tm_sec",  "tm_wday", "tm_yday", "tm_isdst"};
      out += "time.struct_time(";
      for (int i = 0; i < 9; ++i) {
        if (i) out += ", ";
        out += kFields[i];
        out += "=";
        out += std::to_string(v.as<TimeObj>()->fields[i]);
      }
      out += ")";
      return;
    }
    case Type::iterator:
      out += "<";
      out += v.as<IteratorObj>()->type_name();
      // Generators carry <genexpr> in their text; other iterators do not.
      out += std::string_view(v.as<IteratorObj>()->type_name()) == "generator"
                 ? " object <genexpr> at "
                 : " object at ";
      address(out, v.object());
      out += ">";
      return;
    // A view prints as its type name around the list form of its items, e.g. dict_keys(['a']).
    case Type::dict_view: {
      out += type_name(v);
      out += "(";
      repr_seq(out, v, "[", "]");
      out += ")";
      return;
    }
    case Type::builtin: {
      const Builtin* b = v.builtin_desc();
      // A builtin with a type tag is a type and prints as a class; the others print as functions.
      if (b->type != TypeTag::none) {
        out += "<class '";
        out += type_tag_name(b->type);
        out += "'>";
      } else {
        out += "<built-in function ";
        out += b->name;
        out += ">";
      }
      return;
    }
    case Type::module:
      out += "<module '";
      out += module_name(v.module_id());
      out += "'>";
      return;
    case Type::method_descriptor:
      out += "<method '";
      out += v.method()->name;
      out += "' of '";
      out += v.method()->owner;
      out += "' objects>";
      return;
    case Type::bound_method: {
      auto* m = v.as<BoundMethodObj>();
      out += "<built-in method ";
      out += m->method->name;
      out += " of ";
      out += type_name(m->self);
      out += " object at ";
      // The address shown is that of the bound object, not of the method.
      address(out, m->self.identity());
      out += ">";
      return;
    }
  }
}

// Only a top-level str goes in unquoted; strings inside containers are still quoted by repr_to.
void str_to(std::string& out, const Value& v) {
  if (v.is(Type::str)) {
    out += str_text(v);
    return;
  }
  repr_to(out, v);
}

std::string repr_of(const Value& v) {
  std::string s;
  repr_to(s, v);
  return s;
}

std::string str_of(const Value& v) {
  if (v.is(Type::str)) return str_text(v);
  std::string s;
  repr_to(s, v);
  return s;
}

}  // namespace wendral::expr
