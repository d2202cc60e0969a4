// Project items and templates: the editor's home. Workflows and apps are created (empty or from
// templates), listed, edited, duplicated, deleted and saved as templates; uploaded files land in
// the caller's input folder (or the platform's file store) and files are served back.
// Every folder is resolved per request with compute_root_path, so a cloud user works in a root
// of its own. Ids, types and file names from requests are confined to their folder: anything that
// would step out (separators, "..", absolute paths, links out of the tree) is refused before a
// file is read or written. Handlers run on server threads; they share nothing but the disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "infra/json.h"
#include "servers/http/router.h"

namespace wendral {

// Template folders by item type ("app", "workflow", "comfy_workflow"); empty for other types.
std::optional<std::filesystem::path> template_root(std::string_view type);

// A new time-based (version 1) UUID text that names no entry of `root`.
std::string get_unique_workflow_id(const std::filesystem::path& root);
// A new 32-digit random id that names no entry of `root`.
std::string get_unique_comfyui_workflow_id(const std::filesystem::path& root);

// Gives every ComfyUI task of the automata's states a copy of its ComfyUI workflow folder:
// <source root>/<old id> is copied whole to <target root>/<new id> and the task's
// "comfy_workflow_id" becomes the new id (in place). Throws std::runtime_error when a source
// folder does not exist, and http::HttpError 400 for an id that is not a single path component.
void duplicate_comfy_workflow(Json& automata, const std::filesystem::path& source_root,
                              const std::filesystem::path& target_root);

// "/api/upload", "/api/get_cwd", "/api/files/{filename:path}", "/api/list",
// "/api/template_list", "/api/create", "/api/edit", "/api/duplicate", "/api/delete",
// "/api/save_as_template".
void register_project_items(http::Router& router);

}  // namespace wendral
