// The image widgets: ImageTextFuserWidget ("Image Text Fuser") composes text and images over a
// template image; ImageCanvasWidget ("Image Canvas") and Html2ImgWidget ("HTML to Image") run
// platform widgets. Instances keep no state; each call may run on any run thread.
#pragma once

#include "utils/base_widget.h"

namespace wendral {

class ImageTextFuserWidget : public BaseWidget {
 public:
  static const WidgetInfo& static_info();
  const WidgetInfo& info() const override { return static_info(); }
  Json execute(Environ& environ, const Json& config) override;
};

class ImageCanvasWidget : public BaseWidget {
 public:
  static const WidgetInfo& static_info();
  const WidgetInfo& info() const override { return static_info(); }
  Json execute(Environ& environ, const Json& config) override;
};

class Html2ImgWidget : public BaseWidget {
 public:
  static const WidgetInfo& static_info();
  const WidgetInfo& info() const override { return static_info(); }
  Json execute(Environ& environ, const Json& config) override;
};

}  // namespace wendral
