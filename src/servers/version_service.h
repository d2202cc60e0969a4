// Versions, updates and restart: the studio's version, the check for a newer release among the
// version folders of the release repository on the hub, the update-channel and auto-update
// choices (state files in the project root), the health probe, and the restart that ends the
// process with exit code 42 for the start script to start it again.
// The hub's address (WENDRAL_HUB_URL) and the repository id (WENDRAL_RELEASE_REPO) are settings
// read at each check. Every function may be called from any thread.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "infra/json.h"
#include "servers/http/router.h"

namespace wendral {

// The release repository when WENDRAL_RELEASE_REPO is not set.
inline constexpr const char* kReleaseRepoId = "brannic-ai/Wendral";

// (major, minor, patch, preview): "v1.2.3" gives (1, 2, 3, 0), "v1.2.3-beta.4" (1, 2, 3, 4),
// "v1.2" (1, 2, 0, 0). A text that does not parse logs "Error parsing version: <reason>" and
// gives (0, 0, 0, 0).
using VersionKey = std::array<long long, 4>;
VersionKey parse_version(std::string_view version);

// The ordering key of a stable version: the name without its first character, split at ".",
// each part an integer ("v1.10.0" gives {1, 10, 0}). Throws std::invalid_argument otherwise.
std::vector<long long> stable_version_key(std::string_view name);

// Every version folder of a repository listing: top-level folders other than ".git" and
// ".gitattributes", once each, in listing order.
std::vector<std::string> version_folders(const std::vector<std::string>& repository_files);

// The newest version for an update channel ("stable" or any other value, which also takes
// previews), or empty when there is none. Throws std::invalid_argument for a stable version
// name that stable_version_key refuses.
std::optional<std::string> newest_version(const std::vector<std::string>& versions,
                                          const Json& channel);

// Hub operations. The hub is WENDRAL_HUB_URL; it has no default, and without it the check
// answers kNoHubMessage and contacts nothing.
inline constexpr const char* kNoHubMessage =
    "No release hub is configured: set WENDRAL_HUB_URL to check for updates";
std::string hub_url();
std::string release_repo_id();
// The paths of every file of the repository; throws std::runtime_error when it cannot be listed.
std::vector<std::string> list_repo_files(const std::string& repo_id);
// Downloads one file into `folder`, keeping its repository path; the local path, or empty after
// logging "Error downloading file <path>: <reason>". A path that would leave `folder` is refused.
std::optional<std::filesystem::path> download_specific_file(const std::string& repo_id,
                                                            const std::string& path,
                                                            const std::filesystem::path& folder);
// A file's content downloaded into "./temp": its text when it is valid UTF-8, else its bytes
// (tagged apart); empty after logging "Error getting file content for <path>: <reason>".
struct FileBytes {
  std::string bytes;
};
using FileContent = std::variant<std::string, FileBytes>;
std::optional<FileContent> get_file_content(const std::string& repo_id, const std::string& path);

// The repository check: the answer of GET /api/check_repo_status. Writes latest_tag.json (when a
// newer version exists) and last_check_time.json in the project root. Without a hub it answers
// {"has_new_stable": false, "current_version", "message": kNoHubMessage} and writes nothing. Throws
// when the repository cannot be listed, a stable version name does not parse or the change log is
// not text; nothing is written then.
Json repo_status();

// Moves the reference start script of the installation over the one in use when they differ,
// keeping a ".bak" copy; failures are logged and never raised. The installation root is
// WENDRAL_INSTALL_ROOT, or the folder two levels above the one holding the running program.
void refresh_start_script();

// "/api/check_repo_status", "/api/current_version", "/api/update", "/api/restart",
// "/api/last_check_time", "/api/auto_update", "/api/update_channel", "/healthz".
void register_versions(http::Router& router);

}  // namespace wendral
