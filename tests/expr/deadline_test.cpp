// Every operation of the evaluator finishes or gives up within the evaluation's deadline however
// large its operands: searches are linear, big modular powers look at the clock as they go, and
// results beyond the size caps are refused before they are built. The inputs are sizes that
// held one evaluation for minutes before; they all live in one test so the suite stays fast.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "expr/convert.h"
#include "expr/error.h"
#include "expr/repr.h"
#include "expr/safe_eval.h"

namespace wendral::expr {
namespace {

// Sanitized debug builds run many times slower: they get more time and a quarter of the sizes
// (still far beyond what a quadratic operation would finish); the release build runs the sizes
// that held evaluations for minutes.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kSlowdown = 10;
constexpr size_t kScale = 4;
#else
constexpr double kSlowdown = 1;
constexpr size_t kScale = 1;
#endif

struct Row {
  std::string expression;
  std::string expected;  // "ok:<repr>", "refused" (timed out) or "<Kind>: <message>"
};

struct Outcome {
  std::string text;
  double seconds = 0;
};

// Evaluates and converts the result as a template does; both count against the time limit.
Outcome run(const std::string& expression, const Json& context, double limit) {
  auto start = std::chrono::steady_clock::now();
  Outcome out;
  try {
    safe_eval_with_modules(
        expression, context,
        [&](const Value& v) {
          if (v.is(Type::str) && str_text(v) == expression) {
            out.text = "refused";
            return;
          }
          to_json(v);
          out.text = "ok:" + repr_of(v);
        },
        limit);
  } catch (const EvalError& e) {
    out.text = e.what();
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return out;
}

TEST(Deadline, EveryOperationFamilyEndsInTime) {
  constexpr size_t kNeedle = (size_t{1} << 20) / kScale, kText = 30 * kNeedle;  // 30 MB, 1 MB
  auto ok = [](size_t n) { return "ok:" + std::to_string(n); };
  Json context = {{"big", std::string(kText, 'a')},
                  {"needle", std::string(kNeedle, 'a') + "b"},  // fails at its last byte
                  {"lead", "b" + std::string(kNeedle, 'a')},    // fails at its first byte
                  {"hit", std::string(kNeedle, 'a')}};

  // Rows with a result: well under a second each (a naive search compares up to a megabyte at
  // each of 30 million positions).
  const Row finishing[] = {
      // searches over str and bytes, forward and backward
      {"big.find(needle)", "ok:-1"},
      {"big.rfind(lead)", "ok:-1"},
      {"big.index(needle)", "ValueError: substring not found"},
      {"big.rindex(lead)", "ValueError: substring not found"},
      {"big.count(needle)", "ok:0"},
      {"big.count(hit)", "ok:30"},
      {"big.rfind(hit)", ok(kText - kNeedle)},
      {"needle in big", "ok:False"},
      {"needle.encode() in big.encode()", "ok:False"},
      {"len(big.split(needle))", "ok:1"},
      {"len(big.split(hit))", "ok:31"},
      {"len(big.rsplit(lead))", "ok:1"},
      {"len(big.replace(needle, 'x'))", ok(kText)},
      {"len(big.replace(hit, 'x'))", "ok:30"},
      {"big.partition(needle)[1]", "ok:''"},
      {"big.rpartition(lead)[1]", "ok:''"},
      {"len(big.strip(needle))", "ok:0"},      // a long chars argument
      {"len(str.split(big + ' b'))", "ok:2"},  // white space, decoded in place
      {"str.rsplit(' b ' + big, None, 1)[0]", "ok:' b'"},
      // building: repeats, joins and padding up to the 64 MiB cap, refused past it
      {"len(str.join(', ', [big, big]))", ok(2 * kText + 2)},
      {"str.join(', ', [big] * 9)", "MemoryError: result too large (over 64 MiB)"},
      {"'ab' * 10 ** 9", "MemoryError: result too large (over 64 MiB)"},
      {"len(format(1, '>60000000'))", "ok:60000000"},
      {"format(1, '>100000000')", "MemoryError: format width or precision too large"},
      {"'%.*d' % (10 ** 12, 1)", "MemoryError: result too large (over 64 MiB)"},
      // big numbers: past a million digits refused up front
      {"10 ** 999999 * 10 ** 999999",
       "MemoryError: integer result too large (over a million digits)"},
      {"len(str(round(7 ** 1000000, -800000)))",
       "ValueError: Exceeds the limit (4300 digits) for integer string conversion; use "
       "sys.set_int_max_str_digits() to increase the limit"},
  };
  for (const Row& row : finishing) {
    Outcome o = run(row.expression, context, kTimeLimitSeconds * kSlowdown);
    EXPECT_EQ(o.text, row.expected) << row.expression;
    EXPECT_LT(o.seconds, 1.0 * kSlowdown) << row.expression;
  }

  // A result leaving the evaluator: a dict of many keys converts to Json in linear time.
  const size_t keys = 100000 / kScale;
  for (const std::string& expression : {"{str(i): i for i in range(" + std::to_string(keys) + ")}",
                                        "{i: i for i in range(" + std::to_string(keys) + ")}"}) {
    auto start = std::chrono::steady_clock::now();
    size_t members = 0;
    safe_eval_with_modules(
        expression, context, [&](const Value& v) { members = to_json(v).size(); },
        kTimeLimitSeconds * kSlowdown);
    EXPECT_EQ(members, keys) << expression;
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              1.0 * kSlowdown)
        << expression;
  }

  // Rows that cannot finish: they stop at the deadline (here a short one) and the expression's
  // own text is the result.
  constexpr double kShort = 0.4;
  const char* stopping[] = {
      "pow(10**100000, 10**100000, 10**100000 + 1)",        // hours in one modular power
      "pow(3, -10**100000, 10**100000 + 1)",                // an inverse first, then the power
      "pow(3, 10**300000, 2**4000 + 1)",                    // a small modulus, a huge exponent
      "len(sorted([big, big[1:], big[2:]] * 3000))",        // each comparison reads 30 MB
      "[len({b: i for i in range(5000)}) for b in [big]]",  // each insertion hashes 30 MB
  };
  for (const char* expression : stopping) {
    Outcome o = run(expression, context, kShort);
    EXPECT_EQ(o.text, "refused") << expression;
    EXPECT_LT(o.seconds, kShort + 0.3 * kSlowdown) << expression;
  }

  // Comprehension loops whose filter never passes look at the clock whatever they walk: a
  // context array, a list of the evaluation's own, a range.
  Json arrays = {{"xs", Json::array()}};
  for (int i = 0; i < 2000; ++i) arrays["xs"].push_back(i);
  for (const char* expression : {
           "[0 for a in xs for b in xs for c in xs if 0]",
           "[0 for ys in [list(xs)] for a in ys for b in ys for c in ys if 0]",
           "[a for a in range(10 ** 15) if a < 0]",
       }) {
    Outcome o = run(expression, arrays, kShort);
    EXPECT_EQ(o.text, "refused") << expression;
    EXPECT_LT(o.seconds, kShort + 0.3 * kSlowdown) << expression;
  }
}

}  // namespace
}  // namespace wendral::expr
