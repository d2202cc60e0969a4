// Data migration: converts app versions stored in the older automata layout to the layout this
// release writes ("v0.3.0"), in place, by a fixed sequence of pure steps over the automata
// document. Converting twice does nothing the second time. Stateless; any request thread may call
// these. The stored files are rewritten without locks, like every editor write of an app.
#pragma once

#include <string>

#include "infra/json.h"
#include "servers/http/router.h"

namespace wendral {

// The layout version this release writes.
inline constexpr const char* kAppLayoutVersion = "v0.3.0";

// Runs the conversion steps on `automata` (all five, or only the widget name step for an
// "x_bot" app). `comfy_root` is the folder ComfyUI bundles are found under. Throws
// std::runtime_error "<step name> failed: <error>" at the first failing step.
void migrate_automata(Json& automata, bool x_bot, const std::string& comfy_root);

// GET "/api/app/check_migrate" and POST "/api/app/migrate".
void register_migration_service(http::Router& router);

}  // namespace wendral
