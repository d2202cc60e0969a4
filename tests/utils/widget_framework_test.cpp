// The widget framework: registration, look-up, building, the widget call step by step, model
// paths and the run environment. Widgets here are small probes that record the config they get
// and answer outputs set by the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/validation_error.h"
#include "core/wendral_exception.h"
#include "utils/base_widget.h"
#include "utils/environ.h"
#include "utils/widget_registry.h"

namespace wendral {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What the last probe saw, and what the next one answers.
struct Probe {
  // Shared by every probe widget and every test; WidgetCallTest::SetUp resets both before each
  // test, so a null config means execute did not run.
  static inline Json config;
  static inline Json outputs = Json::object();
};

// Each info function gives a distinct class with its own static WidgetInfo. static_info and info
// return the same object, so tests can compare addresses to tell which class was built.
template <const WidgetInfo& (*InfoFn)()>
class ProbeWidget : public BaseWidget {
 public:
  static const WidgetInfo& static_info() { return InfoFn(); }
  const WidgetInfo& info() const override { return InfoFn(); }
  // Reports one progress step before answering; the call test expects exactly this one (0.5,
  // "half") pair.
  Json execute(Environ&, const Json& config) override {
    Probe::config = config;
    report_progress(0.5, "half");
    return Probe::outputs;
  }
};

const WidgetInfo& plain_info() {
  // prompt has no default and is required; size must lie in 1..4 and defaults to 2; mode must be
  // "a" or "b" and defaults to "a". The invalid-input cases break each of these rules in turn.
  static const WidgetInfo info{
      .NAME = "Plain",
      .CATEGORY = "Tools/Plain",
      .InputsSchema =
          make_record(RecordSchema{.name = "InputsSchema",
                                   .fields = {Field{.name = "prompt", .type = FieldType::string()},
                                              Field{.name = "size",
                                                    .type = FieldType::integer(),
                                                    .default_value = 2,
                                                    .ge = 1,
                                                    .le = 4},
                                              Field{.name = "mode",
                                                    .type = FieldType::string(),
                                                    .default_value = "a",
                                                    .choices = {"a", "b"}},
                                              callback_field(), widget_run_id_field()}}),
      .OutputsSchema = make_record(RecordSchema{
          .name = "OutputsSchema", .fields = {Field{.name = "text", .type = FieldType::string()}}}),
  };
  return info;
}
using PlainWidget = ProbeWidget<plain_info>;

const WidgetInfo& dynamic_info() {
  // With dynamic_schema and no InputsSchema, the raw input map reaches execute and the outputs are
  // not checked against OutputsSchema.
  static const WidgetInfo info{
      .NAME = "Dynamic",
      .dynamic_schema = true,
      .OutputsSchema = make_record(RecordSchema{
          .name = "OutputsSchema", .fields = {Field{.name = "text", .type = FieldType::string()}}}),
  };
  return info;
}
using DynamicWidget = ProbeWidget<dynamic_info>;

const WidgetInfo& nameless_info() {
  // No NAME, so registration files the class without a display name but still lists it under its
  // category.
  static const WidgetInfo info{.CATEGORY = "Tools/Nameless"};
  return info;
}
using NamelessWidget = ProbeWidget<nameless_info>;

// An alternate record "short" ({"p": text}) that converts into the main record's prompt.
const WidgetInfo& modes_info() {
  static const WidgetInfo info{
      .NAME = "Modes",
      .InputsSchema = make_record(RecordSchema{
          .name = "InputsSchema",
          .fields = {Field{.name = "prompt", .type = FieldType::string()},
                     Field{.name = "size", .type = FieldType::integer(), .default_value = 2}}}),
      .InputsSchemaDict = {{"short",
                            AlternateInputs{
                                .schema = make_record(RecordSchema{
                                    .name = "ShortInputs",
                                    .fields = {Field{.name = "p", .type = FieldType::string()}}}),
                                .convert =
                                    [](const Json& v) {
                                      // For {"p": "x"} this gives {"prompt": "short:x"}; the main
                                      // record then adds size's default 2.
                                      return Json{{"prompt", "short:" + v["p"].get<std::string>()}};
                                    }}}},
  };
  return info;
}
using ModesWidget = ProbeWidget<modes_info>;

const RecordSchemaRef lora_record() {
  // Nested into the Models record's loras array, so the name of each array element is rewritten
  // like a top-level field.
  static const RecordSchemaRef record = make_record(RecordSchema{
      .name = "Lora",
      .fields = {Field{.name = "name",
                       .type = FieldType::string(),
                       .extra = {{"subfolder", "loras"}, {"model_path_mode", "rel"}}}}});
  return record;
}

const WidgetInfo& models_info() {
  // ckpt in "rel" mode becomes "models/checkpoints/<value>", and vae in "fname" mode keeps its
  // bare file name. odd has an empty subfolder, so its "abs" mode is ignored and the value stays
  // as given.
  static const WidgetInfo info{
      .NAME = "Models",
      .InputsSchema = make_record(RecordSchema{
          .name = "InputsSchema",
          .fields = {Field{.name = "ckpt",
                           .type = FieldType::string(),
                           .extra = {{"subfolder", "checkpoints"}, {"model_path_mode", "rel"}}},
                     Field{.name = "vae",
                           .type = FieldType::nullable(FieldType::string()),
                           .default_value = Json(nullptr),
                           .extra = {{"subfolder", "vae"}, {"model_path_mode", "fname"}}},
                     Field{.name = "loras",
                           .type = FieldType::array(FieldType::nested(lora_record())),
                           .default_value = Json::array()},
                     Field{.name = "odd",
                           .type = FieldType::string(),
                           .default_value = "x",
                           .extra = {{"subfolder", ""}, {"model_path_mode", "abs"}}}}}),
  };
  return info;
}
using ModelsWidget = ProbeWidget<models_info>;

const WidgetInfo& bad_mode_info() {
  // A non-empty subfolder with the mode "abs" is refused when the widget is called, with a message
  // listing the supported modes.
  static const WidgetInfo info{
      .NAME = "BadMode",
      .InputsSchema = make_record(RecordSchema{
          .name = "InputsSchema",
          .fields = {Field{.name = "ckpt",
                           .type = FieldType::string(),
                           .extra = {{"subfolder", "checkpoints"}, {"model_path_mode", "abs"}}}}}),
  };
  return info;
}
using BadModeWidget = ProbeWidget<bad_mode_info>;

class BrokenWidget : public BaseWidget {
 public:
  // Every construction throws, which tests how a constructor failure is reported through
  // registration and building.
  BrokenWidget() {
    throw WendralException(error_codes::kWidgetExecution, error_heads::kWidgetExecution,
                           "no model");
  }
  static const WidgetInfo& static_info() { return plain_info(); }
  const WidgetInfo& info() const override { return plain_info(); }
};

// ---- Registry ---------------------------------------------------------------------------------

class RegistryTest : public ::testing::Test {
 protected:
  // Registration files classes under the current package, a process-wide setting. TearDown clears
  // it so it does not leak into later tests.
  void SetUp() override { set_current_package("brannic"); }
  void TearDown() override { set_current_package(""); }
  // The second argument is the scope; a name prefixed with it, such as "tavrix.PlainWidget",
  // resolves like the bare name.
  Registry registry_{"widgets", "tavrix"};
};

TEST_F(RegistryTest, RegistersUnderTheCurrentPackageWithDisplayNamesAndCategories) {
  registry_.register_module(make_widget_class<PlainWidget>("PlainWidget"));
  set_current_package("my_pack");
  // The class is stored under "Renamed", so its class name does not find it; the display name
  // still comes from NAME.
  registry_.register_module(make_widget_class<DynamicWidget>("DynamicWidget"), "Renamed");
  registry_.register_module(make_widget_class<NamelessWidget>("NamelessWidget"));

  EXPECT_EQ(registry_.size(), 3u);
  ASSERT_TRUE(registry_.package_dict().contains("brannic"));
  EXPECT_TRUE(registry_.package_dict().at("brannic").contains("PlainWidget"));
  EXPECT_TRUE(registry_.package_dict().at("my_pack").contains("Renamed"));
  EXPECT_FALSE(registry_.contains("DynamicWidget"));
  EXPECT_EQ(registry_.display_names().at("Renamed"), "Dynamic");
  // A null NAME registers, without a display name.
  EXPECT_TRUE(registry_.contains("NamelessWidget"));
  EXPECT_FALSE(registry_.display_names().contains("NamelessWidget"));
  EXPECT_THAT(registry_.categories().at("Tools/Nameless"), ElementsAre("NamelessWidget"));
}

TEST_F(RegistryTest, ASecondRegistrationReplacesTheClassAndListsTheNameTwice) {
  registry_.register_module(make_widget_class<PlainWidget>("PlainWidget"));
  registry_.register_module(make_widget_class<DynamicWidget>("DynamicWidget"));
  // ModesWidget has no CATEGORY, so replacing PlainWidget with it adds nothing to the category
  // lists.
  auto replacement = make_widget_class<ModesWidget>("ModesWidget");
  registry_.register_module(replacement, "PlainWidget");

  EXPECT_EQ(registry_.get("PlainWidget"), replacement);
  EXPECT_EQ(registry_.module_dict().begin()->first, "PlainWidget");  // keeps its first place
  EXPECT_THAT(registry_.categories().at("Tools/Plain"), ElementsAre("PlainWidget"));
  // Each registration appends to its category list without removing earlier entries, so the same
  // key is listed twice.
  registry_.register_module(make_widget_class<PlainWidget>("PlainWidget"));
  EXPECT_THAT(registry_.categories().at("Tools/Plain"), ElementsAre("PlainWidget", "PlainWidget"));

  try {
    // A false third argument forbids replacing an existing entry, so this duplicate throws
    // instead.
    registry_.register_module(make_widget_class<PlainWidget>("PlainWidget"), std::nullopt, false);
    FAIL() << "expected a refusal";
  } catch (const RegistryError& e) {
    EXPECT_STREQ(e.what(), "PlainWidget is already registered in widgets");
  }
  EXPECT_THROW(registry_.register_module(nullptr), std::invalid_argument);
}

TEST_F(RegistryTest, LookUpHonoursTheScope) {
  auto cls = registry_.register_module(make_widget_class<PlainWidget>("PlainWidget"));
  EXPECT_EQ(registry_.get("PlainWidget"), cls);
  EXPECT_EQ(registry_.get("tavrix.PlainWidget"), cls);
  EXPECT_EQ(registry_.get("other.PlainWidget"), nullptr);
  EXPECT_EQ(registry_.get("Missing"), nullptr);
}

// The package argument is a path whose second component must match the class's package. For
// example, "x/brannic" gives brannic. A one-component path such as "brannic" has no second
// component and is refused. std::nullopt skips the check.
TEST_F(RegistryTest, BuildingTakesThePackageFromTheSecondComponent) {
  registry_.register_module(make_widget_class<PlainWidget>("PlainWidget"));
  set_current_package("other");
  registry_.register_module(make_widget_class<DynamicWidget>("DynamicWidget"));

  EXPECT_EQ(&build_from_cfg("PlainWidget", registry_, "x/brannic")->info(), &plain_info());
  EXPECT_EQ(&build_from_cfg("PlainWidget", registry_, std::nullopt)->info(), &plain_info());
  EXPECT_EQ(&build_from_cfg("tavrix.PlainWidget", registry_, std::nullopt)->info(), &plain_info());
  struct Refused {
    const char* name;
    std::optional<std::string> package;
  };
  for (const Refused& c :
       {Refused{"PlainWidget", "x/other"}, Refused{"PlainWidget", "brannic"},
        Refused{"DynamicWidget", "x/brannic"}, Refused{"Missing", std::nullopt}}) {
    try {
      build_from_cfg(c.name, registry_, c.package);
      FAIL() << c.name << " " << c.package.value_or("null");
    } catch (const RegistryError& e) {
      // Every refusal, whether a missing name or a package mismatch, gives the same message.
      EXPECT_EQ(std::string(e.what()), std::string(c.name) + " is not in the widgets registry");
    }
  }
}

// The constructor's error code is kept, and its message is prefixed with the registered class
// name.
TEST_F(RegistryTest, AFailingConstructorIsReportedWithTheClassName) {
  auto broken = make_widget_class<BrokenWidget>("BrokenWidget");
  EXPECT_THROW(registry_.register_module(broken), WendralException);
  // Registration failed after filing the class, as a class that fails at start does.
  try {
    build_from_cfg("BrokenWidget", registry_, std::nullopt);
    FAIL();
  } catch (const WendralException& e) {
    EXPECT_EQ(e.error_code(), "WENDRAL-1102");
    EXPECT_EQ(e.msg(), "BrokenWidget: no model");
  }
}

// ---- The widget call --------------------------------------------------------------------------

class WidgetCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Probe::config = nullptr;
    Probe::outputs = Json{{"text", "ok"}};
    // Records the working directory against which output paths are later shortened.
    capture_working_directory();
  }
  Environ environ_;
};

TEST_F(WidgetCallTest, InputsAreValidatedWithDefaultsAndUndeclaredKeysDropped) {
  PlainWidget widget;
  std::vector<std::pair<Json, Json>> progress;
  // "extra" is not declared and is dropped, while size and mode receive their defaults. The
  // callback placeholder appears in the config as "<callback>", and the progress function receives
  // the probe's single report.
  WidgetCallResult result = widget.call(environ_,
                                        Json{{"prompt", "hi"},
                                             {"extra", 1},
                                             {"callback", callback_placeholder()},
                                             {"widget_run_id", "run_t"}},
                                        [&](Json p, Json s) { progress.emplace_back(p, s); });
  EXPECT_EQ(Probe::config, (Json{{"prompt", "hi"},
                                 {"size", 2},
                                 {"mode", "a"},
                                 {"callback", "<callback>"},
                                 {"widget_run_id", "run_t"}}));
  EXPECT_EQ(result.config, Probe::config);
  EXPECT_EQ(result.outputs, (Json{{"text", "ok"}}));
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].first, 0.5);
  EXPECT_EQ(progress[0].second, "half");
}

TEST_F(WidgetCallTest, InvalidInputsFailNamingTheField) {
  struct Case {
    Json inputs;
    const char* field;
  };
  // Each case breaks one rule: prompt missing, size 5 above the limit 4, mode "c" not a choice,
  // and prompt given as a number.
  for (const Case& c :
       {Case{Json::object(), "prompt"}, Case{Json{{"prompt", "x"}, {"size", 5}}, "size"},
        Case{Json{{"prompt", "x"}, {"mode", "c"}}, "mode"}, Case{Json{{"prompt", 3}}, "prompt"}}) {
    PlainWidget widget;
    try {
      widget(environ_, c.inputs);
      FAIL() << dumps(c.inputs);
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.path(), c.field) << dumps(c.inputs);
    }
  }
  EXPECT_TRUE(Probe::config.is_null());  // execute never ran
}

// The placeholder reaches execute unchanged here, unlike the validated call, and the undeclared
// output passes.
TEST_F(WidgetCallTest, ADynamicWidgetGetsTheRawMapAndItsOutputsAreNotValidated) {
  DynamicWidget widget;
  Probe::outputs = Json{{"anything", 1}};
  Json inputs = {{"x", 1}, {"callback", callback_placeholder()}, {"widget_run_id", "r_t"}};
  EXPECT_EQ(widget(environ_, inputs), (Json{{"anything", 1}}));
  EXPECT_EQ(Probe::config, inputs);
}

TEST_F(WidgetCallTest, AnAlternateRecordIsChosenByModeAndConverted) {
  ModesWidget widget;
  widget(environ_, Json{{"inputs_schema_mode", "short"}, {"p", "x"}});
  EXPECT_EQ(Probe::config, (Json{{"prompt", "short:x"}, {"size", 2}}));
  // An unknown mode falls back to the main record; the key never reaches the widget.
  widget(environ_, Json{{"inputs_schema_mode", "long"}, {"prompt", "y"}});
  EXPECT_EQ(Probe::config, (Json{{"prompt", "y"}, {"size", 2}}));
  // Choosing "short" validates against its record, which needs "p", so a bare prompt is rejected.
  EXPECT_THROW(widget(environ_, Json{{"inputs_schema_mode", "short"}, {"prompt", "y"}}),
               ValidationError);
}

TEST_F(WidgetCallTest, OutputsLoseTheWorkingDirectoryPrefixBeforeValidation) {
  const std::string cwd = fs::current_path().string();
  PlainWidget widget;
  // Only a value that starts with the directory followed by "/" is shortened, so cwd + "2/x.png"
  // stays whole. The walk reaches into nested arrays and objects and skips non-strings such as 3.
  // The undeclared "more" output is kept.
  Probe::outputs = Json{{"text", cwd + "/out/x.png"},
                        {"more", Json::array({cwd + "2/x.png", Json{{"p", cwd + "/a/b"}}, 3})}};
  Json outputs = widget(environ_, Json{{"prompt", "x"}});
  EXPECT_EQ(outputs, (Json{{"text", "out/x.png"},
                           {"more", Json::array({cwd + "2/x.png", {{"p", "a/b"}}, 3})}}));

  // Missing the declared "text" output, or giving it a number, fails output validation.
  Probe::outputs = Json{{"other", "x"}};
  EXPECT_THROW(widget(environ_, Json{{"prompt", "x"}}), ValidationError);
  Probe::outputs = Json{{"text", 5}};
  EXPECT_THROW(widget(environ_, Json{{"prompt", "x"}}), ValidationError);
}

TEST_F(WidgetCallTest, ModelPathsAreRewrittenByTheirMode) {
  ModelsWidget widget;
  widget(environ_, Json{{"ckpt", "a.safetensors"},
                        {"vae", "v.pt"},
                        {"loras", Json::array({{{"name", "l1"}}, {{"name", "l2"}}})}});
  EXPECT_EQ(Probe::config["ckpt"], "models/checkpoints/a.safetensors");
  EXPECT_EQ(Probe::config["vae"], "v.pt");
  EXPECT_EQ(Probe::config["loras"], Json::parse(R"([{"name": "models/loras/l1"},
                                                     {"name": "models/loras/l2"}])"));
  // An empty subfolder means the field is not a model path, whatever its mode.
  EXPECT_EQ(Probe::config["odd"], "x");

  Json collected = Json::array();
  // The rewritten "rel" path is also appended to collected; the null vae adds nothing.
  Json out = widget.process_ckpt_paths(Json{{"ckpt", "c"}, {"vae", nullptr}}, collected);
  EXPECT_EQ(out["ckpt"], "models/checkpoints/c");
  EXPECT_EQ(collected, Json::array({"models/checkpoints/c"}));
  // A value that is not an object comes back as it is.
  EXPECT_EQ(widget.process_ckpt_paths(Json("text"), collected), "text");

  BadModeWidget bad;
  try {
    bad(environ_, Json{{"ckpt", "a"}});
    FAIL();
  } catch (const WendralException& e) {
    EXPECT_EQ(e.error_code(), "WENDRAL-1111");
    EXPECT_EQ(e.error_head(), "Value Error");
    EXPECT_THAT(e.msg(), StartsWith("Unsupported model_path_mode='abs'"));
    EXPECT_THAT(e.msg(), HasSubstr("[\"rel\", \"fname\"]"));
    EXPECT_THAT(e.msg(), HasSubstr("\n Details: Error when deal with ckpt: "));
  }
}

TEST(WidgetInfoTest, HiddenFieldsAndListOutputsShowInTheRecords) {
  // output_is_list reads the field's "is_list" extra; a plain field and an unknown name both give
  // false.
  const WidgetInfo info{.OutputsSchema = make_record(RecordSchema{
                            .name = "OutputsSchema",
                            .fields = {Field{.name = "img",
                                             .type = FieldType::array(FieldType::string()),
                                             .extra = {{"is_list", true}}},
                                       Field{.name = "txt", .type = FieldType::string()}}})};
  EXPECT_TRUE(info.output_is_list("img"));
  EXPECT_FALSE(info.output_is_list("txt"));
  EXPECT_FALSE(info.output_is_list("none"));
  // Without an InputsSchema, the info still yields an empty object schema titled "InputsSchema".
  EXPECT_EQ(info.inputs_schema().json_schema(),
            Json::parse(R"({"title": "InputsSchema", "type": "object", "properties": {}})"));

  Json schema = plain_info().inputs_schema().json_schema();
  EXPECT_EQ(schema["properties"]["callback"]["hidden"], true);
  EXPECT_EQ(schema["properties"]["widget_run_id"]["visible"], false);
}

// ---- Environ ----------------------------------------------------------------------------------

TEST(EnvironTest, ParallelUpdatesAreNotLostAndCachesAreNotPersisted) {
  // Values passed at construction are persistent and reappear in persistent_values.
  Environ environ(Json{{"CURRENT_TASK_ID", "run"}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&environ, t] {
      for (int i = 0; i < 200; ++i) {
        // update runs each change as one read-modify-write. Eight threads each push 200 items, so
        // any lost update would leave an array shorter than 200.
        environ.update("GPT_MEMORY_KEY",
                       [&](Json& memory) { memory["run_" + std::to_string(t)].push_back(i); });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  Json memory = environ.get("GPT_MEMORY_KEY");
  ASSERT_EQ(memory.size(), 8u);
  for (const auto& runs : memory) EXPECT_EQ(runs.size(), 200u);

  // CKPT_CACHE and the VAE_CACHE slot are left out of persistent_values below, although CKPT_CACHE
  // is set like any value.
  environ.set("CKPT_CACHE", Json::object());
  environ.set_slot("VAE_CACHE", std::make_shared<int>(7));
  EXPECT_EQ(*environ.slot<int>("VAE_CACHE"), 7);
  // A slot read as the wrong type gives nullptr rather than a cast value.
  EXPECT_EQ(environ.slot<double>("VAE_CACHE"), nullptr);
  EXPECT_EQ(environ.persistent_values(),
            (Json{{"CURRENT_TASK_ID", "run"}, {"GPT_MEMORY_KEY", memory}}));

  EXPECT_FALSE(environ.has_break());
  environ.set_break(WendralException("WENDRAL-1102", "Widget Execution Error", "boom"));
  // A second break replaces the first, so the later message is the one read back.
  environ.set_break(WendralException("WENDRAL-1107", "Expression Evaluation Error", "later"));
  EXPECT_TRUE(environ.contains("BREAK"));
  EXPECT_EQ(environ.break_error()->msg(), "later");
  environ.clear_break();
  EXPECT_FALSE(environ.break_error().has_value());
}

}  // namespace
}  // namespace wendral
