/*
 * Runs one Claude chat turn. prepare_chat_turn reads the config and the stored memory, and an
 * input image becomes a platform URL. run_chat_on_platform then runs the platform widget, and
 * remember_chat_turn stores the exchange before the reply is returned as {"reply": ...}.
 */
#include "widgets/language_models/claude_widget.h"

#include "widgets/language_models/llm_chat.h"
#include "widgets/language_models/llm_records.h"

namespace wendral {

const WidgetInfo& ClaudeWidget::static_info() {
  static const WidgetInfo info{
      .NAME = "Claude 3.5 Sonnet",
      .CATEGORY = "Large Language Model/Claude",
      .BRANNIC_WIDGET_NAME = "@brannic_llm/1744218088699596812",
      .InputsSchema = make_record(
          RecordSchema{.name = "InputsSchema", .fields = llm_records::chat_fields(false)}),
      .OutputsSchema = llm_records::reply_outputs(),
  };
  return info;
}

Json ClaudeWidget::execute(Environ& environ, const Json& config) {
  ChatTurn turn = prepare_chat_turn(environ, config, kClaudeChat);
  const std::string image = chat_input_image(config);
  const std::string image_url = image.empty() ? "" : platform_image_url(image);
  Json reply = run_chat_on_platform(environ, turn, kPlatformWidgetId, image_url);
  // This runs only after the platform run returns, so a run that throws leaves the stored memory
  // unchanged.
  remember_chat_turn(environ, turn, reply);
  return Json{{"reply", std::move(reply)}};
}

}  // namespace wendral
