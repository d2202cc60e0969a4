// App backup: every app with all its versions, the stored workflows and the ComfyUI workflow
// folders of one user, packed into one ZIP archive that is built on disk in a temporary folder and
// streamed with its length. The temporary folder goes when the stream ends, however it ends.
// Stateless; any request thread may call these, each backup working in its own folder.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>

#include "servers/http/router.h"

namespace wendral {

// The three roots of the project tree that a backup packs and a recovery restores into.
struct ItemRoots {
  std::filesystem::path app;
  std::filesystem::path comfy_workflow;
  std::filesystem::path workflow;
};

// "<local date YYYYMMDD>_<unix seconds>_backup".
std::string backup_name(std::time_t now);

// Fills <work>/<name> from `roots` (an app's "latest" under "<backup name>(<hash>)") and packs it
// into <work>/<name>.zip, whose path is returned. Throws on any failure but a broken "latest"
// document, which only makes that working copy travel as "latest".
std::filesystem::path build_backup_archive(const ItemRoots& roots,
                                           const std::filesystem::path& work,
                                           const std::string& name);

// GET "/api/app/backup".
void register_backup_service(http::Router& router);

}  // namespace wendral
