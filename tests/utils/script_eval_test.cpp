#include "utils/script_eval.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/wendral_exception.h"
#include "infra/json_values.h"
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

// JavaScript numbers are doubles and its JSON has no NaN: a big integer arrives as the string of
// its digits (BigInt() of it is exact), NaN and the infinities as null, as JavaScript's own JSON
// has them, and an opaque handle as its display text.
TEST(JsSnippetTest, ValuesJavaScriptCannotHoldArriveInAFormItCan) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  struct Set : ForeignObject {
    std::string identity_text() const override { return "1"; }
    std::string type_name() const override { return "set"; }
    std::string display_text() const override { return "set"; }
  };
  ValueScope scope;
  int object = 0;
  Json params = parse_json(R"({"big": -1267650600228229401496703205377, "nan": NaN,
                               "inf": Infinity, "n": 5})");
  params["obj"] = scope.hold(&object, std::make_shared<Set>());
  Json out = evaluate_js_code(
      "function main(p) {\n"
      "  return {big: typeof p.big, next: (BigInt(p.big) + 1n).toString(), nan: p.nan,\n"
      "          inf: p.inf, n: p.n + 1, obj: p.obj};\n"
      "}",
      params);
  EXPECT_EQ(out, parse_json(R"({"big": "string", "next": "-1267650600228229401496703205376",
                                 "nan": null, "inf": null, "n": 6, "obj": "set"})"));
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

// Integers of any size go into a snippet and come out of it exact; each text is what Python
// writes for the int.
TEST(PythonSnippetTest, IntegersOfAnySizeStayExact) {
  const char* echo =
      "def main(params):\n"
      "    n = params['n']\n"
      "    return {'n': n, 'type': type(n).__name__, 'next': n + 1, 'text': str(n)[:30]}\n";
  const char* texts[] = {
      "1267650600228229401496703205376",  // 2 ** 100
      "-18446744073709551616",            // -2 ** 64
      "18446744073709551615",             // 2 ** 64 - 1
      "-9223372036854775808",             // -2 ** 63
  };
  for (const char* text : texts) {
    Json n = parse_json(text);
    Json out = evaluate_python_code(echo, {{"n", n}});
    EXPECT_EQ(out["n"], n) << text;
    EXPECT_EQ(dumps(out["n"]), text);
    EXPECT_EQ(out["type"], "int");
    EXPECT_EQ(out["text"], std::string(text).substr(0, 30));
  }
  EXPECT_EQ(evaluate_python_code(echo, {{"n", parse_json("18446744073709551615")}})["next"],
            make_integer("18446744073709551616"));
  // Past the 4300 digits that Python's str() and int() accept.
  Json huge = evaluate_python_code("def main(p):\n    return -7 ** 6000\n", Json::object());
  ASSERT_TRUE(is_bigint(huge));
  std::string digits = bigint_text(huge);
  EXPECT_EQ(digits.size(), 5071u + 1u);  // 7 ** 6000 has 5071 digits
  EXPECT_EQ(evaluate_python_code("def main(p):\n    return p['n'] == -7 ** 6000\n", {{"n", huge}}),
            true);
}

// What has no JSON form comes back as an opaque handle of the run's scope, and the next snippet
// gets the very same object; events show the display form.
TEST(PythonSnippetTest, ValuesWithoutJsonFormKeepTheirIdentityWithinTheScope) {
  ValueScope scope;
  Json made = evaluate_python_code(
      "class Thing:\n"
      "    pass\n"
      "def main(params):\n"
      "    arr = np.zeros((1024, 1024, 3))\n"
      "    values = {'arr': arr, 'vec': np.arange(5), 'set': {1, 2}, 'bytes': b'xy',\n"
      "              'thing': Thing(), 'scalar': np.float64(2.5), 'tuple': (1, 'a')}\n"
      "    values['ids'] = {k: id(v) for k, v in values.items()}\n"
      "    return values\n",
      Json::object(), &scope);
  const std::pair<const char*, const char*> displays[] = {{"arr", "Array: (1024, 1024, 3)"},
                                                          {"vec", "Array: (5,)"},
                                                          {"set", "set"},
                                                          {"bytes", "bytes"},
                                                          {"thing", "Thing"}};
  for (const auto& [key, display] : displays) {
    ASSERT_TRUE(is_opaque(made[key])) << key;
    EXPECT_EQ(opaque_display_text(made[key]), display);
    EXPECT_EQ(opaque_identity_text(made[key]), dumps(made["ids"][key]));
  }
  EXPECT_EQ(made["scalar"], 2.5);  // numpy scalars are plain numbers
  EXPECT_EQ(made["tuple"], Json::array({1, "a"}));
  EXPECT_EQ(scope.size(), 5u);

  Json same = evaluate_python_code(
      "def main(params):\n"
      "    ids = params.pop('ids')\n"
      "    params['arr'][0, 0, 0] = 7\n"
      "    return {k: id(v) == ids[k] for k, v in params.items() if k in ids and k not in "
      "('scalar', 'tuple')}\n",
      made, &scope);
  EXPECT_EQ(same, parse_json(R"({"arr": true, "vec": true, "set": true, "bytes": true,
                                 "thing": true})"));
  // The change the second snippet made is seen by a third: one object throughout.
  EXPECT_EQ(evaluate_python_code("def main(p):\n    return float(p['arr'][0, 0, 0])\n",
                                 {{"arr", made["arr"]}}, &scope),
            7.0);
  // Handing the same object out again keeps its handle.
  EXPECT_EQ(
      evaluate_python_code("def main(p):\n    return p['arr']\n", {{"arr", made["arr"]}}, &scope),
      made["arr"]);
  EXPECT_EQ(scope.size(), 5u);
}

TEST(PythonSnippetTest, AnEndedScopeReleasesItsObjects) {
  evaluate_python_code("import builtins\ndef main(p):\n    builtins.wendral_test_deleted = []\n",
                       Json::object());
  const char* make =
      "import builtins\n"
      "class Tracked:\n"
      "    def __del__(self):\n"
      "        builtins.wendral_test_deleted.append('gone')\n"
      "def main(p):\n"
      "    return Tracked()\n";
  const char* deleted = "import builtins\ndef main(p):\n    return builtins.wendral_test_deleted\n";
  Json handle;
  {
    ValueScope scope;
    handle = evaluate_python_code(make, Json::object(), &scope);
    ASSERT_TRUE(is_opaque(handle));
    EXPECT_EQ(evaluate_python_code(deleted, Json::object()), Json::array());
  }
  EXPECT_EQ(evaluate_python_code(deleted, Json::object()), Json::array({"gone"}));
  // A handle that outlived its scope is an error naming the value, not a wrong object.
  try {
    evaluate_python_code("def main(p):\n    return 1\n", {{"x", handle}});
    FAIL() << "a released handle must not reach a snippet";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("<released value> is no longer available"));
  }
}

}  // namespace
}  // namespace wendral
