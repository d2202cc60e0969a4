// Inputs found by fuzzing (scripts/fuzz.sh) and the behaviour they must keep.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "expr/convert.h"
#include "expr/error.h"
#include "expr/repr.h"
#include "expr/safe_eval.h"
#include "infra/json.h"

namespace wendral::expr {
namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Converting a result is part of the evaluation's time: a huge list's text form, or a generator
// that never ends, stops at the deadline and the expression's text is the result.
TEST(Regression, ConvertingResultsStaysWithinTheTimeLimit) {
  Json ctx = parse_json(R"({"xs": [3, 1, 2]})");
  const char* cases[] = {
      "20 *+20*xs*0x7F *+20",          // a 3-million-element list (fuzz timeout)
      "(x for x in range(10 ** 15))",  // a generator whose Json form never ends
  };
  for (const char* expression : cases) {
    auto start = std::chrono::steady_clock::now();
    std::string last;
    safe_eval_with_modules(
        expression, ctx,
        [&](const Value& v) {
          last = v.is(Type::str) ? str_text(v) : "";
          to_json(v);
          last = str_of(v);
        },
        0.02);
    EXPECT_LT(seconds_since(start), 2.0) << expression;
    if (std::string(expression).find("range") != std::string::npos) {
      EXPECT_EQ(last, expression);
    }
  }
}

// Repeating an empty text or list any number of times is immediate (fuzz timeout).
TEST(Regression, RepeatingNothingIsImmediate) {
  Json ctx = Json::object();
  const char* cases[] = {"b\"/.: \"* 0 *3*51**6", "'' * 10 ** 18", "[] * 10 ** 18",
                         "() * 10 ** 18"};
  for (const char* expression : cases) {
    auto start = std::chrono::steady_clock::now();
    Value v = safe_eval_with_modules(expression, ctx);
    EXPECT_EQ(length(v), 0) << expression;
    EXPECT_LT(seconds_since(start), 0.5) << expression;
  }
}

}  // namespace
}  // namespace wendral::expr
