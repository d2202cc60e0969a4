#include "widgets/imagen_widgets/comfyui_widget.h"

#include "widgets/not_available.h"

namespace wendral {

const WidgetInfo& ComfyUIWidget::static_info() {
  static const WidgetInfo info{
      .NAME = "ComfyUI Widget",
      .CATEGORY = "Visual Generation/ComfyUI Widget",
      .dynamic_schema = true,
  };
  return info;
}

Json ComfyUIWidget::execute(Environ&, const Json&) {
  fail_widget_not_available("ComfyUI Widget");
}

}  // namespace wendral
