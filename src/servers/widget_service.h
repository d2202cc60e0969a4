// The widget catalogue: which widgets exist and what their inputs and outputs look like, for the
// editor. Platform widgets come from the list file read once at start; local widgets from the
// registry (WIDGETS), which is complete before the routes are registered. Every endpoint only
// reads, so handlers run on any server thread without locks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "infra/json.h"
#include "servers/http/router.h"
#include "utils/widget_registry.h"

namespace wendral {

// Where the platform widget list is read from, relative to the working directory.
inline constexpr const char* kBrannicWidgetListPath = "assets/brannic_widget_list.json";

// Reads the platform widget list (id to {"name", "usage", "inputs", "outputs"}). A missing or
// unreadable file logs a warning and gives an empty list.
Json load_brannic_widget_list(const std::filesystem::path& path = kBrannicWidgetListPath);

// {"widget_list": [{"title": usage, "items": [...]}, ...]}: the platform widgets grouped by
// usage, in file order.
Json brannic_widget_groups(const Json& widget_list);

// The schema record of a platform widget named "@brannic/<id>" (or any text whose second
// "/"-separated component is the id): {"input_schema", "output_schema"}. Throws
// std::runtime_error for an id the list does not hold.
Json brannic_widget_schema(const Json& widget_list, const std::string& brannic_widget_name);

// The schema record of a registered class: {"input_schema", "multi_input_schema",
// "output_schema"}; the input schema maps mode names to schemas for a class with alternate
// inputs records. Throws RegistryError for a name the module map does not hold.
Json local_widget_schema(const Registry& registry, const std::string& widget_name);

// Merges a dynamic schema ({"input_schema"?, "output_schema"?}) into a schema record.
void merge_dynamic_schema(Json& record, const Json& dynamic);

// {"schemas": {key: record or {"error": text}}} for the entries of a batch request.
Json batch_widget_schemas(const Registry& registry, const Json& widget_list,
                          const Json& widget_entries);

// {"widget_list": [...]}: the registry's categories grouped by usage; ComfyUIWidget is left out
// for a cloud request.
Json local_widget_groups(const Registry& registry, bool cloud);

// "/api/widget/get_brannic_widget_list", "/api/workflow/get_widget_schema",
// "/api/workflow/get_widget_dynamic_schema", "/api/widget/get_local_widget_list",
// "/api/workflow/get_batch_widget_schema". Reads the platform widget list now.
void register_widget_catalogue(http::Router& router);

}  // namespace wendral
