/*
 * Holds the shared execute of both DeepSeek widgets and their two schemas. The subclasses differ
 * only in their platform widget id and in R1's extra hide_think input, which this shared execute
 * reads from the config.
 */
#include "widgets/language_models/deepseek_widget.h"

#include "widgets/language_models/llm_chat.h"
#include "widgets/language_models/llm_records.h"

namespace wendral {

Json DeepSeekWidget::execute(Environ& environ, const Json& config) {
  ChatTurn turn = prepare_chat_turn(environ, config, kDeepSeekChat);
  const std::string image = chat_input_image(config);
  const std::string image_url = image.empty() ? "" : platform_image_url(image);
  // platform_widget_id() is virtual, so V3 and R1 each reach their own platform widget through
  // this one body.
  Json reply = run_chat_on_platform(environ, turn, platform_widget_id(), image_url);
  // The memory is stored before hide_think runs, so the remembered reply keeps its "<think>" spans
  // while the returned one loses them.
  remember_chat_turn(environ, turn, reply);
  // Only R1 declares hide_think; V3's config never holds it.
  if (config.value("hide_think", false)) reply = hide_think(reply);
  return Json{{"reply", std::move(reply)}};
}

const WidgetInfo& DeepSeekV3Widget::static_info() {
  static const WidgetInfo info{
      .NAME = "DeepSeek V3",
      .CATEGORY = "Large Language Model/DeepSeek",
      .BRANNIC_WIDGET_NAME = "@brannic_llm/1744218088699598750",
      .InputsSchema = make_record(
          RecordSchema{.name = "InputsSchema", .fields = llm_records::chat_fields(false)}),
      .OutputsSchema = llm_records::reply_outputs(),
  };
  return info;
}

const WidgetInfo& DeepSeekR1Widget::static_info() {
  // An immediately invoked lambda builds this once: it copies the shared chat fields and appends
  // hide_think, default false, as the last input.
  static const WidgetInfo info = [] {
    std::vector<Field> fields = llm_records::chat_fields(false);
    fields.push_back(Field{.name = "hide_think",
                           .type = FieldType::boolean(),
                           .default_value = false,
                           .description = "whether to hide the thinking process"});
    return WidgetInfo{
        .NAME = "DeepSeek R1",
        .CATEGORY = "Large Language Model/DeepSeek",
        .BRANNIC_WIDGET_NAME = "@brannic_llm/1744218088699598752",
        .InputsSchema =
            make_record(RecordSchema{.name = "InputsSchema", .fields = std::move(fields)}),
        .OutputsSchema = llm_records::reply_outputs(),
    };
  }();
  return info;
}

}  // namespace wendral
