#include "widgets/brannic_widgets/code_runner_widget.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/session_state.h"
#include "core/validation_error.h"
#include "core/wendral_exception.h"
#include "core/workflow.h"
#include "infra/json_values.h"
#include "runners/app_runner.h"
#include "runners/runner.h"
#include "utils/automata_load.h"
#include "utils/hash_value.h"
#include "widgets/builtin_widgets.h"

namespace wendral {
namespace {

bool have_node() {
  return std::system("node --version >/dev/null 2>&1") == 0;
}

// The widget as the engine gets it: built by name from the registry, called through the contract.
Json run_code_runner(Json inputs) {
  register_builtin_widgets();
  auto widget = build_widgets("CodeRunnerWidget", std::nullopt);
  Environ environ;
  return (*widget)(environ, std::move(inputs));
}

TEST(CodeRunnerWidgetTest, RegistersWithItsClassAttributes) {
  Registry registry("widgets", "tavrix");
  register_code_runner_widget(registry);
  auto cls = registry.get("CodeRunnerWidget");
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(cls->info().NAME, "Code Runner");
  EXPECT_EQ(cls->info().CATEGORY, std::nullopt);
  EXPECT_EQ(registry.display_names().at("CodeRunnerWidget"), "Code Runner");
  EXPECT_TRUE(registry.categories().empty());
}

TEST(CodeRunnerWidgetTest, RunsEachLanguagesSnippetOnItsParams) {
  EXPECT_EQ(
      run_code_runner({{"language", "python"},
                       {"params", {{"a", 1}, {"b", 2}}},
                       {"code", "def main(params):\n    return [params['a'], params['b']]\n"}}),
      Json::parse(R"({"result": [1, 2]})"));
  // "python" is the default language.
  EXPECT_EQ(
      run_code_runner({{"params", Json::object()}, {"code", "def main(p):\n    return None"}}),
      Json::parse(R"({"result": null})"));

  if (!have_node()) GTEST_SKIP() << "node is not installed";
  EXPECT_EQ(run_code_runner({{"language", "javascript"},
                             {"params", {{"a", 1}, {"b", 2}}},
                             {"code", "function main(params) { return params.a + params.b; }"}}),
            Json::parse(R"({"result": 3})"));
  // A failing JavaScript snippet is no error: the result is null.
  EXPECT_EQ(run_code_runner({{"language", "javascript"},
                             {"params", Json::object()},
                             {"code", "function main(params) { throw new Error('x'); }"}}),
            Json::parse(R"({"result": null})"));
}

TEST(CodeRunnerWidgetTest, APythonMainThatFailsIsACodeExecutionError) {
  try {
    run_code_runner({{"params", Json::object()}, {"code", "def main(p):\n    return 1 / 0\n"}});
    FAIL() << "the widget must fail";
  } catch (const WendralException& e) {
    EXPECT_EQ(e.error_code(), "WENDRAL-1106");
    EXPECT_EQ(e.msg(), "division by zero");
  }
}

TEST(CodeRunnerWidgetTest, InvalidInputsFailBeforeAnyCodeRuns) {
  const char* noisy = "print('ran')\ndef main(p):\n    return 1\n";
  const Json cases[] = {
      {{"language", "python"}, {"code", noisy}},                                // no params
      {{"language", "python"}, {"params", Json::array({1})}, {"code", noisy}},  // not a map
      {{"language", "ruby"}, {"params", Json::object()}, {"code", noisy}},      // no such language
      {{"language", "python"}, {"params", Json::object()}},                     // no code
  };
  for (const Json& inputs : cases) {
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(run_code_runner(inputs), ValidationError) << inputs.dump();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << inputs.dump();
  }
}

Json python_task(const std::string& name, const std::string& code, Json params) {
  return {{"type", "task"},
          {"name", name},
          {"mode", "widget"},
          {"widget_class_name", "CodeRunnerWidget"},
          {"inputs", {{"language", "python"}, {"code", code}, {"params", std::move(params)}}}};
}

// What a run's events look like on the wire: their inputs and outputs in display form.
struct ShownEvents {
  std::vector<std::string> texts;
  std::size_t bytes = 0;

  Runner::Callback callback() {
    return [this](const RunnerEvent& e) {
      Json data = {{"event", std::string(e.event_type)},
                   {"input", e.inputs ? convert_unserializable_display(*e.inputs) : Json()},
                   {"output", e.outputs ? convert_unserializable_display(*e.outputs) : Json()}};
      texts.push_back(dumps(data));
      bytes += texts.back().size();
    };
  }
};

// A numpy array and a set that one snippet returns reach the next snippet through templates as
// the very same objects, while the events show only their display forms.
TEST(CodeRunnerWidgetTest, ValuesWithoutJsonFormKeepTheirIdentityThroughAWorkflow) {
  register_builtin_widgets();
  Workflow workflow = Workflow::load(
      {{"type", "workflow"},
       {"name", "identity"},
       {"blocks",
        {python_task("make",
                     "def main(p):\n"
                     "    arr, s = np.zeros((1024, 1024, 3)), {1, 2}\n"
                     "    return {'arr': arr, 's': s, 'ids': [id(arr), id(s)]}\n",
                     Json::object()),
         python_task("use",
                     "def main(p):\n"
                     "    p['s'].add(3)\n"
                     "    return [id(p['arr']) == p['ids'][0], id(p['s']) == p['ids'][1],\n"
                     "            type(p['arr']).__name__, p['arr'].shape]\n",
                     {{"arr", "{{ make.result.arr }}"},
                      {"s", "{{ make.result.s }}"},
                      {"ids", "{{ make.result.ids }}"}}),
         python_task("again", "def main(p):\n    return sorted(p['s'])\n",
                     {{"s", "{{ make.result.s }}"}})}},
       {"outputs",
        {{"same", "{{ use.result }}"},
         {"arr", "{{ make.result.arr }}"},
         {"s", "{{ again.result }}"}}}});
  ShownEvents shown;
  Runner runner(shown.callback());
  Environ environ(Json{{"CURRENT_TASK_ID", "run1"}});
  Json outputs = runner.run_workflow(workflow, environ, Json::object());

  EXPECT_EQ(outputs["same"], Json::parse(R"([true, true, "ndarray", [1024, 1024, 3]])"));
  EXPECT_EQ(outputs["s"], Json::array({1, 2, 3}));  // the set that "use" changed
  ASSERT_TRUE(is_opaque(outputs["arr"]));
  EXPECT_EQ(convert_unserializable_display(outputs["arr"]), "Array: (1024, 1024, 3)");
  // 25 MB of numbers as JSON; a few kilobytes of events.
  EXPECT_LT(shown.bytes, 8000u);
  bool shown_array = false;
  for (const auto& text : shown.texts) {
    shown_array =
        shown_array || text.find(R"j("arr": "Array: (1024, 1024, 3)")j") != std::string::npos;
  }
  EXPECT_TRUE(shown_array);
  auto scope = environ.slot<ValueScope>(environ_keys::kValueScope);
  ASSERT_NE(scope, nullptr);
  EXPECT_EQ(scope->size(), 2u);
}

// An app session keeps the objects its state refers to from one turn to the next, and lets go of
// those nothing refers to any more.
TEST(CodeRunnerWidgetTest, AnAppSessionKeepsTheObjectsItsStateRefersTo) {
  register_builtin_widgets();
  Json task = python_task("t",
                          "def main(p):\n"
                          "    kept = p['prev']['kept'] if p['prev'] else {1}\n"
                          "    return {'kept': kept, 'fresh': {2}, 'turn': len(kept)}\n",
                          {{"prev", "{{ s }}"}});
  task["properties"] = {{"cache", false}};
  Json document = {{"type", "automata"},
                   {"initial", "s"},
                   {"blocks",
                    {{{"name", "s"},
                      {"blocks", {task}},
                      {"outputs", {{"kept", "{{ t.result.kept }}"}}},
                      {"render", {{"text", "{{ t.result.fresh }}"}}}}}}};
  Automata automata = load_automata(document);
  SessionState state;
  state.environ = {{"CURRENT_TASK_ID", "session-1"}};
  Runner runner;
  Json render = run_automata(runner, automata, state, Json{{"s", nullptr}});
  ASSERT_NE(state.value_scope, nullptr);
  EXPECT_EQ(convert_unserializable_display(render["text"]), "set");
  Json kept = state.state_outputs["s"]["kept"];
  ASSERT_TRUE(is_opaque(kept));
  EXPECT_EQ(state.value_scope->size(), 2u);  // the kept set and the rendered one

  state.current_state = "s";
  run_automata(runner, automata, state, Json::object());
  EXPECT_EQ(state.state_outputs["s"]["kept"], kept);  // the same object, handed on
  // The first turn's rendered set is referred to by nothing any more: released.
  EXPECT_EQ(state.value_scope->size(), 2u);
  EXPECT_EQ(find_foreign_object(render["text"]), nullptr);
}

}  // namespace
}  // namespace wendral
