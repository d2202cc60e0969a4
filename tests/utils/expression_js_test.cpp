/*
 * Checks evaluate_expression_js, which runs expressions with node and returns the result as Json,
 * with the context's keys usable as names. Every failure, whether an unknown name, a syntax error,
 * an undefined result or an unusable key, raises WENDRAL-1107 with a fixed message prefix. The
 * tests skip when node is not installed.
 */
#include "utils/expression_js.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/wendral_exception.h"

namespace wendral {
namespace {

class ExpressionJsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // std::system returns nonzero when the command fails. GTEST_SKIP in SetUp skips the test body.
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  }
};

TEST_F(ExpressionJsTest, EvaluatesOverTheContext) {
  EXPECT_EQ(evaluate_expression_js("a + 1", Json{{"a", 1}}), 2);
  EXPECT_EQ(evaluate_expression_js("d.k[1]", Json{{"d", {{"k", {1, 2}}}}}), 2);
  EXPECT_EQ(evaluate_expression_js("", Json::object()), "");
  // Without the parentheses the braces would read as a block, not an object literal.
  EXPECT_EQ(evaluate_expression_js("({a: [1, 'x']})", Json::object()), Json({{"a", {1, "x"}}}));
}

TEST_F(ExpressionJsTest, FailuresRaiseExpressionEvaluationError) {
  struct Case {
    const char* expression;
    Json context;
  } cases[] = {
      {"x", Json{{"a", 1}}},               // unknown name
      {"a +", Json{{"a", 1}}},             // syntax error
      {"undefined", Json::object()},       // no JSON form
      {"a", Json{{"a-b", 1}}},             // not a parameter name
      {"1", Json{{"a){return 1}//", 1}}},  // a name that would rewrite the source
  };
  for (const auto& c : cases) {
    try {
      evaluate_expression_js(c.expression, c.context);
      ADD_FAILURE() << "no error for " << c.expression;
    } catch (const WendralException& e) {
      EXPECT_EQ(e.error_code(), "WENDRAL-1107");
      // rfind with start position 0 matches only at the start, so this checks the message prefix.
      EXPECT_EQ(e.msg().rfind("Error evaluating expression '" + std::string(c.expression) +
                                  "'. context keys: [",
                              0),
                0u);
    }
  }
}

}  // namespace
}  // namespace wendral
