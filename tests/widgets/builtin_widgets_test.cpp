// The built-in widgets' registration: order, package, class attributes and records, and the
// clear failure of the widgets this build does not run yet.
#include "widgets/builtin_widgets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/wendral_exception.h"

namespace wendral {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class BuiltinWidgetsTest : public ::testing::Test {
 protected:
  // Each test registers the built-in set into a fresh registry. This call fills the package
  // itself, since the fixture never sets the current package.
  void SetUp() override { register_builtin_widgets(registry_); }
  Registry registry_{"widgets", "tavrix"};
};

TEST_F(BuiltinWidgetsTest, TwelveWidgetsRegisterInTheirOrderUnderTheBuiltinPackage) {
  std::vector<std::string> names;
  // module_dict keeps registration order, and this list fixes that order.
  for (const auto& [name, cls] : registry_.module_dict()) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("ComfyUIWidget", "GPTWidget", "ClaudeWidget", "DeepSeekV3Widget",
                                 "DeepSeekR1Widget", "CodeRunnerWidget", "ImageTextFuserWidget",
                                 "ImageCanvasWidget", "XWidget", "Html2ImgWidget",
                                 "BrannicAnyWidgetCallerWidget", "CustomAnyWidgetCallerWidget"));
  EXPECT_EQ(registry_.package_dict().at("brannic").size(), 12u);

  // Categories are listed once each, in first-registration order. The four uncategorised widgets
  // add none, and two widgets share the one DeepSeek category, so twelve widgets give seven
  // entries.
  std::vector<std::string> categories;
  for (const auto& [category, members] : registry_.categories()) categories.push_back(category);
  EXPECT_THAT(categories,
              ElementsAre("Visual Generation/ComfyUI Widget", "Large Language Model/OpenAI GPT",
                          "Large Language Model/Claude", "Large Language Model/DeepSeek",
                          "Image Processing/Image Canvas", "Tools/Twitter Search",
                          "Image Processing/HTML to Image"));
  EXPECT_THAT(registry_.categories().at("Large Language Model/DeepSeek"),
              ElementsAre("DeepSeekV3Widget", "DeepSeekR1Widget"));
  EXPECT_EQ(registry_.display_names().at("CodeRunnerWidget"), "Code Runner");
  EXPECT_EQ(registry_.display_names().at("Html2ImgWidget"), "HTML to Image");

  struct Attributes {
    const char* name;
    std::optional<std::string> brannic_name;
    bool dynamic_schema;
  };
  // Expected name attribute and schema flag for each of these widgets; the names are compared as
  // given.
  for (const Attributes& a : {
           Attributes{"ComfyUIWidget", std::nullopt, true},
           Attributes{"GPTWidget", std::nullopt, false},
           Attributes{"ClaudeWidget", "@brannic_llm/1744218088699596812", false},
           Attributes{"DeepSeekV3Widget", "@brannic_llm/1744218088699598750", false},
           Attributes{"DeepSeekR1Widget", "@brannic_llm/1744218088699598752", false},
           Attributes{"XWidget", "@brannic/1784206090390036480", false},
           Attributes{"Html2ImgWidget", "@brannic/1850127954369142784", false},
           Attributes{"BrannicAnyWidgetCallerWidget", std::nullopt, true},
           Attributes{"CustomAnyWidgetCallerWidget", std::nullopt, true},
       }) {
    const WidgetInfo& info = registry_.get(a.name)->info();
    EXPECT_EQ(info.BRANNIC_WIDGET_NAME, a.brannic_name) << a.name;
    EXPECT_EQ(info.dynamic_schema, a.dynamic_schema) << a.name;
    // None of these widgets sets exclusive_mode, dynamic_schema_mode or INPUT_IS_LIST.
    EXPECT_FALSE(info.exclusive_mode || info.dynamic_schema_mode || info.INPUT_IS_LIST) << a.name;
  }
}

TEST_F(BuiltinWidgetsTest, LanguageModelRecordsDeclareTheirFieldsInOrder) {
  auto field_names = [&](const char* widget) {
    std::vector<std::string> names;
    // Fields come back in declaration order, so the list below also fixes the order of the form
    // fields.
    for (const Field& f : registry_.get(widget)->info().inputs_schema().fields)
      names.push_back(f.name);
    return names;
  };
  EXPECT_THAT(
      field_names("GPTWidget"),
      ElementsAre("model", "system_prompt", "user_prompt", "input_image", "memory",
                  "function_parameters", "memory_mode", "temperature", "top_p", "max_tokens",
                  "stream", "presence_penalty", "frequency_penalty", "knowledge_base_token",
                  "callback", "widget_run_id", "function_name", "function_description"));
  std::vector<std::string> claude = field_names("ClaudeWidget");
  EXPECT_EQ(claude.size(), 16u);
  EXPECT_EQ(claude.front(), "system_prompt");
  EXPECT_EQ(field_names("DeepSeekR1Widget").back(), "hide_think");

  Json schema = registry_.get("GPTWidget")->info().inputs_schema().json_schema();
  EXPECT_EQ(schema["properties"]["system_prompt"]["title"], "System Prompt");
  EXPECT_EQ(schema["properties"]["memory"]["items"], (Json{{"$ref", "#/$defs/MemoryItem"}}));
  EXPECT_TRUE(schema["$defs"].contains("FunctionParameter"));
  // The schema has no "required" list, so it marks none of these fields as required.
  EXPECT_FALSE(schema.contains("required"));
}

// The widget is built through the package check with "x/brannic". Called with no inputs, it must
// fail on its own validation, naming comfy_workflow_id, rather than with the message for widgets
// this build does not run.
TEST_F(BuiltinWidgetsTest, TheComfyUIWidgetRunsNowAndNamesAMissingBundle) {
  Environ environ;
  auto widget = build_from_cfg("ComfyUIWidget", registry_, "x/brannic");
  try {
    (*widget)(environ, Json::object());
    FAIL() << "ran without a bundle";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("not available in this build")));
    EXPECT_THAT(e.what(), HasSubstr("comfy_workflow_id"));
  }
}

TEST(BuiltinWidgetsOnceTest, TheProcessRegistryIsFilledOnceAndTheCurrentPackageRestored) {
  set_current_package("");
  // The second call must leave the process-wide registry as it was. Repeated registration would
  // otherwise list XWidget twice under its category, and the count stays at 12.
  register_builtin_widgets();
  register_builtin_widgets();
  EXPECT_EQ(WIDGETS.size(), 12u);
  EXPECT_THAT(WIDGETS.categories().at("Tools/Twitter Search"), ElementsAre("XWidget"));
  // Registration switches the current package while it runs and puts the empty value back
  // afterwards.
  EXPECT_EQ(current_package(), "");
}

}  // namespace
}  // namespace wendral
