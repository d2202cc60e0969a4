// The language's operators over evaluator values: arithmetic, bitwise, comparison, membership,
// identity, truth, subscripts and slices, attribute reads. Pure functions of their operands;
// any thread (the operands must belong to the calling evaluation).
#pragma once

#include <string_view>

#include "expr/ast.h"
#include "expr/value.h"

namespace wendral::expr {

Value binary_op(Op op, const Value& a, const Value& b);
Value unary_op(Op op, const Value& a);
// eq, ne, lt, le, gt, ge, in, not_in, is, is_not
bool compare_op(Op op, const Value& a, const Value& b);
bool contains(const Value& container, const Value& item);
bool identical(const Value& a, const Value& b);
Value get_item(const Value& obj, const Value& index);
Value get_attr(const Value& obj, std::string_view name);

// Adjusts slice bounds to a sequence of `length` as the language does; returns the count.
int64_t slice_indices(const SliceObj& s, int64_t length, int64_t& start, int64_t& stop,
                      int64_t& step);
// A Python index (negative from the end) checked against length; IndexError with `what`.
int64_t normalize_index(const Value& index, int64_t length, const char* what);
// Code point slicing helpers for text values.
Value str_slice(const Value& s, const SliceObj& slice);
Value str_char(const Value& s, int64_t index);  // REQUIRES: index in range

}  // namespace wendral::expr
