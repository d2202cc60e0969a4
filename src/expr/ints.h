// Integer arithmetic of the evaluator with the language's semantics: unbounded ints (GMP) behind
// an int64 fast path, flooring division and modulo, exact comparison with floats, and the size
// caps that keep one expression from exhausting memory. Pure functions; any thread.
// Internal to src/expr: it brings in gmpxx.
#pragma once

#include <gmpxx.h>

#include <string>

#include "expr/value.h"

namespace wendral::expr {

struct BigIntObj : Object {
  mpz_class v;
};

// A Value of an int kind: small when it fits in int64.
Value make_int(const mpz_class& v);
mpz_class to_mpz(const Value& v);  // REQUIRES: v.is_int()

Value int_add(const Value& a, const Value& b);
Value int_sub(const Value& a, const Value& b);
Value int_mul(const Value& a, const Value& b);
Value int_floordiv(const Value& a, const Value& b);  // ZeroDivisionError on 0
Value int_mod(const Value& a, const Value& b);
Value int_pow(const Value& a, const Value& b);  // REQUIRES: b >= 0
Value int_powmod(const Value& a, const Value& b, const Value& m);
Value int_neg(const Value& a);
Value int_invert(const Value& a);
Value int_lshift(const Value& a, const Value& b);
Value int_rshift(const Value& a, const Value& b);
Value int_and(const Value& a, const Value& b);
Value int_or(const Value& a, const Value& b);
Value int_xor(const Value& a, const Value& b);
int int_sign(const Value& a);
int int_cmp(const Value& a, const Value& b);
// -1, 0 or 1 for a compared with a finite or infinite (not NaN) float, exactly.
int int_cmp_float(const Value& a, double f);
// Correctly rounded conversion; OverflowError when too large for a float.
double int_to_double(const Value& a);
double int_true_divide(const Value& a, const Value& b);
// int(f): truncates; ValueError for NaN, OverflowError for infinities.
Value int_from_double(double f);
// Decimal text; ValueError past 4300 digits, as the language's int-to-text limit.
std::string int_to_string(const Value& a);
void int_to_string(std::string& out, const Value& a);
std::string int_to_base(const Value& a, int base);  // digits only, with "-"; base 2..36
// Parses int(text, base) text; ValueError with the language's message when invalid.
Value int_parse(std::string_view text, int base, std::string_view original);
uint64_t int_hash(const Value& a);
// The int value as int64 when it fits; false otherwise.
bool int_fits(const Value& a, int64_t& out);
// Bits of |a|.
size_t int_bits(const Value& a);

}  // namespace wendral::expr
