// Python widgets through the widget call: pydantic records (validation, hidden fields, model
// paths, alternate records, the JSON Schema the catalogue serves), progress from the call and
// from Python threads, the run environment across calls, failures with their codes and Python
// tracebacks, registration rules, and the requirement conflict check.
#include "support/test_paths.h"
#include "widgets/custom_widgets/python_widgets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/validation_error.h"
#include "core/wendral_exception.h"
#include "infra/python_runtime.h"
#include "infra/uuid.h"
#include "utils/environ.h"

namespace wendral {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One package with a widget for each behaviour under test.
constexpr const char* kPackage = R"PY(
import threading
from typing import Any, List, Literal, Optional

from pydantic import BaseModel, Field

from tavrix import WIDGETS, BaseWidget, InputsSchema, OutputsSchema, WendralException, hidden_field


class Size(BaseModel):
    width: int = 512
    height: int = 512


@WIDGETS.register_module()
class Echo(BaseWidget):
    NAME = "Echo"
    CATEGORY = "Tools/Echo"

    class InputsSchema(InputsSchema):
        """Echo inputs."""
        text: str = Field(..., description="what to say")
        times: int = Field(1, ge=1, le=5)
        tone: Literal["calm", "loud"] = "calm"
        size: Optional[Size] = None
        lora: str = Field("a.safetensors", subfolder="loras", model_path_mode="rel")
        callback: Any = hidden_field()
        widget_run_id: Any = hidden_field()

    class OutputsSchema(OutputsSchema):
        text: str
        lora: str
        frames: List[str] = Field([], is_list=True)

    def execute(self, environ, config):
        if config.callback:
            config.callback(progress=50, stream_output="half")
        seen = environ.setdefault("ECHO_MEMORY", [])
        seen.append(config.text)
        return {"text": " ".join([config.text] * config.times), "lora": config.lora,
                "frames": [config.tone], "ignored": object.__name__}


class ShortInputs(InputsSchema):
    t: str

    def convert(self):
        return {"text": self.t, "times": 2}


@WIDGETS.register_module(name="EchoShort")
class EchoWithModes(Echo):
    InputsSchemaDict = {"short": ShortInputs}


@WIDGETS.register_module()
class Raw(BaseWidget):
    NAME = "Raw"
    dynamic_schema = True
    INPUT_IS_LIST = True
    exclusive_mode = True

    def execute(self, environ, config):
        callback = config["callback"][0]
        done = threading.Event()
        threading.Thread(target=lambda: (callback(progress=7), done.set())).start()
        done.wait()
        return {"keys": sorted(config), "callback_is_function": callable(callback)}


@WIDGETS.register_module()
class Fails(BaseWidget):
    NAME = "Fails"

    class InputsSchema(InputsSchema):
        how: str = "python"

    class OutputsSchema(OutputsSchema):
        value: int

    def execute(self, environ, config):
        if config.how == "wendral":
            raise WendralException("WENDRAL-1111", "Value Error", "no such thing")
        if config.how == "outputs":
            return {"value": "not a number"}
        return {"value": helper()}


def helper():
    return 1 / 0
)PY";

// The package is written and loaded once per suite, and every test shares the temp directory, the
// registry and the imported module.
class PythonWidgetsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Points the embedded Python at the source tree's python directory, so that the package's
    // "from tavrix import ..." resolves.
    set_tavrix_python_path(wendral::test::source_dir() / "python");
    // The uuid suffix keeps separate runs from sharing or deleting each other's directory.
    dir_ = new fs::path(fs::temp_directory_path() / ("wendral-pywidgets-" + uuid4_hex()));
    fs::create_directories(*dir_ / "sample_pkg");
    std::ofstream(*dir_ / "sample_pkg" / "__init__.py") << kPackage;
    registry_ = new Registry("widgets", "tavrix");
    // Registration works only while a current package is set. The package is cleared afterwards,
    // which is why the direct registration in RegistrationRules must fail.
    set_current_package("sample_pkg");
    // The package loads under the module name "sample_pkg_under_test", which RegistrationRules
    // imports again to reach the Raw class.
    load_python_module(*dir_ / "sample_pkg", "sample_pkg_under_test", *registry_);
    set_current_package("");
  }
  static void TearDownTestSuite() {
    // Only the directory is freed here. registry_ stays alive for the reason noted on its
    // declaration.
    fs::remove_all(*dir_);
    delete dir_;
  }

  static std::unique_ptr<BaseWidget> build(const std::string& name) {
    // Each call builds a fresh instance of the named class. Tests therefore share no widget
    // object, only the environ they pass in.
    return build_from_cfg(name, *registry_, "custom/sample_pkg");
  }

  // The package lives here, along with the dupe.py file written later.
  static fs::path* dir_;
  static Registry* registry_;  // never destroyed: its classes hold Python objects
};

fs::path* PythonWidgetsTest::dir_ = nullptr;
Registry* PythonWidgetsTest::registry_ = nullptr;

// The registered classes are Echo, EchoShort, Raw and Fails. ShortInputs is only a schema.
// EchoShort inherits Echo's CATEGORY, so both are listed under Tools/Echo in registration order.
// Echo's frames field is a list output because of is_list=True.
TEST_F(PythonWidgetsTest, ClassesRegisterUnderThePackageWithTheirAttributes) {
  EXPECT_THAT(registry_->package_dict().at("sample_pkg").size(), 4u);
  EXPECT_THAT(registry_->categories().at("Tools/Echo"), ElementsAre("Echo", "EchoShort"));
  EXPECT_EQ(registry_->display_names().at("Echo"), "Echo");
  const WidgetInfo& raw = registry_->get("Raw")->info();
  EXPECT_TRUE(raw.dynamic_schema);
  EXPECT_TRUE(raw.INPUT_IS_LIST);
  EXPECT_TRUE(raw.exclusive_mode);
  EXPECT_FALSE(registry_->get("Echo")->info().INPUT_IS_LIST);
  EXPECT_TRUE(registry_->get("Echo")->info().output_is_list("frames"));
}

// The schema follows pydantic's form. The title comes from the class name and the docstring
// becomes the description. Only "text" is required, since it alone lacks a default. ge and le
// become minimum and maximum, and Literal becomes enum. Optional[Size] becomes anyOf with a $ref
// into $defs. Extra Field arguments such as subfolder, and the hidden_field flags, appear as plain
// keys.
TEST_F(PythonWidgetsTest, RecordsDescribeThemselvesLikeTheBuiltins) {
  Json schema = registry_->get("Echo")->info().inputs_schema().json_schema();
  EXPECT_EQ(schema["title"], "InputsSchema");
  EXPECT_EQ(schema["description"], "Echo inputs.");
  EXPECT_EQ(schema["required"], Json::array({"text"}));
  EXPECT_EQ(schema["properties"]["text"],
            Json({{"title", "Text"}, {"type", "string"}, {"description", "what to say"}}));
  EXPECT_EQ(schema["properties"]["times"]["minimum"], 1);
  EXPECT_EQ(schema["properties"]["times"]["maximum"], 5);
  EXPECT_EQ(schema["properties"]["tone"]["enum"], Json::array({"calm", "loud"}));
  EXPECT_EQ(schema["properties"]["size"]["anyOf"][0], Json({{"$ref", "#/$defs/Size"}}));
  EXPECT_EQ(schema["$defs"]["Size"]["properties"]["width"]["default"], 512);
  EXPECT_EQ(schema["properties"]["callback"]["hidden"], true);
  EXPECT_EQ(schema["properties"]["callback"]["visible"], false);
  EXPECT_EQ(schema["properties"]["lora"]["subfolder"], "loras");
  // InputsSchemaDict becomes an ordered list of (mode, schema) pairs, with "short" first.
  EXPECT_EQ(registry_->get("EchoShort")->info().InputsSchemaDict.at(0).first, "short");
}

TEST_F(PythonWidgetsTest, CallValidatesRunsAndReportsProgress) {
  auto widget = build("Echo");
  Environ environ;
  std::vector<Json> reports;
  ProgressFn progress = [&](Json p, Json s) { reports.push_back({p, s}); };
  // times "2" is coerced to the int 2. The placeholder becomes a Python callable whose call
  // reaches progress as (50, "half"). "extra" is undeclared and therefore dropped.
  WidgetCallResult result = widget->call(
      environ, {{"text", "hi"}, {"times", "2"}, {"callback", callback_placeholder()}, {"extra", 1}},
      progress);
  EXPECT_EQ(result.outputs["text"], "hi hi");
  // The model field reaches execute rewritten; undeclared inputs are dropped.
  EXPECT_EQ(result.outputs["lora"], "models/loras/a.safetensors");
  EXPECT_FALSE(result.config.contains("extra"));
  // The returned config keeps the placeholder as it was given, not the Python callable it became.
  EXPECT_EQ(result.config["callback"], callback_placeholder());
  EXPECT_THAT(reports, ElementsAre(Json::array({50, "half"})));

  // The environment keeps what a call changed in place, for the next call of the run.
  (*build("Echo"))(environ, {{"text", "again"}});
  // execute appends to ECHO_MEMORY in place through setdefault. A second, freshly built widget
  // therefore sees the first call's entry, which shows that Python objects in the environ persist
  // between calls.
  EXPECT_EQ(environ.get("ECHO_MEMORY"), Json::array({"hi", "again"}));
}

TEST_F(PythonWidgetsTest, AlternateRecordConvertsIntoTheMainRecord) {
  Environ environ;
  // The "short" mode validates against ShortInputs. Its convert maps t "yo" to text "yo" with
  // times 2, and that is validated as Echo's record, giving "yo yo".
  Json outputs = (*build("EchoShort"))(environ, {{"inputs_schema_mode", "short"}, {"t", "yo"}});
  EXPECT_EQ(outputs["text"], "yo yo");
}

// With INPUT_IS_LIST, every value arrives wrapped in a list, and dynamic_schema hands execute the
// raw map. The callback fires from a Python thread rather than the calling one.
TEST_F(PythonWidgetsTest, DynamicWidgetGetsTheRawMapAndReportsFromAThread) {
  Environ environ;
  std::mutex mutex;
  std::vector<Json> reports;
  // The lock guards reports because progress may run on the Python thread.
  ProgressFn progress = [&](Json p, Json) {
    std::lock_guard lock(mutex);
    reports.push_back(p);
  };
  Json outputs = (*build("Raw"))(environ,
                                 {{"a", Json::array({1})},
                                  {"callback", Json::array({callback_placeholder()})},
                                  {"widget_run_id", Json::array({"run_t"})}},
                                 progress);
  // The keys come back sorted and include the hidden callback and widget_run_id, which a raw map
  // does not strip.
  EXPECT_EQ(outputs["keys"], Json::array({"a", "callback", "widget_run_id"}));
  EXPECT_EQ(outputs["callback_is_function"], true);
  EXPECT_THAT(reports, ElementsAre(Json(7)));
}

TEST_F(PythonWidgetsTest, FailuresKeepTheirCodesAndPythonTracebacks) {
  Environ environ;
  try {
    (*build("Fails"))(environ, Json::object());
    FAIL() << "no error";
  } catch (const WendralException& e) {
    // An uncaught Python exception becomes WENDRAL-1102, with the exception type and message in
    // msg and the full Python traceback, including the helper frame, kept.
    EXPECT_EQ(e.error_code(), "WENDRAL-1102");
    EXPECT_EQ(e.error_head(), "Widget Execution Error");
    EXPECT_THAT(e.msg(), HasSubstr("ZeroDivisionError: division by zero"));
    EXPECT_THAT(*e.traceback(), HasSubstr("Traceback (most recent call last)"));
    EXPECT_THAT(*e.traceback(), HasSubstr("in helper"));
  }
  try {
    (*build("Fails"))(environ, {{"how", "wendral"}});
    FAIL() << "no error";
  } catch (const WendralException& e) {
    // A WendralException raised in Python keeps its own code and message rather than being
    // wrapped.
    EXPECT_EQ(e.error_code(), "WENDRAL-1111");
    EXPECT_EQ(e.msg(), "no such thing");
  }

  // Each case lists a widget, its inputs and the field path the ValidationError must report.
  struct Case {
    const char* widget;
    Json inputs;
    std::string path;
  };
  // Outputs are validated as well. The last case returns text for the int "value".
  for (const Case& c : {
           Case{"Echo", Json::object(), "text"},                      // required field missing
           Case{"Echo", {{"text", "x"}, {"times", 9}}, "times"},      // above its bound
           Case{"Echo", {{"text", "x"}, {"tone", "shout"}}, "tone"},  // not a choice
           Case{"Fails", {{"how", "outputs"}}, "value"},              // output of the wrong type
       }) {
    try {
      (*build(c.widget))(environ, c.inputs);
      // ADD_FAILURE is used so that the remaining cases still run after one passes validation
      // unexpectedly.
      ADD_FAILURE() << c.widget << " " << dumps(c.inputs) << " validated";
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.path(), c.path) << e.what();
    }
  }
}

TEST_F(PythonWidgetsTest, RegistrationRules) {
  fs::path file = *dir_ / "dupe.py";
  // A name registered without force fails; outside a package load nothing registers.
  std::ofstream(file) << R"PY(
from tavrix import WIDGETS, BaseWidget

class Echo(BaseWidget):
    NAME = "Other Echo"

WIDGETS.register_module(force=False, module=Echo)
)PY";
  // Echo already exists and force=False, so loading this file raises a PythonError. The registry
  // keeps the original Echo's display name.
  try {
    load_python_module(file, "dupe_under_test", *registry_);
    FAIL() << "registered twice";
  } catch (const PythonError& e) {
    EXPECT_THAT(e.message(), HasSubstr("Echo is already registered in widgets"));
  }
  EXPECT_EQ(registry_->display_names().at("Echo"), "Echo");

  // Registering directly after start-up is refused because no package is loading.
  PyObjectHandle tavrix = PythonRuntime::instance().import_module("tavrix");
  try {
    tavrix.attr("WIDGETS")
        .attr("register_module")
        .call({}, {{"module",
                    PythonRuntime::instance().import_module("sample_pkg_under_test").attr("Raw")}});
    FAIL() << "registered after start-up";
  } catch (const PythonError& e) {
    EXPECT_THAT(e.message(), HasSubstr("only while their package loads"));
  }
}

// Each requirement is checked against the installed distributions. A line is conflicting when the
// installed version fails it or when it cannot be parsed. A line for a distribution that is not
// installed is fine. Both lists keep the input order.
TEST(CheckConflictsTest, SplitsLinesByTheInstalledVersions) {
  // The path is set again because this test has no fixture and may run before the suite that sets
  // it.
  set_tavrix_python_path(wendral::test::source_dir() / "python");
  auto [conflicting, fine] = check_conflicts({
      "pydantic>=2",         // installed 1.10: conflicts
      "pydantic<2",          // satisfied
      "no-such-dist==1.0",   // not installed: nothing to conflict with
      "not a requirement!",  // unparseable: conflicting
  });
  EXPECT_THAT(conflicting, ElementsAre("pydantic>=2", "not a requirement!"));
  EXPECT_THAT(fine, ElementsAre("pydantic<2", "no-such-dist==1.0"));
}

}  // namespace
}  // namespace wendral
