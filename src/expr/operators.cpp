/*
 * Implements the expression language's operators over Value: arithmetic and bitwise binary
 * operators, unary operators, comparison, membership and identity tests, indexing, slicing and
 * attribute lookup. binary_op tries the int-and-int path first, then any other pair of numbers as
 * doubles, then the sequence, set and dict cases by operand type, and raises a TypeError naming
 * both types when none fits. Error helpers such as type_error and raise do not return, so a call
 * to one can end a branch of a non-void function. Paths that build large results charge their size
 * and tick inside loops. slice_indices turns a slice into clamped bounds and an element count,
 * which str_slice and slice_of then walk.
 */
#include "expr/operators.h"

#include <cerrno>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "expr/call.h"
#include "expr/error.h"
#include "expr/format.h"
#include "expr/ints.h"
#include "expr/repr.h"
#include "expr/search.h"
#include "infra/utf8.h"

namespace wendral::expr {

namespace {

// Gives the operator text used in "unsupported operand" messages; pow names both spellings, and
// any other Op gets "?".
const char* op_symbol(Op op) {
  switch (op) {
    case Op::add:
      return "+";
    case Op::sub:
      return "-";
    case Op::mul:
      return "*";
    case Op::matmul:
      return "@";
    case Op::div:
      return "/";
    case Op::floordiv:
      return "//";
    case Op::mod:
      return "%";
    case Op::pow:
      return "** or pow()";
    case Op::lshift:
      return "<<";
    case Op::rshift:
      return ">>";
    case Op::bitor_:
      return "|";
    case Op::bitxor_:
      return "^";
    case Op::bitand_:
      return "&";
    default:
      return "?";
  }
}

// Raises a TypeError naming the operator and both operand types; it is [[noreturn]], so callers
// may end a branch with it.
[[noreturn]] void unsupported(Op op, const Value& a, const Value& b) {
  type_error(std::string("unsupported operand type(s) for ") + op_symbol(op) + ": '" +
             type_name(a) + "' and '" + type_name(b) + "'");
}

// Any number that is not a float, bools included, is converted with int_to_double.
double as_double(const Value& v) {
  return v.is(Type::float_) ? v.as_float() : int_to_double(v);
}

bool is_list(const Value& v) {
  return v.is(Type::list) || v.is(Type::json_list);
}

Value float_result(double r) {
  return Value::real(r);
}

// Computes floored quotient and remainder, so the remainder takes the divisor's sign. Example 7
// and -2: fmod gives 1 and div is (7-1)/-2 = -3; the signs of 1 and -2 differ, so mod becomes -1
// and div -4, and floor(-4) leaves -4. A zero remainder is given the divisor's sign, and a zero
// quotient the sign of vx/wx.
void float_divmod(double vx, double wx, double& floordiv, double& mod) {
  mod = std::fmod(vx, wx);
  double div = (vx - mod) / wx;
  if (mod != 0.0) {
    if ((wx < 0) != (mod < 0)) {
      mod += wx;
      div -= 1.0;
    }
  } else {
    mod = std::copysign(0.0, wx);
  }
  if (div != 0.0) {
    floordiv = std::floor(div);
    // div can land just off a whole number after rounding; floor plus this step rounds it to the
    // nearest whole number.
    if (div - floordiv > 0.5) floordiv += 1.0;
  } else {
    floordiv = std::copysign(0.0, vx / wx);
  }
}

// Zero to a negative power raises ZeroDivisionError, a finite negative base with a finite
// non-whole exponent raises ValueError (-8.0 ** 0.5 fails, -8.0 ** 2.0 does not), and an infinite
// result from finite inputs raises OverflowError.
Value float_pow(double x, double y) {
  if (x == 0.0 && y < 0.0) raise("ZeroDivisionError", "0.0 cannot be raised to a negative power");
  if (x < 0.0 && std::isfinite(x) && std::isfinite(y) && y != std::floor(y))
    value_error("complex results are not supported");
  errno = 0;
  double r = std::pow(x, y);
  if (std::isinf(r) && std::isfinite(x) && std::isfinite(y))
    overflow_error("(34, 'Numerical result out of range')");
  return Value::real(r);
}

// Repeats a str, bytes, list, json_list or tuple. The count must be an int. If it does not fit in
// int64, a negative count or an empty sequence gives zero copies and anything else raises
// OverflowError. Negative counts give an empty result.
Value repeat(const Value& seq, const Value& count) {
  if (!count.is_int()) unsupported(Op::mul, seq, count);
  int64_t n;
  if (!int_fits(count, n)) {
    if (int_sign(count) < 0)
      n = 0;
    else if (length(seq) == 0)
      n = 0;
    else
      overflow_error("cannot fit 'int' into an index-sized integer");
  }
  if (n <= 0) n = 0;
  if (seq.is(Type::str) || seq.is(Type::bytes)) {
    const std::string& s = seq.is(Type::str) ? str_text(seq) : seq.as<BytesObj>()->s;
    if (s.empty()) n = 0;  // nothing to repeat, however often
    // Dividing kMaxBytes by the piece size avoids overflowing the product; with a 3-byte string,
    // any n above kMaxBytes / 3 is refused.
    if (!s.empty() && uint64_t(n) > kMaxBytes / s.size())
      memory_error("result too large (over 64 MiB)");
    std::string out;
    // The size is charged before any memory is reserved.
    charge(s.size() * size_t(n));
    out.reserve(s.size() * size_t(n));
    for (int64_t i = 0; i < n; ++i) out += s;
    return seq.is(Type::str) ? make_str(std::move(out)) : make_bytes(std::move(out));
  }
  // Other sequences are flattened into Values. The cap counts Value slots rather than bytes, and
  // each copied block ticks. A tuple stays a tuple, and both list kinds yield a plain list.
  std::vector<Value> items = collect(seq);
  if (items.empty()) n = 0;
  if (!items.empty() && uint64_t(n) > kMaxBytes / sizeof(Value) / items.size())
    memory_error("result too large (over 64 MiB)");
  std::vector<Value> out;
  charge(items.size() * size_t(n) * sizeof(Value));
  out.reserve(items.size() * size_t(n));
  for (int64_t i = 0; i < n; ++i) {
    tick();
    out.insert(out.end(), items.begin(), items.end());
  }
  return seq.is(Type::tuple) ? make_tuple(std::move(out)) : make_list(std::move(out));
}

// Joins two sequences; the caller picks the result type, so a json_list joined with a list becomes
// a plain list.
Value concat(const Value& a, const Value& b, Type type) {
  std::vector<Value> out = collect(a);
  std::vector<Value> tail = collect(b);
  charge((out.size() + tail.size()) * sizeof(Value));
  out.insert(out.end(), tail.begin(), tail.end());
  return type == Type::tuple ? make_tuple(std::move(out)) : make_list(std::move(out));
}

// Builds a new set from the hash table entries, reusing the stored hashes and leaving the value
// slots empty. Entries of a go in before entries of b. For symmetric difference each side keeps
// the elements the other side lacks.
Value set_op(Op op, const Value& a, const Value& b) {
  const HashTable& x = a.as<SetObj>()->table;
  const HashTable& y = b.as<SetObj>()->table;
  Value out = make_set();
  HashTable& t = out.as<SetObj>()->table;
  switch (op) {
    case Op::bitor_:
      for (auto& e : x.entries) t.put(e.key, e.hash, Value());
      for (auto& e : y.entries) t.put(e.key, e.hash, Value());
      break;
    case Op::bitand_:
      for (auto& e : x.entries)
        if (y.find(e.key, e.hash)) t.put(e.key, e.hash, Value());
      break;
    case Op::sub:
      for (auto& e : x.entries)
        if (!y.find(e.key, e.hash)) t.put(e.key, e.hash, Value());
      break;
    case Op::bitxor_:
      for (auto& e : x.entries)
        if (!y.find(e.key, e.hash)) t.put(e.key, e.hash, Value());
      for (auto& e : y.entries)
        if (!x.find(e.key, e.hash)) t.put(e.key, e.hash, Value());
      break;
    default:
      unsupported(op, a, b);
  }
  return out;
}

bool is_dict(const Value& v) {
  return v.is(Type::dict) || v.is(Type::json_dict);
}

}  // namespace

// The int case comes first and includes bools. Two bools under &, | or ^ stay bool, so True &
// False is False, while True & 2 goes through int_and. An int raised to a negative int power goes
// to float_pow, so 2 ** -1 is 0.5.
Value binary_op(Op op, const Value& a, const Value& b) {
  // int op int
  if (a.is_int() && b.is_int()) {
    switch (op) {
      case Op::add:
        return int_add(a, b);
      case Op::sub:
        return int_sub(a, b);
      case Op::mul:
        return int_mul(a, b);
      case Op::div:
        return Value::real(int_true_divide(a, b));
      case Op::floordiv:
        return int_floordiv(a, b);
      case Op::mod:
        return int_mod(a, b);
      case Op::pow:
        if (int_sign(b) < 0) return float_pow(int_to_double(a), int_to_double(b));
        return int_pow(a, b);
      case Op::lshift:
        return int_lshift(a, b);
      case Op::rshift:
        return int_rshift(a, b);
      case Op::bitand_:
        if (a.is(Type::boolean) && b.is(Type::boolean))
          return Value::boolean(a.as_bool() && b.as_bool());
        return int_and(a, b);
      case Op::bitor_:
        if (a.is(Type::boolean) && b.is(Type::boolean))
          return Value::boolean(a.as_bool() || b.as_bool());
        return int_or(a, b);
      case Op::bitxor_:
        if (a.is(Type::boolean) && b.is(Type::boolean))
          return Value::boolean(a.as_bool() != b.as_bool());
        return int_xor(a, b);
      default:
        unsupported(op, a, b);
    }
  }
  // Reached only when at least one operand is a float. Shifts and the bitwise operators fall
  // through to unsupported.
  if (a.is_number() && b.is_number()) {
    double x = as_double(a), y = as_double(b);
    switch (op) {
      case Op::add:
        return float_result(x + y);
      case Op::sub:
        return float_result(x - y);
      case Op::mul:
        return float_result(x * y);
      case Op::div:
        if (y == 0.0) raise("ZeroDivisionError", "float division by zero");
        return float_result(x / y);
      case Op::floordiv:
      case Op::mod: {
        if (y == 0.0)
          raise("ZeroDivisionError",
                op == Op::mod ? "float modulo" : "float floor division by zero");
        double q, r;
        float_divmod(x, y, q, r);
        return float_result(op == Op::mod ? r : q);
      }
      case Op::pow:
        return float_pow(x, y);
      default:
        unsupported(op, a, b);
    }
  }
  // Neither operand is an int pair or a number pair here, so the cases below are chosen by type.
  Type ta = a.type(), tb = b.type();
  switch (op) {
    case Op::add:
      // The combined length is checked against kMaxBytes before reserving.
      if (ta == Type::str && tb == Type::str) {
        const std::string &x = str_text(a), &y = str_text(b);
        if (x.size() + y.size() > kMaxBytes) memory_error("result too large (over 64 MiB)");
        std::string s;
        s.reserve(x.size() + y.size());
        s += x;
        s += y;
        return make_str(std::move(s));
      }
      if (ta == Type::bytes && tb == Type::bytes)
        return make_bytes(a.as<BytesObj>()->s + b.as<BytesObj>()->s);
      if (is_list(a) && is_list(b)) return concat(a, b, Type::list);
      if (ta == Type::tuple && tb == Type::tuple) return concat(a, b, Type::tuple);
      // A str, list or tuple on the left with a mismatched right operand gets the concatenation
      // message instead of the generic one.
      if (ta == Type::str)
        type_error(std::string("can only concatenate str (not \"") + type_name(b) + "\") to str");
      if (is_list(a))
        type_error(std::string("can only concatenate list (not \"") + type_name(b) + "\") to list");
      if (ta == Type::tuple)
        type_error(std::string("can only concatenate tuple (not \"") + type_name(b) +
                   "\") to tuple");
      break;
    case Op::mul:
      // A sequence on the left goes straight to repeat, which checks that the count is an int. A
      // sequence on the right needs an int on the left, checked here so that the message names the
      // left operand's type.
      if (ta == Type::str || ta == Type::bytes || is_list(a) || ta == Type::tuple)
        return repeat(a, b);
      if (tb == Type::str || tb == Type::bytes || is_list(b) || tb == Type::tuple) {
        if (!a.is_int())
          type_error(std::string("can't multiply sequence by non-int of type '") + type_name(a) +
                     "'");
        return repeat(b, a);
      }
      break;
    case Op::mod:
      // Any str on the left of % is percent formatting, whatever the right operand is.
      if (ta == Type::str) return percent_format(str_text(a), b);
      break;
    case Op::sub:
    case Op::bitand_:
    case Op::bitxor_:
      if (ta == Type::set && tb == Type::set) return set_op(op, a, b);
      break;
    case Op::bitor_:
      if (ta == Type::set && tb == Type::set) return set_op(op, a, b);
      // Merges into a new dict. b is written second, so its values win for shared keys, and a's
      // keys keep their order first.
      if (is_dict(a) && is_dict(b)) {
        Value d = make_dict();
        for (auto& [k, v] : dict_items(a)) dict_put(d, k, v);
        for (auto& [k, v] : dict_items(b)) dict_put(d, k, v);
        return d;
      }
      break;
    default:
      break;
  }
  if (ta == Type::str && op == Op::mul)
    type_error("can't multiply sequence by non-int of type '" + std::string(type_name(b)) + "'");
  unsupported(op, a, b);
}

// not works for any value through truth. Unary minus on a bool goes through int_neg because bools
// count as ints. Unary plus turns a bool into a plain int and returns other numbers as they are.
// The type_error calls do not return, so no case falls into the next.
Value unary_op(Op op, const Value& a) {
  switch (op) {
    case Op::not_:
      return Value::boolean(!truth(a));
    case Op::usub:
      if (a.is_int()) return int_neg(a);
      if (a.is(Type::float_)) return Value::real(-a.as_float());
      type_error(std::string("bad operand type for unary -: '") + type_name(a) + "'");
    case Op::uadd:
      if (a.is(Type::boolean)) return Value::integer(a.as_int());
      if (a.is_number()) return a;
      type_error(std::string("bad operand type for unary +: '") + type_name(a) + "'");
    case Op::invert:
      if (a.is_int()) return int_invert(a);
      type_error(std::string("bad operand type for unary ~: '") + type_name(a) + "'");
    default:
      type_error("bad unary operator");
  }
}

// Values of different types are never identical. None always matches itself and bools match by
// value. Ints match only when equal and within -5 to 256, so 256 is 256 holds but 257 is 257 does
// not. Floats never match, modules match by id, and everything else matches by object identity.
bool identical(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::none:
      return true;
    case Type::boolean:
      return a.as_bool() == b.as_bool();
    case Type::int_:
      return a.as_int() == b.as_int() && a.as_int() >= -5 && a.as_int() <= 256;
    case Type::float_:
      return false;
    case Type::module:
      return a.module_id() == b.module_id();
    default:
      return a.identity() == b.identity();
  }
}

// Membership tests by container type. A str needs a str item and searches for it as a substring.
// Bytes accept a bytes substring or an int from 0 to 255. Dicts and sets look up the key.
bool contains(const Value& c, const Value& item) {
  switch (c.type()) {
    case Type::str:
      if (!item.is(Type::str))
        type_error(std::string("'in <string>' requires string as left operand, not ") +
                   type_name(item));
      return find_text(str_text(c), str_text(item)) != std::string::npos;
    case Type::bytes:
      if (item.is(Type::bytes))
        return find_text(c.as<BytesObj>()->s, item.as<BytesObj>()->s) != std::string::npos;
      if (item.is_int()) {
        int64_t v;
        if (!int_fits(item, v) || v < 0 || v > 255) value_error("byte must be in range(0, 256)");
        return c.as<BytesObj>()->s.find(char(v)) != std::string::npos;
      }
      type_error(std::string("a bytes-like object is required, not '") + type_name(item) + "'");
    case Type::dict:
    case Type::json_dict: {
      Value out;
      return dict_lookup(c, item, out);
    }
    case Type::set:
      return c.as<SetObj>()->table.find(item, hash_value(item)) != nullptr;
    // A float counts only if it is finite and whole. For range(0, 10, 3), 6 is inside [0, 10) and
    // (6 - 0) % 3 is 0, so it is contained, but 7 leaves 1. With range(10, 0, -3), 4 passes both
    // bound checks and (4 - 10) % -3 is 0. Any other item type breaks to the element-by-element
    // scan below.
    case Type::range: {
      auto* r = c.as<RangeObj>();
      Value iv = item;
      if (item.is(Type::float_)) {
        double f = item.as_float();
        if (!std::isfinite(f) || f != std::floor(f)) return false;
        iv = int_from_double(f);
      } else if (!item.is_int()) {
        break;
      }
      int64_t v;
      if (!int_fits(iv, v)) return false;
      int64_t n = r->length();
      if (n == 0) return false;
      if (r->step > 0 ? (v < r->start || v >= r->stop) : (v > r->start || v <= r->stop))
        return false;
      return (v - r->start) % r->step == 0;
    }
    // A keys view delegates to its dict. Other views are scanned element by element.
    case Type::dict_view:
      if (c.as<DictViewObj>()->kind == DictViewObj::keys)
        return contains(c.as<DictViewObj>()->dict, item);
      break;
    default:
      break;
  }
  if (c.is(Type::json_list)) {
    // Texts and numbers compare against the Json directly, without converting every element.
    for (const Json& e : *c.json()) {
      tick();
      if (item.is(Type::str) && e.is_string()) {
        if (e.get_ref<const std::string&>() == str_text(item)) return true;
        continue;
      }
      if (equal(from_json(e, child_attr(c, e)), item)) return true;
    }
    return false;
  }
  // The generic scan tests identity before equality for each element.
  Cursor cur(c);
  Value e;
  while (cur.next(e))
    if (identical(e, item) || equal(e, item)) return true;
  return false;
}

// in and not_in swap the operands, because the container is on the right. An Op not listed gives
// false.
bool compare_op(Op op, const Value& a, const Value& b) {
  switch (op) {
    case Op::eq:
      return equal(a, b);
    case Op::ne:
      return !equal(a, b);
    case Op::lt:
      return compare(a, CmpOp::lt, b);
    case Op::le:
      return compare(a, CmpOp::le, b);
    case Op::gt:
      return compare(a, CmpOp::gt, b);
    case Op::ge:
      return compare(a, CmpOp::ge, b);
    case Op::in:
      return contains(b, a);
    case Op::not_in:
      return !contains(b, a);
    case Op::is:
      return identical(a, b);
    case Op::is_not:
      return !identical(a, b);
    default:
      return false;
  }
}

// A negative index counts from the end: with len 5, -1 becomes 4, while -6 becomes -1 and raises
// IndexError. An index too big for int64 also raises IndexError, and `what` names the sequence in
// the message.
int64_t normalize_index(const Value& index, int64_t len, const char* what) {
  int64_t i;
  if (!int_fits(index, i)) index_error(std::string(what) + " index out of range");
  if (i < 0) i += len;
  if (i < 0 || i >= len) index_error(std::string(what) + " index out of range");
  return i;
}

namespace {

// An int outside int64 is clamped to half of the int64 limit, which leaves room for slice_indices
// to add len without overflow. None bounds are handled by the caller, and any other type raises
// TypeError.
int64_t slice_bound(const Value& v) {
  if (v.is_int()) {
    int64_t i;
    if (int_fits(v, i)) return i;
    return int_sign(v) < 0 ? std::numeric_limits<int64_t>::min() / 2
                           : std::numeric_limits<int64_t>::max() / 2;
  }
  type_error("slice indices must be integers or None or have an __index__ method");
}

}  // namespace

// Clamps start and stop to the sequence and returns how many elements the slice selects. For
// negative steps a stop of -1 means just before index 0. Example len 5 with [::-2]: start 4, stop
// -1, count (4 + 1 - 1) / 2 + 1 = 3, so indices 4, 2 and 0. For [1:10:3]: start 1, stop 5, count
// (5 - 1 - 1) / 3 + 1 = 2, so indices 1 and 4.
int64_t slice_indices(const SliceObj& s, int64_t len, int64_t& start, int64_t& stop,
                      int64_t& step) {
  step = s.step.is_none() ? 1 : slice_bound(s.step);
  if (step == 0) value_error("slice step cannot be zero");
  if (s.start.is_none()) {
    start = step < 0 ? len - 1 : 0;
  } else {
    start = slice_bound(s.start);
    if (start < 0) {
      start += len;
      if (start < 0) start = step < 0 ? -1 : 0;
    } else if (start >= len) {
      start = step < 0 ? len - 1 : len;
    }
  }
  if (s.stop.is_none()) {
    stop = step < 0 ? -1 : len;
  } else {
    stop = slice_bound(s.stop);
    if (stop < 0) {
      stop += len;
      if (stop < 0) stop = step < 0 ? -1 : 0;
    } else if (stop >= len) {
      stop = step < 0 ? len - 1 : len;
    }
  }
  if (step < 0) return stop < start ? (start - stop - 1) / (-step) + 1 : 0;
  return start < stop ? (stop - start - 1) / step + 1 : 0;
}

// Expects an index already normalized. ASCII strings are indexed by byte. Other strings decode
// index code points from the start, so the cost grows with the index.
Value str_char(const Value& s, int64_t index) {
  auto* o = s.as<StrObj>();
  if (o->ascii) return make_str(std::string_view(o->s).substr(size_t(index), 1));
  size_t pos = 0;
  for (int64_t k = 0; k < index; ++k) decode_utf8(o->s, pos);
  size_t start = pos;
  decode_utf8(o->s, pos);
  return make_str(std::string_view(o->s).substr(start, pos - start));
}

// ASCII strings slice bytes directly, with a single substr when the step is 1. Otherwise the byte
// offset of every code point, plus the end, is recorded and charged first, and each selected code
// point is copied through those offsets.
Value str_slice(const Value& s, const SliceObj& sl) {
  auto* o = s.as<StrObj>();
  int64_t len = int64_t(o->length);
  int64_t a, b, st;
  int64_t n = slice_indices(sl, len, a, b, st);
  std::string out;
  if (o->ascii) {
    if (st == 1) return make_str(std::string_view(o->s).substr(size_t(a), size_t(n)));
    out.reserve(size_t(n));
    for (int64_t k = 0, i = a; k < n; ++k, i += st) out.push_back(o->s[size_t(i)]);
    return make_str(std::move(out));
  }
  std::vector<size_t> offsets;
  charge((o->length + 1) * sizeof(size_t));
  offsets.reserve(o->length + 1);
  for (size_t pos = 0; pos < o->s.size();) {
    offsets.push_back(pos);
    decode_utf8(o->s, pos);
  }
  offsets.push_back(o->s.size());
  for (int64_t k = 0, i = a; k < n; ++k, i += st)
    out.append(o->s, offsets[size_t(i)], offsets[size_t(i) + 1] - offsets[size_t(i)]);
  return make_str(std::move(out));
}

namespace {

// Called from get_item only for the sequence types it lets through. str recomputes its bounds in
// str_slice. A range slice maps the clamped bounds through at() and multiplies the steps, so
// range(0, 10, 2)[1:3] gives range(2, 6, 2). Other types copy element by element, and list or
// json_list yield a list while tuple and time_record yield a tuple.
Value slice_of(const Value& obj, const SliceObj& sl) {
  int64_t len = length(obj), a, b, st;
  int64_t n = slice_indices(sl, len, a, b, st);
  switch (obj.type()) {
    case Type::str:
      return str_slice(obj, sl);
    case Type::bytes: {
      std::string out;
      for (int64_t k = 0, i = a; k < n; ++k, i += st)
        out.push_back(obj.as<BytesObj>()->s[size_t(i)]);
      return make_bytes(std::move(out));
    }
    case Type::range: {
      auto* r = obj.as<RangeObj>();
      (void)n;
      return make_range(r->at(a), r->at(b), r->step * st);
    }
    default:
      break;
  }
  std::vector<Value> out;
  out.reserve(size_t(n));
  for (int64_t k = 0, i = a; k < n; ++k, i += st) {
    if (obj.is(Type::json_list)) {
      const Json& c = (*obj.json())[size_t(i)];
      out.push_back(from_json(c, child_attr(obj, c)));
    } else if (obj.is(Type::time_record)) {
      out.push_back(Value::integer(obj.as<TimeObj>()->fields[i]));
    } else {
      out.push_back(obj.as<SeqObj>()->items[size_t(i)]);
    }
  }
  return obj.is(Type::list) || obj.is(Type::json_list) ? make_list(std::move(out))
                                                       : make_tuple(std::move(out));
}

// Gives the word used in "index out of range" messages; a time record is reported as a tuple.
const char* seq_word(const Value& obj) {
  switch (obj.type()) {
    case Type::str:
      return "string";
    case Type::range:
      return "range object";
    case Type::time_record:
      return "tuple";
    default:
      return type_name(obj);
  }
}

}  // namespace

// Dicts look the key up and raise KeyError with the key's repr. The listed sequence types go on to
// slicing or integer indexing, and every other type is not subscriptable. Bytes elements come back
// as unsigned values from 0 to 255.
Value get_item(const Value& obj, const Value& index) {
  switch (obj.type()) {
    case Type::dict:
    case Type::json_dict: {
      Value out;
      if (!dict_lookup(obj, index, out)) raise("KeyError", repr_of(index));
      return out;
    }
    case Type::list:
    case Type::tuple:
    case Type::json_list:
    case Type::str:
    case Type::bytes:
    case Type::range:
    case Type::time_record:
      break;
    case Type::dict_view:
    case Type::set:
    default:
      type_error(std::string("'") + type_name(obj) + "' object is not subscriptable");
  }
  if (index.is(Type::slice)) return slice_of(obj, *index.as<SliceObj>());
  if (!index.is_int()) {
    const char* kind = obj.is(Type::str) ? "string" : type_name(obj);
    type_error(std::string(kind) + " indices must be integers" +
               (obj.is(Type::range) ? " or slices, not " : " or slices, not ") + type_name(index));
  }
  int64_t len = length(obj);
  int64_t i = normalize_index(index, len, seq_word(obj));
  switch (obj.type()) {
    case Type::str:
      return str_char(obj, i);
    case Type::bytes:
      return Value::integer(static_cast<unsigned char>(obj.as<BytesObj>()->s[size_t(i)]));
    case Type::range:
      return Value::integer(obj.as<RangeObj>()->at(i));
    case Type::json_list: {
      const Json& c = (*obj.json())[size_t(i)];
      return from_json(c, child_attr(obj, c));
    }
    case Type::time_record:
      return Value::integer(obj.as<TimeObj>()->fields[i]);
    default:
      return obj.as<SeqObj>()->items[size_t(i)];
  }
}

// Dict-like values are searched by key only when attr() is set, and a miss falls through to method
// lookup. Modules resolve functions by name. A builtin that carries a type tag resolves that
// type's methods as descriptors.
Value get_attr(const Value& obj, std::string_view name) {
  switch (obj.type()) {
    case Type::json_dict:
      if (obj.attr()) {
        const Json& j = *obj.json();
        auto it = j.find(std::string(name));
        if (it != j.end()) return from_json(*it, child_attr(obj, *it));
      }
      break;
    case Type::dict:
      if (obj.attr()) {
        Value out;
        if (dict_lookup(obj, make_str(name), out)) return out;
      }
      break;
    case Type::module:
      if (const Builtin* b = find_module_function(obj.module_id(), name)) return Value::builtin(b);
      raise("AttributeError", std::string("module '") + module_name(obj.module_id()) +
                                  "' has no attribute '" + std::string(name) + "'");
    case Type::builtin: {
      const Builtin* b = obj.builtin_desc();
      if (b->type != TypeTag::none) {
        if (const MethodDesc* m = find_type_method(b->type, name))
          return Value::method_descriptor(m);
        raise("AttributeError", "type object '" + repr_of(obj).substr(8, repr_of(obj).size() - 10) +
                                    "' has no attribute '" + std::string(name) + "'");
      }
      break;
    }
    case Type::time_record: {
      // Names follow the order of the fields array, so position i here reads fields[i].
      static const char* kFields[9] = {"tm_year", "tm_mon",  "tm_mday", "tm_hour", "tm_min",
                                       "tm_sec",  "tm_wday", "tm_yday", "tm_isdst"};
      for (int i = 0; i < 9; ++i)
        if (name == kFields[i]) return Value::integer(obj.as<TimeObj>()->fields[i]);
      if (name == "tm_zone") return make_str(obj.as<TimeObj>()->zone);
      if (name == "tm_gmtoff") return Value::integer(obj.as<TimeObj>()->gmtoff);
      break;
    }
    case Type::slice:
      if (name == "start") return obj.as<SliceObj>()->start;
      if (name == "stop") return obj.as<SliceObj>()->stop;
      if (name == "step") return obj.as<SliceObj>()->step;
      break;
    case Type::range:
      if (name == "start") return Value::integer(obj.as<RangeObj>()->start);
      if (name == "stop") return Value::integer(obj.as<RangeObj>()->stop);
      if (name == "step") return Value::integer(obj.as<RangeObj>()->step);
      break;
    default:
      break;
  }
  // A found method is wrapped with its receiver in a new bound method object. Otherwise an
  // AttributeError names the type and the attribute.
  if (const MethodDesc* m = find_method(obj, name)) {
    auto* b = new BoundMethodObj;
    b->self = obj;
    b->method = m;
    return Value::heap(Type::bound_method, b);
  }
  raise("AttributeError", std::string("'") + type_name(obj) + "' object has no attribute '" +
                              std::string(name) + "'");
}

}  // namespace wendral::expr
