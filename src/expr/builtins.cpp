// The allowed functions of an evaluation (abs ... sqrt) and the constants pi and e.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "expr/call.h"
#include "expr/error.h"
#include "expr/format.h"
#include "expr/ints.h"
#include "expr/iterators.h"
#include "expr/operators.h"
#include "expr/repr.h"
#include "expr/unicode.h"
#include "infra/utf8.h"

namespace wendral::expr {

namespace {

using Opt = std::optional<Value>;

// Without a key, or with a key of None, the value is its own sort key; otherwise the key is called
// with the value as its only argument.
Value call_key(const Opt& key, const Value& v) {
  if (!key || key->is_none()) return v;
  return call_value(*key, {v});
}

Value b_abs(Args& a) {
  Opt p[1];
  bind({"abs", {"x"}, 1, 1, false}, a, p);
  const Value& x = *p[0];
  // Negative integers are negated, a boolean becomes a plain integer (abs(True) gives 1), and any
  // other integer is returned unchanged.
  if (x.is_int())
    return int_sign(x) < 0 ? int_neg(x) : (x.is(Type::boolean) ? Value::integer(x.as_int()) : x);
  if (x.is(Type::float_)) return Value::real(std::fabs(x.as_float()));
  type_error(std::string("bad operand type for abs(): '") + type_name(x) + "'");
}

// Keywords are checked before positionals, so a bad keyword fails even with no arguments. One
// positional is iterated; several are compared directly.
Value min_max(Args& a, bool is_max) {
  const char* name = is_max ? "max" : "min";
  Opt key, deflt;
  for (auto& [k, v] : a.kw) {
    if (k == "key")
      key = v;
    else if (k == "default")
      deflt = v;
    else
      type_error("'" + k + "' is an invalid keyword argument for " + name + "()");
  }
  if (a.pos.empty()) type_error(std::string(name) + " expected at least 1 argument, got 0");
  std::vector<Value> items;
  if (a.pos.size() == 1) {
    items = collect(a.pos[0]);
  } else {
    // default is allowed only with a single iterable argument, since several positionals can never
    // be empty.
    if (deflt)
      type_error(std::string("Cannot specify a default for ") + name +
                 "() with multiple positional arguments");
    items = a.pos;
  }
  if (items.empty()) {
    if (deflt) return *deflt;
    value_error(std::string(name) + "() arg is an empty sequence");
  }
  // Each item's key is computed once. Because the comparison is strict, the first of equal keys
  // wins: max([3, 7, 7]) returns index 1.
  size_t best = 0;
  Value best_key = call_key(key, items[0]);
  for (size_t i = 1; i < items.size(); ++i) {
    tick();
    Value k = call_key(key, items[i]);
    if (compare(k, is_max ? CmpOp::gt : CmpOp::lt, best_key)) {
      best = i;
      best_key = std::move(k);
    }
  }
  return items[best];
}

Value b_max(Args& a) {
  return min_max(a, true);
}
Value b_min(Args& a) {
  return min_max(a, false);
}

Value b_sum(Args& a) {
  Opt p[2];
  bind({"sum", {"iterable", "start"}, 1, 2}, a, p);
  // start defaults to 0 and is the result for an empty iterable; sum([1, 2], 10) adds left to
  // right, 10+1+2 = 13.
  Value total = p[1] ? *p[1] : Value::integer(0);
  if (total.is(Type::str)) type_error("sum() can't sum strings [use ''.join(seq) instead]");
  if (total.is(Type::bytes)) type_error("sum() can't sum bytes [use b''.join(seq) instead]");
  Cursor c(*p[0]);
  Value v;
  while (c.next(v)) total = binary_op(Op::add, total, v);
  return total;
}

// Rounds a decimal digit string (no sign) at `keep` integer digits from the right end of the
// integer part, half to even, looking at the exact fraction.
double round_negative(double x, int64_t ndigits) {
  // Every finite double is below 10**309, so rounding at 309 or more integer digits gives zero
  // with x's sign.
  if (ndigits < -308) return std::copysign(0.0, x);
  std::vector<char> buf(1500);
  // The exact decimal expansion of |x| is printed with 1100 fraction digits, enough for the
  // longest fraction a double has, so no rounding happens in printing.
  std::snprintf(buf.data(), buf.size(), "%.1100f", std::fabs(x));
  std::string s(buf.data());
  size_t dot = s.find('.');
  std::string ip = s.substr(0, dot), fp = s.substr(dot + 1);
  size_t k = size_t(-ndigits);
  // More dropped digits than the integer part has means the rounding unit exceeds twice |x|, which
  // rounds to zero.
  if (k > ip.size()) return std::copysign(0.0, x);
  std::string head = ip.substr(0, ip.size() - k), tail = ip.substr(ip.size() - k) + fp;
  // compare tail with "5000..."
  int cmp = tail[0] > '5' ? 1 : tail[0] < '5' ? -1 : 0;
  // A leading 5 is a tie only if every later digit is 0; any other digit makes the tail above
  // half.
  if (cmp == 0) cmp = tail.find_first_not_of('0', 1) == std::string::npos ? 0 : 1;
  // Half to even, with an empty head counted as 0 and so even: 600 at -3 rounds up to 1000, while
  // 500 at -3 stays 0.
  bool up = cmp > 0 || (cmp == 0 && !head.empty() && (head.back() - '0') % 2 == 1);
  if (head.empty()) head = "0";
  mpz_class m(head, 10);
  if (up) m += 1;
  // The kept digits, after any carry, are followed by k zeros: head "12" plus one at k=2 gives
  // "1300".
  std::string out = m.get_str(10) + std::string(k, '0');
  double r = std::strtod(out.c_str(), nullptr);
  // Only a carry near the top of the double range can reach infinity here.
  if (std::isinf(r)) overflow_error("rounded value too large to represent");
  return std::copysign(r, x);
}

Value b_round(Args& a) {
  Opt p[2];
  bind({"round", {"number", "ndigits"}, 1, 2}, a, p);
  const Value& x = *p[0];
  bool has_nd = p[1] && !p[1]->is_none();
  if (x.is_int()) {
    Value xi = x.is(Type::boolean) ? Value::integer(x.as_int()) : x;
    if (!has_nd) return xi;
    int64_t nd = to_index(*p[1]);
    // A non-negative ndigits leaves an integer unchanged.
    if (nd >= 0) return xi;
    // 10**-nd beyond twice |x| rounds it to zero; the digits of x bound the work either way.
    if (double(-nd) > double(int_bits(xi)) * 0.30103 + 1) return Value::integer(0);
    check_deadline();
    mpz_class pow10, q, r, v = to_mpz(xi);
    mpz_ui_pow_ui(pow10.get_mpz_t(), 10, static_cast<unsigned long>(-nd));
    // Floor division keeps the remainder non-negative: 1234 at -2 gives q=12, r=34; 2*34 < 100, so
    // 1200.
    mpz_fdiv_qr(q.get_mpz_t(), r.get_mpz_t(), v.get_mpz_t(), pow10.get_mpz_t());
    int c = cmp(r * 2, pow10);
    // On a tie the quotient moves to even: 1250 gives 1200, 1350 gives 1400, and -150 (q=-2, r=50)
    // gives -200.
    if (c > 0 || (c == 0 && mpz_odd_p(q.get_mpz_t()))) q += 1;
    return make_int(q * pow10);
  }
  if (!x.is(Type::float_))
    type_error(std::string("type ") + type_name(x) + " doesn't define __round__ method");
  double d = x.as_float();
  if (!has_nd) {
    if (std::isnan(d)) value_error("cannot convert float NaN to integer");
    if (std::isinf(d)) overflow_error("cannot convert float infinity to integer");
    double r = std::nearbyint(d);  // the default rounding mode is half to even
    return int_from_double(r);
  }
  int64_t nd;
  if (!p[1]->is_int())
    type_error(std::string("'") + type_name(*p[1]) +
               "' object cannot be interpreted as an integer");
  // An ndigits too big for int64 is clamped to 400 or -400, which then takes the unchanged path or
  // round_negative's zero branch.
  if (!int_fits(*p[1], nd)) nd = int_sign(*p[1]) > 0 ? 400 : -400;
  // Infinity, NaN and ndigits above 323 return the float as it is.
  if (!std::isfinite(d) || nd > 323) return Value::real(d);
  if (nd < 0) return Value::real(round_negative(d, nd));
  char buf[512];
  // The value is printed rounded to nd places and read back, giving the double nearest that
  // decimal text.
  std::snprintf(buf, sizeof buf, "%.*f", int(nd), d);
  double r = std::strtod(buf, nullptr);
  // Keeps the sign of values that round to zero: round(-0.001, 2) gives -0.0.
  if (r == 0.0) r = std::copysign(0.0, d);
  return Value::real(r);
}

Value b_len(Args& a) {
  Opt p[1];
  bind({"len", {"obj"}, 1, 1, false}, a, p);
  return Value::integer(length(*p[0]));
}

Value b_pow(Args& a) {
  Opt p[3];
  bind({"pow", {"base", "exp", "mod"}, 2, 3}, a, p);
  // A mod of None is treated as absent, and then pow behaves like the ** operator.
  if (p[2] && !p[2]->is_none()) {
    if (!p[0]->is_int() || !p[1]->is_int() || !p[2]->is_int())
      type_error("pow() 3rd argument not allowed unless all arguments are integers");
    return int_powmod(*p[0], *p[1], *p[2]);
  }
  return binary_op(Op::pow, *p[0], *p[1]);
}

Value b_all(Args& a) {
  Opt p[1];
  bind({"all", {"iterable"}, 1, 1, false}, a, p);
  Cursor c(*p[0]);
  Value v;
  // Stops at the first false item; an empty iterable gives True.
  while (c.next(v))
    if (!truth(v)) return Value::boolean(false);
  return Value::boolean(true);
}

Value b_any(Args& a) {
  Opt p[1];
  bind({"any", {"iterable"}, 1, 1, false}, a, p);
  Cursor c(*p[0]);
  Value v;
  // Stops at the first true item; an empty iterable gives False.
  while (c.next(v))
    if (truth(v)) return Value::boolean(true);
  return Value::boolean(false);
}

// Text with non-ASCII digits and white space mapped to ASCII, as int() and float() read it.
std::string ascii_number_text(const std::string& s) {
  spend(s.size());
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char32_t c = decode_utf8(s, i);
    // ASCII passes through unchanged, so the number parsers still see signs, points and letters.
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (int d = unicode::decimal_value(c); d >= 0) {
      out.push_back(char('0' + d));
    } else if (unicode::is_space(c)) {
      out.push_back(' ');
    } else {
      out.push_back('\x01');  // makes the text invalid
    }
  }
  return out;
}

Value b_int(Args& a) {
  Opt p[2];
  bind({"int", {"x", "base"}, 0, 2}, a, p);
  // int() gives 0; a base given without x is an error.
  if (!p[0]) {
    if (p[1]) type_error("int() missing string argument");
    return Value::integer(0);
  }
  const Value& x = *p[0];
  if (p[1]) {
    int64_t base = to_index(*p[1]);
    // Base 0 or 2 to 36 is accepted.
    if (base != 0 && (base < 2 || base > 36))
      value_error("int() base must be >= 2 and <= 36, or 0");
    if (!x.is(Type::str) && !x.is(Type::bytes))
      type_error("int() can't convert non-string with explicit base");
    const std::string& s = x.is(Type::str) ? str_text(x) : x.as<BytesObj>()->s;
    // Error messages quote a str as given and bytes through their repr.
    return int_parse(ascii_number_text(s), int(base), x.is(Type::str) ? s : repr_of(x));
  }
  if (x.is(Type::boolean)) return Value::integer(x.as_int());
  if (x.is_int()) return x;
  if (x.is(Type::float_)) return int_from_double(x.as_float());
  if (x.is(Type::str)) return int_parse(ascii_number_text(str_text(x)), 10, str_text(x));
  // Without a base, bytes are parsed as they are, with no Unicode mapping.
  if (x.is(Type::bytes)) return int_parse(x.as<BytesObj>()->s, 10, repr_of(x));
  type_error(
      std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
      type_name(x) + "'");
}

Value parse_float_text(const std::string& original) {
  std::string s = ascii_number_text(original);
  // Trimming happens after the mapping, so Unicode white space around the number is also removed.
  size_t b = s.find_first_not_of(" \t\n\r\f\v"), e = s.find_last_not_of(" \t\n\r\f\v");
  auto fail = [&]() -> Value {
    value_error("could not convert string to float: " + repr_of(make_str(original)));
  };
  if (b == std::string::npos) return fail();
  std::string t = s.substr(b, e - b + 1);
  std::string lower;
  // Letters are folded so "INF", "NaN" and "1E5" are read like their lower-case forms.
  for (char c : t) lower.push_back(char(std::tolower(static_cast<unsigned char>(c))));
  std::string body = lower;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body = body.substr(1);
  }
  // Only the words "inf", "infinity" and "nan" are accepted, each after at most one sign.
  if (body == "inf" || body == "infinity") return Value::real(neg ? -INFINITY : INFINITY);
  if (body == "nan") return Value::real(neg ? -NAN : NAN);
  // digits with single underscores between digits, one point, an exponent
  std::string clean;
  bool seen_digit = false, seen_point = false, seen_exp = false, prev_digit = false;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c >= '0' && c <= '9') {
      clean.push_back(c);
      seen_digit = prev_digit = true;
    } else if (c == '_') {
      // An underscore must sit between two digits: "1_000" is read, while "_1", "1_", "1__0" and
      // "1_.5" fail.
      if (!prev_digit || i + 1 >= body.size() || body[i + 1] < '0' || body[i + 1] > '9')
        return fail();
      prev_digit = false;
    } else if (c == '.' && !seen_point && !seen_exp) {
      clean.push_back(c);
      seen_point = true;
      prev_digit = false;
    } else if (c == 'e' && seen_digit && !seen_exp) {
      clean.push_back(c);
      seen_exp = true;
      prev_digit = false;
      if (i + 1 < body.size() && (body[i + 1] == '+' || body[i + 1] == '-'))
        clean.push_back(body[++i]);
      // The exponent must have something after it, so "1e" and "1e+" fail.
      if (i + 1 >= body.size()) return fail();
    } else {
      return fail();
    }
  }
  // A text with no digit, such as ".", fails.
  if (!seen_digit || clean.back() == 'e' || clean.back() == '+' || clean.back() == '-')
    return fail();
  double d = std::strtod(clean.c_str(), nullptr);
  // The sign is applied after parsing, so "-0" gives -0.0.
  return Value::real(neg ? -d : d);
}

Value b_float(Args& a) {
  Opt p[1];
  bind({"float", {"x"}, 0, 1, false}, a, p);
  if (!p[0]) return Value::real(0.0);
  const Value& x = *p[0];
  if (x.is(Type::float_)) return x;
  // Bytes are not accepted here, unlike int().
  if (x.is_int()) return Value::real(int_to_double(x));
  if (x.is(Type::str)) return parse_float_text(str_text(x));
  type_error(std::string("float() argument must be a string or a real number, not '") +
             type_name(x) + "'");
}

Value b_bool(Args& a) {
  Opt p[1];
  bind({"bool", {"x"}, 0, 1, false}, a, p);
  // bool() with no argument is False.
  return Value::boolean(p[0] && truth(*p[0]));
}

Value b_str(Args& a) {
  Opt p[3];
  bind({"str", {"object", "encoding", "errors"}, 0, 3}, a, p);
  if (!p[0]) return make_str(std::string());
  // With encoding or errors present the object must be bytes, which are decoded as UTF-8 one
  // character at a time.
  if (p[1] || p[2]) {
    if (!p[0]->is(Type::bytes))
      type_error("decoding to str: need a bytes-like object, " + std::string(type_name(*p[0])) +
                 " found");
    std::string out;
    const std::string& s = p[0]->as<BytesObj>()->s;
    for (size_t i = 0; i < s.size();) append_utf8(out, decode_utf8(s, i));
    return make_str(std::move(out));
  }
  // A str argument is returned as the same value, not rebuilt.
  if (p[0]->is(Type::str)) return *p[0];
  return make_str(str_of(*p[0]));
}

Value b_list(Args& a) {
  Opt p[1];
  bind({"list", {"iterable"}, 0, 1, false}, a, p);
  if (!p[0]) return make_list({});
  return make_list(collect(*p[0]));
}

Value b_tuple(Args& a) {
  Opt p[1];
  bind({"tuple", {"iterable"}, 0, 1, false}, a, p);
  if (!p[0]) return make_tuple({});
  // A tuple argument is returned as is.
  if (p[0]->is(Type::tuple)) return *p[0];
  return make_tuple(collect(*p[0]));
}

Value b_set(Args& a) {
  Opt p[1];
  bind({"set", {"iterable"}, 0, 1, false}, a, p);
  Value s = make_set();
  if (!p[0]) return s;
  Cursor c(*p[0]);
  Value v;
  while (c.next(v)) s.as<SetObj>()->table.put(v, hash_value(v), Value());
  return s;
}

Value b_dict(Args& a) {
  if (a.pos.size() > 1)
    type_error("dict expected at most 1 argument, got " + std::to_string(a.pos.size()));
  Value d = make_dict();
  if (!a.pos.empty()) {
    const Value& src = a.pos[0];
    // Both dictionary kinds are copied pair by pair.
    if (src.is(Type::dict) || src.is(Type::json_dict)) {
      for (auto& [k, v] : dict_items(src)) dict_put(d, k, v);
    } else {
      Cursor c(src);
      Value item;
      for (size_t i = 0; c.next(item); ++i) {
        // Each element must have a length or be an iterator and yield exactly two items:
        // dict([("a", 1)]) gives {"a": 1}.
        if (!has_length(item) && !item.is(Type::iterator))
          type_error("cannot convert dictionary update sequence element #" + std::to_string(i) +
                     " to a sequence");
        std::vector<Value> pair = collect(item);
        if (pair.size() != 2)
          value_error("dictionary update sequence element #" + std::to_string(i) + " has length " +
                      std::to_string(pair.size()) + "; 2 is required");
        dict_put(d, pair[0], pair[1]);
      }
    }
  }
  // Keyword arguments are put after the positional source, with their names as str keys.
  for (auto& [k, v] : a.kw) dict_put(d, make_str(k), v);
  return d;
}

Value b_enumerate(Args& a) {
  Opt p[2];
  bind({"enumerate", {"iterable", "start"}, 1, 2}, a, p);
  Value start = p[1] ? *p[1] : Value::integer(0);
  if (!start.is_int())
    type_error(std::string("'") + type_name(start) +
               "' object cannot be interpreted as an integer");
  // A boolean start counts from 0 or 1: enumerate(x, True) starts at 1.
  if (start.is(Type::boolean)) start = Value::integer(start.as_int());
  return make_enumerate(*p[0], start);
}

Value b_next(Args& a) {
  Opt p[2];
  bind({"next", {"iterator", "default"}, 1, 2, false}, a, p);
  if (!p[0]->is(Type::iterator))
    type_error(std::string("'") + type_name(*p[0]) + "' object is not an iterator");
  Value v;
  if (p[0]->as<IteratorObj>()->next(v)) return v;
  // An exhausted iterator returns the default if given, otherwise raises StopIteration.
  if (p[1]) return *p[1];
  raise("StopIteration", "");
}

Value b_zip(Args& a) {
  bool strict = false;
  for (auto& [k, v] : a.kw) {
    // "strict" is the only keyword accepted; its value is read by truth.
    if (k != "strict") type_error("zip() got an unexpected keyword argument '" + k + "'");
    strict = truth(v);
  }
  return make_zip(a.pos, strict);
}

Value b_sorted(Args& a) {
  if (a.pos.size() != 1)
    type_error(a.pos.empty() ? "sorted expected 1 argument, got 0"
                             : "sorted expected 1 argument, got " + std::to_string(a.pos.size()));
  Opt key;
  bool reverse = false;
  for (auto& [k, v] : a.kw) {
    if (k == "key")
      key = v;
    else if (k == "reverse")
      reverse = truth(v);
    else
      type_error("'" + k + "' is an invalid keyword argument for sort()");
  }
  std::vector<Value> items = collect(a.pos[0]);
  if (key && !key->is_none()) {
    std::vector<std::pair<Value, size_t>> keyed;
    keyed.reserve(items.size());
    // Each key is computed once and paired with its item's index, so items are moved only through
    // that index.
    for (size_t i = 0; i < items.size(); ++i) keyed.emplace_back(call_key(key, items[i]), i);
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& x, const auto& y) {
      tick();
      // reverse swaps the arguments of less rather than reversing afterwards, so equal keys keep
      // their input order in both directions.
      return reverse ? less(y.first, x.first) : less(x.first, y.first);
    });
    std::vector<Value> out;
    out.reserve(items.size());
    for (auto& kv : keyed) out.push_back(items[kv.second]);
    return make_list(std::move(out));
  }
  std::stable_sort(items.begin(), items.end(), [&](const Value& x, const Value& y) {
    tick();
    return reverse ? less(y, x) : less(x, y);
  });
  return make_list(std::move(items));
}

Value b_reversed(Args& a) {
  Opt p[1];
  bind({"reversed", {"sequence"}, 1, 1, false}, a, p);
  return make_reversed(*p[0]);
}

Value b_range(Args& a) {
  if (!a.kw.empty()) type_error("range() takes no keyword arguments");
  size_t n = a.pos.size();
  if (n == 0) type_error("range expected at least 1 argument, got 0");
  if (n > 3) type_error("range expected at most 3 arguments, got " + std::to_string(n));
  int64_t v[3] = {0, 0, 1};
  for (size_t i = 0; i < n; ++i) {
    if (!a.pos[i].is_int())
      type_error(std::string("'") + type_name(a.pos[i]) +
                 "' object cannot be interpreted as an integer");
    // Each bound must fit within plus or minus 2**61.
    if (!int_fits(a.pos[i], v[i]) || v[i] > (int64_t(1) << 61) || v[i] < -(int64_t(1) << 61))
      overflow_error("range() bounds beyond 2**61 are not supported");
  }
  // A single argument is the stop, counting from 0 by 1.
  if (n == 1) return make_range(0, v[0], 1);
  return make_range(v[0], v[1], n == 3 ? v[2] : 1);
}

Value b_format(Args& a) {
  Opt p[2];
  bind({"format", {"value", "layout"}, 1, 2, false}, a, p);
  // The layout defaults to the empty string.
  std::string layout = p[1] ? expect_str(*p[1], "format", "argument 2") : std::string();
  return make_str(format_value(*p[0], layout));
}

bool instance_of(const Value& v, const Value& cls) {
  // A tuple matches if any member matches, checked recursively, so nested tuples work.
  if (cls.is(Type::tuple)) {
    for (const Value& c : cls.as<SeqObj>()->items)
      if (instance_of(v, c)) return true;
    return false;
  }
  // Only builtins entered with a type tag in kBuiltins count as types.
  if (!cls.is(Type::builtin) || cls.builtin_desc()->type == TypeTag::none)
    type_error("isinstance() arg 2 must be a type, a tuple of types, or a union");
  switch (cls.builtin_desc()->type) {
    case TypeTag::int_:
      // Booleans count as int, since is_int covers them.
      return v.is_int();
    case TypeTag::bool_:
      return v.is(Type::boolean);
    case TypeTag::float_:
      return v.is(Type::float_);
    case TypeTag::str:
      return v.is(Type::str);
    case TypeTag::list:
      return v.is(Type::list) || v.is(Type::json_list);
    case TypeTag::tuple:
      // A time record counts as a tuple.
      return v.is(Type::tuple) || v.is(Type::time_record);
    case TypeTag::set:
      return v.is(Type::set);
    case TypeTag::dict:
      return v.is(Type::dict) || v.is(Type::json_dict);
    case TypeTag::range:
      return v.is(Type::range);
    case TypeTag::slice:
      return v.is(Type::slice);
    case TypeTag::enumerate:
    case TypeTag::zip:
    case TypeTag::reversed: {
      // Iterators match by their type name, so enumerate, zip and reversed are told apart.
      if (!v.is(Type::iterator)) return false;
      const char* name = v.as<IteratorObj>()->type_name();
      const char* want = cls.builtin_desc()->name;
      return std::strcmp(name, want) == 0;
    }
    default:
      return false;
  }
}

Value b_isinstance(Args& a) {
  Opt p[2];
  bind({"isinstance", {"obj", "class_or_tuple"}, 2, 2, false}, a, p);
  return Value::boolean(instance_of(*p[0], *p[1]));
}

Value b_slice(Args& a) {
  if (!a.kw.empty()) type_error("slice() takes no keyword arguments");
  size_t n = a.pos.size();
  if (n == 0) type_error("slice expected at least 1 argument, got 0");
  if (n > 3) type_error("slice expected at most 3 arguments, got " + std::to_string(n));
  // A single argument is the stop; start and step are None.
  if (n == 1) return make_slice(Value(), a.pos[0], Value());
  return make_slice(a.pos[0], a.pos[1], n == 3 ? a.pos[2] : Value());
}

Value rounding(Args& a, const char* name, bool up) {
  Opt p[1];
  bind({name, {"x"}, 1, 1, false}, a, p);
  const Value& x = *p[0];
  // Integers, with booleans made plain, pass through; others go through to_double, which names the
  // function in its errors.
  if (x.is_int()) return x.is(Type::boolean) ? Value::integer(x.as_int()) : x;
  double d = to_double(x, name);
  return int_from_double(up ? std::ceil(d) : std::floor(d));
}

Value b_ceil(Args& a) {
  return rounding(a, "ceil", true);
}
Value b_floor(Args& a) {
  return rounding(a, "floor", false);
}

Value b_sqrt(Args& a) {
  Opt p[1];
  bind({"sqrt", {"x"}, 1, 1, false}, a, p);
  double d = to_double(*p[0], "sqrt");
  // Only negative numbers are refused; NaN passes on to std::sqrt.
  if (d < 0) value_error("math domain error");
  return Value::real(std::sqrt(d));
}

// The third field marks the entries that isinstance accepts as types; entries without it are
// functions only.
const Builtin kBuiltins[] = {
    {"abs", b_abs},
    {"min", b_min},
    {"max", b_max},
    {"sum", b_sum},
    {"round", b_round},
    {"len", b_len},
    {"pow", b_pow},
    {"all", b_all},
    {"any", b_any},
    {"int", b_int, TypeTag::int_},
    {"float", b_float, TypeTag::float_},
    {"bool", b_bool, TypeTag::bool_},
    {"str", b_str, TypeTag::str},
    {"list", b_list, TypeTag::list},
    {"tuple", b_tuple, TypeTag::tuple},
    {"set", b_set, TypeTag::set},
    {"dict", b_dict, TypeTag::dict},
    {"enumerate", b_enumerate, TypeTag::enumerate},
    {"next", b_next},
    {"zip", b_zip, TypeTag::zip},
    {"sorted", b_sorted},
    {"reversed", b_reversed, TypeTag::reversed},
    {"range", b_range, TypeTag::range},
    {"format", b_format},
    {"isinstance", b_isinstance},
    {"slice", b_slice, TypeTag::slice},
    {"ceil", b_ceil},
    {"floor", b_floor},
    {"sqrt", b_sqrt},
};

}  // namespace

// A linear search that returns the first entry of that name, or nullptr.
const Builtin* find_builtin(std::string_view name) {
  for (const Builtin& b : kBuiltins)
    if (name == b.name) return &b;
  return nullptr;
}

// out is written only when the name is "pi" or "e"; otherwise it is left untouched and false is
// returned.
bool find_constant(std::string_view name, Value& out) {
  if (name == "pi") {
    out = Value::real(3.141592653589793);
    return true;
  }
  if (name == "e") {
    out = Value::real(2.718281828459045);
    return true;
  }
  return false;
}

}  // namespace wendral::expr
