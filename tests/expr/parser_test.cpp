#include "expr/parser.h"

#include <gtest/gtest.h>

#include <string>

#include "expr/error.h"

namespace wendral::expr {
namespace {

// Every construct of the expression grammar parses, including those the checker refuses.
TEST(Parser, AcceptsTheWholeExpressionGrammar) {
  const char* cases[] = {
      "1_000 + 0x_FF + 0o17 + 0b1 + 1.5e-3 + .5 + 5. + 1E+9",
      "'a' \"b\" '''c''' \"\"\"d\"\"\" r'e' u'h' R'i'",
      "b'f' rb'g' Br'j' B\"k\"",
      "x[1], x[1:2], x[::2], x[1:2, ::3], x[:]",
      "f(1, *a, k=2, **b)",
      "f(x for x in y)",
      "a < b <= c != d in e not in f is g is not h",
      "not a and b or not c",
      "a if b else c if d else e",
      "lambda x, y=1, *a, k, **kw: x",
      "lambda: 0",
      "f'{x!r:>{w}} {{lit}} {y=}'",
      "[*a, *b]",
      "{**a, 'b': 1}",
      "{1, 2, *c}",
      "(y := 2)",
      "[(x, y) for x, (y, *z) in p if x if y for w in z]",
      "{k: v for k, v in d.items()}",
      "{x for x in y}",
      "-x ** -y ** ~z",
      "a | b ^ c & d << e >> f + g - h * i / j // k % l @ m",
      "x.y.z(1)[2].w",
      "1, 2,",
      "(1,)",
      "()",
      "[\n1,\n2 # comment\n]",
      "1if x else 2",
  };
  for (const char* text : cases) {
    EXPECT_NO_THROW(parse_expression(text)) << text;
  }
}

TEST(Parser, RejectsMalformedText) {
  const char* cases[] = {
      "1 +",   "(",   ")",     "x = 1",    "1 2",          "'abc",      "a if b",  "0777", "1__0",
      "f(**)", "x.1", "[1, 2", "import x", "b'a' 'b'",     "f(a=1, 2)", "x :=  1", "*a",   "if",
      "1\n+2", "",    "   ",   "await x",  "[x for x in]", "{1: 2, 3}", "a.",      "def"};
  for (const char* text : cases) {
    try {
      parse_expression(text);
      ADD_FAILURE() << "parsed: " << text;
    } catch (const EvalError& e) {
      EXPECT_EQ(e.kind(), "SyntaxError") << text;
    }
  }
}

// Node counts match the language's own tree walk (operators and contexts count).
TEST(Parser, CountsNodesAsTheLanguageDoes) {
  struct Case {
    const char* text;
    size_t nodes;
  } cases[] = {
      {"x", 3},
      {"x + 1", 6},
      {"a.b.c", 7},
      {"f(1, k=2, *a, **b)", 14},
      {"[x for x, y in z if x]", 15},
      {"{k: v for k, v in d.items()}", 18},
      {"a[1:2, ::3]", 12},
      {"not a and b or c", 13},
      {"1 < 2 <= 3", 7},
      {"(y := 2)", 5},
      {"{1, 2}", 4},
      {"{\"a\": 1, **b}", 6},
      {"-1", 4},
      {"x if y else z", 8},
      {"(x for x in y)", 9},
      {"[*a, 1]", 8},
      {"\"a\" \"b\"", 2},
      {"d[\"k\"].upper()", 9},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_expression(c.text)->node_count, c.nodes) << c.text;
}

// The parser bounds nesting where the language's parser does; the tree records its depth for
// the compiler's tighter limit, which safe_eval applies.
TEST(Parser, BoundsNestingAndRecordsDepth) {
  auto kind_of = [](const std::string& text) {
    try {
      parse_expression(text);
      return std::string("ok");
    } catch (const EvalError& e) {
      return e.kind();
    }
  };
  // depth counts every level; nesting the levels the evaluator enters by a call of its own, not
  // those it reaches in a loop (operators below operators, the links of a chain)
  auto unary = parse_expression(std::string(2990, '-') + "1");
  EXPECT_EQ(unary->depth, 2991u);
  EXPECT_EQ(unary->nesting, 2u);  // the operators, then the operand
  std::string chain = "x", sum = "1";
  for (int i = 0; i < 996; ++i) chain += ".a()[0]", sum += "+1";
  EXPECT_EQ(parse_expression(chain)->depth, 2989u);
  EXPECT_EQ(parse_expression(chain)->nesting, 2u);  // the chain, then x or an index
  EXPECT_EQ(parse_expression(sum)->depth, 997u);
  EXPECT_EQ(parse_expression(sum)->nesting, 2u);
  // unary, call, unary (its argument), attribute, name
  auto mixed = parse_expression("-f(" + std::string(5, '-') + "x.a)");
  EXPECT_EQ(mixed->depth, 9u);
  EXPECT_EQ(mixed->nesting, 5u);
  EXPECT_EQ(kind_of(std::string(3001, '-') + "1"), "RecursionError");
  EXPECT_EQ(kind_of("-not x"), "SyntaxError");  // a prefix binding looser than the one before
  EXPECT_EQ(kind_of("not -x"), "ok");
  EXPECT_EQ(kind_of(std::string(199, '(') + "1" + std::string(199, ')')), "ok");
  EXPECT_EQ(kind_of(std::string(201, '(') + "1" + std::string(201, ')')), "SyntaxError");
}

TEST(Parser, IdentifiersShareSlots) {
  auto ast = parse_expression("[x for x in xs if x] + [xs]");
  ASSERT_EQ(ast->names.size(), 2u);
  EXPECT_EQ(ast->names[0], "x");
  EXPECT_EQ(ast->names[1], "xs");
}

}  // namespace
}  // namespace wendral::expr
