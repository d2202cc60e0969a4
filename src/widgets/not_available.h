// The failure of a built-in widget that is registered (so the catalogue lists it with its
// records) but whose work this build does not do yet.
#pragma once

#include <string>

#include "core/wendral_exception.h"

namespace wendral {

// Throws WendralException "WENDRAL-1102" "Widget Execution Error" naming the widget.
[[noreturn]] inline void fail_widget_not_available(const std::string& display_name) {
  throw WendralException(error_codes::kWidgetExecution, error_heads::kWidgetExecution,
                         "The widget " + display_name + " is not available in this build yet");
}

}  // namespace wendral
