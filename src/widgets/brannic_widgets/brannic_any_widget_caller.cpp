#include "widgets/brannic_widgets/brannic_any_widget_caller.h"

#include <stdexcept>

#include "core/wendral_exception.h"
#include "utils/platform_client.h"
#include "widgets/remote_caller_info.h"

namespace wendral {

const WidgetInfo& BrannicAnyWidgetCallerWidget::static_info() {
  static const WidgetInfo info =
      remote_caller_info("BrannicAnyWidgetCallerWidget", "widget_id", "the widget id to call");
  return info;
}

namespace {

// The id as a text: the engine writes it as one, a hand-made map may hold a number.
std::string id_text(const Json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_integer()) return dumps(id);
  throw std::runtime_error("brannic_actual_inputs.widget_id must be a text, got " + dumps(id));
}

}  // namespace

Json BrannicAnyWidgetCallerWidget::execute(Environ& environ, const Json& config) {
  // A map built by hand (without the engine's entry) may name the widget directly.
  const Json& actual =
      config.contains("brannic_actual_inputs") ? config.at("brannic_actual_inputs") : config;
  if (!actual.is_object() || !actual.contains("widget_id"))
    throw std::runtime_error("the input map has no brannic_actual_inputs with a widget_id");
  const std::string widget_id = id_text(actual.at("widget_id"));
  const Json inputs = actual.value("inputs", Json::object());

  PlatformAnswer answer = platform_widget_run(widget_id, inputs, brannic_headers_of(environ));
  if (answer.status != 200)
    throw WendralException(error_codes::kWidgetExecution, error_heads::kWidgetExecution,
                           "widget " + widget_id + " failed to execute", dumps(answer.body));
  return parse_platform_result(answer.body);
}

}  // namespace wendral
