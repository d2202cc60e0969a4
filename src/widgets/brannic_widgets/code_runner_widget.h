// CodeRunnerWidget ("Code Runner"): runs a user's JavaScript or Python snippet defining
// `main(params)` and gives what it returns as the output `result`. A failing JavaScript snippet
// gives null; a failing Python `main` raises "WENDRAL-1106".
#pragma once

#include "utils/base_widget.h"
#include "utils/widget_registry.h"

namespace wendral {

class CodeRunnerWidget : public BaseWidget {
 public:
  static const WidgetInfo& static_info();
  const WidgetInfo& info() const override { return static_info(); }
  Json execute(Environ& environ, const Json& config) override;
};

// Registers CodeRunnerWidget under its class name; the built-ins' registration calls it in its
// place in the order.
void register_code_runner_widget(Registry& registry);

}  // namespace wendral
