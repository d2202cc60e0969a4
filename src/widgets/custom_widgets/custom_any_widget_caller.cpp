/*
 * Runs a widget on the platform by name. execute takes the inputs from
 * "custom_widget_actual_inputs" when present, else from the config itself, and calls the platform.
 * It throws unless the answer is an object whose "success" is JSON true and whose "result" is not
 * null. The parsed result is returned as it is, unless it holds a string "_url"; then the document
 * at that URL is fetched and returned in its place.
 */
#include "widgets/custom_widgets/custom_any_widget_caller.h"

#include <stdexcept>

#include "core/wendral_exception.h"
#include "infra/http_client.h"
#include "utils/platform_client.h"
#include "widgets/remote_caller_info.h"

namespace wendral {

const WidgetInfo& CustomAnyWidgetCallerWidget::static_info() {
  // A function-local static, so the info is built once, on first use, even when several threads
  // ask at the same time.
  static const WidgetInfo info =
      remote_caller_info("CustomAnyWidgetCallerWidget", "widget_name", "the widget name to call");
  return info;
}

namespace {

// The outputs stored at the result's "_url".
Json fetch_result_document(const std::string& url) {
  HttpResponse response = http_get(url);
  if (response.status == 200) {
    if (auto document = try_parse_json(response.body)) return *document;
    throw std::runtime_error("the custom widget result at " + url + " is not JSON");
  }
  // A status other than 200 gives this error object instead of an exception, while a 200 answer
  // whose body is not JSON throws.
  return Json{{"error_message", "error when retrieve the result"}};
}

}  // namespace

Json CustomAnyWidgetCallerWidget::execute(Environ& environ, const Json& config) {
  // A map built by hand (without the engine's entry) may name the widget directly.
  const Json& actual = config.contains("custom_widget_actual_inputs")
                           ? config.at("custom_widget_actual_inputs")
                           : config;
  // The name is checked before get<std::string>(), so a missing or non-string name gives this
  // message and not a JSON type error.
  if (!actual.is_object() || !actual.contains("widget_name") || !actual["widget_name"].is_string())
    throw std::runtime_error("the input map has no custom_widget_actual_inputs with a widget_name");
  const std::string widget_name = actual.at("widget_name").get<std::string>();
  const Json inputs = actual.value("inputs", Json::object());

  PlatformAnswer answer =
      platform_custom_widget_run(widget_name, inputs, brannic_headers_of(environ));
  const Json& body = answer.body;
  // "success" must equal JSON true, and "result" must be present and not null; any other body is
  // thrown with its full dump attached.
  bool success = body.is_object() && body.value("success", Json(false)) == Json(true) &&
                 body.contains("result") && !body["result"].is_null();
  if (!success)
    throw WendralException(error_codes::kWidgetExecution, error_heads::kWidgetExecution,
                           "widget " + widget_name + " failed to execute", dumps(body));
  Json result = parse_platform_result(body);
  if (result.is_object() && result.contains("_url") && result["_url"].is_string())
    return fetch_result_document(result["_url"].get<std::string>());
  return result;
}

}  // namespace wendral
