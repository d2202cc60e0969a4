/*
 * Tests records built with make_record. validate turns input JSON into a checked object: it fills
 * defaults, drops unknown keys and writes fields in declaration order, and it throws
 * ValidationError with a location when a value does not fit. validate_value applies one field type
 * under strict or lax coercion. json_schema renders a record as JSON Schema, placing nested
 * records under $defs and taking titles from field_title. message_record and widget_inputs are
 * built once as function statics, and widget_inputs nests message_record through an array, a map
 * and a nullable field.
 */
#include "core/schema.h"

#include <gtest/gtest.h>

#include "core/variables.h"

namespace wendral {
namespace {

using T = FieldType;

// Key order is not part of a schema's meaning; compare the canonical text.
std::string canonical(const Json& value) {
  // With sort_keys, two schemas holding the same members in a different order dump to the same
  // text.
  DumpOptions options;
  options.sort_keys = true;
  return dumps(value, options);
}

// A widget's inputs record as the widget layer will declare one.
RecordSchemaRef message_record() {
  // Neither field has a default, so both are required; role may only take the two listed choices.
  static const RecordSchemaRef record = make_record({
      .name = "Message",
      .fields =
          {
              Field{.name = "role", .type = T::string(), .choices = {"user", "assistant"}},
              Field{.name = "content", .type = T::string()},
          },
  });
  return record;
}

const RecordSchema& widget_inputs() {
  // Only prompt lacks a default, so it is the sole required field. temperature is bounded
  // inclusively by ge and le, and max_tokens is bounded exclusively from below by gt and may be
  // null. callback's extra keys are copied unchanged into its JSON Schema entry.
  static const RecordSchemaRef
      record =
          make_record(
              {
                  .name = "InputsSchema",
                  .fields =
                      {
                          Field{
                              .name = "prompt", .type = T::string(), .description = "What to ask"},
                          Field{.name = "model",
                                .type = T::string(),
                                .default_value = "gpt-4o",
                                .choices = {"gpt-4o", "gpt-4o-mini"}},
                          Field{.name = "temperature",
                                .type = T::number(),
                                .default_value = 0.7,
                                .ge = 0,
                                .le = 2},
                          Field{.name = "max_tokens",
                                .type = T::nullable(T::integer()),
                                .default_value = nullptr,
                                .gt = 0},
                          Field{.name = "history",
                                .type = T::array(T::nested(message_record())),
                                .default_value = Json::array()},
                          Field{.name = "by_name",
                                .type = T::map(T::nested(message_record())),
                                .default_value = Json::object()},
                          Field{.name = "tool",
                                .type = T::nullable(T::nested(message_record())),
                                .default_value = nullptr},
                          Field{.name = "stream", .type = T::boolean(), .default_value = false},
                          Field{.name = "callback",
                                .type = T::any(),
                                .default_value = nullptr,
                                .extra = {{"hidden", true}, {"visible", false}}},
                      },
              });
  // The static RecordSchemaRef keeps the record alive, so the returned reference stays valid for
  // the whole run.
  return *record;
}

TEST(RecordSchema, FillsDefaultsDropsUnknownKeysAndKeepsDeclarationOrder) {
  // The input has an unknown top-level key and an unknown key inside a history entry, and it lists
  // content before role.
  Json in = parse_json(R"({"stream": true, "junk": 1, "prompt": "hi",
      "history": [{"content": "x", "role": "user", "extra": 2}]})");
  Json out = widget_inputs().validate(in);
  // The output drops both unknown keys, fills every missing default and writes all fields, nested
  // ones included, in declaration order. The comparison is on dumped text, so the order matters
  // here.
  EXPECT_EQ(dumps(out),
            R"({"prompt": "hi", "model": "gpt-4o", "temperature": 0.7, "max_tokens": null, )"
            R"("history": [{"role": "user", "content": "x"}], "by_name": {}, "tool": null, )"
            R"("stream": true, "callback": null})");
  // try_validate reports a non-object as an empty optional instead of throwing.
  EXPECT_FALSE(widget_inputs().try_validate(Json::array()).has_value());
}

TEST(RecordSchema, ErrorsNameTheFieldPath) {
  struct Case {
    const char* input;
    const char* what;
  } cases[] = {
      {"[]", "expected object"},
      {"{}", "prompt: field required"},
      {R"({"prompt": 5})", "prompt: expected string"},
      {R"({"prompt": null})", "prompt: expected string"},
      {R"({"prompt": "x", "model": "gpt-5"})", "model: expected one of 'gpt-4o', 'gpt-4o-mini'"},
      {R"({"prompt": "x", "temperature": 3})", "temperature: must be <= 2"},
      {R"({"prompt": "x", "temperature": -0.5})", "temperature: must be >= 0"},
      {R"({"prompt": "x", "max_tokens": 0})", "max_tokens: must be > 0"},
      {R"({"prompt": "x", "max_tokens": "many"})", "max_tokens: expected integer or null"},
      {R"({"prompt": "x", "history": {"a": 1}})", "history: expected array"},
      {R"({"prompt": "x", "history": [{"role": "user"}]})", "history.0.content: field required"},
      {R"({"prompt": "x", "history": [{"role": "user", "content": "a"}, {"role": "bot",
          "content": "b"}]})",
       "history.1.role: expected one of 'user', 'assistant'"},
      {R"({"prompt": "x", "by_name": {"a": {"role": "user", "content": 5}}})",
       "by_name.a.content: expected string"},
      // A nullable record reports what is wrong inside the object, not "object or null".
      {R"({"prompt": "x", "tool": {"role": "user"}})", "tool.content: field required"},
      {R"({"prompt": "x", "tool": 5})", "tool: expected object or null"},
      {R"({"prompt": "x", "stream": "maybe"})", "stream: expected boolean"},
  };
  // Each message is the dot-joined path, a colon and the problem, with no path for a top-level
  // failure. null is refused for a non-nullable string, and a nullable integer names both accepted
  // kinds. Entries of arrays and maps are addressed by index or by key.
  for (const auto& c : cases) {
    try {
      widget_inputs().validate(parse_json(c.input));
      ADD_FAILURE() << "accepted " << c.input;
    } catch (const ValidationError& e) {
      EXPECT_STREQ(e.what(), c.what) << c.input;
    }
  }
}

TEST(RecordSchema, ErrorCarriesLocationSegments) {
  try {
    widget_inputs().validate(parse_json(R"({"prompt": "x", "history": [{"role": "user"}]})"));
    FAIL();
  } catch (const ValidationError& e) {
    // location() keeps each segment separately, with the array index as the string 0. path() joins
    // the segments with dots, and message() is the text without the path.
    EXPECT_EQ(e.location(), (std::vector<std::string>{"history", "0", "content"}));
    EXPECT_EQ(e.path(), "history.0.content");
    EXPECT_EQ(e.message(), "field required");
  }
}

// Values are compared by their text, so 3 and 3.0 differ.
TEST(RecordSchema, CoercionsTellIntegersRealsAndBooleansApart) {
  // Under lax coercion an integer alone would turn the text "3" into 3, yet this union keeps that
  // value as text.
  auto int_num_text = T::any_of({T::integer(), T::number(), T::string()});
  // Strict accepts only values already of the type, except that an integer given for a number is
  // written as a real (3 becomes 3.0). Lax also accepts a whole real as an integer (3.0 but not
  // 3.5), numeric text with surrounding spaces, and 1, Yes or off as booleans (but not 2). Lax
  // never accepts a boolean as a number, nor a number or boolean as a string. A very large integer
  // stays exact as an integer but becomes the nearest double as a number.
  struct Case {
    FieldTypeRef type;
    const char* input;
    Coercion coercion;
    const char* expected;  // nullptr: refused
  } cases[] = {
      {T::integer(), "3", Coercion::kStrict, "3"},
      {T::integer(), "3.0", Coercion::kStrict, nullptr},
      {T::integer(), "3.0", Coercion::kLax, "3"},
      {T::integer(), "3.5", Coercion::kLax, nullptr},
      {T::integer(), R"(" 42 ")", Coercion::kLax, "42"},
      {T::integer(), R"("42")", Coercion::kStrict, nullptr},
      {T::integer(), R"("4x")", Coercion::kLax, nullptr},
      {T::integer(), "true", Coercion::kLax, nullptr},
      {T::integer(), "true", Coercion::kStrict, nullptr},
      {T::number(), "3", Coercion::kStrict, "3.0"},
      {T::number(), "2.5", Coercion::kStrict, "2.5"},
      {T::number(), R"("2.5")", Coercion::kLax, "2.5"},
      {T::number(), R"("2.5")", Coercion::kStrict, nullptr},
      {T::number(), "false", Coercion::kLax, nullptr},
      {T::boolean(), "true", Coercion::kStrict, "true"},
      {T::boolean(), "1", Coercion::kStrict, nullptr},
      {T::boolean(), "1", Coercion::kLax, "true"},
      {T::boolean(), "2", Coercion::kLax, nullptr},
      {T::boolean(), R"("Yes")", Coercion::kLax, "true"},
      {T::boolean(), R"("off")", Coercion::kLax, "false"},
      {T::boolean(), R"("maybe")", Coercion::kLax, nullptr},
      {T::string(), "5", Coercion::kLax, nullptr},
      {T::string(), "true", Coercion::kLax, nullptr},
      // A union prefers the member the value already is, even when lax.
      {int_num_text, "3", Coercion::kLax, "3"},
      {int_num_text, "2.5", Coercion::kLax, "2.5"},
      {int_num_text, R"("3")", Coercion::kLax, R"("3")"},
      {int_num_text, "true", Coercion::kLax, nullptr},
      {T::nullable(T::integer()), "null", Coercion::kStrict, "null"},
      // An int of any size is an int; as a number it is the nearest double.
      {T::integer(), "-1267650600228229401496703205376", Coercion::kStrict,
       "-1267650600228229401496703205376"},
      {T::number(), "1267650600228229401496703205376", Coercion::kStrict, "1.2676506002282294e+30"},
      {int_num_text, "1267650600228229401496703205376", Coercion::kLax,
       "1267650600228229401496703205376"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input) + (c.coercion == Coercion::kStrict ? " strict" : " lax"));
    if (c.expected == nullptr) {
      EXPECT_THROW(validate_value(*c.type, parse_json(c.input), c.coercion), ValidationError);
    } else {
      EXPECT_EQ(dumps(validate_value(*c.type, parse_json(c.input), c.coercion)), c.expected);
    }
  }
}

TEST(RecordSchema, StrictRecordRefusesLaxConversions) {
  // Coercion is set once on the record and applies to each of its fields. The record made without
  // it converts laxly, turning the text 7 into the integer 7.
  auto strict = make_record({.name = "S",
                             .fields = {Field{.name = "n", .type = T::integer()}},
                             .coercion = Coercion::kStrict});
  auto lax = make_record({.name = "L", .fields = {Field{.name = "n", .type = T::integer()}}});
  Json text_number = {{"n", "7"}};
  EXPECT_FALSE(strict->try_validate(text_number).has_value());
  EXPECT_EQ(lax->validate(text_number)["n"], 7);
}

// Choices become enum, ge and le become minimum and maximum, and gt becomes exclusiveMinimum
// inside the integer branch of the nullable anyOf. Nested records become $ref entries into $defs
// under the record's name, a map becomes additionalProperties, and any becomes an entry with no
// type. required lists only the fields without a default.
TEST(RecordSchema, JsonSchemaOfAWidgetRecord) {
  Json expected = parse_json(R"({
    "title": "InputsSchema", "type": "object",
    "properties": {
      "prompt": {"title": "Prompt", "type": "string", "description": "What to ask"},
      "model": {"title": "Model", "type": "string", "enum": ["gpt-4o", "gpt-4o-mini"],
                "default": "gpt-4o"},
      "temperature": {"title": "Temperature", "type": "number", "minimum": 0, "maximum": 2,
                      "default": 0.7},
      "max_tokens": {"title": "Max Tokens",
                     "anyOf": [{"type": "integer", "exclusiveMinimum": 0}, {"type": "null"}],
                     "default": null},
      "history": {"title": "History", "type": "array", "items": {"$ref": "#/$defs/Message"},
                  "default": []},
      "by_name": {"title": "By Name", "type": "object",
                  "additionalProperties": {"$ref": "#/$defs/Message"}, "default": {}},
      "tool": {"title": "Tool", "anyOf": [{"$ref": "#/$defs/Message"}, {"type": "null"}],
               "default": null},
      "stream": {"title": "Stream", "type": "boolean", "default": false},
      "callback": {"title": "Callback", "default": null, "hidden": true, "visible": false}
    },
    "required": ["prompt"],
    "$defs": {
      "Message": {"title": "Message", "type": "object",
                  "properties": {
                    "role": {"title": "Role", "type": "string", "enum": ["user", "assistant"]},
                    "content": {"title": "Content", "type": "string"}},
                  "required": ["role", "content"]}
    }
  })");
  EXPECT_EQ(canonical(widget_inputs().json_schema()), canonical(expected));
}

TEST(RecordSchema, JsonSchemaOfARecordWithoutRequiredFieldsOrNesting) {
  // Every field has a default and none is nested, so the schema has neither a required list nor
  // $defs, and the extra key is_list sits beside the generated keys.
  auto record = make_record({.name = "OutputsSchema",
                             .fields = {Field{.name = "text",
                                              .type = T::string(),
                                              .default_value = "",
                                              .extra = {{"is_list", true}}}}});
  EXPECT_EQ(canonical(record->json_schema()),
            canonical(parse_json(R"({"title": "OutputsSchema", "type": "object", "properties":
                {"text": {"title": "Text", "type": "string", "default": "", "is_list": true}}})")));
}

TEST(RecordSchema, DocumentRecordsDescribeThemselves) {
  // The text Input schema is titled InputTextVar, requires only type, and accepts both text and
  // string as the type. It refers to the Validation record through $defs, where required defaults
  // to true.
  Json schema = Input::schema(VarKind::kText).json_schema();
  EXPECT_EQ(schema["title"], "InputTextVar");
  EXPECT_EQ(schema["required"], Json::array({"type"}));
  EXPECT_EQ(schema["properties"]["type"]["enum"], Json::array({"text", "string"}));
  EXPECT_EQ(schema["properties"]["validations"]["items"], Json({{"$ref", "#/$defs/Validation"}}));
  EXPECT_EQ(schema["$defs"]["Validation"]["properties"]["required"]["default"], true);
}

TEST(FieldTitle, CapitalisesWordsLikeStrTitle) {
  struct Case {
    const char* name;
    const char* title;
  } cases[] = {
      {"system_prompt", "System Prompt"},
      {"widget_name", "Widget Name"},
      {"gpt4o_model", "Gpt4O Model"},
      {"topP", "Topp"},
      {"x", "X"},
      {"_private", "Private"},
  };
  // Words are split at underscores, empty words are dropped, and each word's first letter is
  // capitalised while the rest are lowercased. A letter after a digit is also capitalised, as in
  // Gpt4O, and camel case is not split, so topP becomes Topp.
  for (const auto& c : cases) EXPECT_EQ(field_title(c.name), c.title) << c.name;
}

}  // namespace
}  // namespace wendral
