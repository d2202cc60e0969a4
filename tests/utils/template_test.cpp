/*
 * Tests template evaluation, where calc wraps calc_expression_in with the python language. Cases
 * check how {{...}} spans are found and evaluated. A template that is the whole text returns its
 * value; a template inside other text is written in as that value's Python text form. Also covered
 * are big integers and opaque handles passing through the evaluator, the strict and check_valid
 * flags, the JavaScript language, a randomized comparison of find_templates against a regular
 * expression, and .env reading.
 */
#include "utils/template.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "core/wendral_exception.h"
#include "infra/json_values.h"
#include "utils/dotenv.h"

namespace wendral {
namespace {

// Defaults are an empty context with strict and check_valid on; tests override the flags by
// position.
Json calc(const Json& expression, const Json& ctx = Json::object(), bool strict = true,
          bool check_valid = true) {
  return calc_expression_in(expression, ctx, "python", strict, check_valid);
}

// A whole-text template returns the raw value (5, a dict, true), while text around it turns the
// value into its text form ("5 ", "F=True"). A null value, empty braces and an unclosed "{{" stay
// as written, and an undefined name renders as its own name.
TEST(Template, RendersWholeAndMixedText) {
  struct Case {
    Json expression;
    Json context;
    Json expected;
  } cases[] = {
      {"{{x}}", {{"x", 5}}, 5},
      {"{{x}} ", {{"x", 5}}, "5 "},
      {"{{a}}{{b}}", {{"a", 1}, {"b", 2}}, "12"},
      {"{{ x }}", {{"x", 5}}, 5},
      {"Hi {{name}}", {{"name", nullptr}}, "Hi {{name}}"},
      {"{{d}}", {{"d", {{"k", {1, 2}}}}}, {{"k", {1, 2}}}},
      {"D={{d}}", {{"d", {{"k", {1, 2}}}}}, "D={'k': [1, 2]}"},
      {"{{flag}}", {{"flag", true}}, true},
      {"F={{flag}}", {{"flag", true}}, "F=True"},
      {"}} then {{", Json::object(), "}} then {{"},
      {"{{}}", Json::object(), "{{}}"},
      {"{{ only opens", Json::object(), "{{ only opens"},
      {"{{ {\"a\": 1} }}", Json::object(), {{"a", 1}}},
      {"{{ {'a': {'b': 1}} }}", Json::object(), {{"a", {{"b", 1}}}}},  // closing braces stay inside
      {"{{some_undefined_name}}", Json::object(), "some_undefined_name"},
      {"Tags: {{t.tags}}", {{"t", {{"tags", {"a", "b"}}}}}, "Tags: ['a', 'b']"},
      {"{{x}} and {{x}}", {{"x", "v"}}, "v and v"},
      {"{{a}}-{{ a }}", {{"a", 1}}, "1-1"},
      {"{{ (1, 'b') }}", Json::object(), {1, "b"}},  // tuples leave as arrays
      {"v={{ (1, 'b') }}", Json::object(), "v=(1, 'b')"},
      {"{{ range(3) }}", Json::object(), {0, 1, 2}},
      {"{{ (x for x in 'ab') }}", Json::object(), {"a", "b"}},
      {42, Json::object(), 42},
      {"no template", Json::object(), "no template"},
      {"{{\nx\n}}", {{"x", 3}}, 3},
  };
  // The expression is streamed so that a failing case names itself.
  for (const Case& c : cases) EXPECT_EQ(calc(c.expression, c.context), c.expected) << c.expression;
}

// Identical template text is evaluated once and the value reused for each occurrence, so the two
// random draws must match. Twenty rounds make it unlikely that a chance match hides a failure.
TEST(Template, ATemplateWrittenTwiceIsEvaluatedOnce) {
  for (int i = 0; i < 20; ++i) {
    std::string out =
        calc("{{random.randint(1, 1000000)}} {{random.randint(1, 1000000)}}").get<std::string>();
    size_t space = out.find(' ');
    EXPECT_EQ(out.substr(0, space), out.substr(space + 1));
  }
}

TEST(Template, ReplacementsApplyToTextBroughtInEarlier) {
  // the first value brings in the second template's text, which the second replacement reaches
  EXPECT_EQ(calc("{{a}} {{b}}", {{"a", "{{b}}"}, {"b", "B"}}), "B B");
}

// A template written many times over a long value would render past 64 MiB: an evaluation error.
TEST(Template, RenderedTextIsBounded) {
  // 100 copies of a 1 MiB value come to about 100 MiB, over the 64 MiB bound. The strict call
  // therefore throws, while with check_valid off the text comes back as written. Two copies, 2
  // MiB, stay well under the bound.
  std::string many;
  for (int i = 0; i < 100; ++i) many += "{{x}}";
  Json ctx = {{"x", std::string(1 << 20, 'x')}};
  EXPECT_THROW(calc(many, ctx), WendralException);
  EXPECT_EQ(calc(many, ctx, true, false), many);
  EXPECT_EQ(calc("{{x}}{{x}}", ctx).get<std::string>().size(), size_t(2) << 20);
}

// Values written into text follow Python's forms: floats such as 1e+16 and 1e-05, None and True,
// quotes chosen by content, and escapes for characters that do not print.
TEST(Template, TextFormsFollowTheLanguage) {
  struct Case {
    const char* expression;
    const char* text;
  } cases[] = {
      {"3.0", "3.0"},
      {"0.1", "0.1"},
      {"1e16", "1e+16"},
      {"0.00001", "1e-05"},
      {"1e22", "1e+22"},
      {"float('inf')", "inf"},
      {"-float('inf')", "-inf"},
      {"float('nan')", "nan"},
      {"-5", "-5"},
      {"10 ** 25", "10000000000000000000000000"},
      {"True", "True"},
      {"[None, 'a', \"it's\", 'say \"x\"']", "[None, 'a', \"it's\", 'say \"x\"']"},
      {"{'a': [1, {'b': None}]}", "{'a': [1, {'b': None}]}"},
      {"['a\"b' + \"'\"]", "['a\"b\\'']"},
      {"[t]", "['tab\\there\\nnew\\r\\x00 \\x7f \\x85 \\u200b \\U000e0001 \xc3\xa9']"},
  };
  // t mixes control characters, a NUL and several multi-byte characters; only the last one stays
  // as raw bytes in the expected text.
  Json ctx = {{"t", std::string("tab\there\nnew\r") + std::string(1, '\0') +
                        " \x7f \xc2\x85 \xe2\x80\x8b \xf3\xa0\x80\x81 \xc3\xa9"}};
  for (const Case& c : cases)
    EXPECT_EQ(calc(std::string("v={{") + c.expression + "}}", ctx), std::string("v=") + c.text)
        << c.expression;
  // text_form applies the same forms to JSON values, and a plain string is returned without
  // quotes.
  EXPECT_EQ(text_form(Json::parse(R"({"k": [1.5, null, true, "x"]})")),
            "{'k': [1.5, None, True, 'x']}");
  EXPECT_EQ(text_form("plain"), "plain");
}

// Integers beyond 64 bits keep every digit from the evaluator to the value a template gives, and
// come back into the evaluator exact from the context.
TEST(Template, BigIntegersStayExact) {
  // 2 ** 100 does not fit in 64 bits, so make_integer builds it from its digits.
  const Json big = make_integer("1267650600228229401496703205376");  // 2 ** 100
  const Json ctx = {{"x", big}, {"o", {{"n", big}, {"list", {big}}}}};
  struct Case {
    const char* expression;
    Json expected;
  } cases[] = {
      {"{{ 2 ** 100 }}", big},
      {"{{ -2 ** 64 }}", make_integer("-18446744073709551616")},
      {"{{ 2 ** 64 - 1 }}", Json(std::uint64_t{18446744073709551615u})},
      {"{{ -2 ** 63 }}", Json(std::int64_t{INT64_MIN})},
      {"{{ x }}", big},
      {"{{ o.n + 1 }}", make_integer("1267650600228229401496703205377")},
      {"{{ o.list[0] == 2 ** 100 }}", true},
      {"{{ [x, -x] }}", Json::array({big, make_integer("-1267650600228229401496703205376")})},
      {"{{ x // 2 ** 40 }}", Json(std::int64_t{1152921504606846976})},
      {"n={{ x }}", "n=1267650600228229401496703205376"},
      {"{{ json.dumps({'n': x}) }}", R"({"n": 1267650600228229401496703205376})"},
      {"{{ json.loads('[-99999999999999999999]') }}",
       Json::array({make_integer("-99999999999999999999")})},
  };
  // The type check catches a value that compares equal but arrives as another JSON type; 2 ** 64 -
  // 1 must be unsigned and -2 ** 63 signed.
  for (const Case& c : cases) {
    Json value = calc(c.expression, ctx);
    EXPECT_EQ(value, c.expected) << c.expression;
    EXPECT_EQ(value.type(), c.expected.type()) << c.expression;
  }
  // A value handed on is not bound by the 4300-digit limit of int-to-text conversion.
  Json huge = calc("{{ -7 ** 6000 }}");
  // 7 ** 6000 has 5071 digits, plus the sign makes 5072 characters, past Python's 4300-digit
  // conversion limit.
  ASSERT_TRUE(is_bigint(huge));
  EXPECT_EQ(bigint_text(huge).size(), 5072u);
  EXPECT_EQ(calc("{{ x == -7 ** 6000 }}", {{"x", huge}}), true);
}

// A foreign object's handle in the context passes through a template as the same handle: the
// evaluator hands it on without looking into it.
TEST(Template, OpaqueHandlesPassThroughUnchanged) {
  // Only the display text shows up in results; the identity and type texts are not expected
  // anywhere below.
  struct Array : ForeignObject {
    std::string identity_text() const override { return "1234"; }
    std::string type_name() const override { return "ndarray"; }
    std::string display_text() const override { return "Array: (2, 3)"; }
  };
  ValueScope scope;
  int object = 0;
  const Json handle = scope.hold(&object, std::make_shared<Array>());
  const Json ctx = {{"a", {{"result", handle}}}, {"n", 1}};
  EXPECT_EQ(calc("{{ a.result }}", ctx), handle);
  EXPECT_EQ(calc("{{ [a.result, n] }}", ctx), Json::array({handle, 1}));
  EXPECT_EQ(calc("{{ a['result'] == a.result }}", ctx), true);
  // Inside other text a handle renders as its display_text.
  EXPECT_EQ(calc("shape {{ a.result }}", ctx), "shape Array: (2, 3)");
  EXPECT_EQ(calc("{{ n }}", ctx), 1);  // the rest of the context stays visible
  // Doing arithmetic on a handle, or serializing it, fails.
  EXPECT_THROW(calc("{{ a.result + 1 }}", ctx), WendralException);
  EXPECT_THROW(calc("{{ json.dumps(a.result) }}", ctx), WendralException);
}

// Strict errors carry WENDRAL-1107 and list the context keys, followed by the json, time and
// random names the evaluator adds.
TEST(Template, StrictAndCheckValidFlags) {
  try {
    calc("{{1 +}}", {{"a", 1}});
    ADD_FAILURE() << "no error";
  } catch (const WendralException& e) {
    EXPECT_EQ(e.error_code(), "WENDRAL-1107");
    EXPECT_EQ(e.error_head(), "Expression Evaluation Error");
    EXPECT_EQ(e.msg(),
              "Error evaluating expression '1 +'. context keys: ['a', 'json', 'time', 'random']");
  }
  EXPECT_THROW(calc("{{x for x in 'ab'}}"),
               WendralException);  // a bare generator needs parentheses
  // With strict off, a failing template leaves the whole text as written, so the {{2}} beside it
  // is not rendered either.
  EXPECT_EQ(calc("{{1 +}}", Json::object(), false), "{{1 +}}");
  EXPECT_EQ(calc("x {{1 +}} {{2}}", Json::object(), false), "x {{1 +}} {{2}}");
  // With check_valid off, a failing whole-text template gives null, while failing mixed text stays
  // as written.
  EXPECT_EQ(calc("{{1 +}}", Json::object(), true, false), nullptr);
  EXPECT_EQ(calc("n={{1 +}}", Json::object(), true, false), "n={{1 +}}");
  EXPECT_EQ(evaluate_expression_python("x + 1", Json::object(), false), nullptr);
}

// An unknown language raises NotImplementedError even with strict and check_valid off.
TEST(Template, OtherLanguagesAreNotImplementedWhateverTheFlags) {
  EXPECT_THROW(calc_expression_in("{{1}}", Json::object(), "lua", false, false),
               NotImplementedError);
  EXPECT_THROW(evaluate_expression("1", Json::object(), "lua"), NotImplementedError);
}

TEST(Template, JavaScriptLanguage) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  EXPECT_EQ(calc_expression_in("{{a + 1}}", {{"a", 1}}, "js"), 2);
  EXPECT_EQ(calc_expression_in("v={{a + 1}}", {{"a", 1}}, "js"), "v=2");
  // An undefined name throws on the JavaScript path.
  EXPECT_THROW(calc_expression_in("{{x}}", {{"a", 1}}, "js"), WendralException);
  // the JavaScript path raises even when check_valid is off; strict still applies
  EXPECT_THROW(calc_expression_in("{{x}}", {{"a", 1}}, "js", true, false), WendralException);
  EXPECT_EQ(calc_expression_in("{{x}}", {{"a", 1}}, "js", false), "{{x}}");
}

// The scanner finds exactly what \{\{([\s\S]+?\}*)\}\} finds.
TEST(Template, ScannerMatchesTheRegularExpression) {
  // The lazy group plus a trailing \}* lets the inner text keep extra closing braces; for
  // "{{a}}}}" the match is the whole string and the group is "a}}".
  const std::regex re(R"(\{\{([\s\S]+?\}*)\}\})");
  // The fixed seed makes the 20000 random strings repeatable. The small alphabet of braces, a
  // letter, a space and a newline makes nested and multi-line cases frequent.
  std::mt19937 gen(7);
  const char alphabet[] = {'{', '}', 'a', ' ', '\n'};
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    size_t len = gen() % 16;
    for (size_t i = 0; i < len; ++i) text.push_back(alphabet[gen() % 5]);
    std::vector<std::pair<size_t, size_t>> expected;
    std::vector<std::string> groups;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it) {
      expected.emplace_back(size_t(it->position(0)), size_t(it->position(0) + it->length(0)));
      groups.push_back((*it)[1].str());
    }
    // Each match must agree with the regex in its outer bounds, and its inner span must equal
    // group 1.
    std::vector<TemplateMatch> found = find_templates(text);
    ASSERT_EQ(found.size(), expected.size()) << text;
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].begin, expected[i].first) << text;
      EXPECT_EQ(found[i].end, expected[i].second) << text;
      EXPECT_EQ(text.substr(found[i].inner_begin, found[i].inner_end - found[i].inner_begin),
                groups[i])
          << text;
    }
  }
}

// read_dotenv skips comments, blank lines and lines without "=". It drops "export", quotes,
// trailing "# notes" and the spaces around "=". A missing file gives an empty map.
TEST(Template, DotenvEntries) {
  auto path = std::filesystem::temp_directory_path() / "wendral-dotenv-test";
  // The file is written under a fixed temporary name and removed right after it is read.
  std::ofstream(path) << "# comment\nEXPRESSON_LANGUAGE=js\nexport A = 'x y' \nB=\"q\"\nC=plain # "
                         "note\n\nbad line\n";
  auto env = read_dotenv(path.string());
  std::filesystem::remove(path);
  EXPECT_EQ(env["EXPRESSON_LANGUAGE"], "js");
  EXPECT_EQ(env["A"], "x y");
  EXPECT_EQ(env["B"], "q");
  EXPECT_EQ(env["C"], "plain");
  EXPECT_EQ(env.count("bad line"), 0u);
  EXPECT_TRUE(read_dotenv("/nonexistent/.env").empty());
  EXPECT_EQ(expression_language(), "python");  // no .env in the tests' working directory
}

}  // namespace
}  // namespace wendral
