/*
 * Tests migrate_automata, which rewrites the "blocks" map of a document in place. Conditional
 * transition lists become a generated dispatcher state, and inputs meant for a form move into a
 * generated form state placed ahead of their state. Chat inputs are filled from payload templates
 * on incoming CHAT transitions, and tasks gain a location and a widget name. The helper below
 * wraps a blocks literal in a document, migrates it and returns the blocks. The ids helper lists
 * the state keys in the order the Json keeps them, so tests can check where generated states were
 * inserted.
 */
#include "servers/migration_service.h"

#include <gtest/gtest.h>

#include <string>

namespace wendral {
namespace {

// The last argument is the base directory put in front of a task's generated location, as in
// "data/comfy_workflow/abc/workflow.wendral.json".
Json migrated(const std::string& blocks, bool x_bot = false) {
  Json doc = parse_json(R"({"blocks": )" + blocks + "}");
  migrate_automata(doc, x_bot, "data/comfy_workflow");
  return doc["blocks"];
}

std::vector<std::string> ids(const Json& blocks) {
  std::vector<std::string> out;
  for (auto& [id, state] : blocks.items()) out.push_back(id);
  return out;
}

// Because "condition1" is taken, the generated dispatcher becomes condition2, named "Condition#2".
// Its transitions are named condition0 and condition1 by list position, and each tests
// "{{conditionN}}". The original expressions travel as target_inputs on the single transition into
// it, and a missing target_inputs becomes {}.
TEST(MigrateAutomata, ConditionalTransitionsBecomeADispatcher) {
  Json blocks = migrated(R"({
    "condition1": {"type": "dispatcher", "inputs": {}, "transitions": {}},
    "ask": {"inputs": {}, "transitions": {"CHAT": [
      {"target": "yes", "condition": "{{x > 1}}", "target_inputs": {"a": 1}},
      {"target": "no", "condition": "True"}]}},
    "yes": {"type": "dispatcher"}, "no": {"type": "dispatcher"}})");
  // A stored condition1 pushes the generated dispatcher to the next free number. Its inputs
  // come from no form source, so the form step gives it a form state, which its source state
  // now enters first.
  EXPECT_EQ(ids(blocks),
            (std::vector<std::string>{"condition1", "form1", "condition2", "ask", "yes", "no"}));
  const Json& node = blocks["condition2"];
  EXPECT_EQ(node["type"], "dispatcher");
  EXPECT_EQ(node["name"], "Condition#2");
  EXPECT_EQ(blocks["form1"]["inputs"],
            parse_json(R"({"condition0": {"name": "condition0", "type": "text"},
                           "condition1": {"name": "condition1", "type": "text"}})"));
  EXPECT_EQ(blocks["form1"]["transitions"]["ALWAYS"]["target"], "condition2");
  EXPECT_EQ(node["transitions"]["ALWAYS"],
            parse_json(R"([{"name": "condition0", "target": "yes", "condition": "{{condition0}}",
                             "target_inputs": {"a": 1}},
                            {"name": "condition1", "target": "no", "condition": "{{condition1}}",
                             "target_inputs": {}}])"));
  // The CHAT list collapses to one transition into the form state, carrying each original
  // condition expression.
  EXPECT_EQ(blocks["ask"]["transitions"]["CHAT"], parse_json(R"({"target": "form1",
                           "target_inputs": {"condition0": "{{x > 1}}", "condition1": "True"}})"));
}

TEST(MigrateAutomata, AConditionalTransitionWithoutConditionFailsItsStep) {
  try {
    migrated(R"({"s": {"transitions": {"CHAT": [{"target": "a", "condition": "1"},
                                                {"target": "b"}]}}})");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // rfind with position 0 matches only at the start, so this checks that the message begins with
    // the prefix.
    EXPECT_EQ(std::string(e.what()).rfind("Condition node migration failed: ", 0), 0u) << e.what();
  }
}

// "title" (source form) and "count" (user_input without a source) move to the form. "photo"
// (source IM with user_input) stays a chat input, and "fixed" (user_input false) stays with its
// markers removed.
TEST(MigrateAutomata, FormInputsMoveToAFormStateAndChatInputsToTheChatTransition) {
  Json blocks = migrated(R"({
    "start": {"type": "dispatcher", "transitions": {
      "CHAT": {"target": "ask"}, "NEXT": [{"target": "ask"}]}},
    "ask": {"type": "dispatcher", "inputs": {
      "title": {"name": "Title", "type": "text", "source": "form", "default_value": "t"},
      "count": {"name": "Count", "type": "number", "user_input": true},
      "photo": {"name": "Photo", "type": "image", "source": "IM", "user_input": true,
                "description": "d"},
      "fixed": {"name": "Fixed", "type": "text", "source": "IM", "user_input": false}}}})");
  EXPECT_EQ(ids(blocks), (std::vector<std::string>{"start", "form1", "ask"}));
  const Json& form = blocks["form1"];
  EXPECT_EQ(form["type"], "form");
  EXPECT_EQ(form["name"], "Form#1");
  EXPECT_EQ(form["inputs"],
            parse_json(R"({"title": {"name": "Title", "type": "text", "default_value": "t"},
                           "count": {"name": "Count", "type": "number", "user_input": true}})"));
  EXPECT_EQ(form["transitions"], parse_json(R"({"ALWAYS": {"target": "ask",
                           "target_inputs": {"title": "{{title}}", "count": "{{count}}"}}})"));
  // Transitions into the state now pass through its form; the CHAT one then takes the image.
  EXPECT_EQ(blocks["start"]["transitions"]["NEXT"][0]["target"], "form1");
  EXPECT_EQ(blocks["start"]["transitions"]["CHAT"], parse_json(R"({"target": "form1"})"));
  const Json& inputs = blocks["ask"]["inputs"];
  EXPECT_EQ(inputs["title"],
            parse_json(R"({"name": "Title", "type": "text", "default_value": "t"})"));
  // In the original state, the moved user input gets an empty default_value and loses user_input.
  EXPECT_EQ(inputs["count"],
            parse_json(R"({"name": "Count", "type": "number", "default_value": ""})"));
  EXPECT_EQ(inputs["fixed"], parse_json(R"({"name": "Fixed", "type": "text"})"));
  // The chat input stays marked: nothing targets "ask" on CHAT any more.
  EXPECT_EQ(inputs["photo"]["source"], "IM");
}

// image, video and text_file read payload.file; audio reads payload.audio; text and number read
// payload.text.
TEST(MigrateAutomata, ChatInputsGetAPayloadTemplateByType) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"image", "{{payload.file}}"},     {"video", "{{payload.file}}"},
      {"text_file", "{{payload.file}}"}, {"audio", "{{payload.audio}}"},
      {"text", "{{payload.text}}"},      {"number", "{{payload.text}}"}};
  for (const auto& [type, expected] : cases) {
    // State "a" comes before "c", so "a" takes the chat input and "c" keeps only its own
    // target_inputs.
    Json blocks = migrated(R"({"a": {"type": "form", "transitions": {"CHAT": {"target": "b"}}},
      "b": {"type": "form", "inputs": {"in": {"type": ")" +
                           type +
                           R"(", "name": "N", "source": "IM", "user_input": true, "x": 1}}},
      "c": {"type": "form", "transitions": {"CHAT": {"target": "b", "target_inputs": {"k": 1}}}}})");
    EXPECT_EQ(blocks["a"]["transitions"]["CHAT"]["target_inputs"]["in"], expected) << type;
    // name and type first, the markers gone, other members kept.
    EXPECT_EQ(blocks["b"]["inputs"]["in"].dump(), R"({"name":"N","type":")" + type + R"(","x":1})")
        << type;
    // The second state reaching the same target finds no chat inputs left.
    EXPECT_EQ(blocks["c"]["transitions"]["CHAT"]["target_inputs"], parse_json(R"({"k": 1})"))
        << type;
  }
}

// A task with comfy_workflow_id and no location gets base/id/workflow.wendral.json and loses the
// id; a task with a location keeps both. widget_name copies widget_class_name unless one is
// already set, and a task without a class name gets none.
TEST(MigrateAutomata, TasksGainLocationAndWidgetName) {
  Json blocks = migrated(R"({"s": {"type": "form", "blocks": [
      {"comfy_workflow_id": "abc", "widget_class_name": "ComfyUIWidget"},
      {"comfy_workflow_id": "abc", "location": "kept"},
      {"widget_class_name": "GPT", "widget_name": "mine"}]}})");
  const Json& tasks = blocks["s"]["blocks"];
  EXPECT_EQ(tasks[0], parse_json(R"({"widget_class_name": "ComfyUIWidget",
      "location": "data/comfy_workflow/abc/workflow.wendral.json", "widget_name": "ComfyUIWidget"})"));
  EXPECT_EQ(tasks[1], parse_json(R"({"comfy_workflow_id": "abc", "location": "kept"})"));
  EXPECT_EQ(tasks[2]["widget_name"], "mine");

  // An x_bot gets the widget name only.
  Json bot = migrated(R"({"s": {"inputs": {"a": {"type": "text"}},
      "blocks": [{"comfy_workflow_id": "abc", "widget_class_name": "W"}]}})",
                      true);
  // For an x_bot, comfy_workflow_id stays, no location is added and the inputs are untouched.
  EXPECT_EQ(bot["s"], parse_json(R"({"inputs": {"a": {"type": "text"}},
      "blocks": [{"comfy_workflow_id": "abc", "widget_class_name": "W", "widget_name": "W"}]})"));

  // A blocks member that is an object instead of an array makes the migration throw.
  EXPECT_THROW(migrated(R"({"s": {"type": "form", "blocks": {"t": {}}}})"), std::runtime_error);
}

}  // namespace
}  // namespace wendral
