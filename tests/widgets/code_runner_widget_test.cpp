#include "widgets/brannic_widgets/code_runner_widget.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/validation_error.h"
#include "core/wendral_exception.h"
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

}  // namespace
}  // namespace wendral
