// The built-in widgets' registration: every built-in class joins a registry, filed under the
// package "brannic", in the fixed order that the category map and every widget list follow.
// Called by the start-up thread only, before any run reads the registry.
#pragma once

#include "utils/widget_registry.h"

namespace wendral {

// Registers the twelve built-ins into WIDGETS, once per process (later calls do nothing), and
// takes the working directory whose prefix widget outputs lose. The service start calls it
// before custom widget packages load.
void register_builtin_widgets();

// Registers the built-ins into `registry` (every call registers again). Sets the current
// package to "brannic" for the duration.
void register_builtin_widgets(Registry& registry);

}  // namespace wendral
