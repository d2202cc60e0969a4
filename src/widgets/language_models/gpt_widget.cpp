#include "widgets/language_models/gpt_widget.h"

#include "widgets/language_models/llm_records.h"
#include "widgets/not_available.h"

namespace wendral {

const WidgetInfo& GPTWidget::static_info() {
  static const WidgetInfo info{
      .NAME = "GPT",
      .CATEGORY = "Large Language Model/OpenAI GPT",
      .InputsSchema = make_record(
          RecordSchema{.name = "InputsSchema", .fields = llm_records::chat_fields(true)}),
      .OutputsSchema = llm_records::reply_outputs(),
  };
  return info;
}

Json GPTWidget::execute(Environ&, const Json&) {
  fail_widget_not_available("GPT");
}

}  // namespace wendral
