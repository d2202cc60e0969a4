// The DeepSeek widgets: DeepSeekV3Widget ("DeepSeek V3") and DeepSeekR1Widget ("DeepSeek R1"),
// which adds `hide_think`. Both derive from DeepSeekWidget, which is not registered. Registered
// with their full records so the catalogue lists them; this build does not run them yet (a call
// fails with "WENDRAL-1102").
#pragma once

#include "utils/base_widget.h"

namespace wendral {

class DeepSeekWidget : public BaseWidget {
 public:
  Json execute(Environ& environ, const Json& config) override;
};

class DeepSeekV3Widget : public DeepSeekWidget {
 public:
  static const WidgetInfo& static_info();
  const WidgetInfo& info() const override { return static_info(); }
};

class DeepSeekR1Widget : public DeepSeekWidget {
 public:
  static const WidgetInfo& static_info();
  const WidgetInfo& info() const override { return static_info(); }
};

}  // namespace wendral
