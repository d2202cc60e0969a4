#include "utils/script_eval.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/wendral_exception.h"
#include "infra/python_runtime.h"

namespace wendral {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

TEST(JsSnippetTest, GivesMainsResultOrNull) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const Json params = {{"a", 1}, {"b", 2}};
  struct Case {
    const char* code;
    Json expected;
  } cases[] = {
      {"function main(params) { return params.a + params.b; }", 3},
      {"const main = (p) => ({sum: p.a + p.b, list: [p.a]});", Json::parse(R"({"sum": 3,
                                                                               "list": [1]})")},
      {"function helper(x) { return x * 10; }\nfunction main(p) { return helper(p.b); }", 20},
      {"function notMain(params) { return 1; }", nullptr},              // no main
      {"function main(params) { }", nullptr},                           // undefined
      {"function main(params) { return () => 1; }", nullptr},           // no JSON form
      {"function main(params) { return 10n; }", nullptr},               // JSON.stringify throws
      {"function main(params) { throw new Error('boom'); }", nullptr},  // run-time error
      {"function main(params) { return params.a +; }", nullptr},        // syntax error
  };
  for (const auto& c : cases) EXPECT_EQ(evaluate_js_code(c.code, params), c.expected) << c.code;
}

TEST(PythonSnippetTest, GivesMainsResultWithTheBoundModules) {
  // main sees json, re and np, and the snippet's own imports and helpers.
  const char* code =
      "import math\n"
      "def helper(v):\n"
      "    return math.sqrt(v)\n"
      "def main(params):\n"
      "    return {'root': helper(params['v']), 'text': json.dumps(params),\n"
      "            'match': bool(re.match(r'a+', 'aab')), 'arr': np.arange(3) * 2,\n"
      "            'pair': (1, None)}\n";
  EXPECT_EQ(evaluate_python_code(code, {{"v", 16}}), Json::parse(R"({"root": 4.0,
    "text": "{\"v\": 16}", "match": true, "arr": [0, 2, 4], "pair": [1, null]})"));
  // A recursive main finds itself.
  EXPECT_EQ(evaluate_python_code("def main(p):\n    return 1 if p['n'] <= 1 else p['n'] * "
                                 "main({'n': p['n'] - 1})\n",
                                 {{"n", 5}}),
            120);
}

TEST(PythonSnippetTest, TopLevelCodeRunsOncePerCallInANamespaceOfItsOwn) {
  const char* code =
      "print('loading snippet')\n"
      "seen = globals().get('seen', 0) + 1\n"
      "def main(params):\n"
      "    return seen\n";
  ::testing::internal::CaptureStdout();
  Json first = evaluate_python_code(code, Json::object());
  Json second = evaluate_python_code(code, Json::object());
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "loading snippet\nloading snippet\n");
  // Nothing of the first run is left in the second's namespace.
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

TEST(PythonSnippetTest, AnErrorInsideMainIsACodeExecutionError) {
  try {
    evaluate_python_code("def main(params):\n    return params['a'] / 0\n", {{"a", 1}});
    FAIL() << "dividing by zero must throw";
  } catch (const WendralException& e) {
    EXPECT_EQ(e.error_code(), "WENDRAL-1106");
    EXPECT_EQ(e.error_head(), "Code Execution Error");
    EXPECT_EQ(e.msg(), "division by zero");
    ASSERT_TRUE(e.traceback().has_value());
    EXPECT_THAT(*e.traceback(), HasSubstr("File \"<snippet>\", line 2, in main"));
    EXPECT_THAT(*e.traceback(), HasSubstr("return params['a'] / 0"));
    EXPECT_THAT(*e.traceback(), HasSubstr("ZeroDivisionError: division by zero"));
  }
}

TEST(PythonSnippetTest, AnErrorBeforeMainIsRaisedAsItIs) {
  struct Case {
    const char* code;
    const char* type_name;
    const char* message;
  } cases[] = {
      {"def main(params)\n    return 1\n", "SyntaxError", ""},
      {"def helper():\n    return 1\n", "NameError", "name 'main' is not defined"},
      {"raise ValueError('bad setup')\ndef main(p):\n    return 1\n", "ValueError", "bad setup"},
      {"import no_such_module_here\ndef main(p):\n    return 1\n", "ModuleNotFoundError",
       "No module named 'no_such_module_here'"},
      {"main = 5\n", "TypeError", "main is not a function but int"},
  };
  for (const auto& c : cases) {
    try {
      evaluate_python_code(c.code, Json::object());
      ADD_FAILURE() << "no error for " << c.code;
    } catch (const PythonError& e) {
      EXPECT_EQ(e.type_name(), c.type_name) << c.code;
      if (*c.message) EXPECT_EQ(e.message(), c.message) << c.code;
    }
  }
}

TEST(PythonSnippetTest, ASnippetThatDoesNotReturnLeavesOthersRunning) {
  // One snippet spins in pure Python (holding the interpreter lock between switches), another
  // sleeps (releasing it); a third, on this thread, must still finish promptly. The spinning one
  // stops when the third sets the flag, which also proves it was still running then.
  auto& python = PythonRuntime::instance();
  python.run_code(
      "import builtins\n"
      "for name in ('wendral_test_stop', 'wendral_test_spinning'):\n"
      "    builtins.__dict__.pop(name, None)\n",
      "<test>", python.new_namespace());
  std::atomic<bool> spinner_done{false}, sleeper_done{false};
  Json spinner_result, sleeper_result;
  std::thread spinner([&] {
    spinner_result = evaluate_python_code(
        "import builtins, time\n"
        "def main(params):\n"
        "    builtins.wendral_test_spinning = True\n"
        "    start = time.monotonic()\n"
        "    while not getattr(builtins, 'wendral_test_stop', False):\n"
        "        if time.monotonic() - start > 30:\n"
        "            return 'timed out'\n"
        "    return 'stopped'\n",
        Json::object());
    spinner_done = true;
  });
  std::thread sleeper([&] {
    sleeper_result = evaluate_python_code(
        "import time\ndef main(params):\n    time.sleep(params['s'])\n    return 'slept'\n",
        {{"s", 3}});
    sleeper_done = true;
  });
  PyObjectHandle builtins = python.import_module("builtins");
  for (auto until = Clock::now() + std::chrono::seconds(10);
       !builtins.has_attr("wendral_test_spinning") && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(builtins.has_attr("wendral_test_spinning"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the sleeper is asleep by now

  auto start = Clock::now();
  Json quick = evaluate_python_code(
      "import builtins\n"
      "def main(params):\n"
      "    builtins.wendral_test_stop = True\n"
      "    return params['x'] * 2\n",
      {{"x", 21}});
  auto elapsed = Clock::now() - start;
  EXPECT_EQ(quick, 42);
  EXPECT_LT(elapsed, std::chrono::seconds(2));
  EXPECT_FALSE(sleeper_done.load()) << "the quick snippet waited for the sleeping one";

  spinner.join();
  sleeper.join();
  EXPECT_EQ(spinner_result, "stopped");
  EXPECT_EQ(sleeper_result, "slept");
}

}  // namespace
}  // namespace wendral
