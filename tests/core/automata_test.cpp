/*
 * Tests how Automata loads, writes back and configures JSON documents. The kApp document uses
 * every record kind once; it is loaded, written back and reloaded to check that the round trip
 * keeps every member. automata_of builds small documents from a states array for the table-driven
 * cases. A semantic check failure must throw WendralException WENDRAL-1100 with an exact message.
 * A structural error must throw ValidationError, whose path names the bad field in dotted form,
 * with array positions given as numbers.
 */
#include "core/automata.h"

#include <gtest/gtest.h>

#include "core/wendral_exception.h"

namespace wendral {
namespace {

using Names = std::vector<std::string>;

// A small app that uses every record: states as an array, a form state, a workflow child, buttons
// with a plain event and with an event payload carrying an action, local and global transitions,
// a context variable record.
const char* kApp = R"({
  "type": "automata", "name": "shop", "initial": "greet",
  "context": {"count": {"type": "integer", "value": 0}, "title": "Shop"},
  "transitions": {"restart": "greet"},
  "blocks": [
    {"type": "state", "name": "greet",
     "inputs": {"q": {"type": "text", "source": "IM", "user_input": true}},
     "outputs": {"context.count": "{{context.count + 1}}"},
     "blocks": [{"type": "task", "name": "writer", "widget_class_name": "GPTWidget"},
                {"type": "workflow", "name": "inner", "blocks": []}],
     "render": {"text": "Hello {{q}}", "image": "a.png",
                "buttons": [{"content": "Buy", "on_click": "buy"},
                            {"content": "Pay", "description": "tip",
                             "on_click": {"event": "restart", "payload": {"n": 1},
                                          "action": {"type": "EXECUTE_TRANSACTION",
                                                     "payload": {"from_addr": "x"}}},
                             "style": {"color": "red"}}]},
     "transitions": {"buy": {"target": "order", "target_inputs": {"item": "{{q}}"}},
                     "CHAT": [{"target": "greet", "condition": "{{q}}"}, {"target": "order"}]}},
    {"type": "form", "name": "order", "properties": {"is_final": true},
     "inputs": {"item": {"type": "text", "user_input": true, "source": "IM"}},
     "render": {"buttons": null}}
  ]
})";

// The document is parsed again on each call, so every test works on its own copy.
Json app() {
  return parse_json(kApp);
}

// Collects keys in iteration order, so tests can check member order as well as membership.
Names keys_of(const Json& object) {
  Names keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(Automata, LoadsEveryRecordOfTheApp) {
  Automata automata = Automata::load_checked(app());
  EXPECT_EQ(automata.initial, "greet");
  // A context entry written as {type, value} loads as its bare value: count becomes 0, next to the
  // plain title.
  EXPECT_EQ(automata.context, parse_json(R"({"count": 0, "title": "Shop"})"));
  // A global transition given as a bare target string loads as one case whose condition is {{1}}.
  EXPECT_EQ(automata.find_global_transition("restart")->at(0).condition, "{{1}}");

  const StateWithTransitions& greet = automata.blocks.at("greet");
  EXPECT_EQ(greet.type, "state");
  // Child blocks keep their document order: writer, then inner.
  EXPECT_EQ(keys_of(greet.to_json()["blocks"]), (Names{"writer", "inner"}));
  const Task& inner = greet.blocks.at("inner");
  EXPECT_EQ(inner.mode, "block");  // so the engine runs the workflow in place
  EXPECT_EQ(inner.block["type"], "workflow");
  const auto& buttons = *greet.render.buttons;
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0].event(), "buy");
  EXPECT_EQ(buttons[1].event(), "restart");
  // The second button's on_click is an object, so it holds an EventPayload rather than a bare
  // event name.
  const auto& on_click = std::get<EventPayload>(buttons[1].on_click);
  EXPECT_EQ(on_click.payload, Json({{"n", 1}}));
  EXPECT_EQ(on_click.action->type, "EXECUTE_TRANSACTION");
  EXPECT_EQ(greet.find_transition("buy")->at(0).target_inputs, Json({{"item", "{{q}}"}}));
  EXPECT_EQ(greet.find_transition("CHAT")->size(), 2u);
  // restart is a global transition, so the state's own lookup does not find it.
  EXPECT_EQ(greet.find_transition("restart"), nullptr);

  const StateWithTransitions& order = automata.blocks.at("order");
  EXPECT_TRUE(order.properties.is_final);
  // "buttons": null loads as no buttons at all. A state without transitions has none, not an empty
  // map.
  EXPECT_FALSE(order.render.buttons.has_value());
  EXPECT_FALSE(order.transitions.has_value());
}

TEST(Automata, WritesBackAllMembersAndReloadsToTheSameDocument) {
  // The written document includes members that the source left out, filled with their defaults.
  Json written = Automata::load_checked(app()).to_json();
  EXPECT_EQ(keys_of(written),
            (Names{"type", "name", "display_name", "properties", "inputs", "outputs", "breakpoint",
                   "context", "blocks", "initial", "transitions"}));
  const Json& greet = written["blocks"]["greet"];
  EXPECT_EQ(keys_of(greet), (Names{"type", "name", "display_name", "properties", "inputs",
                                   "outputs", "breakpoint", "blocks", "render", "transitions"}));
  // Properties missing from the source are written out as cache false, is_final false and timers
  // empty.
  EXPECT_EQ(greet["properties"],
            parse_json(R"({"cache": false, "is_final": false, "timers": {}})"));
  EXPECT_EQ(keys_of(greet["render"]),
            (Names{"text", "image", "audio", "video", "buttons", "suggested_reply"}));
  EXPECT_EQ(keys_of(greet["render"]["buttons"][1]),
            (Names{"content", "description", "on_click", "style"}));
  EXPECT_EQ(greet["render"]["buttons"][0]["on_click"], "buy");
  EXPECT_EQ(greet["render"]["buttons"][1]["on_click"]["action"]["payload"]["from_addr"], "x");
  // The workflow child comes back as the workflow document, not as a task.
  EXPECT_EQ(greet["blocks"]["inner"]["type"], "workflow");
  EXPECT_FALSE(greet["blocks"]["inner"].contains("mode"));
  // The order state's missing transitions are written as null.
  EXPECT_EQ(written["blocks"]["order"]["transitions"], nullptr);
  // Loading the written document and writing it again gives the identical document, so to_json
  // keeps everything load_checked reads.
  EXPECT_EQ(Automata::load_checked(written).to_json(), written);
}

// Builds an automata from states given as a JSON array, with optional global transitions.
Json automata_of(const char* states, const char* transitions = "{}", const char* initial = "a") {
  // By default this builds an automata whose initial state is a. The states are inserted as
  // parsed, so tests can pass an array, a map or a malformed shape.
  return {{"type", "automata"},
          {"initial", initial},
          {"blocks", parse_json(states)},
          {"transitions", parse_json(transitions)}};
}

// Each case pins down the exact message of the first check that the document fails.
TEST(Automata, LoadChecksStopAtTheFirstFailureWithItsMessage) {
  struct Case {
    Json document;
    const char* msg;
  } cases[] = {
      {automata_of("[]", "{}", ""), "the initial of automata cannot be empty"},
      {automata_of("[]"), "the states cannot be empty"},
      {automata_of(R"([{"name": "b"}])"), "the initial must be in the states"},
      {automata_of(R"([{"name": "a"}, {"name": "render"}])"), "render is a reserved name."},
      {[] {
         Json document = automata_of(R"([{"name": "a"}])");
         // buttons used as a context variable name is refused, just as render is refused as a
         // state name.
         document["context"] = {{"n", 1}, {"buttons", 2}};
         return document;
       }(),
       "buttons is a reserved name."},
      {automata_of(R"([{"name": "a", "outputs": {"inputs": "{{x}}"}}])"),
       "inputs is a reserved name."},
      {automata_of(R"([{"name": "a"}])", R"({".hidden": "a"})"),
       "event_name cannot start with `.`"},
      {automata_of(R"([{"name": "a", "transitions": {"go on": "a"}}])"),
       "event_name cannot include empty space"},
      {automata_of(R"([{"name": "a", "transitions": {"go": [{"target": "a"}, {"target": "z"}]}}])"),
       "target of go is z, which is not a valid state name"},
      {automata_of(R"([{"name": "a"}])", R"({"go": "nowhere"})"),
       "target of go is nowhere, which is not a valid state name"},
      {automata_of(R"([{"name": "a", "transitions": {"go": 5}}])"),
       "The transition go are not defined properly"},
      {automata_of(R"([{"name": "a", "render": {"buttons": [{"on_click": "go"}]},
                        "transitions": {"go": "a"}}])"),
       "content of button cannot be empty"},
      {automata_of(
           R"([{"name": "a", "render": {"buttons": [{"content": "Go", "on_click": "go"}]}}])"),
       "transition of event go is not defined"},
      {automata_of(R"([{"name": "a", "render": {"buttons": [
                         {"content": "Go", "on_click": {"event": "go", "payload": {}}}]}}])"),
       "transition of event go is not defined"},
      {automata_of(R"([{"name": "a", "transitions": {"ALWAYS": "b"}},
                       {"name": "b", "transitions": {"ALWAYS": "a"}}])"),
       "inifinite loop found. visited state b"},
      {automata_of(R"([{"name": "a", "transitions": {"ALWAYS": "a"}}, {"name": "b"}])"),
       "inifinite loop found. visited state a"},
      // A chain that runs into a loop it did not start in names the state met twice.
      {automata_of(R"([{"name": "a", "transitions": {"ALWAYS": "b"}},
                       {"name": "b", "transitions": {"ALWAYS": "c"}},
                       {"name": "c", "transitions": {"ALWAYS": "b"}}, {"name": "d"}])"),
       "inifinite loop found. visited state c"},
      {automata_of(R"([{"name": "a", "inputs": {
                         "x": {"type": "text", "source": "IM"},
                         "y": {"type": "string", "source": "IM"}}}])"),
       "state a contains more than 1 inputs with of source `IM`"},
  };
  // Any exception other than WendralException escapes and fails the test. A document that loads
  // without throwing is reported with its text.
  for (const auto& c : cases) {
    try {
      Automata::load_checked(c.document);
      ADD_FAILURE() << "loaded " << dumps(c.document);
    } catch (const WendralException& e) {
      // The case message is streamed alongside, so a wrong code or head shows which case produced
      // it.
      EXPECT_EQ(e.error_code(), "WENDRAL-1100") << c.msg;
      EXPECT_EQ(e.error_head(), "Automata Initialization Error") << c.msg;
      EXPECT_EQ(e.msg(), c.msg);
    }
  }
}

TEST(Automata, AcceptsWhatTheChecksAllow) {
  const Json documents[] = {
      // Two cases end an "ALWAYS" chain, even when one of them leads back.
      automata_of(R"([{"name": "a", "transitions": {"ALWAYS": "b"}},
                      {"name": "b", "transitions": {"ALWAYS": [
                        {"target": "a", "condition": "{{x}}"}, {"target": "c"}]}},
                      {"name": "c"}])"),
      // So does a second event beside "ALWAYS".
      automata_of(R"([{"name": "a", "transitions": {"ALWAYS": "a", "CHAT": "a"}}])"),
      // A button may raise a global event; the system's own names are valid event names.
      automata_of(R"([{"name": "a", "render": {"buttons": [{"content": "Go", "on_click": "go"}]},
                       "transitions": {"CHAT": "a", "DONE": "a"}}])",
                  R"({"go": "a", "x.y": "a"})"),
      // Two chat text inputs only count when both take the chat box.
      automata_of(R"([{"name": "a", "inputs": {"x": {"type": "text", "source": "IM"},
                                               "y": {"type": "text"}}}])"),
      // States keyed by a map keep their keys.
      {{"type", "automata"}, {"initial", "start"}, {"blocks", {{"start", Json::object()}}}},
  };
  for (const auto& document : documents) {
    // Each document must load without throwing; a failure prints the document.
    EXPECT_NO_THROW(Automata::load_checked(document)) << dumps(document);
  }
}

// Structural errors name the first bad field by its path; an empty path means the document root
// itself.
TEST(Automata, MalformedDocumentsNameTheField) {
  struct Case {
    Json document;
    const char* path;
  } cases[] = {
      {Json::array(), ""},
      {{{"type", "automata"}, {"initial", "a"}}, "blocks"},
      {{{"type", "app"}, {"initial", "a"}, {"blocks", Json::array()}}, "type"},
      {automata_of(R"([{"name": "a", "type": "screen"}])"), "blocks.0.type"},
      {automata_of(R"([{"name": "a", "inputs": {"q": "plain"}}])"), "blocks.0.inputs.q"},
      {automata_of(R"([{"name": "a", "inputs": {"q": {"type": "colour"}}}])"),
       "blocks.0.inputs.q.type"},
      // Rows of buttons are not read.
      {automata_of(
           R"([{"name": "a", "render": {"buttons": [[{"content": "x", "on_click": "y"}]]}}])"),
       "blocks.0.render.buttons.0"},
      {automata_of(R"([{"name": "a", "render": {"buttons": [{"content": "x", "on_click": 5}]}}])"),
       "blocks.0.render.buttons.0.on_click"},
      {automata_of(R"([{"name": "a", "render": {"buttons": [
                        {"content": "x", "on_click": {"event": "y"}}]}}])"),
       "blocks.0.render.buttons.0.on_click.payload"},
      {automata_of(R"([{"name": "a", "transitions": {"go": {"condition": "{{1}}"}}}])"),
       "blocks.0.transitions.go.target"},
      {automata_of(R"([{"name": "a", "blocks": [{"type": "task", "mode": "teleport"}]}])"),
       "blocks.0.blocks.0.mode"},
      {automata_of(R"([{"name": "a", "blocks": [{"type": "workflow"}]}])"),
       "blocks.0.blocks.0.blocks"},
      {automata_of(R"([{"name": "a", "render": {"text": 5}}])"), "blocks.0.render.text"},
      {automata_of(R"([{"name": "a", "properties": {"timers": []}}])"),
       "blocks.0.properties.timers"},
  };
  // Only ValidationError is caught here, so a semantic WendralException would escape and fail the
  // test.
  for (const auto& c : cases) {
    try {
      Automata::load_checked(c.document);
      ADD_FAILURE() << "loaded " << dumps(c.document);
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.path(), c.path) << e.what();
    }
  }
}

TEST(Automata, FormAndChatInputsAreConfiguredStateByState) {
  // "early" comes before the form state and "late" after it, so the form step undoes early's
  // chat input while late's stays.
  Automata automata = Automata::load_checked(automata_of(R"([
    {"name": "early", "transitions": {"CHAT": {"target": "f", "target_inputs": {"a": "{{payload.text}}"}}}},
    {"name": "f", "type": "form", "inputs": {
       "a": {"type": "text", "source": "IM"}, "b": {"type": "text"}, "c": {"type": "image", "source": "IM"},
       "d": {"type": "number", "validations": [{"max_number": 3}]}}},
    {"name": "late", "transitions": {"CHAT": [
       {"target": "f", "condition": "{{x}}", "target_inputs": {"b": "{{payload.text}}", "zz": 1}},
       {"target": "f", "target_inputs": {"d": 1}},
       {"target": "early"}]}}
  ])",
                                                         "{}", "early"));
  automata.configure_form_and_chat_inputs();
  const InputMap& inputs = automata.blocks.at("f").inputs;
  struct Expect {
    const char* name;
    const char* source;
    bool user_input;
    std::size_t validations;
  } expected[] = {
      {"a", "form", true, 1}, {"b", "IM", true, 1}, {"c", "form", false, 0}, {"d", "IM", true, 2}};
  // Expected trace: a loses IM and goes back to form but keeps early's validation; b takes IM from
  // late's first case; c stays form without user input; d becomes IM with one extra validation.
  for (const auto& e : expected) {
    const Input& input = std::get<Input>(inputs.at(e.name));
    EXPECT_EQ(input.source, e.source) << e.name;
    EXPECT_EQ(input.user_input, e.user_input) << e.name;
    ASSERT_EQ(input.validations.size(), e.validations) << e.name;
  }
  // Added by "early" before the form step, then the source went back to "form".
  EXPECT_EQ(std::get<Input>(inputs.at("a")).validations[0].max_items, 10);
  const Input& d = std::get<Input>(inputs.at("d"));
  EXPECT_EQ(d.validations[0].max_number, 3);
  // The added validation follows the input's own max_number entry, with max_items 10 and required
  // set to true.
  EXPECT_EQ(d.validations[1].max_items, 10);
  EXPECT_EQ(d.validations[1].required, true);
}

}  // namespace
}  // namespace wendral
