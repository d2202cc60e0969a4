/*
 * Tests how read_input_map and read_variable_map turn each document entry into an Input or a
 * Variable record, or leave it as raw Json. It also covers how Input round-trips its fields, which
 * messages Input::from_json throws, and how get_validation_attr searches the validation records.
 * An entry becomes a record only if it validates fully as that record type; otherwise the map
 * keeps the Json as given. So the same entry can be a record in the inputs map and plain in the
 * outputs map, or the reverse.
 */
#include "core/variables.h"

#include <gtest/gtest.h>

namespace wendral {
namespace {

// How one document entry reads in an inputs map and in an outputs map. The expected texts are
// the record's JSON (defaults filled), or "plain" when the entry stays the value it is.
TEST(Variables, EntriesBecomeRecordsOnlyWhenTheyValidate) {
  // as_input is null when the entry must become an Input but its full JSON is not compared. The
  // text plain in either column means the map must keep the entry unchanged.
  struct Case {
    const char* entry;
    const char* as_input;
    const char* as_variable;
  } cases[] = {
      {R"({"type": "string"})",
       R"({"type": "string", "name": "", "value": null, "validations": [], "description": null, )"
       R"("default_value": null, "user_input": false, "source": "form", "choices": null})",
       R"({"type": "string", "name": "", "value": null})"},
      // Expression text stays unevaluated; integers stay integers and reals reals.
      {R"({"type": "integer", "value": "{{1}}"})", nullptr,
       R"({"type": "integer", "name": "", "value": "{{1}}"})"},
      {R"({"type": "integer", "value": 3})", nullptr,
       R"({"type": "integer", "name": "", "value": 3})"},
      {R"({"type": "number", "value": 2.5})", nullptr,
       R"({"type": "number", "name": "", "value": 2.5})"},
      {R"({"type": "integer", "value": true})", "plain", "plain"},
      {R"({"type": "text", "value": 5})", "plain", "plain"},
      {R"({"type": "boolean", "value": "{{flag}}"})", nullptr,
       R"({"type": "boolean", "name": "", "value": "{{flag}}"})"},
      // "unknown" is a variable kind only.
      {R"({"type": "unknown", "value": {"a": 1}})", "plain",
       R"({"type": "unknown", "name": "", "value": {"a": 1}})"},
      {R"({"type": "nothing"})", "plain", "plain"},
      {R"({"value": 1})", "plain", "plain"},
      {R"({"type": 5})", "plain", "plain"},
      {R"("{{prompt}}")", "plain", "plain"},
      {"null", "plain", "plain"},
      {R"([{"type": "text"}])", "plain", "plain"},
      // Undeclared keys are dropped; items and properties belong to their kinds only.
      {R"({"type": "image", "value": "a.png", "junk": 1, "items": 2})", nullptr,
       R"({"type": "image", "name": "", "value": "a.png"})"},
      {R"({"type": "array", "value": [1], "items": {"type": "integer"}})", nullptr,
       R"({"type": "array", "name": "", "value": [1], "items": {"type": "integer"}})"},
      {R"({"type": "object", "properties": {"a": {"type": "text"}}})", nullptr,
       R"({"type": "object", "name": "", "value": null, "properties": {"a": {"type": "text"}}})"},
      {R"({"type": "object", "properties": []})", "plain", "plain"},
      // Input fields decide the input match; a variable ignores them.
      {R"({"type": "text", "source": "chat"})", "plain",
       R"({"type": "text", "name": "", "value": null})"},
      {R"({"type": "text", "validations": [{"max_items": "x"}]})", "plain",
       R"({"type": "text", "name": "", "value": null})"},
      {R"({"type": "boolean", "default_value": 1})", "plain",
       R"({"type": "boolean", "name": "", "value": null})"},
      {R"({"type": "text", "user_input": "yes"})", "plain",
       R"({"type": "text", "name": "", "value": null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    Json entry = parse_json(c.entry);
    // Each entry is wrapped under key k because both readers take a whole map, not a single entry.
    InputMap inputs = read_input_map(Json{{"k", entry}});
    VariableMap outputs = read_variable_map(Json{{"k", entry}});
    // The null check comes first because building a std::string from a null pointer is undefined
    // behaviour.
    if (c.as_input && std::string(c.as_input) == "plain") {
      EXPECT_EQ(std::get<Json>(inputs.at("k")), entry);
    } else {
      // ASSERT ends the whole test on a mismatch, so to_json is never reached with the wrong
      // alternative of the variant.
      ASSERT_TRUE(std::holds_alternative<Input>(inputs.at("k")));
      if (c.as_input) {
        // The dumps text is compared as a string, so both key order and spacing in the expected
        // JSON matter. An Input writes every input field with its default, for example source form
        // and an empty validations list.
        EXPECT_EQ(dumps(to_json(inputs.at("k"))), c.as_input);
      }
    }
    if (std::string(c.as_variable) == "plain") {
      EXPECT_EQ(std::get<Json>(outputs.at("k")), entry);
    } else {
      ASSERT_TRUE(std::holds_alternative<Variable>(outputs.at("k")));
      // A Variable writes only type, name and value, plus items or properties for the array and
      // object kinds, as the cases above show.
      EXPECT_EQ(dumps(to_json(outputs.at("k"))), c.as_variable);
    }
  }
}

TEST(Variables, InputKeepsItsFieldsAndWritesThemBack) {
  // The entry sets every Input field, including a default_value that is an expression and choices
  // that mix numbers with an expression.
  Json entry = parse_json(R"({"type": "number", "name": "n", "value": 1, "description": "d",
      "default_value": "{{context.n}}", "user_input": true, "source": "IM",
      "choices": [1, 2.5, "{{x}}"], "validations": [{"max_number": 10, "error_message": "big"}]})");
  Input input = Input::from_json(entry);
  EXPECT_EQ(input.kind, VarKind::kNum);
  EXPECT_TRUE(input.user_input);
  EXPECT_EQ(input.source, "IM");
  EXPECT_EQ(input.default_value, "{{context.n}}");
  ASSERT_EQ(input.validations.size(), 1u);
  EXPECT_EQ(input.validations[0].max_number, 10.0);
  // The validation record never mentioned required, yet it reads true: the missing field is filled
  // with its default.
  EXPECT_EQ(input.validations[0].required, true);
  // Reading the written JSON back and writing it again must give the same JSON, so to_json keeps
  // everything from_json reads.
  EXPECT_EQ(Input::from_json(input.to_json()).to_json(), input.to_json());
  // Choices may also be one expression text, kept until the engine evaluates it.
  EXPECT_EQ(Input::from_json(parse_json(R"({"type": "text", "choices": "{{options}}"})")).choices,
            "{{options}}");
}

TEST(Variables, FromJsonNamesTheTypeField) {
  // Messages carry the path of the failing field, and list elements use their index, so the second
  // validations record reports validations.1.max_items. unknown is rejected here even though
  // read_variable_map accepts it.
  struct Case {
    const char* entry;
    const char* what;
  } cases[] = {
      {R"({"value": 1})", "type: field required"},
      {R"({"type": "unknown"})",
       "type: expected one of 'text', 'string', 'number', 'integer', 'boolean', 'image', 'audio', "
       "'video', 'text_file', 'file', 'array', 'object'"},
      {R"({"type": "text", "value": 5})", "value: expected string or null"},
      {R"({"type": "text", "validations": [{}, {"max_items": "x"}]})",
       "validations.1.max_items: expected integer or null"},
      {"3", "expected object"},
  };
  for (const auto& c : cases) {
    try {
      // Called directly, from_json throws where the map readers would fall back to keeping the
      // entry plain.
      Input::from_json(parse_json(c.entry));
      ADD_FAILURE() << "accepted " << c.entry;
    } catch (const ValidationError& e) {
      EXPECT_STREQ(e.what(), c.what);
    }
  }
}

TEST(Variables, GetValidationAttrTakesTheFirstNonNullValue) {
  // Builds a file input whose validations list is parsed from the given JSON text.
  auto input_with = [](const char* validations) {
    Json entry = {{"type", "file"}, {"validations", parse_json(validations)}};
    return Input::from_json(entry);
  };
  // The first record's max_items is null, so the search moves on to the second record and returns
  // 3.
  EXPECT_EQ(
      input_with(R"([{"max_items": null}, {"max_items": 3}])").get_validation_attr("max_items"), 3);
  // With no records there is nothing to find, and the answer is null.
  EXPECT_TRUE(input_with("[]").get_validation_attr("max_items").is_null());
  // "required" defaults to true, so the first record always answers it.
  EXPECT_EQ(
      input_with(R"([{"max_items": 3}, {"required": false}])").get_validation_attr("required"),
      true);
  // An explicit null required is skipped like any other null, so the second record's false wins.
  EXPECT_EQ(
      input_with(R"([{"required": null}, {"required": false}])").get_validation_attr("required"),
      false);
  EXPECT_EQ(input_with(R"([{"error_message": "too many"}])").get_validation_attr("error_message"),
            "too many");
  // A rule name that no record declares returns null rather than throwing.
  EXPECT_TRUE(input_with(R"([{"max_items": 3}])").get_validation_attr("no_such_rule").is_null());
}

}  // namespace
}  // namespace wendral
