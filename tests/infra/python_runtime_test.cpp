#include "infra/python_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace wendral {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Runs `source` as top-level code and gives the value it leaves in `out`.
PyObjectHandle value_of(const std::string& source) {
  auto& python = PythonRuntime::instance();
  PyObjectHandle ns = python.new_namespace();
  python.run_code(source, "<test>", ns);
  return ns.get_item("out");
}

TEST(PythonRuntimeTest, RunsDebiansInterpreter) {
  // Another python3 on PATH must not be the one embedded: its packages would not import.
  EXPECT_EQ(value_of("import sys\nout = sys.executable").to_json(), "/usr/bin/python3");
  EXPECT_EQ(value_of("import sys\nout = sys.version_info[:2]").to_json(), Json::parse("[3, 11]"));
}

TEST(PythonRuntimeTest, JsonValuesSurviveTheRoundTrip) {
  const char* cases[] = {
      "null",
      "true",
      "-7",
      "18446744073709551615",
      "0.1",
      R"("h\u00e9llo \ud83d\ude00")",
      R"({"z": 1, "a": [1, 2.5, {"k": null}], "m": {}})",
  };
  for (const char* text : cases) {
    Json value = Json::parse(text);
    EXPECT_EQ(PyObjectHandle::from_json(value).to_json(), value) << text;
  }
  // The key order of objects is kept both ways.
  Json ordered = Json::parse(R"({"b": 1, "a": 2, "c": 3})");
  EXPECT_EQ(PyObjectHandle::from_json(ordered).to_json().dump(), ordered.dump());
}

TEST(PythonRuntimeTest, PythonOnlyValuesTakeTheirNearestJsonForm) {
  struct Case {
    const char* source;
    const char* json;
  } cases[] = {
      {"out = (1, (2, 'x'))", R"([1, [2, "x"]])"},
      {"out = {2: 'a', None: 'b', False: 'c', 1.5: 'd'}",
       R"({"2": "a", "null": "b", "false": "c", "1.5": "d"})"},
      {"import numpy as np\nout = np.arange(4).reshape(2, 2)", "[[0, 1], [2, 3]]"},
      {"import numpy as np\nout = {'i': np.int64(3), 'f': np.float32(0.5), 'b': np.bool_(True)}",
       R"({"i": 3, "f": 0.5, "b": true})"},
      {"out = 2 ** 70", "1180591620717411303424"},  // exact, as a big integer
      {"out = {3}", R"("{3}")"},
      {"class Point:\n  def __str__(self): return 'P(1, 2)'\nout = Point()", "\"P(1, 2)\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_of(c.source).to_json(), parse_json(c.json)) << c.source;
  }
  EXPECT_THROW(value_of("out = []\nout.append(out)").to_json(), std::runtime_error);
}

TEST(PythonRuntimeTest, ErrorsCarryPythonsTextAndTheSourceLines) {
  auto& python = PythonRuntime::instance();
  PyObjectHandle ns = python.new_namespace();
  try {
    python.run_code("x = 1\ndef f(\n", "<test>", ns);
    FAIL() << "a syntax error must throw";
  } catch (const PythonError& e) {
    EXPECT_EQ(e.type_name(), "SyntaxError");
    EXPECT_THAT(e.what(), HasSubstr("SyntaxError: "));
  }

  // An error raised later, inside a function the code defined, still shows that code's lines.
  python.run_code("def f(d):\n    return d['missing'] + 1\n", "<test>", ns);
  try {
    ns.get_item("f").call({PyObjectHandle::from_json(Json::object())});
    FAIL() << "a KeyError must throw";
  } catch (const PythonError& e) {
    EXPECT_EQ(e.type_name(), "KeyError");
    EXPECT_EQ(e.message(), "'missing'");
    EXPECT_STREQ(e.what(), "KeyError: 'missing'");
    EXPECT_THAT(e.traceback(), HasSubstr("Traceback (most recent call last):"));
    EXPECT_THAT(e.traceback(), HasSubstr("File \"<test>\", line 2, in f"));
    EXPECT_THAT(e.traceback(), HasSubstr("return d['missing'] + 1"));
  }
  // SystemExit is an exception like any other: it must not end the process.
  EXPECT_THROW(python.run_code("import sys\nsys.exit(3)", "<test>", ns), PythonError);
}

// The same source run again (its compiled code reused) still runs afresh in each namespace, and a
// name of its own keeps its own lines in tracebacks.
TEST(PythonRuntimeTest, ARepeatedSourceRunsAfreshInEveryNamespace) {
  auto& python = PythonRuntime::instance();
  const std::string source = "hits = globals().get('hits', 0) + 1\nout = [hits]\nout.append(1)\n";
  for (int round = 0; round < 3; ++round) {
    PythonRuntime::Hold hold;
    PyObjectHandle ns = python.new_namespace();
    python.run_code(source, "<repeated>", ns);
    EXPECT_EQ(ns.get_item("out").to_json(), Json::parse("[1, 1]")) << round;
  }
  for (const char* name : {"<first>", "<second>"}) {
    PyObjectHandle ns = python.new_namespace();
    python.run_code("def f():\n    raise ValueError('x')\n", name, ns);
    try {
      ns.get_item("f").call();
      FAIL() << "a ValueError must throw";
    } catch (const PythonError& e) {
      EXPECT_THAT(e.traceback(), HasSubstr("File \"" + std::string(name) + "\", line 2, in f"));
      EXPECT_THAT(e.traceback(), HasSubstr("raise ValueError('x')"));
    }
  }
}

TEST(PythonRuntimeTest, RunsAModuleFileAndHandsBackItsClasses) {
  // The shape a widget package will take: a package folder whose entry file imports a sibling
  // module, defines a class with class attributes and methods taking maps.
  fs::path root = fs::temp_directory_path() / ("wendral_py_" + std::to_string(::getpid()));
  fs::create_directories(root / "demo_pkg");
  std::ofstream(root / "demo_pkg" / "__init__.py") << "from .impl import Doubler\n";
  std::ofstream(root / "demo_pkg" / "impl.py")
      << "class Doubler:\n"
         "    NAME = 'Doubler'\n"
         "    CATEGORY = None\n"
         "    def execute(self, environ, config):\n"
         "        environ['calls'] = environ.get('calls', 0) + 1\n"
         "        return {'y': config['x'] * 2, 'calls': environ['calls']}\n";

  auto& python = PythonRuntime::instance();
  PyObjectHandle module =
      python.run_module_file((root / "demo_pkg").string(), "wendral_test_demo_pkg");
  PyObjectHandle cls = module.attr("Doubler");
  EXPECT_EQ(cls.attr("NAME").to_json(), "Doubler");
  EXPECT_TRUE(cls.attr("CATEGORY").is_none());

  PyObjectHandle environ = PyObjectHandle::from_json(Json::object());
  PyObjectHandle widget = cls.call();
  PyObjectHandle execute = widget.attr("execute");
  execute.call({environ, PyObjectHandle::from_json({{"x", 4}})});
  Json outputs = execute.call({environ, PyObjectHandle::from_json({{"x", 5}})}).to_json();
  EXPECT_EQ(outputs, Json::parse(R"({"y": 10, "calls": 2})"));
  // The module is known process-wide under its name, so later imports find it.
  EXPECT_TRUE(python.import_module("wendral_test_demo_pkg").has_attr("Doubler"));

  std::ofstream(root / "broken.py") << "raise RuntimeError('bad package')\n";
  EXPECT_THROW(python.run_module_file((root / "broken.py").string(), "wendral_test_broken"),
               PythonError);
  fs::remove_all(root);
}

TEST(PythonRuntimeTest, NativeFunctionsAreCallableFromPython) {
  auto& python = PythonRuntime::instance();
  std::vector<Json> seen;
  PyObjectHandle callback = python.native_function(
      "callback", [&](const std::vector<PyObjectHandle>& args, const PyObjectHandle::Kwargs& kw) {
        Json call = {{"args", Json::array()}, {"kwargs", Json::object()}};
        for (const auto& a : args) call["args"].push_back(a.to_json());
        for (const auto& [k, v] : kw) call["kwargs"][k] = v.to_json();
        if (call["args"] == Json::array({"fail"})) throw std::runtime_error("refused");
        seen.push_back(call);
        return PyObjectHandle::from_json(static_cast<int>(seen.size()));
      });
  PyObjectHandle ns = python.new_namespace();
  ns.set_item("callback", callback);
  python.run_code(
      "first = callback(progress=0.5, stream_output='hi')\n"
      "second = callback(1, [2])\n"
      "try:\n"
      "    callback('fail')\n"
      "except RuntimeError as e:\n"
      "    failure = str(e)\n",
      "<test>", ns);
  EXPECT_EQ(ns.get_item("first").to_json(), 1);
  EXPECT_EQ(ns.get_item("second").to_json(), 2);
  EXPECT_EQ(ns.get_item("failure").to_json(), "refused");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], Json::parse(R"({"args": [], "kwargs": {"progress": 0.5,
                                     "stream_output": "hi"}})"));
  EXPECT_EQ(seen[1], Json::parse(R"({"args": [1, [2]], "kwargs": {}})"));
}

TEST(PythonRuntimeTest, ManyThreadsShareTheInterpreter) {
  auto& python = PythonRuntime::instance();
  PyObjectHandle ns = python.new_namespace();
  python.run_code("def square(v):\n    return v * v\n", "<test>", ns);
  PyObjectHandle square = ns.get_item("square");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        int v = t * 1000 + i;
        if (square.call({PyObjectHandle::from_json(v)}).to_json() != Json(v * v)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace wendral
