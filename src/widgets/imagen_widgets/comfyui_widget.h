// ComfyUIWidget ("ComfyUI Widget"): runs a stored ComfyUI workflow bundle as one task. It takes
// the raw input map (dynamic_schema). Registered so the catalogue lists it; this build does not
// run it yet (a call fails with "WENDRAL-1102").
#pragma once

#include "utils/base_widget.h"

namespace wendral {

class ComfyUIWidget : public BaseWidget {
 public:
  static const WidgetInfo& static_info();
  const WidgetInfo& info() const override { return static_info(); }
  Json execute(Environ& environ, const Json& config) override;
};

}  // namespace wendral
