// GPTWidget ("GPT"): puts a prompt to an OpenAI GPT model. Registered with its full records so the
// catalogue lists it; this build does not run it yet (a call fails with "WENDRAL-1102").
#pragma once

#include "utils/base_widget.h"

namespace wendral {

class GPTWidget : public BaseWidget {
 public:
  static const WidgetInfo& static_info();
  const WidgetInfo& info() const override { return static_info(); }
  Json execute(Environ& environ, const Json& config) override;
};

}  // namespace wendral
