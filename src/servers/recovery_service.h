// App recovery: unpacks a backup archive (backup_service.h) in a temporary folder of its own and
// restores its apps, with the workflows and ComfyUI workflows each app version uses, into the
// user's project tree under a strategy for what already exists. The archive is unpacked whole,
// and refused whole when hostile, before anything reaches the project tree. Stateless; any
// request thread may call these, each recovery in its own folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/zip_archive.h"
#include "servers/backup_service.h"
#include "servers/http/router.h"

namespace wendral {

enum class RecoveryStrategy { replace_all, keep_backup, skip_existing, cancel };

// The strategy a request names, or empty for any other text.
std::optional<RecoveryStrategy> parse_recovery_strategy(std::string_view text);

// The dependencies of one app version's automata document, each id once, first seen first.
struct VersionDependencies {
  std::vector<std::string> comfy_workflows;  // from task `location`s
  std::vector<std::string> workflows;        // from task `workflow_id`s
};
VersionDependencies version_dependencies(const Json& automata);

// The reply of a recovery of `archive` (unpacked below `work`) into `targets`:
// {"success": true, "message": ..., "data": {"conflicts": [...], "results": [...]}}.
// Throws ZipError for an archive that is not one or is refused, std::exception for failures
// outside one version or one dependency (those are reported in the reply).
Json recover_archive(const std::filesystem::path& archive, const std::filesystem::path& work,
                     const ItemRoots& targets, RecoveryStrategy strategy,
                     const UnzipLimits& limits = {});

// The limits of one unpacking from the settings, read at each call: the total in MB
// (WENDRAL_RESTORE_MAX_MB, never more than the free space), and the inflation ratio
// (WENDRAL_RESTORE_MAX_RATIO) an entry may pass only while it has written less than
// WENDRAL_RESTORE_RATIO_FLOOR_MB.
UnzipLimits restore_limits();

// The recovery of the archive file `archive` (an upload saved to disk) into the roots of the
// request's user, unpacked in a temporary folder of its own that goes however it ends, under the
// limits of the settings. The archive is read from the file, never whole into memory.
Json recover_uploaded_archive(const std::filesystem::path& archive, const http::Request& req,
                              RecoveryStrategy strategy);

// POST "/api/app/recovery" (multipart: `file`, `strategy`).
void register_recovery_service(http::Router& router);

}  // namespace wendral
