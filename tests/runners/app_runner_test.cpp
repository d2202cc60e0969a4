// App turns: filling a state's inputs from the chat message and the payload, outputs into the
// context, renders, "ALWAYS" chains, and the events that the last message offers.
#include "runners/app_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "infra/config_env.h"
#include "infra/settings_registry.h"
#include "runner_fixture.h"
#include "utils/automata_load.h"

namespace wendral::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class AppRunnerTest : public EngineTest {
 protected:
  static Automata app(const char* document) { return load_automata(parse_json(document)); }

  // Runs one state outside any automata with a fresh context.
  StateRun run_one(const char* state_document, const Json& payload) {
    State state = State::load(parse_json(state_document));
    Json context = Json::object();
    return run_state(runner, state, context, environ, payload);
  }

  static std::vector<std::string> keys_of(const OrderedMap<EventItem>& mapping) {
    std::vector<std::string> keys;
    for (const auto& [key, item] : mapping) keys.push_back(key);
    return keys;
  }
};

TEST_F(AppRunnerTest, ChatInputsAreFilledFromTheChatKeys) {
  const Json files = {"a.png", "b.png"};
  struct Case {
    const char* type;
    Json payload;
    Json expected;
  } cases[] = {
      {"text", {{"CHAT_MESSAGE", "hello"}}, "hello"},
      {"text", {{"CHAT_MESSAGE", "hello"}, {"q", "{{payload.text}}!"}}, "hello!"},
      {"image", {{"CHAT_IMAGES", files}}, "a.png"},
      {"image", {{"CHAT_IMAGES", files}, {"q", "{{payload.files}}"}}, files},
      {"image", {{"CHAT_IMAGES", files}, {"q", "{{payload.file}}"}}, "a.png"},
      {"image", {{"CHAT_IMAGES", Json::array()}}, nullptr},
      {"video", {{"CHAT_VIDEOS", "v.mp4"}, {"q", "{{payload.files}}"}}, {"v.mp4"}},
      {"file", {{"CHAT_FILES", files}, {"CHAT_IMAGES", {"x.png"}}}, "a.png"},
      {"text_file", {{"CHAT_TEXT_FILES", {"t.md"}}}, "t.md"},
      {"audio", {{"CHAT_AUDIOS", files}, {"q", "{{payload.audio}}"}}, files},
      {"audio", {{"CHAT_AUDIOS", files}}, "a.png"},
      // Without the chat key the payload's own entry is taken as given.
      {"image", {{"q", "{{payload.files}}"}}, "{{payload.files}}"},
      // "string" is not a chat type: it is filled from the payload like any input.
      {"string", {{"CHAT_MESSAGE", "hello"}, {"q", "own"}}, "own"},
  };
  for (const auto& c : cases) {
    Json state = {{"type", "state"},
                  {"inputs", {{"q", {{"type", c.type}, {"source", "IM"}, {"user_input", true}}}}}};
    StateRun run = run_one(dumps(state).c_str(), c.payload);
    EXPECT_EQ(run.local_vars["q"], c.expected) << c.type << " " << dumps(c.payload);
  }
}

TEST_F(AppRunnerTest, InputsWithoutPayloadUseTheirValueOrFail) {
  StateRun run = run_one(R"({"inputs": {
      "a": {"type": "integer", "value": 2},
      "b": {"type": "integer", "value": "{{a * 10}}"},
      "c": {"type": "text"},
      "d": {"type": "text", "value": "x", "user_input": true}}})",
                         {{"d", "given"}, {"a", 5}});
  EXPECT_EQ(run.local_vars["a"], 5);
  EXPECT_EQ(run.local_vars["b"], 50);
  EXPECT_EQ(run.local_vars["c"], nullptr);
  EXPECT_EQ(run.local_vars["d"], "given");
  try {
    run_one(R"({"inputs": {"q": {"type": "text", "name": "question", "user_input": true}}})",
            {{"question", "by name is not enough"}});
    ADD_FAILURE();
  } catch (const WendralException& e) {
    EXPECT_EQ(e.error_code(), "WENDRAL-1104");
    EXPECT_EQ(e.error_head(), "Wendral Execution Error: missing input");
    EXPECT_EQ(e.msg(), "question requires user_input=True but no input is provided!");
  }
  // An input record without a name of its own is named by its key.
  try {
    run_one(R"({"inputs": {"q": {"type": "text", "user_input": true}}})", Json::object());
    ADD_FAILURE();
  } catch (const WendralException& e) {
    EXPECT_EQ(e.msg(), "q requires user_input=True but no input is provided!");
  }
}

TEST_F(AppRunnerTest, StateRunsTasksOutputsAndRenderAndReportsThem) {
  State state = State::load(parse_json(R"({
    "inputs": {"q": {"type": "text", "source": "IM"}},
    "blocks": [{"type": "task", "name": "t", "widget_class_name": "Probe",
                "inputs": {"x": "{{q}}", "n": "{{context.n}}"}},
               {"type": "workflow", "name": "inner",
                "blocks": [{"type": "task", "name": "w", "widget_class_name": "Probe",
                            "inputs": {"y": 1}}],
                "outputs": {"y": "{{w.echo.y}}"}}],
    "outputs": {"answer": "{{t.echo.x}}", "context.n": "{{context.n + 1}}",
                "seen": "{{context.n}}", "rec": {"type": "integer", "name": "other", "value": "{{inner.y}}"}},
    "render": {"text": "{{answer}} #{{context.n}}", "image": null,
               "buttons": [{"content": "{{answer}}", "on_click": {"event": "go", "payload": {"p": "{{seen}}"}}}],
               "suggested_reply": ["{{answer}}?"]}})"));
  Json context = {{"n", 1}};
  StateRun run = run_state(runner, state, context, environ, {{"q", "hi"}});

  EXPECT_EQ(context, Json({{"n", 2}}));
  // Outputs see the variables from before the step, not each other's writes.
  EXPECT_EQ(run.outputs, parse_json(R"({"answer": "hi", "seen": 1, "rec": 1})"));
  EXPECT_EQ(run.local_vars["inner"], Json({{"y", 1}}));
  EXPECT_EQ(run.local_vars["context"], context);
  EXPECT_EQ(run.renders, parse_json(R"({"text": "hi #2", "buttons": [{"content": "hi",
      "description": null, "on_click": {"event": "go", "payload": {"p": 1}, "action": null},
      "style": null}], "suggested_reply": ["hi?"]})"));

  auto events = log.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().type, "state_start");
  EXPECT_EQ(events.front().status, "start");
  EXPECT_EQ(events.front().inputs, parse_json(R"({"q": "hi", "context": {"n": 1}})"));
  EXPECT_EQ(events.back().type, "state_end");
  EXPECT_EQ(events.back().status, "succeeded");
  EXPECT_FALSE(events.back().has_inputs);
  EXPECT_EQ(events.back().outputs["renders"], run.renders);
  EXPECT_EQ(events.back().outputs["context"], context);
  EXPECT_EQ(events.back().outputs["local_vars"], run.local_vars);
  EXPECT_EQ(events.back().create_time, events.front().create_time);
}

TEST_F(AppRunnerTest, FailuresOfAStepPassToTheCaller) {
  struct Case {
    const char* state;
    const char* code;  // empty: not a WendralException
    const char* text;
  } cases[] = {
      {R"({"outputs": {"context.a.b": "1"}})", "", "context.a.b"},
      {R"({"outputs": {"x": "{{missing + 1}}"}})", "WENDRAL-1107", ""},
      {R"({"render": {"text": "{{missing + 1}}"}})", "WENDRAL-1107", ""},
      {R"({"blocks": [{"type": "task", "name": "t", "mode": "undefined"}]})", "WENDRAL-1103", ""},
  };
  for (const auto& c : cases) {
    try {
      run_one(c.state, Json::object());
      ADD_FAILURE() << c.state;
    } catch (const WendralException& e) {
      EXPECT_EQ(e.error_code(), c.code) << c.state;
    } catch (const std::exception& e) {
      EXPECT_STREQ(c.code, "") << c.state << ": " << e.what();
      EXPECT_THAT(e.what(), HasSubstr(c.text));
    }
  }
}

// A counter in the context, a state that reads the previous turn's outputs, and an "ALWAYS" chain
// a → b that carries target inputs.
const char* kCounterApp = R"({
  "type": "automata", "initial": "a", "properties": {"cache": true},
  "context": {"count": 0, "label": {"type": "text", "value": "n"}},
  "blocks": [
    {"name": "a", "outputs": {"context.count": "{{context.count + 1}}", "seen": "{{b.total}}"},
     "transitions": {"ALWAYS": [{"target": "a", "condition": "{{False}}"},
                                {"target": "b", "target_inputs": {"x": "{{context.count * 10}}"}}]}},
    {"name": "b", "inputs": {"x": {"type": "integer", "user_input": true}},
     "outputs": {"total": "{{x + context.count}}"},
     "render": {"text": "{{context.label}}={{context.count}} x={{x}} a={{a.seen}}"}}
  ]})";

TEST_F(AppRunnerTest, AlwaysChainsRunToTheEndAndTheContextGrowsEachTurn) {
  Automata automata = app(kCounterApp);
  SessionState session;
  session.environ = {{"CURRENT_TASK_ID", "s-1"}};

  // The session holds no outputs of b yet, so a sees the payload's b. The "ALWAYS" target input
  // already sees a's write into the context.
  Json render = run_automata(runner, automata, session, {{"b", {{"total", "stale"}}}});
  EXPECT_EQ(render, Json({{"text", "n=1 x=10 a=stale"}, {"buttons", Json::array()}}));
  EXPECT_EQ(session.current_state, "b");
  EXPECT_EQ(session.state_outputs, parse_json(R"({"a": {"seen": "stale"}, "b": {"total": 11}})"));
  EXPECT_EQ(to_json(*session.context), parse_json(R"({"count": 1, "label": "n"})"));
  EXPECT_EQ(session.environ,
            parse_json(R"({"CURRENT_TASK_ID": "s-1", "GLOBAL_CACHE_MODE": true})"));
  EXPECT_THAT(log.summary(), ElementsAre("state_start start", "state_end succeeded",
                                         "state_start start", "state_end succeeded"));

  // The services pick the next state; a's second run sees b's outputs of the last turn.
  session.current_state = "a";
  render = run_automata(runner, automata, session, Json::object());
  EXPECT_EQ(render["text"], "n=2 x=20 a=11");
  EXPECT_EQ(session.state_outputs["b"], Json({{"total", 22}}));
  EXPECT_EQ(session.event_mapping.size(), 0u);
}

TEST_F(AppRunnerTest, AnEmptySessionContextStartsFromTheAutomatasContext) {
  Automata automata = app(kCounterApp);
  struct Case {
    std::optional<VariableMap> context;
    int count_after;
  } cases[] = {
      {std::nullopt, 1},
      {VariableMap{}, 1},
      {VariableMap{{"count", VariableEntry(std::in_place_type<Json>, 5)},
                   {"label", VariableEntry(std::in_place_type<Json>, "n")}},
       6},
      {VariableMap{{"count", Variable::from_json({{"type", "integer"}, {"value", 7}})},
                   {"label", VariableEntry(std::in_place_type<Json>, "n")}},
       8},
  };
  for (auto& c : cases) {
    SessionState session;
    session.context = c.context;
    run_automata(runner, automata, session, Json::object());
    EXPECT_EQ(std::get<Json>(session.context->at("count")), c.count_after);
  }
  EXPECT_EQ(automata.context["count"], 0);  // the automata's own context is not written
}

// Two buttons (a local event and a global one), a chat transition to a state with a chat input
// and a form input, and one more local event.
const char* kShopApp = R"({
  "type": "automata", "initial": "menu",
  "context": {"user": "Ann"},
  "transitions": {"restart": "menu", "help": "menu"},
  "blocks": [
    {"name": "menu",
     "render": {"text": "Hi", "buttons": [
        {"content": "Buy {{context.user}}", "on_click": {"event": "buy",
          "payload": {"item": {"value": "tea"}, "n": 2}}},
        {"content": "Again", "on_click": "restart"}]},
     "transitions": {
       "buy": {"target": "order", "target_inputs": {"item": "{{payload.item}}", "note": "{{payload.text}}"}},
       "CHAT": {"target": "order", "target_inputs": {"q": "{{payload.text}}"}},
       "later": "menu"}},
    {"name": "order",
     "inputs": {
       "q": {"type": "text", "name": "question"},
       "qty": {"type": "integer", "user_input": true, "description": "for {{context.user}}",
               "default_value": "{{order.n}}"},
       "size": {"type": "text", "value": "{{context.user}}"},
       "pic": {"type": "image", "source": "IM", "user_input": true}},
     "render": {"text": "{{q}} {{qty}}"}}
  ]})";

TEST_F(AppRunnerTest, OfferedEventsCarryTheirTargetsAndInputs) {
  Automata automata = app(kShopApp);
  SessionState session;
  session.message_count = 3;
  session.state_outputs = {{"order", {{"n", 4}}}};
  Json render = run_automata(runner, automata, session, Json::object());
  EXPECT_EQ(render["buttons"][0]["content"], "Buy Ann");

  EXPECT_EQ(
      keys_of(session.event_mapping),
      (std::vector<std::string>{"MESSAGE_3_BUTTON_0", "MESSAGE_3_BUTTON_1", "CHAT", "later"}));
  const EventItem& buy = session.event_mapping.at("MESSAGE_3_BUTTON_0");
  EXPECT_EQ(buy.target_state, "order");
  // Payload objects stand for their "value"; a template that cannot be evaluated yet stays.
  EXPECT_EQ(buy.target_inputs_transition,
            parse_json(R"({"item": "tea", "note": "{{payload.text}}"})"));
  // A button's event offers the form inputs only, evaluated in the automata's own records.
  ASSERT_EQ(buy.target_inputs.size(), 1u);
  const Input& qty = std::get<Input>(buy.target_inputs.at("qty"));
  EXPECT_EQ(qty.description, "for Ann");
  EXPECT_EQ(qty.default_value, 4);  // state outputs of the session
  const auto& order_inputs = automata.blocks.at("order").inputs;
  EXPECT_EQ(std::get<Input>(order_inputs.at("qty")).description, "for Ann");
  EXPECT_EQ(std::get<Input>(order_inputs.at("size")).value, "{{context.user}}");

  // The global event of the second button leads to its target; "help" has no button.
  EXPECT_EQ(session.event_mapping.at("MESSAGE_3_BUTTON_1").target_state, "menu");
  EXPECT_FALSE(session.event_mapping.contains("help"));

  // The chat event offers the chat inputs only: q (made one by the chat case) and pic.
  const EventItem& chat = session.event_mapping.at("CHAT");
  EXPECT_EQ(chat.target_inputs_transition, Json({{"q", "{{payload.text}}"}}));
  std::vector<std::string> chat_inputs;
  for (const auto& [name, input] : chat.target_inputs) chat_inputs.push_back(name);
  EXPECT_EQ(chat_inputs, (std::vector<std::string>{"q", "pic"}));
  EXPECT_EQ(session.event_mapping.at("later").target_state, "menu");
}

TEST_F(AppRunnerTest, TheChatTurnFillsTheTargetInputFromTheMessage) {
  Automata automata = app(kShopApp);
  SessionState session;
  run_automata(runner, automata, session, Json::object());
  const EventItem& chat = session.event_mapping.at("CHAT");
  // What the services do for a chat message: the transition inputs overlaid with the chat keys.
  Json payload = chat.target_inputs_transition;
  payload["CHAT_MESSAGE"] = "two please";
  payload["CHAT_IMAGES"] = {"cup.png"};
  payload["qty"] = 2;
  session.current_state = chat.target_state;
  Json render = run_automata(runner, automata, session, payload);
  EXPECT_EQ(render["text"], "two please 2");
  EXPECT_TRUE(session.event_mapping.empty());
}

TEST_F(AppRunnerTest, EventsThatCannotBeOfferedFailTheTurn) {
  struct Case {
    const char* app;
    const char* code;  // empty: not a WendralException
  } cases[] = {
      // No case of the button's event holds.
      {R"({"type": "automata", "initial": "a", "blocks": [{"name": "a",
          "render": {"buttons": [{"content": "Go", "on_click": "go"}]},
          "transitions": {"go": {"target": "a", "condition": "{{0}}"}}}]})",
       "WENDRAL-1101"},
      // The "ALWAYS" case is chosen among none that hold.
      {R"({"type": "automata", "initial": "a", "blocks": [
          {"name": "a", "transitions": {"ALWAYS": {"target": "b", "condition": "{{''}}"}}},
          {"name": "b"}]})",
       "WENDRAL-1101"},
      // A payload object without "value".
      {R"({"type": "automata", "initial": "a", "blocks": [{"name": "a",
          "render": {"buttons": [{"content": "Go", "on_click": {"event": "go", "payload": {"p": {"v": 1}}}}]},
          "transitions": {"go": "a"}}]})",
       ""},
      // A target input template that fails.
      {R"({"type": "automata", "initial": "a", "blocks": [{"name": "a",
          "transitions": {"go": "b"}},
          {"name": "b", "inputs": {"x": {"type": "text", "user_input": true, "value": "{{missing + 1}}"}}}]})",
       "WENDRAL-1107"},
  };
  for (const auto& c : cases) {
    Automata automata = app(c.app);
    SessionState session;
    try {
      run_automata(runner, automata, session, Json::object());
      ADD_FAILURE() << c.app;
    } catch (const WendralException& e) {
      EXPECT_EQ(e.error_code(), c.code) << c.app;
    } catch (const std::exception& e) {
      EXPECT_STREQ(c.code, "") << c.app << ": " << e.what();
    }
  }
}

// a → b → c → b → ... for ever: the turn stops at the limit and names the loop and the setting.
const char* kEndlessApp = R"({"type": "automata", "initial": "a", "blocks": [
    {"name": "a", "outputs": {"context.n": "{{context.n + 1}}"}, "transitions": {"ALWAYS": "b"}},
    {"name": "b", "outputs": {"context.n": "{{context.n + 1}}"}, "transitions": {"ALWAYS": "c"}},
    {"name": "c", "outputs": {"context.n": "{{context.n + 1}}"},
     "transitions": {"ALWAYS": [{"target": "done", "condition": "{{context.n >= 7}}"},
                                {"target": "b"}]}},
    {"name": "done", "render": {"text": "{{context.n}}"}}],
  "context": {"n": 0}})";

TEST_F(AppRunnerTest, ATurnThatNeverEndsStopsAtTheRoundLimit) {
  struct Case {
    std::optional<std::string> setting;
    int states_run;  // before the turn failed; 0 when it ended well
  } cases[] = {
      {"5", 5},  // a b c b c, then b again would be the sixth state
      {"8", 0},  // a b c b c b c done: exactly the limit
      {"x", 0},  // not a number: the default, far above what this app needs
      {"0", 0},  // not positive: the default as well
      {std::nullopt, 0},
  };
  for (const auto& c : cases) {
    ScopedConfigValues setting({{settings::kMaxTurnRounds.name(), c.setting}});
    Automata automata = app(kEndlessApp);
    SessionState session;
    EventLog turn_log;
    runner.callback = turn_log.callback();
    try {
      Json render = run_automata(runner, automata, session, Json::object());
      EXPECT_EQ(c.states_run, 0) << c.setting.value_or("unset");
      EXPECT_EQ(render["text"], 7);
    } catch (const std::runtime_error& e) {
      ASSERT_EQ(c.states_run, 5) << e.what();
      EXPECT_EQ(
          std::string(e.what()),
          "The turn ran 5 states without stopping: the \"ALWAYS\" transitions of \"b\" → "
          "\"c\" → \"b\" lead into each other. The limit is the setting "
          "WENDRAL_MAX_TURN_ROUNDS (5); change the app's transitions, or raise the setting if "
          "it really needs more.");
      // The session keeps its state: the next turn starts where this one started.
      EXPECT_FALSE(session.current_state.has_value());
    }
    auto summary = turn_log.summary();
    EXPECT_EQ(std::count(summary.begin(), summary.end(), "state_end succeeded"),
              c.states_run ? c.states_run : 8)
        << c.setting.value_or("unset");
  }

  // A pair that loops for good (the load check of "ALWAYS" loops stops at b, which also offers
  // an event); the default limit ends it.
  Automata pair = app(R"({"type": "automata", "initial": "a", "blocks": [
      {"name": "a", "transitions": {"ALWAYS": "b"}},
      {"name": "b", "transitions": {"ALWAYS": "a", "later": "a"}}]})");
  SessionState session;
  EventLog turn_log;
  runner.callback = turn_log.callback();
  try {
    run_automata(runner, pair, session, Json::object());
    ADD_FAILURE() << "the loop ended";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("ran 1000 states"));
    EXPECT_THAT(e.what(), HasSubstr("\"a\" → \"b\" → \"a\""));
  }
  EXPECT_EQ(turn_log.summary().size(), 2000u);
}

TEST_F(AppRunnerTest, ChatWithoutAnyTransitionIsNotOffered) {
  Automata automata = app(R"({"type": "automata", "initial": "a", "blocks": [
      {"name": "a", "transitions": {"CHAT": [], "next": "a"}}]})");
  SessionState session;
  run_automata(runner, automata, session, Json::object());
  EXPECT_EQ(keys_of(session.event_mapping), (std::vector<std::string>{"next"}));
}

TEST_F(AppRunnerTest, UsedWidgetsAreThoseOfThisTurnAndTheEnvironmentPersistsOnFailure) {
  Automata automata = app(R"({"type": "automata", "initial": "a", "blocks": [
      {"name": "a", "blocks": [{"type": "task", "name": "t", "widget_class_name": "Probe"}],
       "outputs": {"x": "{{t.echo}}"}, "transitions": {"ALWAYS": "b"}},
      {"name": "b", "render": {"text": "{{missing + 1}}"}}]})");
  set_probe("Probe", [](Environ& env, const Json&, const auto&) -> Json {
    env.set("MEMORY", 1);
    return {{"echo", 1}};
  });
  SessionState session;
  session.environ = {{"CURRENT_TASK_ID", "s-1"}};
  Workflow earlier = workflow_of(Json::array({widget_task("old", "Probe")}));
  runner.run_workflow(earlier, environ, Json::object());
  ASSERT_EQ(runner.used_widgets().size(), 1u);
  EXPECT_THROW(run_automata(runner, automata, session, Json::object()), WendralException);
  ASSERT_EQ(runner.used_widgets().size(), 1u);
  EXPECT_EQ(runner.used_widgets()[0]["task_name"], "t");
  EXPECT_EQ(session.environ["MEMORY"], 1);
  EXPECT_EQ(session.environ["GLOBAL_CACHE_MODE"], false);
  // The failed turn stored a's outputs but not a new current state.
  EXPECT_EQ(session.state_outputs, Json({{"a", {{"x", 1}}}}));
  EXPECT_FALSE(session.current_state.has_value());
}

}  // namespace
}  // namespace wendral::testing
