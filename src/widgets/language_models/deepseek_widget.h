// The DeepSeek widgets: DeepSeekV3Widget ("DeepSeek V3") and DeepSeekR1Widget ("DeepSeek R1"),
// which adds `hide_think` (the reply without its "<think>" spans; the memory keeps them). Both
// run the platform's DeepSeek widget of their model with the memory, image and function calling
// that every language-model widget shares (language_models/llm_chat.h), and derive from
// DeepSeekWidget, which is not registered.
#pragma once

#include <string>

#include "utils/base_widget.h"

namespace wendral {

class DeepSeekWidget : public BaseWidget {
 public:
  Json execute(Environ& environ, const Json& config) override;

 protected:
  // The platform widget of the model.
  virtual std::string platform_widget_id() const = 0;
};

class DeepSeekV3Widget : public DeepSeekWidget {
 public:
  static const WidgetInfo& static_info();
  const WidgetInfo& info() const override { return static_info(); }

 protected:
  std::string platform_widget_id() const override { return "1744218088699598750"; }
};

class DeepSeekR1Widget : public DeepSeekWidget {
 public:
  static const WidgetInfo& static_info();
  const WidgetInfo& info() const override { return static_info(); }

 protected:
  std::string platform_widget_id() const override { return "1744218088699598752"; }
};

}  // namespace wendral
