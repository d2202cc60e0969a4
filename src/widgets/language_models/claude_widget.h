// ClaudeWidget ("Claude 3.5 Sonnet"): puts a prompt to Claude by running the platform's Claude
// widget, with the conversation memory, image and function calling that every language-model
// widget shares (language_models/llm_chat.h).
#pragma once

#include "utils/base_widget.h"

namespace wendral {

class ClaudeWidget : public BaseWidget {
 public:
  static const WidgetInfo& static_info();
  const WidgetInfo& info() const override { return static_info(); }
  Json execute(Environ& environ, const Json& config) override;

  static constexpr const char* kPlatformWidgetId = "1744218088699596812";
};

}  // namespace wendral
