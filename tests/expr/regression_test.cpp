// Inputs found by fuzzing (scripts/fuzz.sh) and the behaviour they must keep.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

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

// Each big result looks at the clock: a chain of operations that each build tens of megabytes
// stops near the deadline (fuzz timeout: repeated "%r" formatting doubling the text).
TEST(Regression, BigIntermediateResultsCheckTheDeadline) {
  Json ctx = {{"s", std::string(4 << 20, '"')}};
  std::string chain = "s";
  for (int i = 0; i < 40; ++i) chain = "'%r' % (" + chain + ")[:30000000]";
  auto start = std::chrono::steady_clock::now();
  std::string outcome;
  try {
    safe_eval_with_modules(
        chain, ctx,
        [&](const Value& v) {
          outcome = v.is(Type::str) && str_text(v) == chain ? "refused" : "value";
        },
        0.05);
  } catch (const EvalError& e) {
    outcome = e.kind();
  }
  EXPECT_LT(seconds_since(start), 2.0);
  EXPECT_TRUE(outcome == "refused" || outcome == "MemoryError") << outcome;
}

// Many costly big-int products in one expression: the clock is read as results are built.
TEST(Regression, ManyBigProductsStopAtTheDeadline) {
  std::string sum = "0";
  for (int i = 0; i < 200; ++i) sum += "+(2**1600000*2**1600000)";  // 4801 characters
  auto start = std::chrono::steady_clock::now();
  std::string outcome;
  try {
    safe_eval_with_modules(
        sum, Json::object(),
        [&](const Value& v) {
          outcome = v.is(Type::str) && str_text(v) == sum ? "refused" : "value";
        },
        0.05);
  } catch (const EvalError& e) {
    outcome = e.kind();
  }
  EXPECT_LT(seconds_since(start), 1.5);
  EXPECT_TRUE(outcome == "refused" || outcome == "MemoryError") << outcome;
}

// Zero padding with grouping fills a wide field in one pass (fuzz timeout: quadratic padding).
TEST(Regression, WideGroupedZeroPaddingIsLinear) {
  auto start = std::chrono::steady_clock::now();
  Value v = safe_eval_with_modules("format(3, \"06541111,\")", Json::object());
  EXPECT_EQ(length(v), 6541111);
  EXPECT_EQ(str_text(v).substr(str_text(v).size() - 6), "00,003");
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_EQ(repr_of(safe_eval_with_modules("[format(1234, '010,'), format(1234, '09,'), "
                                           "format(-1, '08_x'), format(5, '+06,')]",
                                           Json::object())),
            "['00,001,234', '0,001,234', '-00_0001', '+0,005']");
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

// The smallest int64 against floats, in comparisons and true division: its magnitude is taken
// without negating it, which would overflow (found by the sanitized build, UBSan).
TEST(Regression, SmallestInt64MeetsFloats) {
  const std::pair<const char*, const char*> cases[] = {
      {"-(2 ** 63) == -9.223372036854776e18", "True"},
      {"-(2 ** 63) < -9.223372036854775e18", "True"},
      {"-(2 ** 63) > -1e19", "True"},
      {"-(2 ** 63) / 3", "-3.0744573456182584e+18"},
      {"-(2 ** 63) / -(2 ** 63)", "1.0"},
      {"3 / -(2 ** 63)", "-3.2526065174565133e-19"},
  };
  for (const auto& [expression, expected] : cases) {
    EXPECT_EQ(repr_of(safe_eval_with_modules(expression, Json::object())), expected) << expression;
  }
}

}  // namespace
}  // namespace wendral::expr
