// CustomAnyWidgetCallerWidget: runs a custom widget that this installation does not hold on the
// platform. The engine sends every task whose widget class is not registered here, with
// "custom_widget_actual_inputs" ({"widget_name", "inputs"}) in its raw input map
// (dynamic_schema). A platform result holding "_url" names the document that holds the outputs.
#pragma once

#include "utils/base_widget.h"

namespace wendral {

class CustomAnyWidgetCallerWidget : public BaseWidget {
 public:
  static const WidgetInfo& static_info();
  const WidgetInfo& info() const override { return static_info(); }
  Json execute(Environ& environ, const Json& config) override;
};

}  // namespace wendral
