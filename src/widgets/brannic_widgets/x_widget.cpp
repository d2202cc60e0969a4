/*
 * Declares the "Twitter Search" widget's inputs and outputs, and runs it by forwarding its four
 * inputs to a platform widget chosen by deployment. An answer with a status other than 200 comes
 * back as its body serialised into `data`; otherwise `data` is the parsed result's own `data`
 * member, or null when it has none.
 */
#include "widgets/brannic_widgets/x_widget.h"

#include "core/config.h"
#include "utils/platform_client.h"

namespace wendral {

namespace {

// The output may be text or an array of any values, matching the two shapes execute returns.
FieldTypeRef text_or_array() {
  return FieldType::any_of({FieldType::string(), FieldType::array(FieldType::any())});
}

}  // namespace

const WidgetInfo& XWidget::static_info() {
  // A function-local static, built once on the first call even when threads race.
  static const WidgetInfo info{
      .NAME = "Twitter Search",
      .CATEGORY = "Tools/Twitter Search",
      .BRANNIC_WIDGET_NAME = "@brannic/1784206090390036480",
      .InputsSchema = make_record(RecordSchema{
          .name = "InputsSchema",
          .fields =
              {
                  Field{.name = "action",
                        .type = FieldType::string(),
                        .default_value = "scrape_tweets",
                        .description = "The action to perform",
                        .choices = {"search_tweets", "scrape_tweets", "scrape_profile"}},
                  Field{.name = "query",
                        .type = FieldType::string(),
                        .default_value = "",
                        .description = "The query string to search for"},
                  Field{.name = "sort_order",
                        .type = FieldType::string(),
                        .default_value = "relevancy",
                        .description = "The sort order of the results",
                        .choices = {"relevancy", "recency"}},
                  Field{.name = "twitter_handle",
                        .type = FieldType::string(),
                        .default_value = "",
                        .description = "The Twitter handle (without @) to scrape or analyze"},
              }}),
      .OutputsSchema = make_record(RecordSchema{
          .name = "OutputsSchema", .fields = {Field{.name = "data", .type = text_or_array()}}}),
  };
  return info;
}

std::string XWidget::platform_widget_id() {
  // The test platform's widget is used whenever is_test_env reports a test deployment.
  return is_test_env() ? "1784190400353771520" : "1784206090390036480";
}

Json XWidget::execute(Environ& environ, const Json& config) {
  Json input = Json::object();
  // Only these four config keys are forwarded, unchanged, and each is read with at, so each must
  // be present in config.
  for (const char* key : {"action", "query", "sort_order", "twitter_handle"})
    input[key] = config.at(key);
  PlatformAnswer answer =
      platform_widget_run(platform_widget_id(), input, brannic_headers_of(environ));
  if (answer.status != 200) return Json{{"data", dumps(answer.body)}};
  Json result = parse_platform_result(answer.body);
  // A result that is not an object, or has no data member, gives null rather than an error.
  return Json{{"data", result.is_object() && result.contains("data") ? result["data"] : nullptr}};
}

}  // namespace wendral
