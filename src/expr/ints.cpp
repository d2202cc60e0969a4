/*
 * Integer arithmetic runs each operation first on an int64 fast path, guarded by overflow-checking
 * builtins or explicit tests for the cases C++ leaves undefined, and falls back to GMP's mpz_class
 * otherwise. Each result computed with GMP returns through make_int, which gives a small int when
 * the value fits a long and otherwise applies the bit cap, charges its storage and allocates a
 * BigIntObj. Multiply, power, left shift and parsing reject an oversized result from their inputs'
 * sizes before computing it. Costly big operations look at the clock through pace or
 * check_deadline, and conversions to double round once, correctly, through round_mpz.
 */
#include "expr/ints.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "expr/error.h"

namespace wendral::expr {

namespace {

// One million decimal digits times log2(10), about 3.321929 bits per digit.
constexpr size_t kMaxIntBits = 3321929;  // a million decimal digits

// Callers pass either a result's exact bit length or a lower bound on it, so an oversized result
// can fail before it is built.
void check_bits(size_t bits) {
  if (bits > kMaxIntBits) memory_error("integer result too large (over a million digits)");
}

mpz_class from_int64(int64_t v) {
  mpz_class out;
  mpz_set_si(out.get_mpz_t(), v);
  return out;
}

[[noreturn]] void zero_division(const char* msg) {
  raise("ZeroDivisionError", msg);
}

// Multiplying or dividing operands past this size takes from tens of microseconds to tens of
// milliseconds (a million digits): such an operation looks at the clock first, so that a run of
// them stops at the deadline however few evaluation steps it takes.
constexpr size_t kPaceBits = size_t{1} << 16;

// Only operands over 2^16 = 65,536 bits look at the clock.
void pace(size_t bits) {
  if (bits > kPaceBits) check_deadline();
}

// The int as GMP reads it, without copying a big one; `scratch` holds a small one.
mpz_srcptr mpz_view(const Value& v, mpz_class& scratch) {
  // The pointer borrows either the BigIntObj's storage or `scratch`, so it is valid only while
  // both live; int_cmp passes two locals for that.
  if (v.is(Type::bigint)) return v.as<BigIntObj>()->v.get_mpz_t();
  mpz_set_si(scratch.get_mpz_t(), v.as_int());
  return scratch.get_mpz_t();
}

// Exponent bits of one slice of a modular power: about ten milliseconds of squarings modulo a
// number of `mod_bits` bits (a squaring costs about mod_bits^1.45, measured with GMP).
size_t powm_slice_bits(size_t mod_bits) {
  // Moduli under 64 bits count as 64. For 64 bits, 64^1.45 = 2^8.7 ≈ 416 and a slice is about
  // 3.6e8 / 416 ≈ 865,000 exponent bits; for a million-bit modulus, (2^20)^1.45 = 2^29 ≈ 5.4e8 and
  // the quotient 0.67 clamps to one bit.
  double bits = 3.6e8 / std::pow(double(std::max<size_t>(mod_bits, 64)), 1.45);
  return size_t(std::clamp(bits, 1.0, 1e9));
}

// base^exp mod mod (exp >= 0, mod > 0). A large modulus with a large exponent takes hours in one
// GMP call, so the exponent is taken in slices from its top, r = r^(2^k) * base^slice, with a
// look at the clock between slices; that costs about twice one call, and only for powers that
// take more than a slice anyway.
mpz_class powm(const mpz_class& base, const mpz_class& exp, const mpz_class& mod) {
  mpz_class r;
  size_t exp_bits = mpz_sizeinbase(exp.get_mpz_t(), 2);
  size_t slice = powm_slice_bits(mpz_sizeinbase(mod.get_mpz_t(), 2));
  // An exponent of 0 has sizeinbase 1 and takes this path, so the loop below always sees at least
  // two exponent bits.
  if (exp_bits <= slice) {
    mpz_powm(r.get_mpz_t(), base.get_mpz_t(), exp.get_mpz_t(), mod.get_mpz_t());
    return r;
  }
  mpz_class part, power, step;
  r = 1;
  // Each pass takes bits [low, high) of exp as `part`, keeping r = base^(exp >> low) mod mod. With
  // exp = 53 = 0b110101 and a slice of 2, r goes base^3, then base^(3*4+1) = base^13, then
  // base^(13*4+1) = base^53.
  for (size_t high = exp_bits; high > 0;) {
    check_deadline();
    size_t low = high > slice ? high - slice : 0;
    mpz_tdiv_q_2exp(part.get_mpz_t(), exp.get_mpz_t(), low);
    mpz_tdiv_r_2exp(part.get_mpz_t(), part.get_mpz_t(), high - low);
    // The first slice skips the raising because r is still 1; later ones raise r to 2^(high-low),
    // shifting its exponent left by the slice width.
    if (high != exp_bits) {
      power = 0;
      mpz_setbit(power.get_mpz_t(), high - low);
      mpz_powm(r.get_mpz_t(), r.get_mpz_t(), power.get_mpz_t(), mod.get_mpz_t());
    }
    mpz_powm(step.get_mpz_t(), base.get_mpz_t(), part.get_mpz_t(), mod.get_mpz_t());
    r *= step;
    mpz_tdiv_r(r.get_mpz_t(), r.get_mpz_t(), mod.get_mpz_t());
    high = low;
  }
  return r;
}

}  // namespace

// A value that fits a long is never stored as a BigIntObj here; a larger one is checked against
// the cap and its limb bytes passed to charge before allocation.
Value make_int(const mpz_class& v) {
  if (mpz_fits_slong_p(v.get_mpz_t())) return Value::integer(mpz_get_si(v.get_mpz_t()));
  check_bits(mpz_sizeinbase(v.get_mpz_t(), 2));
  charge(mpz_size(v.get_mpz_t()) * sizeof(mp_limb_t));
  auto* o = new BigIntObj;
  o->v = v;
  return Value::heap(Type::bigint, o);
}

mpz_class to_mpz(const Value& v) {
  if (v.is(Type::bigint)) return v.as<BigIntObj>()->v;
  return from_int64(v.as_int());
}

// Only the representation is looked at: a bigint gives false without its value being examined, and
// `out` is left untouched.
bool int_fits(const Value& a, int64_t& out) {
  if (a.is_small_int()) {
    out = a.as_int();
    return true;
  }
  return false;
}

size_t int_bits(const Value& a) {
  if (a.is_small_int()) {
    int64_t v = a.as_int();
    // The magnitude is taken unsigned so INT64_MIN gives 2^63, 64 bits, without overflow; zero has
    // 0 bits, 1 and -1 have 1.
    uint64_t m = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
    return m == 0 ? 0 : 64 - __builtin_clzll(m);
  }
  return mpz_sizeinbase(a.as<BigIntObj>()->v.get_mpz_t(), 2);
}

Value int_add(const Value& a, const Value& b) {
  int64_t r;
  if (a.is_small_int() && b.is_small_int() && !__builtin_add_overflow(a.as_int(), b.as_int(), &r))
    return Value::integer(r);
  return make_int(to_mpz(a) + to_mpz(b));
}

Value int_sub(const Value& a, const Value& b) {
  int64_t r;
  if (a.is_small_int() && b.is_small_int() && !__builtin_sub_overflow(a.as_int(), b.as_int(), &r))
    return Value::integer(r);
  return make_int(to_mpz(a) - to_mpz(b));
}

Value int_mul(const Value& a, const Value& b) {
  int64_t r;
  if (a.is_small_int() && b.is_small_int() && !__builtin_mul_overflow(a.as_int(), b.as_int(), &r))
    return Value::integer(r);
  // A nonzero product of x-bit and y-bit numbers has x+y-1 or x+y bits, so x+y-1 is checked first
  // and make_int checks the exact size after; 2,000,000 by 1,400,000 bits gives 3,399,999 and
  // fails unmultiplied. The sign test keeps two zeros from wrapping the size_t sum.
  if (int_sign(a) != 0 && int_sign(b) != 0) check_bits(int_bits(a) + int_bits(b) - 1);
  pace(std::min(int_bits(a), int_bits(b)));
  return make_int(to_mpz(a) * to_mpz(b));
}

Value int_floordiv(const Value& a, const Value& b) {
  if (int_sign(b) == 0) zero_division("integer division or modulo by zero");
  if (a.is_small_int() && b.is_small_int()) {
    int64_t x = a.as_int(), y = b.as_int();
    // INT64_MIN // -1 = 2^63 does not fit int64, so that pair goes to GMP.
    if (!(x == std::numeric_limits<int64_t>::min() && y == -1)) {
      int64_t q = x / y;
      // C++ truncates toward zero; stepping down when the remainder is nonzero and signs differ
      // gives the floor: -7 / 2 is -3 remainder -1, so q becomes -4.
      if ((x % y != 0) && ((x < 0) != (y < 0))) --q;
      return Value::integer(q);
    }
  }
  pace(int_bits(b));
  mpz_class q;
  mpz_class x = to_mpz(a), y = to_mpz(b);
  mpz_fdiv_q(q.get_mpz_t(), x.get_mpz_t(), y.get_mpz_t());
  return make_int(q);
}

Value int_mod(const Value& a, const Value& b) {
  if (int_sign(b) == 0) zero_division("integer division or modulo by zero");
  if (a.is_small_int() && b.is_small_int()) {
    int64_t x = a.as_int(), y = b.as_int();
    // INT64_MIN % -1 is undefined in C++, and any value mod -1 is 0.
    if (y == -1) return Value::integer(0);
    int64_t r = x % y;
    // The result takes the divisor's sign: -7 % 3 is -1 in C++ and becomes 2; 7 % -3 is 1 and
    // becomes -2.
    if (r != 0 && ((r < 0) != (y < 0))) r += y;
    return Value::integer(r);
  }
  pace(int_bits(b));
  mpz_class r;
  mpz_class x = to_mpz(a), y = to_mpz(b);
  mpz_fdiv_r(r.get_mpz_t(), x.get_mpz_t(), y.get_mpz_t());
  return make_int(r);
}

Value int_pow(const Value& a, const Value& b) {
  int64_t e;
  size_t abits = int_bits(a);
  if (abits <= 1) {  // 0, 1, -1
    int64_t base = a.as_int();
    if (!int_fits(b, e)) {  // huge exponent: only the parity matters
      mpz_class eb = to_mpz(b);
      // Stands in 1 or 2 with the exponent's parity, nonzero so that 0 to a huge power still gives
      // 0.
      e = mpz_odd_p(eb.get_mpz_t()) ? 1 : 2;
    }
    if (base == 0) return Value::integer(e == 0 ? 1 : 0);
    if (base == 1) return Value::integer(1);
    return Value::integer((e % 2) ? -1 : 1);
  }
  // An abits-bit base to the e has more than (abits-1)*e bits; computed in double so the bound
  // cannot overflow. 3, of 2 bits, to the 3,400,000 fails here.
  if (!int_fits(b, e) || double(abits - 1) * double(e) > double(kMaxIntBits))
    memory_error("integer result too large (over a million digits)");
  // |a| < 2^abits, so abits*e < 63 keeps every partial product below 2^62; since abits >= 2 here,
  // the loop runs at most 31 times.
  if (a.is_small_int() && abits * e < 63) {
    int64_t r = 1, base = a.as_int();
    for (int64_t i = 0; i < e; ++i) r *= base;
    return Value::integer(r);
  }
  pace(size_t(double(abits) * double(e)));
  mpz_class r;
  mpz_class base = to_mpz(a);
  mpz_pow_ui(r.get_mpz_t(), base.get_mpz_t(), static_cast<unsigned long>(e));
  return make_int(r);
}

Value int_powmod(const Value& a, const Value& b, const Value& m) {
  if (int_sign(m) == 0) value_error("pow() 3rd argument cannot be 0");
  mpz_class base = to_mpz(a), exp = to_mpz(b), mod = to_mpz(m);
  // Work is done modulo |m|, so powm returns a value in [0, |m|).
  mpz_class amod = abs(mod);
  // A negative exponent means the inverse of base modulo |m| raised to -exp; mpz_invert fails when
  // base and |m| share a factor.
  if (exp < 0) {
    pace(int_bits(m));
    if (!mpz_invert(base.get_mpz_t(), base.get_mpz_t(), amod.get_mpz_t()))
      value_error("base is not invertible for the given modulus");
    exp = -exp;
  }
  mpz_class r = powm(base, exp, amod);
  // Moves the result into (m, 0] for a negative modulus, as int_mod signs by divisor: pow(3, 1,
  // -5) gives 3, then 3 + -5 = -2.
  if (mod < 0 && r != 0) r += mod;
  return make_int(r);
}

Value int_neg(const Value& a) {
  // Negating INT64_MIN overflows, so that one value goes to GMP.
  if (a.is_small_int() && a.as_int() != std::numeric_limits<int64_t>::min())
    return Value::integer(-a.as_int());
  return make_int(-to_mpz(a));
}

Value int_invert(const Value& a) {
  if (a.is_small_int()) return Value::integer(~a.as_int());
  return make_int(-to_mpz(a) - 1);
}

Value int_lshift(const Value& a, const Value& b) {
  if (int_sign(b) < 0) value_error("negative shift count");
  // Zero shifted by any count, even one past int64, stays zero, so this precedes the size check.
  if (int_sign(a) == 0) return Value::integer(0);
  int64_t n;
  if (!int_fits(b, n) || int_bits(a) + size_t(n) > kMaxIntBits)
    memory_error("integer result too large (over a million digits)");
  // bits + n < 63 keeps both 2^n and the product inside int64, and multiplying avoids
  // left-shifting a negative int64.
  if (a.is_small_int() && int_bits(a) + n < 63)
    return Value::integer(a.as_int() * (int64_t(1) << n));
  mpz_class r, x = to_mpz(a);
  mpz_mul_2exp(r.get_mpz_t(), x.get_mpz_t(), static_cast<mp_bitcnt_t>(n));
  return make_int(r);
}

Value int_rshift(const Value& a, const Value& b) {
  if (int_sign(b) < 0) value_error("negative shift count");
  int64_t n;
  // A count of at least the bit length plus one, or past int64, floors to 0 or -1: -5 >> 10 gives
  // -1.
  if (!int_fits(b, n) || size_t(n) >= int_bits(a) + 1)
    return Value::integer(int_sign(a) < 0 ? -1 : 0);
  if (a.is_small_int())
    return Value::integer(n >= 63 ? (a.as_int() < 0 ? -1 : 0) : a.as_int() >> n);
  mpz_class r, x = to_mpz(a);
  mpz_fdiv_q_2exp(r.get_mpz_t(), x.get_mpz_t(), static_cast<mp_bitcnt_t>(n));
  return make_int(r);
}

Value int_and(const Value& a, const Value& b) {
  if (a.is_small_int() && b.is_small_int()) return Value::integer(a.as_int() & b.as_int());
  // GMP's bitwise operations treat negatives as infinite two's complement, matching the int64
  // path.
  return make_int(to_mpz(a) & to_mpz(b));
}
Value int_or(const Value& a, const Value& b) {
  if (a.is_small_int() && b.is_small_int()) return Value::integer(a.as_int() | b.as_int());
  return make_int(to_mpz(a) | to_mpz(b));
}
Value int_xor(const Value& a, const Value& b) {
  if (a.is_small_int() && b.is_small_int()) return Value::integer(a.as_int() ^ b.as_int());
  return make_int(to_mpz(a) ^ to_mpz(b));
}

int int_sign(const Value& a) {
  if (a.is_small_int()) return a.as_int() < 0 ? -1 : (a.as_int() > 0 ? 1 : 0);
  return mpz_sgn(a.as<BigIntObj>()->v.get_mpz_t());
}

int int_cmp(const Value& a, const Value& b) {
  if (a.is_small_int() && b.is_small_int())
    return a.as_int() < b.as_int() ? -1 : (a.as_int() > b.as_int() ? 1 : 0);
  mpz_class x, y;
  // mpz_cmp may return any negative or positive int, so the sign is folded to -1, 0 or 1.
  int c = mpz_cmp(mpz_view(a, x), mpz_view(b, y));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

namespace {

// Whether the int is small and converts to a double exactly (|i| <= 2^53). Compared without
// negating it: -i overflows for the smallest int64.
bool exact_as_double(const Value& a) {
  constexpr int64_t kLimit = int64_t(1) << 53;
  return a.is_small_int() && a.as_int() >= -kLimit && a.as_int() <= kLimit;
}

}  // namespace

int int_cmp_float(const Value& a, double f) {
  if (std::isinf(f)) return f > 0 ? -1 : 1;
  if (exact_as_double(a)) {
    double x = double(a.as_int());
    return x < f ? -1 : (x > f ? 1 : 0);
  }
  // Compares with floor(f), an exact integer, and only on a tie lets the fraction decide. a = 2^53
  // + 1 against f = 2^53 gives 1, though a as a double would equal f.
  double fl = std::floor(f);
  mpz_class m;
  mpz_set_d(m.get_mpz_t(), fl);
  int c = mpz_cmp(to_mpz(a).get_mpz_t(), m.get_mpz_t());
  if (c != 0) return c < 0 ? -1 : 1;
  return f > fl ? -1 : 0;
}

namespace {

// |m| as a double, correctly rounded (half to even), scaled by 2^-shift.
double round_mpz(mpz_class m, long shift_extra) {
  // Callers pass m >= 0. Past 64 bits, m keeps its top 55: 53 significand bits, one to round on,
  // and a lowest bit that collects the dropped bits, so the conversion rounds once as on the full
  // value.
  size_t n = mpz_sizeinbase(m.get_mpz_t(), 2);
  long shift = 0;
  if (n > 64) {
    shift = long(n) - 55;
    mpz_class low;
    mpz_fdiv_r_2exp(low.get_mpz_t(), m.get_mpz_t(), shift);
    mpz_fdiv_q_2exp(m.get_mpz_t(), m.get_mpz_t(), shift);
    if (low != 0) m |= 1;  // sticky bit keeps the rounding exact
  }
  double d = double(mpz_get_ui(m.get_mpz_t()));  // hardware rounding is to nearest, ties even
  // A result past the double range becomes infinity, which callers turn into OverflowError; 2^1024
  // becomes 2^54 scaled by 2^970.
  return std::ldexp(d, int(shift - shift_extra));
}

}  // namespace

double int_to_double(const Value& a) {
  if (a.is_small_int()) return double(a.as_int());
  mpz_class m = to_mpz(a);
  bool neg = m < 0;
  if (neg) m = -m;
  double d = round_mpz(m, 0);
  if (std::isinf(d)) overflow_error("int too large to convert to float");
  return neg ? -d : d;
}

double int_true_divide(const Value& a, const Value& b) {
  if (int_sign(b) == 0) zero_division("division by zero");
  // Both operands are exact doubles, so one IEEE division is already correctly rounded.
  if (exact_as_double(a) && exact_as_double(b)) return double(a.as_int()) / double(b.as_int());
  mpz_class x = to_mpz(a), y = to_mpz(b);
  bool neg = (x < 0) != (y < 0);
  x = abs(x);
  y = abs(y);
  // The zero's sign follows the divisor: 0 / -3 gives -0.0.
  if (x == 0) return neg ? -0.0 : 0.0;
  // Scaling gives the dividend bits(y)+55 bits, so the quotient has 55 or 56 and rounds correctly
  // once the remainder becomes a sticky bit; round_mpz then divides by 2^shift. For 1 / 3, shift =
  // 2 - 1 + 55 = 56 and floor(2^56 / 3) leaves remainder 1.
  long shift = long(mpz_sizeinbase(y.get_mpz_t(), 2)) - long(mpz_sizeinbase(x.get_mpz_t(), 2)) + 55;
  if (shift > 0)
    mpz_mul_2exp(x.get_mpz_t(), x.get_mpz_t(), shift);
  else
    mpz_mul_2exp(y.get_mpz_t(), y.get_mpz_t(), -shift);
  mpz_class q, r;
  mpz_fdiv_qr(q.get_mpz_t(), r.get_mpz_t(), x.get_mpz_t(), y.get_mpz_t());
  if (r != 0) q |= 1;
  double d = round_mpz(q, shift);
  if (std::isinf(d)) overflow_error("integer division result too large for a float");
  return neg ? -d : d;
}

Value int_from_double(double f) {
  if (std::isnan(f)) value_error("cannot convert float NaN to integer");
  if (std::isinf(f)) overflow_error("cannot convert float infinity to integer");
  double t = std::trunc(f);
  // ±9.2e18 lies inside int64's ±9.223e18, so the cast is defined; beyond it mpz_set_d takes the
  // already integral value exactly.
  if (t >= -9.2e18 && t <= 9.2e18) return Value::integer(int64_t(t));
  mpz_class m;
  mpz_set_d(m.get_mpz_t(), t);
  return make_int(m);
}

void int_to_string(std::string& out, const Value& a) {
  if (a.is_small_int()) {
    out += std::to_string(a.as_int());
    return;
  }
  const mpz_class& m = a.as<BigIntObj>()->v;
  // sizeinbase in base 10 may exceed the digit count by one, so 4301 rejects, before the text is
  // built, only values that surely have over 4300 digits; the exact count without '-' is checked
  // after.
  if (mpz_sizeinbase(m.get_mpz_t(), 10) > 4301)
    value_error(
        "Exceeds the limit (4300 digits) for integer string conversion; use "
        "sys.set_int_max_str_digits() to increase the limit");
  std::string s = m.get_str(10);
  if (s.size() - (s[0] == '-') > 4300)
    value_error(
        "Exceeds the limit (4300 digits) for integer string conversion; use "
        "sys.set_int_max_str_digits() to increase the limit");
  out += s;
}

std::string int_to_string(const Value& a) {
  std::string s;
  int_to_string(s, a);
  return s;
}

// No digit limit applies here; GMP writes lowercase letters and a leading '-'.
std::string int_to_base(const Value& a, int base) {
  if (a.is_small_int() && base == 10) return std::to_string(a.as_int());
  return to_mpz(a).get_str(base);
}

Value int_parse(std::string_view text, int base, std::string_view original) {
  auto invalid = [&]() -> Value {
    std::string msg = "invalid literal for int() with base " + std::to_string(base) + ": ";
    std::string q;
    // The message quotes the argument as the language's repr would; keep it simple and safe.
    q.push_back('\'');
    for (char c : original) {
      if (c == '\'' || c == '\\') q.push_back('\\');
      q.push_back(c);
    }
    q.push_back('\'');
    value_error(msg + q);
  };
  size_t i = 0, n = text.size();
  auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < n && is_space(text[i])) ++i;
  while (n > i && is_space(text[n - 1])) --n;
  bool neg = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  // A 0x, 0o or 0b prefix, in either case, is taken only for base 0 or the base it names, and may
  // be followed by one underscore as in "0x_ff"; "0x1f" in base 8 keeps the prefix as digits and
  // fails on 'x'.
  if (base == 0 || base == 16 || base == 8 || base == 2) {
    if (i + 1 < n && text[i] == '0') {
      char p = char(text[i + 1] | 0x20);
      int b = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 0;
      if (b != 0 && (base == 0 || base == b)) {
        base = b;
        i += 2;
        if (i < n && text[i] == '_') ++i;
      }
    }
  }
  bool base0 = base == 0;
  if (base0) base = 10;
  std::string digits;
  // prev_us starts true, so a leading, doubled or trailing underscore is rejected: "1_000" parses,
  // "1__0" and "10_" do not.
  bool prev_us = true;
  for (size_t k = i; k < n; ++k) {
    char c = text[k];
    if (c == '_') {
      if (prev_us) return invalid();
      prev_us = true;
      continue;
    }
    // Letters stand for 10 to 35 in either case; anything else maps to 99, over any base up to 36.
    int d = c >= '0' && c <= '9'                     ? c - '0'
            : (c | 0x20) >= 'a' && (c | 0x20) <= 'z' ? (c | 0x20) - 'a' + 10
                                                     : 99;
    if (d >= base) return invalid();
    digits.push_back(c);
    prev_us = false;
  }
  if (digits.empty() || prev_us) return invalid();
  // In base 0 a leading 0 is allowed only when all digits are 0: "000" parses, "010" does not.
  if (base0 && digits.size() > 1 && digits[0] == '0' &&
      digits.find_first_not_of('0') != std::string::npos)
    return invalid();
  if (base != 2 && base != 4 && base != 8 && base != 16 && base != 32 && digits.size() > 4300)
    value_error("Exceeds the limit (4300 digits) for integer string conversion: value has " +
                std::to_string(digits.size()) +
                " digits; use sys.set_int_max_str_digits() to increase the limit");
  // Six bits per digit bound every base up to 36 (log2 36 ≈ 5.17), so over 553,654 digits fail
  // before GMP parses them, even where the value would fit.
  if (digits.size() * 6 > kMaxIntBits)
    memory_error("integer result too large (over a million digits)");
  mpz_class m(digits, base);
  if (neg) m = -m;
  return make_int(m);
}

uint64_t int_hash(const Value& a) {
  if (a.is_small_int()) {
    uint64_t x = uint64_t(a.as_int());
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
  }
  const mpz_class& m = a.as<BigIntObj>()->v;
  // The bigint hash seeds on the sign and folds in each limb, least significant first, by xor and
  // multiply.
  uint64_t h = mpz_sgn(m.get_mpz_t()) < 0 ? 0x9e3779b97f4a7c15ULL : 0;
  size_t n = mpz_size(m.get_mpz_t());
  for (size_t k = 0; k < n; ++k) h = (h ^ mpz_getlimbn(m.get_mpz_t(), k)) * 0x100000001b3ULL;
  return h;
}

}  // namespace wendral::expr
