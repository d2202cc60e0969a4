#include "widgets/language_models/claude_widget.h"

#include "widgets/language_models/llm_records.h"
#include "widgets/not_available.h"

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

Json ClaudeWidget::execute(Environ&, const Json&) {
  fail_widget_not_available("Claude 3.5 Sonnet");
}

}  // namespace wendral
