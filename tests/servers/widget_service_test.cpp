// The widget catalogue: platform widget groups, single and batch schemas (dynamic schemas merged),
// and the local widget list with its cloud rule, over the real router on loopback.
#include "servers/widget_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/json_client.h"
#include "infra/files.h"
#include "servers/http/server.h"
#include "temp_cwd.h"
#include "widgets/builtin_widgets.h"

namespace wendral {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The platform list is keyed by id, and "usage" names each entry's group. The file order 11, 22,
// 33 puts two "Image Processing" entries around a "Text" one, so grouping must keep file order.
// Only entry 11 has input properties the schema tests look at.
constexpr const char* kWidgetList = R"({
  "11": {"name": "Remover", "usage": "Image Processing",
         "inputs": {"title": "InputsSchema", "type": "object", "properties": {"image": {"type": "string"}}},
         "outputs": {"title": "OutputsSchema", "type": "object", "properties": {}}},
  "22": {"name": "Writer", "usage": "Text",
         "inputs": {"type": "object"}, "outputs": {"type": "object"}},
  "33": {"name": "Upscaler", "usage": "Image Processing",
         "inputs": {"type": "object"}, "outputs": {"type": "object"}}
})";

// A custom widget with a category of its own, alternate inputs and a dynamic schema.
class ToolWidget : public BaseWidget {
 public:
  // The function-local static builds the WidgetInfo once, so info() can hand out a reference that
  // stays valid. dynamic_schema_mode is set, and the batch test at 389 shows get_dynamic_schema's
  // result merged into this record.
  static const WidgetInfo& static_info() {
    static const WidgetInfo info{
        .NAME = "My Tool",
        .CATEGORY = "Tools/My Tool",
        .dynamic_schema_mode = true,
        .InputsSchema = make_record(RecordSchema{
            .name = "InputsSchema",
            .fields = {Field{.name = "a", .type = FieldType::string(), .default_value = "x"}}}),
        .OutputsSchema = make_record(
            RecordSchema{.name = "OutputsSchema",
                         .fields = {Field{.name = "out", .type = FieldType::string()}}}),
    };
    return info;
  }
  const WidgetInfo& info() const override { return static_info(); }
  // A request with "fail": true throws; the test at 402 uses this to show that a failing dynamic
  // schema leaves the static record. Otherwise the method retypes field "a" as an integer, adds
  // "b", gives the title "Dynamic", and adds an output property "extra".
  static Json get_dynamic_schema(const Json& request) {
    if (request.value("fail", false)) throw std::runtime_error("no schema today");
    return Json{{"input_schema",
                 {{"properties", {{"a", {{"type", "integer"}}}, {"b", {{"type", "string"}}}}},
                  {"title", "Dynamic"}}},
                {"output_schema", {{"properties", {{"extra", {{"type", "number"}}}}}}}};
  }
};

// The class sets no NAME, so its display name is the warning checked at 366. Two entries in
// InputsSchemaDict make its schema multi-input, keyed by mode name (see 397).
class ModesWidget : public BaseWidget {
 public:
  static const WidgetInfo& static_info() {
    static const WidgetInfo info{
        .CATEGORY = "Uncategorised",
        .InputsSchemaDict = {
            {"simple",
             AlternateInputs{make_record(RecordSchema{
                                 .name = "Simple",
                                 .fields = {Field{.name = "s", .type = FieldType::string()}}}),
                             nullptr}},
            {"full", AlternateInputs{make_record(RecordSchema{.name = "Full"}), nullptr}}}};
    return info;
  }
  const WidgetInfo& info() const override { return static_info(); }
};

// The widget list is written under the temporary working directory, so each test reads its own
// copy. TearDown stops the server before the base class removes that directory.
class WidgetCatalogueTest : public testing::TempCwdTest {
 protected:
  void SetUp() override {
    TempCwdTest::SetUp();
    register_builtin_widgets();
    write_file_atomic("assets/brannic_widget_list.json", kWidgetList);
    register_widget_catalogue(router_);
    // The server listens on the port returned here; client() connects to it over loopback.
    port_ = server_.start_in_background();
  }
  void TearDown() override {
    server_.stop();
    TempCwdTest::TearDown();
  }
  httplib::Client client() { return httplib::Client("127.0.0.1", port_); }

  http::Router router_;
  http::Server server_{router_};
  int port_ = 0;
};

// Groups appear in the order their usage first occurs in the file. Upscaler (33) joins Remover's
// group rather than following Writer. Every item calls BrannicAnyWidgetCallerWidget and is told
// apart by "@brannic/" plus its list key.
TEST_F(WidgetCatalogueTest, PlatformWidgetsAreGroupedByUsageInFileOrder) {
  auto c = client();
  auto reply = testing::get(c, "/api/widget/get_brannic_widget_list");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, Json::parse(R"({"widget_list": [
    {"title": "Image Processing", "items": [
      {"name": "BrannicAnyWidgetCallerWidget", "display_name": "Remover", "type": "widget",
       "widget_name": "@brannic/11"},
      {"name": "BrannicAnyWidgetCallerWidget", "display_name": "Upscaler", "type": "widget",
       "widget_name": "@brannic/33"}]},
    {"title": "Text", "items": [
      {"name": "BrannicAnyWidgetCallerWidget", "display_name": "Writer", "type": "widget",
       "widget_name": "@brannic/22"}]}]})"));
}

// A platform widget is asked for through the caller widget plus brannic_widget_name. Its
// input_schema is entry 11's "inputs", and no multi_input_schema key is sent for it.
TEST_F(WidgetCatalogueTest, OneSchemaForPlatformAndLocalWidgets) {
  auto c = client();
  auto reply = testing::post_json(c, "/api/workflow/get_widget_schema",
                                  Json{{"widget_name", "BrannicAnyWidgetCallerWidget"},
                                       {"brannic_widget_name", "@brannic/11"}});
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body["input_schema"]["properties"]["image"]["type"], "string");
  EXPECT_FALSE(reply.body.contains("multi_input_schema"));

  // A builtin local widget reports multi_input_schema as false. Its field's title, default,
  // description and enum appear in the property.
  reply =
      testing::post_json(c, "/api/workflow/get_widget_schema", Json{{"widget_name", "XWidget"}});
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body["multi_input_schema"], false);
  const Json& action = reply.body["input_schema"]["properties"]["action"];
  EXPECT_EQ(action["title"], "Action");
  EXPECT_EQ(action["default"], "scrape_tweets");
  EXPECT_EQ(action["description"], "The action to perform");
  EXPECT_EQ(action["enum"], Json::array({"search_tweets", "scrape_tweets", "scrape_profile"}));
  EXPECT_EQ(reply.body["output_schema"]["required"], Json::array({"data"}));

  // An unknown local name and an unknown platform id both answer 500 with a "detail" field. A body
  // without "widget_name" is refused earlier, with 422 (see 320).
  for (const Json& body :
       {Json{{"widget_name", "NoSuchWidget"}}, Json{{"widget_name", "BrannicAnyWidgetCallerWidget"},
                                                    {"brannic_widget_name", "@brannic/99"}}}) {
    reply = testing::post_json(c, "/api/workflow/get_widget_schema", body);
    EXPECT_EQ(reply.status, 500) << dumps(body);
    EXPECT_TRUE(reply.body.contains("detail"));
  }
  reply = testing::post_json(c, "/api/workflow/get_widget_schema", Json{{"name", "XWidget"}});
  EXPECT_EQ(reply.status, 422);

  // For a widget whose listing shows dynamic_schema_mode false, the dynamic schema route answers
  // null. The extra field "x" does not change that.
  reply = testing::post_json(c, "/api/workflow/get_widget_dynamic_schema",
                             Json{{"widget_name", "GPTWidget"}, {"x", 1}});
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, Json(nullptr));
}

// Without the user id header, the builtins fall into four groups in a fixed order. The LLM group's
// second item is a platform LLM widget named by "@brannic_llm/" plus an id, and its third item has
// two children.
TEST_F(WidgetCatalogueTest, TheLocalListGroupsBuiltinsAndLeavesComfyUIOutForTheCloud) {
  auto c = client();
  auto reply = testing::get(c, "/api/widget/get_local_widget_list");
  ASSERT_EQ(reply.status, 200);
  std::vector<std::string> titles;
  for (const Json& group : reply.body["widget_list"]) titles.push_back(group["title"]);
  EXPECT_THAT(titles, ElementsAre("Visual Generation", "Large Language Model", "Image Processing",
                                  "Tools"));
  const Json& llm = reply.body["widget_list"][1]["items"];
  EXPECT_EQ(llm[0], Json::parse(R"({"name": "OpenAI GPT", "children": [{"name": "GPTWidget",
      "dynamic_schema_mode": false, "display_name": "GPT", "widget_name": "GPTWidget"}]})"));
  EXPECT_EQ(llm[1]["children"][0]["widget_name"], "@brannic_llm/1744218088699596812");
  EXPECT_EQ(llm[2]["children"].size(), 2u);

  // With the user id header, "Large Language Model" comes first, and the raw reply text contains
  // no ComfyUIWidget at all.
  reply =
      testing::get(c, "/api/widget/get_local_widget_list", {{"X-Brannic-OpenAPI-User-Id", "42"}});
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body["widget_list"][0]["title"], "Large Language Model");
  EXPECT_THAT(reply.text, Not(HasSubstr("ComfyUIWidget")));
}

// A registry of its own keeps the custom classes out of the global one. set_current_package is
// called before the two custom widgets are registered.
TEST(LocalWidgetGroupsTest, CustomCategoriesJoinTheirUsageAfterTheBuiltins) {
  Registry registry("widgets", "tavrix");
  register_builtin_widgets(registry);
  set_current_package("my_tools");
  registry.register_module(make_widget_class<ToolWidget>("ToolWidget"));
  registry.register_module(make_widget_class<ModesWidget>("ModesWidget"));

  Json groups = local_widget_groups(registry, false)["widget_list"];
  // There are five groups: the four builtin ones plus "Uncategorised". The category prefix "Tools"
  // puts ToolWidget in the existing Tools group, behind the builtin item there.
  ASSERT_EQ(groups.size(), 5u);
  EXPECT_EQ(groups[3]["title"], "Tools");
  EXPECT_EQ(groups[3]["items"][1],
            Json::parse(R"({"name": "My Tool", "children": [{"name": "ToolWidget",
                "dynamic_schema_mode": true, "display_name": "My Tool",
                "widget_name": "ToolWidget"}]})"));
  // A category without "/" is a group of its own; a class without NAME shows the warning.
  EXPECT_EQ(groups[4]["title"], "Uncategorised");
  EXPECT_EQ(groups[4]["items"][0]["children"][0]["display_name"],
            "Warning: Display Name not Specified");
}

// One batch call covers a repeated name, an empty name, an entry with only brannic_widget_name, a
// platform entry, an unknown name, a dynamic widget and a multi-input widget.
TEST(BatchWidgetSchemasTest, EntriesAreKeyedSkippedMergedAndFailedOneByOne) {
  Registry registry("widgets", "tavrix");
  register_builtin_widgets(registry);
  registry.register_module(make_widget_class<ToolWidget>("ToolWidget"));
  registry.register_module(make_widget_class<ModesWidget>("ModesWidget"));
  Json list = Json::parse(kWidgetList);

  Json schemas = batch_widget_schemas(registry, list, Json::parse(R"([
      {"widget_name": "XWidget"}, {"widget_name": ""}, {"brannic_widget_name": "@brannic/11"},
      {"widget_name": "BrannicAnyWidgetCallerWidget", "brannic_widget_name": "@brannic/11"},
      {"widget_name": "XWidget"}, {"widget_name": "FooWidget"}, {"widget_name": "ToolWidget"},
      {"widget_name": "ModesWidget"}])"))["schemas"];
  std::vector<std::string> keys;
  for (auto it = schemas.begin(); it != schemas.end(); ++it) keys.push_back(it.key());
  // Keys come out in first-appearance order, and the repeated XWidget appears once. The empty name
  // yields no key.
  EXPECT_THAT(keys,
              ElementsAre("XWidget", "@brannic/11", "FooWidget", "ToolWidget", "ModesWidget"));
  // The platform schema is taken from the list passed in, here the parsed kWidgetList.
  EXPECT_EQ(schemas["@brannic/11"]["input_schema"], list["11"]["inputs"]);
  // An unknown name gets an error object under its own key, and the rest of the batch still
  // succeeds.
  EXPECT_EQ(schemas["FooWidget"], (Json{{"error", "FooWidget is not in the widgets registry"}}));

  // In the merge, the dynamic title and the integer type for "a" win, "b" is added, and both
  // outputs survive.
  const Json& tool = schemas["ToolWidget"];
  EXPECT_EQ(tool["input_schema"]["title"], "Dynamic");
  EXPECT_EQ(tool["input_schema"]["properties"]["a"], (Json{{"type", "integer"}}));
  EXPECT_EQ(tool["input_schema"]["properties"]["b"], (Json{{"type", "string"}}));
  EXPECT_TRUE(tool["output_schema"]["properties"].contains("out"));
  EXPECT_TRUE(tool["output_schema"]["properties"].contains("extra"));

  const Json& modes = schemas["ModesWidget"];
  EXPECT_EQ(modes["multi_input_schema"], true);
  EXPECT_EQ(modes["input_schema"]["simple"]["title"], "Simple");
  EXPECT_EQ(modes["input_schema"]["full"]["title"], "Full");

  // A failing dynamic schema leaves the record as it stands.
  Json plain = batch_widget_schemas(
      registry, list, Json::parse(R"([{"widget_name": "ToolWidget", "fail": true}])"));
  EXPECT_EQ(plain["schemas"]["ToolWidget"], local_widget_schema(registry, "ToolWidget"));
}

TEST(MergeDynamicSchemaTest, MultiInputModesMergeOnlyWhereBothHaveThem) {
  // The record has modes m1 and m2, and the dynamic side adds m3. After the merge, m3 is absent.
  // m1 unites both property sets but keeps its own title. m2, which had no properties, takes the
  // dynamic version whole. So does the output schema.
  Json record = Json::parse(R"({"input_schema": {
      "m1": {"properties": {"a": 1}, "title": "M1"}, "m2": {"title": "M2"}},
      "multi_input_schema": true, "output_schema": {"title": "O"}})");
  merge_dynamic_schema(record, Json::parse(R"({"input_schema": {
      "m1": {"properties": {"b": 2}, "title": "X"}, "m2": {"title": "Y", "k": 1},
      "m3": {"title": "Z"}}, "output_schema": {"title": "P", "properties": {"o": 1}}})"));
  EXPECT_EQ(record, Json::parse(R"({"input_schema": {
      "m1": {"properties": {"a": 1, "b": 2}, "title": "M1"}, "m2": {"title": "Y", "k": 1}},
      "multi_input_schema": true, "output_schema": {"title": "P", "properties": {"o": 1}}})"));
}

}  // namespace
}  // namespace wendral
