// safe_eval: evaluates one expression of the language's expression syntax against a context of
// plain data, refusing (by returning the expression's own text) what is too long, too large,
// holds a forbidden pattern, fails the safety check or runs past 3.0 seconds. Errors of a passed
// expression are thrown as EvalError. Safe to call from any number of threads at once; the
// returned Value may refer into `context`, which must outlive it.
#pragma once

#include <functional>
#include <string_view>

#include "expr/value.h"

namespace wendral::expr {

constexpr size_t kMaxExpressionLength = 5000;
constexpr size_t kMaxNodes = 5000;
constexpr double kTimeLimitSeconds = 3.0;
// Nodes from the root to the deepest leaf: the language's compiler refuses deeper trees (its
// limit of 3000 levels, less what the frames of a top-level call use).
constexpr size_t kMaxTreeDepth = 2994;
// Levels the evaluator enters by a C++ call of its own (Ast::nesting: operator chains and
// attribute, subscript and call chains are loops and do not count). The length and node limits
// keep real expressions far below this; it bounds the C++ stack should they ever allow more.
constexpr size_t kMaxNesting = 997;

// Context entries replace the modules json, time and random of the same names.
Value safe_eval(std::string_view expression, const Json& context);

// As safe_eval, but json, time and random always name the modules (the template path).
Value safe_eval_with_modules(std::string_view expression, const Json& context);
// With another time limit (fuzzing and tests of the limit itself).
Value safe_eval_with_modules(std::string_view expression, const Json& context,
                             double time_limit_seconds);

// As safe_eval_with_modules, handing the result to `use` while the evaluation's time limit still
// holds, so that converting a large or lazy result (a generator) stays bounded too. A time-out
// during `use` calls it again with the expression's text.
using ValueUse = std::function<void(const Value&)>;
void safe_eval_with_modules(std::string_view expression, const Json& context, const ValueUse& use,
                            double time_limit_seconds = kTimeLimitSeconds);

bool is_safe_value(const Json& value, int depth = 0);
bool is_safe_value(const Value& value, int depth = 0);

}  // namespace wendral::expr
