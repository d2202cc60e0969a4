// BrannicAnyWidgetCallerWidget: runs any platform widget by its id. Tasks name such a widget as
// "@brannic/<widget id>"; the engine adds "brannic_actual_inputs" ({"widget_id", "inputs"}) to
// the raw input map (dynamic_schema), and the outputs are the platform's result as it is.
#pragma once

#include "utils/base_widget.h"

namespace wendral {

class BrannicAnyWidgetCallerWidget : public BaseWidget {
 public:
  static const WidgetInfo& static_info();
  const WidgetInfo& info() const override { return static_info(); }
  Json execute(Environ& environ, const Json& config) override;
};

}  // namespace wendral
