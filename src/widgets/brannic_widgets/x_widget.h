// XWidget ("Twitter Search"): searches X or scrapes tweets or a profile by running the platform's
// X widget. A platform failure is not an error: the output `data` is then the answer's JSON text.
#pragma once

#include "utils/base_widget.h"

namespace wendral {

class XWidget : public BaseWidget {
 public:
  static const WidgetInfo& static_info();
  const WidgetInfo& info() const override { return static_info(); }
  Json execute(Environ& environ, const Json& config) override;

  // The platform widget it runs: the test platform's under BRANNIC_DEPLOY=TEST.
  static std::string platform_widget_id();
};

}  // namespace wendral
