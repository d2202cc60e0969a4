// The ComfyUI workflow files of the editor: upload a bundle or a bare graph, save a graph as a
// bundle (the plugin on the ComfyUI server computes its schemas and dependencies), record the
// download sources of what a bundle lacks, read a bundle folder's file, check a bundle path.
// Every id and file name is one path component inside the request's comfy_workflow root, and
// every bundle path ("location") ends with ".wendral.json" and stays inside the data directory,
// so nothing outside those folders is read or written. The local dependency registry is one file
// for the whole service; its read-modify-write runs under one process-wide lock. Handlers run on
// any server thread.
#pragma once

#include <filesystem>
#include <string>

#include "servers/http/router.h"

namespace wendral {

// <PROJECT_ROOT>/comfy_data/dependencies.json.
std::filesystem::path comfy_dependency_registry_path();

// Loads the dependency checker's data files (custom_widget_info.json and model_info.json of the
// working directory; throws when either is missing or unreadable), creates the registry with
// empty "models" and "custom_nodes" maps when it is missing, then registers the five
// /api/comfyui/... endpoints.
void register_comfyui_service(http::Router& router);

}  // namespace wendral
