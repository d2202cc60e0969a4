// The records shared by the widgets that forward a call to a widget run elsewhere (a platform
// widget by its id, a custom widget by its name): the target named by one text member, the
// inputs passed on as a map, and the result given back as "data". Built once; read-only after.
#pragma once

#include <string>

#include "utils/base_widget.h"

namespace wendral {

// A dynamic-schema WidgetInfo named `name` whose inputs are the text `target_field` (described by
// `target_description`) and the map "inputs" (default {}), and whose output "data" is a text or
// an array.
WidgetInfo remote_caller_info(std::string name, std::string target_field,
                              std::string target_description);

}  // namespace wendral
