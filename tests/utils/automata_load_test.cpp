/*
 * Checks automata loading and transition choice. load_automata evaluates the "context" templates
 * once, without variables, and sets up inputs fed by a CHAT transition. A reserved-name check
 * fails before a bad template does. evaluate_conditional_transitions takes the first case whose
 * condition is truthy. It raises WENDRAL-1101 when none is, and WENDRAL-1107 when a condition
 * cannot be evaluated.
 */
#include "utils/automata_load.h"

#include <gtest/gtest.h>

#include "core/wendral_exception.h"

namespace wendral {
namespace {

// Builds a fixed two-block automata whose CHAT transition fills answer's input "q" from
// payload.text. Only the context varies between tests.
Json app_with_context(Json context) {
  Json document = parse_json(R"({
    "type": "automata", "initial": "ask",
    "blocks": {
      "ask": {"transitions": {"CHAT": {"target": "answer",
                                       "target_inputs": {"q": "{{payload.text}}"}}}},
      "answer": {"inputs": {"q": {"type": "text", "name": "q"}}}}})");
  document["context"] = std::move(context);
  return document;
}

TEST(LoadAutomata, EvaluatesTheContextOnceWithoutNames) {
  // A string that is one whole template becomes a typed value ("{{1 + 1}}" gives 2). Text around a
  // template stays a string ("n=6"). A record with type and value collapses to its value (10 // 3
  // gives 3). Nested objects and arrays are left unevaluated.
  Automata automata = load_automata(app_with_context(parse_json(R"({
    "n": "{{1 + 1}}", "word": "{{hello}}", "mixed": "n={{2 * 3}}",
    "record": {"type": "integer", "value": "{{10 // 3}}"},
    "nested": {"inner": "{{1 + 1}}"}, "plain": [1, "x"]})")));
  EXPECT_EQ(automata.context, parse_json(R"({
    "n": 2, "word": "hello", "mixed": "n=6", "record": 3,
    "nested": {"inner": "{{1 + 1}}"}, "plain": [1, "x"]})"));
}

TEST(LoadAutomata, ConfiguresChatInputsLast) {
  Automata automata = load_automata(app_with_context(Json::object()));
  // "q" is the target of the CHAT transition's target_inputs, so it is marked as user input from
  // "IM" with one validation capped at 10 items.
  const Input& q = std::get<Input>(automata.blocks.at("answer").inputs.at("q"));
  EXPECT_TRUE(q.user_input);
  EXPECT_EQ(q.source, "IM");
  ASSERT_EQ(q.validations.size(), 1u);
  EXPECT_EQ(q.validations[0].max_items, 10);
}

TEST(LoadAutomata, FailingContextTemplateFailsTheLoadAfterTheChecks) {
  try {
    load_automata(app_with_context({{"n", "{{missing + 1}}"}}));
    ADD_FAILURE();
  } catch (const WendralException& e) {
    EXPECT_EQ(e.error_code(), "WENDRAL-1107");
  }
  // The named checks run first: a reserved key wins over a template that would fail.
  try {
    // "states" is reserved, so 1100 is raised before the failing template can raise 1107.
    load_automata(app_with_context({{"n", "{{missing + 1}}"}, {"states", 1}}));
    ADD_FAILURE();
  } catch (const WendralException& e) {
    EXPECT_EQ(e.error_code(), "WENDRAL-1100");
    EXPECT_EQ(e.msg(), "states is a reserved name.");
  }
}

TEST(EvaluateConditionalTransitions, TakesTheFirstTrueCase) {
  const Json vars = parse_json(R"({"n": 0, "items": [], "name": "bo", "flag": false})");
  struct Case {
    std::vector<Json> conditions;  // one case per condition, targets "t0", "t1", ...
    const char* target;            // null: no case holds
  } cases[] = {
      {{"{{True}}", "{{True}}"}, "t0"},
      {{"{{0}}", "{{1}}"}, "t1"},
      {{"False"}, "t0"},  // a text without a template is its own (true) value
      {{"{{'False'}}"}, "t0"},
      {{""}, nullptr},
      {{nullptr, "{{n == 0}}"}, "t1"},
      {{"{{n}}", "{{items}}", "{{flag}}", "{{''}}", "{{{}}}", "{{None}}", "{{0.0}}"}, nullptr},
      {{"{{name}}"}, "t0"},
      {{"{{n + 1}}"}, "t0"},
      {{}, nullptr},
  };
  // Each condition becomes a case with target "t" plus its index. {"{{0}}", "{{1}}"} picks t1
  // because 0 is falsy. 0, [], false, '', {}, None and 0.0 are all falsy. A non-empty string, even
  // "False", is truthy.
  for (const auto& c : cases) {
    Transition transition;
    for (std::size_t i = 0; i < c.conditions.size(); ++i) {
      TransitionCase tc;
      tc.target = "t" + std::to_string(i);
      // A null condition becomes nullopt. The case {null, "{{n == 0}}"} shows such a case is
      // passed over, not taken.
      tc.condition = c.conditions[i].is_null()
                         ? std::nullopt
                         : std::optional<std::string>(c.conditions[i].get<std::string>());
      transition.push_back(tc);
    }
    const std::string label = dumps(Json(c.conditions));
    if (c.target) {
      EXPECT_EQ(evaluate_conditional_transitions("go", transition, vars).target, c.target) << label;
      continue;
    }
    // When no case holds, including an empty transition, the error names the transition "go" in
    // its message.
    try {
      evaluate_conditional_transitions("go", transition, vars);
      ADD_FAILURE() << label;
    } catch (const WendralException& e) {
      EXPECT_EQ(e.error_code(), "WENDRAL-1101") << label;
      EXPECT_EQ(e.error_head(),
                "Wendral Running Error: cannot find available target state in conditional "
                "transition");
      EXPECT_EQ(e.msg(), "conditional transition failed: no target state found for go");
    }
  }
}

TEST(EvaluateConditionalTransitions, ConditionThatCannotBeEvaluatedFails) {
  // A failing condition raises the evaluation error 1107 instead of being read as false.
  TransitionCase tc;
  tc.target = "t";
  tc.condition = "{{missing + 1}}";
  try {
    evaluate_conditional_transitions("go", {tc}, Json::object());
    ADD_FAILURE();
  } catch (const WendralException& e) {
    EXPECT_EQ(e.error_code(), "WENDRAL-1107");
  }
}

}  // namespace
}  // namespace wendral
