/*
 * Tests the project's JSON reader and writer against Python's json module. dumps must write what
 * json.dumps writes for indents, sorted keys, ASCII escaping, separators, float repr, non-finite
 * values and invalid UTF-8, and it has strict options for readers that need them. parse_json and
 * try_parse_json must refuse what json.loads refuses, including nesting deeper than 1000, and must
 * read plain documents to the same value as nlohmann's Json::parse. Integers too large for 64 bits
 * are kept exact as binary values and written back with all their digits.
 */
#include "infra/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "infra/json_values.h"

namespace wendral {
namespace {

// Only indent is set. indent(0) still breaks lines but indents nothing, as the indent(0) case
// expects.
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
  // Compact output drops the spaces after commas and colons.
  compact.item_separator = ",";
  compact.key_separator = ":";
  struct Case {
    const char* input;
    DumpOptions options;
    const char* expected;
  } cases[] = {
      {R"({"a": [1, 2.5, "x"], "b": {"c": null, "d": true}})",
       {},
       R"({"a": [1, 2.5, "x"], "b": {"c": null, "d": true}})"},
      {R"({"a": [1, 2.5, "x"], "b": {"c": null, "d": true}})", indent(2),
       "{\n  \"a\": [\n    1,\n    2.5,\n    \"x\"\n  ],\n  \"b\": {\n    \"c\": null,\n    \"d\": "
       "true\n  }\n}"},
      {R"({"b": 1, "a": [1.5, "é"]})", sorted, R"({"a": [1.5, "\u00e9"], "b": 1})"},
      {R"(["é中😀", "\n\t\u0001\u007f\"\\/"])",
       {},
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
      {"[-9223372036854775808, 18446744073709551615, 0]",
       {},
       "[-9223372036854775808, 18446744073709551615, 0]"},
  };
  for (const auto& c : cases) {
    // Each input is parsed and then written, so a case tests the reader and the writer together.
    EXPECT_EQ(dumps(parse_json(c.input), c.options), c.expected) << c.input;
  }
}

TEST(Dumps, NonFiniteFloatsUsePythonSpelling) {
  Json v = Json::array({std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(), std::nan("")});
  // Non-finite floats are written with Python's names, not as null.
  EXPECT_EQ(dumps(v), "[Infinity, -Infinity, NaN]");
}

TEST(Dumps, InvalidUtf8BecomesReplacementCharacter) {
  EXPECT_EQ(dumps(Json("a\xff"
                       "b")),
            R"("a\ufffdb")");
  // Each of the two bytes becomes its own replacement character, as the expected text shows.
  EXPECT_EQ(dumps(Json("\xe2\x82")), R"("\ufffd\ufffd")");
}

TEST(FloatRepr, ExponentBoundaries) {
  struct Case {
    double value;
    const char* expected;
  } cases[] = {
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e-4, "0.0001"},
      {1e-5, "1e-05"},
      {2.5e-7, "2.5e-07"},
      {0.0, "0.0"},
      {-1.25, "-1.25"},
      {1e100, "1e+100"},
      {123.0, "123.0"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  // Fixed notation is used from 1e-4 up to 1e15, and whole numbers in that range keep ".0".
  // Outside it the exponent is written with a sign and at least two digits, so 1e-5 becomes
  // "1e-05" and 1e16 becomes "1e+16".
  for (const auto& c : cases) EXPECT_EQ(float_repr(c.value), c.expected);
}

TEST(ParseJson, RefusesMalformedAndTooDeepInput) {
  EXPECT_FALSE(try_parse_json("{\"a\": ").has_value());
  // Nesting depth is limited to 1000: 1000 brackets are read, and 1001 or 5000 are refused without
  // a crash.
  EXPECT_FALSE(try_parse_json(std::string(5000, '[') + std::string(5000, ']')).has_value());
  EXPECT_FALSE(try_parse_json(std::string(1001, '[') + std::string(1001, ']')).has_value());
  EXPECT_TRUE(try_parse_json(std::string(1000, '[') + std::string(1000, ']')).has_value());
  EXPECT_THROW(parse_json("nope"), Json::parse_error);
  // What json.loads refuses, we refuse.
  const char* refused[] = {
      "",           "[1,]",         "{\"a\": 1,}",  "{'a': 1}",  "[01]",         "[1.]",
      "[.5]",       "[1e]",         "[-]",          "[+1]",      "nan",          "-NaN",
      "[infinity]", "\"a\tb\"",     "\"\\x41\"",    "\"\\u12\"", "\"open",       "[1] [2]",
      "{\"a\" 1}",  "{1: 2}",       "[true false]", "\"\xff\"",  "\"\xc0\xaf\"", "\"\xed\xa0\x80\"",
      "tru",        "[\"a\"\"b\"]",
  };
  // try_parse_json signals every refusal with an empty optional, never with an exception.
  for (const char* text : refused) EXPECT_FALSE(try_parse_json(text).has_value()) << text;
  try {
    parse_json("[1, 2, x]");
    FAIL() << "must throw";
  } catch (const Json::parse_error& e) {
    // In "[1, 2, x]" the x is the 8th byte: '[', '1', ',', ' ', '2', ',', ' ', 'x'.
    EXPECT_EQ(e.byte, 8u);  // the offending character, counted from 1
  }
}

// Every document nlohmann reads, ours reads to the same value: the two readers are compared on
// texts that exercise escapes, non-ASCII text, numbers and nesting.
TEST(ParseJson, AgreesWithTheJsonLibraryOnPlainDocuments) {
  const char* texts[] = {
      R"({"a": [1, -2, 3.25, -0.5e-3, 1E2, 0, -0.0, 9223372036854775807, -9223372036854775808]})",
      R"(["\"\\\/\b\f\n\r\t", "\u00e9\u4E2D\ud83d\ude00", "é中😀", ""])",
      R"( {"nested": {"x": [[], {}, [{"y": null}]], "t": true, "f": false}} )",
      R"([18446744073709551615, 1.7976931348623157e308, 5e-324, 123456789.123456789])",
      "\xEF\xBB\xBF{\"bom\": 1}",
  };
  for (const char* text : texts) {
    // The texts include a leading UTF-8 byte order mark, which both readers must skip for the
    // values to match.
    EXPECT_EQ(parse_json(text), Json::parse(text)) << text;
  }
}

TEST(ParseJson, ReadsPythonsNonFiniteFloatsAndWritesThemBack) {
  // NaN and Infinity are read as float values, even inside objects, and dumps writes them back
  // unchanged.
  Json v = parse_json("[NaN, Infinity, -Infinity, {\"x\": NaN}]");
  ASSERT_TRUE(v[0].is_number_float());
  EXPECT_TRUE(std::isnan(v[0].get<double>()));
  EXPECT_EQ(v[1].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(v[2].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(dumps(v), "[NaN, Infinity, -Infinity, {\"x\": NaN}]");
  // Floats beyond the double range read as Python's float() has them.
  EXPECT_EQ(parse_json("1e400").get<double>(), std::numeric_limits<double>::infinity());
  // An exponent too large overflows to infinity, and one too small underflows to zero, so the sign
  // of -1e-400 is not visible in the comparison with 0.0.
  EXPECT_EQ(parse_json("-1e-400").get<double>(), 0.0);
}

TEST(ParseJson, KeepsPythonsReadingOfRepeatedKeysAndLoneSurrogates) {
  // A repeated key keeps its first place and its last value, as a dict built in order would.
  EXPECT_EQ(dumps(parse_json(R"({"a": 1, "b": 2, "a": 3})")), R"({"a": 3, "b": 2})");
  std::string many = "{";
  for (int i = 0; i < 20; ++i)
    many += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  many += "\"k3\": \"last\"}";
  Json merged = parse_json(many);
  // With 20 keys k0 to k19 and k3 repeated at the end, the object still has 20 members, k3 holds
  // "last", and k0 still comes first.
  EXPECT_EQ(merged.size(), 20u);
  EXPECT_EQ(merged["k3"], "last");
  EXPECT_EQ(merged.begin().key(), "k0");
  // A surrogate escape without its partner has no UTF-8 form: it reads as U+FFFD.
  EXPECT_EQ(parse_json(R"("a\ud800b")"),
            "a\xEF\xBF\xBD"
            "b");
  // A lone low surrogate becomes U+FFFD, and the valid pair after it still forms its own four-byte
  // character.
  EXPECT_EQ(parse_json(R"("\udc00\ud83d\ude00")"), "\xEF\xBF\xBD\xF0\x9F\x98\x80");
}

// Integers keep every digit through the reader and the writer, whatever their size; each text is
// what Python's json.dumps writes for the same int.
TEST(ParseJson, IntegersOfAnySizeStayExact) {
  struct Case {
    const char* text;
    // Types follow the magnitude. Values that fit a signed 64-bit integer are number_integer,
    // larger ones up to 2**64-1 are number_unsigned, and anything beyond either range, including
    // negatives below -2**63, is binary.
    Json::value_t type;  // binary: a big integer
  } cases[] = {
      {"0", Json::value_t::number_integer},
      {"-9223372036854775808", Json::value_t::number_integer},  // -2**63
      {"9223372036854775807", Json::value_t::number_integer},
      {"9223372036854775808", Json::value_t::number_unsigned},
      {"18446744073709551615", Json::value_t::number_unsigned},    // 2**64-1
      {"18446744073709551616", Json::value_t::binary},             // 2**64
      {"-9223372036854775809", Json::value_t::binary},             // -2**63-1
      {"-18446744073709551616", Json::value_t::binary},            // -2**64
      {"1267650600228229401496703205376", Json::value_t::binary},  // 2**100
      {"-1267650600228229401496703205376", Json::value_t::binary},
  };
  for (const auto& c : cases) {
    Json v = parse_json(c.text);
    EXPECT_EQ(v.type(), c.type) << c.text;
    EXPECT_EQ(dumps(v), c.text);
    // The same integer inside an array and an object with indent(1) must keep every digit as well.
    EXPECT_EQ(dumps(Json::array({v, Json{{"n", v}}}), indent(1)),
              std::string("[\n ") + c.text + ",\n {\n  \"n\": " + c.text + "\n }\n]");
  }
  std::string huge(5000, '7');
  // A 5000-digit integer is read and written back unchanged.
  EXPECT_EQ(dumps(parse_json(huge)), huge);
  // A big integer read inside an array equals one built by make_integer from the same digits.
  EXPECT_EQ(parse_json("[123456789012345678901234567890]"),
            Json::array({make_integer("123456789012345678901234567890")}));
}

TEST(Dumps, StrictFormsForReadersThatNeedThem) {
  DumpOptions strict;
  // The strict options turn non-finite floats into null and big integers into strings, while plain
  // integers such as -5 stay numbers.
  strict.non_finite_as_null = true;
  strict.bigint_as_string = true;
  Json v = parse_json("[NaN, -Infinity, 1.5, 100000000000000000000, -5]");
  EXPECT_EQ(dumps(v, strict), R"([null, null, 1.5, "100000000000000000000", -5])");
  // Without the strict options the same value keeps Python's spelling.
  EXPECT_EQ(dumps(v), "[NaN, -Infinity, 1.5, 100000000000000000000, -5]");
}

}  // namespace
}  // namespace wendral
