#include "infra/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace wendral {
namespace {

DumpOptions indent(int n) {
  DumpOptions o;
  o.indent = n;
  return o;
}

// Expected texts were produced by CPython 3.11's json.dumps for the same value and options.
TEST(Dumps, AgreesWithPythonJsonDumps) {
  DumpOptions sorted;
  sorted.sort_keys = true;
  DumpOptions raw;
  raw.ensure_ascii = false;
  DumpOptions compact;
  compact.item_separator = ",";
  compact.key_separator = ":";
  struct Case {
    const char* input;
    DumpOptions options;
    const char* expected;
  } cases[] = {
      {R"({"a": [1, 2.5, "x"], "b": {"c": null, "d": true}})", {},
       R"({"a": [1, 2.5, "x"], "b": {"c": null, "d": true}})"},
      {R"({"a": [1, 2.5, "x"], "b": {"c": null, "d": true}})", indent(2),
       "{\n  \"a\": [\n    1,\n    2.5,\n    \"x\"\n  ],\n  \"b\": {\n    \"c\": null,\n    \"d\": "
       "true\n  }\n}"},
      {R"({"b": 1, "a": [1.5, "é"]})", sorted, R"({"a": [1.5, "\u00e9"], "b": 1})"},
      {R"(["é中😀", "\n\t\u0001\u007f\"\\/"])", {},
       R"(["\u00e9\u4e2d\ud83d\ude00", "\n\t\u0001\u007f\"\\/"])"},
      {R"(["é中😀", "\n\t\u0001\u007f\"\\/"])", raw, "[\"é中😀\", \"\\n\\t\\u0001\x7f\\\"\\\\/\"]"},
      {"[3.0, 0.1, 1e16, 1e-5, 0.0001, 9999999999999998.0, 1e22, 1.5e300, -0.0, "
       "123456789012.5, 5e-324, 1.7976931348623157e308, 0.30000000000000004]",
       {},
       "[3.0, 0.1, 1e+16, 1e-05, 0.0001, 9999999999999998.0, 1e+22, 1.5e+300, -0.0, "
       "123456789012.5, 5e-324, 1.7976931348623157e+308, 0.30000000000000004]"},
      {R"([[], {}, [[]], {"a": {}}])", indent(2),
       "[\n  [],\n  {},\n  [\n    []\n  ],\n  {\n    \"a\": {}\n  }\n]"},
      {"[[], {}]", {}, "[[], {}]"},
      {R"({"a": [1, {"b": 2}]})", indent(0), "{\n\"a\": [\n1,\n{\n\"b\": 2\n}\n]\n}"},
      {R"({"a": 1, "b": [1, 2]})", compact, R"({"a":1,"b":[1,2]})"},
      {"[-9223372036854775808, 18446744073709551615, 0]", {},
       "[-9223372036854775808, 18446744073709551615, 0]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dumps(parse_json(c.input), c.options), c.expected) << c.input;
  }
}

TEST(Dumps, NonFiniteFloatsUsePythonSpelling) {
  Json v = Json::array({std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(), std::nan("")});
  EXPECT_EQ(dumps(v), "[Infinity, -Infinity, NaN]");
}

TEST(Dumps, InvalidUtf8BecomesReplacementCharacter) {
  EXPECT_EQ(dumps(Json("a\xff" "b")), R"("a\ufffdb")");
  EXPECT_EQ(dumps(Json("\xe2\x82")), R"("\ufffd\ufffd")");
}

TEST(FloatRepr, ExponentBoundaries) {
  struct Case {
    double value;
    const char* expected;
  } cases[] = {
      {1e15, "1000000000000000.0"}, {1e16, "1e+16"},     {1.5e16, "1.5e+16"},
      {1e-4, "0.0001"},             {1e-5, "1e-05"},      {2.5e-7, "2.5e-07"},
      {0.0, "0.0"},                 {-1.25, "-1.25"},     {1e100, "1e+100"},
      {123.0, "123.0"},             {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_repr(c.value), c.expected);
}

TEST(ParseJson, RefusesMalformedAndTooDeepInput) {
  EXPECT_FALSE(try_parse_json("{\"a\": ").has_value());
  EXPECT_FALSE(try_parse_json(std::string(5000, '[') + std::string(5000, ']')).has_value());
  EXPECT_TRUE(try_parse_json(std::string(500, '[') + std::string(500, ']')).has_value());
  EXPECT_THROW(parse_json("nope"), Json::parse_error);
}

}  // namespace
}  // namespace wendral
