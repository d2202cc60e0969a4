#include "widgets/language_models/deepseek_widget.h"

#include "widgets/language_models/llm_records.h"
#include "widgets/not_available.h"

namespace wendral {

Json DeepSeekWidget::execute(Environ&, const Json&) {
  fail_widget_not_available(info().NAME.value_or("DeepSeek"));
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
