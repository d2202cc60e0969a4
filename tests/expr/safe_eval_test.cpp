#include "expr/safe_eval.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "expr/convert.h"
#include "expr/error.h"
#include "expr/repr.h"
#include "infra/json.h"

namespace wendral::expr {
namespace {

const Json& context() {
  static const Json c = parse_json(R"({
    "xs": [3, 1, 2], "s": "Hello", "n": 7, "f": 1, "max": 3,
    "photos": {"url": "u"}, "d": {"k": 1, "items": 5, "sub": {"x": [{"y": 1}, [{"y": 2}]]}},
    "arr": [{"c": 1}], "pairs": [[1, 2], [3, 4]], "json": 5
  })");
  return c;
}

// "ok:<repr>", "refused" (the expression's own text came back) or "<Kind>: <message>".
std::string run(const std::string& expression, const Json& ctx = context()) {
  try {
    Value v = safe_eval_with_modules(expression, ctx);
    if (v.is(Type::str) && str_text(v) == expression) return "refused";
    return "ok:" + repr_of(v);
  } catch (const EvalError& e) {
    return e.what();
  }
}

TEST(SafeEval, RefusesWithTheExpressionText) {
  const char* cases[] = {
      "x",                     // not a name of the evaluation
      "x.y",                   // root of an attribute
      "photos.url",            // "os." anywhere, even inside a name
      "retrieval(1)",          // "eval(" anywhere
      "n.__class__",           // double underscores around letters
      "____",                  // four underscores
      "'a\\nb'",               // any backslash
      "xs.LaMbDa",             // the word lambda, in any case
      "\u017fys.path",         // long s folds onto s as the language's regex does
      "\u0131mport x",         // dotless i folds onto i
      "eval\u3000(1)",         // Unicode white space counts as \s
      "getattr (n, 'x')",      //
      "SUBPROCESS",            //
      "', '.join(xs)",         // method called on a literal
      "[1, 2].count(1)",       //
      "f(1)",                  // a context entry is not callable by bare name
      "len(f(1))",             // positional arguments are checked
      "xs[f(1)]",              // so are indexes
      "{1, 2}",                // set display
      "(y := 2)",              // assignment expression
      "f'{n}'",                // formatted string
      "[y for y in xs if z]",  // unknown name in a comprehension condition
      "(1).bit_length()",      // attribute of a literal
  };
  for (const char* e : cases) EXPECT_EQ(run(e), "refused") << e;
}

TEST(SafeEval, EvaluatesWhatTheRulesAllow) {
  struct Case {
    const char* expression;
    const char* expected;
  } cases[] = {
      {"str.join(', ', ['a', 'b'])", "ok:'a, b'"},
      {"len(xs)", "ok:3"},
      {"sorted(xs, key=f)", "TypeError: 'int' object is not callable"},  // keywords unchecked
      {"[a for a, b in pairs]", "ok:[1, 3]"},
      {"{k: v for k, v in d.sub.items() if k}", "ok:{'x': [{'y': 1}, [{'y': 2}]]}"},
      {"[[b for b in a] for a in pairs]", "ok:[[1, 2], [3, 4]]"},
      {"d.items", "ok:5"},  // a key shadows the method of that name
      {"d.items + 1", "ok:6"},
      {"d.sub.x[0].y", "ok:1"},        // objects in arrays of context objects read by attribute
      {"d.sub.x[1][0]['y']", "ok:2"},  // one array deeper: by subscript only
      {"d.sub.x[1][0].y", "AttributeError: 'dict' object has no attribute 'y'"},
      {"arr[0]['c']", "ok:1"},
      {"arr[0].c", "AttributeError: 'dict' object has no attribute 'c'"},
      {"json.dumps({'a': [1, 2]})", "ok:'{\"a\": [1, 2]}'"},  // modules win over context entries
      {"x + 1", "NameError: name 'x' is not defined"},
      {"max(3, 4)", "TypeError: 'int' object is not callable"},
      {"xs[10]", "IndexError: list index out of range"},
      {"d['zz']", "KeyError: 'zz'"},
      {"1 / 0", "ZeroDivisionError: division by zero"},
      {"json.load(s)", "AttributeError: module 'json' has no attribute 'load'"},
      {"1 +", "SyntaxError: invalid syntax"},
      {"[1][", "SyntaxError: '[' was never closed"},
      {"10 ** 10 ** 10", "MemoryError: integer result too large (over a million digits)"},
      {"'a' * 10 ** 12", "MemoryError: result too large (over 64 MiB)"},
      {"[0] * 10 ** 9", "MemoryError: result too large (over 64 MiB)"},
      {"1 << 10 ** 7", "MemoryError: integer result too large (over a million digits)"},
      {"sorted(range(10 ** 8))", "MemoryError: result too large (over 64 MiB)"},
      {"str(10 ** 5000)",
       "ValueError: Exceeds the limit (4300 digits) for integer string conversion; use "
       "sys.set_int_max_str_digits() to increase the limit"},
      {"'{0.__len__}'.format(s)", "refused"},
      {"str.format('{0.real}', n)",
       "ValueError: attribute and index access in format fields is not supported"},
      {"str.format('{0[0]}', xs)",
       "ValueError: attribute and index access in format fields is not supported"},
      {"'' + f'{n:>3}|{s!r}'", "ok:\"  7|'Hello'\""},  // formatted strings below an operator run
      {"'' + f'{{lit}} {n=} {n:{n}d}|'", "ok:'{lit} n=7       7|'"},
      {"str.format('{0:>{w}}|{0!r:^7}', 'x', w=5)", "ok:\"    x|  'x'  \""},
      {"str.format('{:{:{}}}', 'x', '>', 5)", "ValueError: Max string recursion exceeded"},
      {"random.shuffle(xs)", "ok:None"},
      {"next(x for x in xs if x > 5)", "StopIteration: "},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.expression), c.expected) << c.expression;
}

TEST(SafeEval, LimitsLengthAndNodes) {
  std::string long_sum = "1";
  while (long_sum.size() <= kMaxExpressionLength) long_sum += "+1";
  EXPECT_EQ(run(long_sum), "refused");
  std::string many = "1";
  for (int i = 0; i < 1700; ++i) many += "+1";  // 3401 characters, 5101 nodes
  ASSERT_LT(many.size(), kMaxExpressionLength);
  EXPECT_EQ(run(many), "refused");
}

std::string repeat(const std::string& part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// Chains of operators, attribute reads, subscripts and calls reach the language's own depth (its
// compiler refuses trees deeper than 2994 levels from a top-level call) within the length and
// node limits, evaluated in loops; deeper trees are refused with its error, not a crash.
TEST(SafeEval, OperatorChainsReachTheLanguagesDepth) {
  const std::pair<std::string, std::string> cases[] = {
      {"1" + repeat("+1", 1600), "ok:1601"},  // a sum of 1,601 terms
      {repeat("-", 2499) + "1", "ok:-1"},     // 5,000 nodes of unary minus
      {repeat("not ", 1249) + "0", "ok:True"},
      {repeat("~", 2499) + "5", "ok:-6"},
      {repeat("-+", 1249) + "1", "ok:-1"},
      {repeat("1**", 1666) + "1", "ok:1"},  // right-associative
      {repeat("-", 990) + "(" + repeat("1+", 990) + "1)", "ok:991"},
      {"s" + repeat(".strip()", 600), "ok:'Hello'"},  // method calls on method calls
      {"xs" + repeat("[0:1]", 900), "ok:[3]"},
      {"d" + repeat(".k", 2400), "AttributeError: 'int' object has no attribute 'k'"},
      // calls on calls below 1,400 unary minus signs: len() fails first
      {repeat("-", 1400) + "len" + repeat("()", 1400),
       "TypeError: len() missing required argument 'obj' (pos 1)"},
      // deeper than the language's compiler allows: its error
      {repeat("-", 1500) + "f" + repeat("()", 1500),
       "RecursionError: maximum recursion depth exceeded during compilation"},
  };
  for (const auto& [expression, expected] : cases) {
    ASSERT_LE(expression.size(), kMaxExpressionLength);
    EXPECT_EQ(run(expression), expected) << expression.substr(0, 40);
  }
}

TEST(SafeEval, JsonShortcutReturnsObjectsOfPlainData) {
  std::string big = "{\"a\": [1, 2], \"pad\": \"" + std::string(6000, 'x') + "\"}";
  Value v = safe_eval(big, context());
  ASSERT_TRUE(v.is(Type::dict));
  EXPECT_EQ(to_json(v)["a"], parse_json("[1, 2]"));
  EXPECT_EQ(run(" {\"n\": NaN, \"big\": 123456789012345678901234567890} "),
            "ok:{'n': nan, 'big': 123456789012345678901234567890}");
  // not JSON: evaluated as a dict display
  EXPECT_EQ(run("{'a': n}"), "ok:{'a': 7}");
  // too deep to be a safe value: also evaluated as an expression
  std::string deep = std::string(21, '[') + std::string(21, ']');
  EXPECT_EQ(run("{\"a\": " + deep + "}"), "ok:{'a': " + deep + "}");
}

TEST(SafeEval, ContextEntriesReplaceModulesOnlyOutsideTemplates) {
  Value v = safe_eval("json + 1", context());
  EXPECT_EQ(repr_of(v), "6");
  EXPECT_EQ(run("json + 1"), "TypeError: unsupported operand type(s) for +: 'module' and 'int'");
}

TEST(SafeEval, ValuesNestedTooDeeplyAreInvisible) {
  Json ok = 1, deep = 1;
  for (int i = 0; i < 20; ++i) ok = Json::array({ok});
  for (int i = 0; i < 21; ++i) deep = Json::array({deep});
  EXPECT_TRUE(is_safe_value(ok));
  EXPECT_FALSE(is_safe_value(deep));
  Json ctx = {{"ok", ok}, {"deep", deep}};
  EXPECT_EQ(run("len(ok)", ctx), "ok:1");
  EXPECT_EQ(run("deep", ctx), "refused");
  EXPECT_EQ(run("deep + 1", ctx), "NameError: name 'deep' is not defined");
}

TEST(SafeEval, TimesOutAfterThreeSeconds) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run("sum(x for x in range(10 ** 15))"), "refused");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 2.9);
  EXPECT_LT(seconds, 5.0);
}

TEST(SafeEval, ModulesBehaveAsDocumented) {
  char year[8];
  std::time_t now = std::time(nullptr);
  std::strftime(year, sizeof year, "%Y", std::localtime(&now));
  EXPECT_EQ(run("time.strftime('%Y')"), std::string("ok:'") + year + "'");
  EXPECT_EQ(run("time.strftime('%Y-%m-%d %H:%M:%S', time.gmtime(86400))"),
            "ok:'1970-01-02 00:00:00'");
  EXPECT_EQ(run("time.gmtime(0).tm_wday"), "ok:3");
  EXPECT_EQ(run("random.choice([])"), "IndexError: Cannot choose from an empty sequence");
  EXPECT_EQ(run("random.sample(xs, 4)"),
            "ValueError: Sample larger than population or is negative");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) seen.insert(run("random.randint(1, 3)"));
  EXPECT_EQ(seen, (std::set<std::string>{"ok:1", "ok:2", "ok:3"}));
  EXPECT_EQ(run("sorted(random.sample(xs, 3))"), "ok:[1, 2, 3]");
  EXPECT_EQ(run("json.dumps({'b': 1, 'a': [1.0, None]}, indent=2, sort_keys=True)"),
            "ok:'{\\n  \"a\": [\\n    1.0,\\n    null\\n  ],\\n  \"b\": 1\\n}'");
  EXPECT_EQ(run("json.loads('[1, 2')"),
            "JSONDecodeError: Expecting ',' delimiter: line 1 column 6 (char 5)");
}

// Many threads evaluate at once; only the random generator is shared.
TEST(SafeEval, ConcurrentEvaluationsAreIndependent) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Json ctx = {{"k", t}, {"xs", Json::array({1, 2, 3})}};
      for (int i = 0; i < 300; ++i) {
        if (run("[x * k for x in xs] + [random.randint(0, 9) < 10]", ctx) !=
            "ok:[" + std::to_string(t) + ", " + std::to_string(2 * t) + ", " +
                std::to_string(3 * t) + ", True]")
          ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace wendral::expr
